// Pieces of the update plugin that stand on their own: HTTPS download through libcurl,
// minisign (Ed25519) signature verification through libsodium, and version comparison.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/shell/result.h"

namespace morva::shell::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the key file's text or its Base64 (as the configuration stores it).
Result<PublicKey> parse_public_key(std::string_view text_or_base64);

// Verifies `data` against a detached minisign signature (the .minisig text or its Base64),
// including the signed trusted comment; answers that comment.
Result<std::string> verify(const PublicKey& key, const std::uint8_t* data, std::size_t size,
                           std::string_view signature);

// A release's trusted comment names its version and file ("version:<v> file:<name>", among
// other words): the error when it does not name exactly these two.
Result<void> check_release_comment(std::string_view comment, std::string_view version, std::string_view file);

// Why a request header cannot be sent as given (a name that is no HTTP token, a value with a
// control character other than tab, which could start a header of its own), or nothing.
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

// Semantic versions: true when `candidate` is newer than `current` (pre-releases sort lower).
bool is_newer(std::string_view candidate, std::string_view current);

struct HttpOptions {
  long timeout_ms = 0;  // 0: no limit
  long stall_ms = 30000;        // fail after this long without a byte (0: no limit)
  std::uint64_t max_bytes = 0;  // a larger body fails as soon as it is known to be larger (0: no cap)
  std::map<std::string, std::string> headers;
  std::string extra_ca_file;
  std::string user_agent;  // empty: the library's own
  // Called with the content length once the headers arrived (nothing when unknown), then per chunk.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  std::function<void(std::size_t)> on_chunk;
  // Takes each chunk of the body instead of `HttpResponse::body`; false ends the transfer.
  std::function<bool(const std::uint8_t*, std::size_t)> on_body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// GET over HTTPS only, following redirects (HTTPS only), with the system's trust store and proxy.
// Headers with a `header_problem` are refused before anything is sent.
Result<HttpResponse> https_get(const std::string& url, const HttpOptions& options);

// The key of this platform in a manifest's "platforms" map.
const char* platform_key();

}  // namespace morva::shell::updater
