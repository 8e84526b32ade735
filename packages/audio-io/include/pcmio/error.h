// Errors of the device layer: one type whose kind tells the caller what to do.
//
//   DeviceNotAvailable, HostUnavailable, StreamInvalidated: the stream is dead; rebuild it.
//   DeviceBusy: retry later.
//   everything else: the operation failed (or, for a running stream, the stream goes on).
//
// Underruns and overruns of a running stream are not errors: they arrive as `BlockInfo::xrun`, a
// fact of the block that follows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pcmio {

enum class ErrorKind : std::uint8_t {
  DeviceNotAvailable,   // the device went away (unplugged, removed)
  HostUnavailable,      // the audio server or subsystem went away
  StreamInvalidated,    // the stream's configuration is no longer valid
  DeviceBusy,
  RouteChanged,
  InvalidArgument,
  PermissionDenied,
  RealtimeDenied,       // real-time scheduling refused
  ResourceLimit,
  ConfigNotSupported,
  OperationNotSupported,
  BufferXrun,           // only ever injected by tests; real xruns are block facts
  Backend,              // unclassified error of the backend
  Other,
};

// True for the kinds after which a stream can never play again.
// Thread-safe: yes. Realtime-safe: yes.
constexpr bool marks_stream_dead(ErrorKind kind) {
  return kind == ErrorKind::DeviceNotAvailable || kind == ErrorKind::HostUnavailable ||
         kind == ErrorKind::StreamInvalidated;
}

// A short English description of the kind ("device not available", ...).
// Thread-safe: yes. Realtime-safe: yes.
const char* describe(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // may be empty

  // The error's own message when it has one, else the description of its kind.
  std::string text() const { return message.empty() ? std::string(describe(kind)) : message; }
};

// A value or an error. Small on purpose: ok(), value(), error().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T value() && { return std::get<0>(std::move(v_)); }  // by value: safe on temporaries
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error: a result that holds no value.
class [[nodiscard]] Status : public Result<std::monostate> {
 public:
  Status() : Result(std::monostate{}) {}
  using Result::Result;
};

}  // namespace pcmio
