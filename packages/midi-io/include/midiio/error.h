// Errors of the MIDI layer: one type whose kind tells the caller what to do.
//
//   HostUnavailable: the MIDI system (sequencer, server) is gone; nothing works until it is back.
//   EndpointNotFound: the endpoint is not there (unplugged); list again.
//   PortCreateFailed, ConnectFailed, SendFailed: the backend refused; `status` holds its code.
//   MessageTooLong: the message does not fit one packet; nothing was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace midiio {

enum class ErrorKind : std::uint8_t {
  HostUnavailable,
  EndpointNotFound,
  PortCreateFailed,
  ConnectFailed,
  SendFailed,
  MessageTooLong,
};

struct Error {
  ErrorKind kind = ErrorKind::SendFailed;
  int status = 0;       // the backend's own code (a negative errno for ALSA, libjack's return value)
  std::string message;  // may be empty
};

// A value or an error: ok(), value(), error().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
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

}  // namespace midiio
