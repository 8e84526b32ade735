#include <curl/curl.h>

#include "morva/shell/updater.h"

namespace morva::shell::updater {
namespace {

struct Transfer {
  const HttpOptions* options;
  CURL* curl;
  HttpResponse response;
  bool started = false;
};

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
  t.response.body.insert(t.response.body.end(), data, data + len);
  if (status == 200 && t.options->on_chunk) t.options->on_chunk(len);
  return len;
}

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

Result<HttpResponse> https_get(const std::string& url, const HttpOptions& options) {
  if (url.rfind("https://", 0) != 0) return err("refusing to fetch " + url + ": only HTTPS is allowed");
  if (!curl_ready()) return err("HTTP client unavailable");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return err("HTTP client unavailable");
  Transfer t{&options, curl, {}};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : options.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (options.timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  if (!options.extra_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (code == CURLE_OK && t.response.status == 200) start(t);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return err("error sending request for url (" + url + "): " + curl_easy_strerror(code));
  return std::move(t.response);
}

}  // namespace morva::shell::updater
