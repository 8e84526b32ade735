// One call of the page: command name, payload (JSON or raw bytes), request headers, who called,
// and the reply sink through which exactly one reply or error goes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morva/shell/json.h"

namespace morva::shell {

using Bytes = std::vector<std::uint8_t>;

// A raw body as the pieces it arrived in, in order, each kept alive by its owner: a body of many
// MiB need not be joined into one fresh buffer of its whole size only to be copied again.
struct BytesPiece {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<const void> owner;
};
using BytesPieces = std::vector<BytesPiece>;

// What travels back to the page for one invocation.
struct Response {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string json_text;  // Kind::Json: the serialised value; Kind::Error: the message
  Bytes bytes;            // Kind::Bytes
};

// Thread-safe: yes. The first reply wins; later ones are dropped, so a command cannot answer twice.
class ReplySink {
 public:
  explicit ReplySink(std::function<void(Response)> deliver) : deliver_(std::move(deliver)) {}
  ~ReplySink();
  ReplySink(const ReplySink&) = delete;
  ReplySink& operator=(const ReplySink&) = delete;

  void ok(const Json& value);
  void ok_bytes(Bytes bytes);
  void error(std::string message);
  bool sent() const { return sent_.load(); }

 private:
  void send(Response r);
  std::function<void(Response)> deliver_;
  std::atomic<bool> sent_{false};
};

struct Header {
  std::string name;  // lower case
  std::string value;
};

using Payload = std::variant<Json, Bytes, BytesPieces>;

struct Invocation {
  Invocation() = default;
  Invocation(Invocation&&) = default;
  Invocation& operator=(Invocation&&) = default;
  ~Invocation() {
    if (body_size >= kReleaseInSlicesBytes) release_pages(payload);
  }

  // Gives the pages of a payload's buffers of many MiB back to the system a slice at a time, so
  // that freeing them afterwards unmaps almost nothing. Unmapping tens of MiB at once holds the
  // process's address-space lock for milliseconds, and the window's thread waits on that lock
  // whenever its allocator maps or unmaps memory meanwhile. The payload stays valid (the pages
  // read as zeros) but is meant to be freed next. Smaller buffers are left as they are.
  static void release_pages(Payload& payload);
  static constexpr std::size_t kReleaseInSlicesBytes = 2 << 20;

  std::string command;
  Payload payload = Json::object();
  bool repeated_keys = false;               // some object of the JSON payload repeats a key
  std::optional<std::string> payload_error;  // a JSON body that did not parse: the reason
  std::size_t body_size = 0;                 // bytes of the request body as it arrived
  std::vector<Header> headers;
  std::string window_label;   // label of the calling window
  bool local = true;          // the calling page is the embedded interface
  std::shared_ptr<ReplySink> reply;

  const Json& json() const { return std::get<Json>(payload); }
  // A raw body: in one buffer, or in the pieces it arrived in.
  bool has_bytes() const { return !std::holds_alternative<Json>(payload); }
  // The raw body in one buffer; one that arrived in pieces is joined here, on the calling thread.
  Bytes& bytes();
  // The raw body as pieces, moved out without a join (a body in one buffer is one piece).
  BytesPieces take_pieces();
  // The header's value (names compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Builds an invocation from a page request: JSON when the content type says so, else raw bytes.
// A JSON body that does not parse leaves `payload_error` set, and every argument read fails
// with it.
Invocation make_invocation(std::string command, std::string_view content_type, Bytes body,
                           std::vector<Header> headers, std::string window_label, bool local,
                           std::shared_ptr<ReplySink> reply);
// The same for a body that arrived in pieces: raw bytes stay in them, JSON is joined and parsed.
Invocation make_invocation_in_pieces(std::string command, std::string_view content_type, BytesPieces body,
                                     std::vector<Header> headers, std::string window_label, bool local,
                                     std::shared_ptr<ReplySink> reply);

}  // namespace morva::shell
