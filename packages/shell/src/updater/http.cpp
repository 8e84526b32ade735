/*
 * Fetches an HTTPS address with one blocking libcurl transfer and either hands the body to the
 * caller's callbacks or collects it in memory. https_get refuses a bad address or header before
 * anything is sent; libcurl then calls on_header and on_data, which share one Transfer on
 * https_get's stack. The callbacks stop a transfer by setting a flag and returning 0, and
 * https_get reads those flags before libcurl's own code to report the real reason. A status other
 * than 200 is not an error here: the response comes back with that status and its body.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "morva/shell/updater.h"

namespace morva::shell::updater {
namespace {

// Borrows the options and the handle, so both must outlive curl_easy_perform.
struct Transfer {
  const HttpOptions* options;
  CURL* curl;
  HttpResponse response;
  bool started = false;
  std::uint64_t received = 0;
  bool too_large = false;
  bool refused = false;  // on_body ended the transfer
};

// Reports the start once, with nullopt when libcurl gives -1 for an unknown length. https_get
// calls it again after the transfer, because a 200 answer without body bytes may never get here
// through on_data.
void start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  if (!t.options->on_start) return;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.options->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) start(t);
  // Counted before the bytes are passed on, so the piece that crosses the limit is not stored.
  // With max_bytes 100, pieces of 60 and 50 bytes make 110 and the second is refused; exactly 100
  // passes.
  t.received += len;
  if (t.options->max_bytes > 0 && t.received > t.options->max_bytes) {
    t.too_large = true;
    return 0;
  }
  // on_body sees the bytes of a 200 answer only; an error page goes into response.body even when
  // on_body is set.
  if (t.options->on_body && status == 200) {
    if (!t.options->on_body(reinterpret_cast<const std::uint8_t*>(data), len)) {
      t.refused = true;
      return 0;
    }
  } else {
    t.response.body.insert(t.response.body.end(), data, data + len);
  }
  if (status == 200 && t.options->on_chunk) t.options->on_chunk(len);
  return len;
}

// The announced length, once the headers are in: a body known to be too large ends at once.
std::size_t on_header(char*, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Stays -1 while no length is known, which passes; on_data still counts the bytes for answers
  // that announce none.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.options->max_bytes > 0 && length > 0 && static_cast<std::uint64_t>(length) > t.options->max_bytes) {
    t.too_large = true;
    return 0;
  }
  return size * n;
}

bool curl_ready() {
  // A function-local static, so libcurl's global set-up runs once even when several threads arrive
  // together.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return "a header has no name";
  for (unsigned char c : name)
    if (!std::isalnum(c) && kTokenMarks.find(static_cast<char>(c)) == std::string_view::npos)
      return "the header name `" + std::string(name) + "` holds a character that is not allowed";
  // A line break in a value would end the header and begin another. Unsigned bytes keep values
  // from 128 up out of the `< 32` test.
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127)
      return "the header `" + std::string(name) + "` holds a control character";
  return std::nullopt;
}

Result<HttpResponse> https_get(const std::string& url, const HttpOptions& options) {
  if (url.rfind("https://", 0) != 0) return err("refusing to fetch " + url + ": only HTTPS is allowed");
  if (!curl_ready()) return err("HTTP client unavailable");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return err("HTTP client unavailable");
  // Checked before the header list exists, so the handle is all there is to free on failure.
  for (const auto& [k, v] : options.headers)
    if (auto problem = header_problem(k, v)) {
      curl_easy_cleanup(curl);
      return err("refusing to fetch " + url + ": " + *problem);
    }
  Transfer t{&options, curl, {}};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : options.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Applies the HTTPS rule to redirects too, which the prefix test on the first address cannot
  // see.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (options.timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  if (options.stall_ms > 0) {
    // Less than one byte a second over the whole stall time: no byte arrived in it.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option takes whole seconds, so the time is rounded up: 1500 ms gives 2499 / 1000 = 2,
    // and 1 ms gives 1.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (options.stall_ms + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.stall_ms);
  }
  if (!options.extra_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (code == CURLE_OK && t.response.status == 200) start(t);
  // libcurl does not copy the list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A callback that returns 0 also makes libcurl report a write error, so the flags are tested
  // before the code.
  if (t.too_large)
    return err("the download from " + url + " is larger than " + std::to_string(options.max_bytes) + " bytes");
  if (t.refused) return err("the download from " + url + " could not be stored");
  if (code != CURLE_OK)
    return err("error sending request for url (" + url + "): " + (*detail ? std::string(detail) : curl_easy_strerror(code)));
  return std::move(t.response);
}

}  // namespace morva::shell::updater
