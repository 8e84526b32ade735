// The interface's origin: the embedded assets, and under /__morva/ipc/ the command bridge
// (POST bodies and headers in, one reply out, finished on the main thread).
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>

#include "gtk_runtime_impl.h"
#include "morva/shell/percent_decode.h"

namespace morva::shell::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, const char* content_type,
            std::vector<std::uint8_t> body) {
  auto* heap = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // The header set replaces every header of the response, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

void finish_response(WebKitURISchemeRequest* request, Response r) {
  switch (r.kind) {
    case Response::Kind::Json:
      finish(request, 200, "OK", "application/json", to_bytes(r.json_text));
      break;
    case Response::Kind::Bytes:
      finish(request, 200, "OK", "application/octet-stream", std::move(r.bytes));
      break;
    case Response::Kind::Error:
      finish(request, 400, "Bad Request", "application/json", to_bytes(to_json_text(Json(r.json_text))));
      break;
  }
}

// `expected`: the length the bridge script announces, so a large body is read in one piece.
std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request, std::size_t expected) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  std::size_t chunk = std::max<std::size_t>(expected + 1, 1u << 16);
  for (;;) {
    std::size_t old = body.size();
    body.resize(old + chunk);
    gsize got = 0;
    GError* error = nullptr;
    gboolean ok = g_input_stream_read_all(stream, body.data() + old, chunk, &got, nullptr, &error);
    body.resize(old + got);
    if (error) g_error_free(error);
    if (!ok || got < chunk) break;
    chunk = std::min<std::size_t>(body.size(), 64u << 20);
  }
  g_object_unref(stream);
  return body;
}

void handle_ipc(GtkRuntime& rt, WebKitURISchemeRequest* request, std::string_view path) {
  std::string command = percent_decode(path.substr(std::strlen(kIpcPrefix)));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    finish(request, 405, "Method Not Allowed", "application/json", to_bytes(to_json_text(Json("IPC calls use POST"))));
    return;
  }
  std::vector<Header> headers;
  std::string content_type;
  std::size_t expected = 0;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      headers.push_back(Header{name, value});
      if (g_ascii_strcasecmp(name, "content-type") == 0) content_type = value;
      if (g_ascii_strcasecmp(name, "x-morva-body-length") == 0) expected = std::strtoull(value, nullptr, 10);
    }
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowHandle* window = rt.window_of(view);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  bool local = page != nullptr && std::string_view(page).rfind(std::string(kOrigin) + "/", 0) == 0;
  std::string label = window ? window->label : std::string();

  g_object_ref(request);
  GtkRuntime* runtime = &rt;
  auto sink = std::make_shared<ReplySink>([request, runtime](Response r) {
    if (runtime->is_main_thread()) {
      finish_response(request, std::move(r));
      g_object_unref(request);
      return;
    }
    auto posted = runtime->post_to_main_thread([request, r = std::move(r)]() mutable {
      finish_response(request, std::move(r));
      g_object_unref(request);
    });
    if (!posted) g_object_unref(request);  // the loop has ended: the page is gone with it
  });
  auto body_bytes = read_body(request, std::min<std::size_t>(expected, std::size_t(1) << 30));
  Invocation inv = make_invocation(std::move(command), content_type, std::move(body_bytes), std::move(headers),
                                   std::move(label), local, std::move(sink));
  rt.app()->handle(std::move(inv));
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& rt = *static_cast<GtkRuntime*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.rfind(kIpcPrefix, 0) == 0) {
    handle_ipc(rt, request, path);
    return;
  }
  auto asset = serve_asset(rt.app()->context().assets, path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish(request, 200, "OK", asset->mime_type.c_str(), std::move(asset->bytes));
}

}  // namespace

void register_scheme(GtkRuntime& rt, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, on_request, &rt, nullptr);
}

// The window shows the embedded interface only: navigation elsewhere (file://, remote pages)
// and new windows are refused.
void attach_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     std::string_view u = uri ? uri : "";
                     if (u.rfind(std::string(kOrigin) + "/", 0) == 0 || u == kOrigin) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
}

}  // namespace morva::shell::gtk
