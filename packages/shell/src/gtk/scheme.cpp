// The interface's origin: the embedded assets, and under the application's IPC path the command bridge
// (POST bodies and headers in, one reply out, finished on the main thread).
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "gtk_runtime_impl.h"
#include "morva/shell/app.h"
#include "morva/shell/huge_pages.h"
#include "morva/shell/percent_decode.h"

namespace morva::shell::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, const char* content_type,
            std::vector<std::uint8_t> body, const std::string& policy = {}) {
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
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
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

// A request's body is read without blocking the window: its first bytes by asynchronous reads
// on the main thread, a body longer than kReadOnMainBytes on a blocking-pool thread (WebKit's
// body stream is pollable, so an asynchronous read copies on the calling thread, and a MiB of
// copying on a loaded machine takes the window's thread for several frames). It grows only as
// bytes arrive (the announced length is not trusted). Bodies above kParseOnMainBytes are joined
// and parsed on the pool too.
// The client sends a large body in parts, each a request of its own (WebKit hands a request's
// whole body to the main thread in one piece): a part names its body in the "<prefix>body-part" header and is kept;
// the last part, sent as the command itself, names it in "<prefix>body-parts" and takes the kept parts
// in front of its own body. At most kMaxUnfinishedBodies wait; a newer one drops the oldest. A
// raw body whose parts name their offsets (a bulk body) is not joined: the command gets its pieces.
constexpr gsize kReadOnMainBytes = 64 << 10;
constexpr gsize kChunk = 1 << 20;
constexpr std::size_t kParseOnMainBytes = 64 << 10;
constexpr std::size_t kMaxUnfinishedBodies = 16;

struct PendingCall;
void dispatch(std::shared_ptr<PendingCall> call);

// A part of a bulk body (one that names its offset) is MiBs long and kept until its body is
// complete: it is read into blocks of one huge page each, so that its fresh memory takes one page
// fault per block instead of 512. A block holds what the stream gave until it was full, ended (an
// empty one: the end) or failed (`error` set, beside what came before the failure, if anything).
GBytes* read_huge_block(GInputStream* stream, GError** error) {
  void* block = map_huge_block();
  if (block == nullptr) return g_input_stream_read_bytes(stream, kChunk, nullptr, error);
  gsize got = 0;
  while (got < kHugePageBytes) {
    gssize n = g_input_stream_read(stream, static_cast<std::uint8_t*>(block) + got, kHugePageBytes - got, nullptr, error);
    if (n <= 0) break;
    got += static_cast<gsize>(n);
  }
  if (got == 0) {
    free_huge_block(block);
    return *error ? nullptr : g_bytes_new_static("", 0);
  }
  return g_bytes_new_with_free_func(block, got, free_huge_block, block);
}

// One call whose body is still being read. Main thread only, except while a blocking-pool
// thread reads the rest of its body (then that thread only, until it posts the call back).
struct PendingCall : std::enable_shared_from_this<PendingCall> {
  GtkRuntime* rt = nullptr;
  GInputStream* stream = nullptr;  // owned; null once the body has ended
  std::vector<GBytes*> chunks;     // owned
  std::size_t size = 0;
  std::string read_error;          // the body could not be read whole
  std::string command;
  std::string content_type;
  std::vector<Header> headers;
  std::string label;
  bool local = false;
  std::shared_ptr<ReplySink> sink;
  std::string part_of;  // this request is a part of that body
  std::string parts;    // this request ends that body
  std::optional<std::uint64_t> at;  // where in that body this request's bytes go
  bool bad_at = false;              // the offset header is not a decimal number
  bool bulk = false;                // the parts of this body were placed by their offsets

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    for (GBytes* c : chunks) g_bytes_unref(c);
    if (stream) g_object_unref(stream);
  }

  // Main thread: reads the body, then dispatches the call. What has arrived is taken at once, so
  // a small body (a command's arguments) ends in this turn of the loop instead of two more.
  void read_body() {
    if (stream == nullptr) return dispatch(shared_from_this());
    if (G_IS_POLLABLE_INPUT_STREAM(stream) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
      static std::uint8_t buffer[kReadOnMainBytes];  // main thread only
      while (size <= kReadOnMainBytes) {
        GError* error = nullptr;
        gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), buffer, sizeof buffer,
                                                            nullptr, &error);
        if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
          g_error_free(error);
          break;
        }
        if (!keep(n > 0 ? g_bytes_new(buffer, static_cast<gsize>(n)) : nullptr, error)) return body_ended();
      }
      if (size > kReadOnMainBytes) return read_rest_on_pool(shared_from_this());
    }
    g_input_stream_read_bytes_async(stream, kReadOnMainBytes, G_PRIORITY_DEFAULT, nullptr, &PendingCall::chunk_arrived,
                                    new std::shared_ptr<PendingCall>(shared_from_this()));
  }
  static void chunk_arrived(GObject* source, GAsyncResult* result, gpointer data) {
    std::shared_ptr<PendingCall> call = std::move(*static_cast<std::shared_ptr<PendingCall>*>(data));
    delete static_cast<std::shared_ptr<PendingCall>*>(data);
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!call->keep(chunk, error)) return call->body_ended();
    if (call->size <= kReadOnMainBytes) return call->read_body();
    read_rest_on_pool(std::move(call));
  }
  // False once the body has ended (or failed).
  bool keep(GBytes* chunk, GError* error) {
    if (error) {
      read_error = error->message;
      g_error_free(error);
    }
    if (chunk == nullptr || g_bytes_get_size(chunk) == 0) {
      if (chunk) g_bytes_unref(chunk);
      return false;
    }
    size += g_bytes_get_size(chunk);
    chunks.push_back(chunk);
    return read_error.empty();
  }
  static void read_rest_on_pool(std::shared_ptr<PendingCall> call) {
    GtkRuntime* rt = call->rt;
    rt->app()->tasks().spawn_job<bool>(
        [call] {
          for (;;) {
            GError* error = nullptr;
            GBytes* chunk = call->at ? read_huge_block(call->stream, &error)
                                     : g_input_stream_read_bytes(call->stream, kChunk, nullptr, &error);
            if (!call->keep(chunk, error)) return true;
          }
        },
        [call, rt](std::optional<bool>, std::optional<JobAbort> abort) {
          if (abort) call->read_error = abort->description;
          if (!rt->post_to_main_thread([call] { call->body_ended(); })) call->sink->error("the event loop is not running");
        });
  }
  // Main thread. The stream is released here, where WebKit made it.
  void body_ended() {
    g_object_unref(stream);
    stream = nullptr;
    if (!read_error.empty()) {
      sink->error("the request body could not be read: " + read_error);
      return;
    }
    dispatch(shared_from_this());
  }

  Invocation take() {
    if (bulk) {
      // Its parts stay in the blocks they were read into: a command that copies the body
      // elsewhere reads them where they are, and none needs a fresh buffer of the whole size.
      BytesPieces pieces;
      pieces.reserve(chunks.size());
      for (GBytes* c : chunks) {
        gsize n = 0;
        auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(c, &n));
        pieces.push_back(BytesPiece{data, n, std::shared_ptr<const void>(c, [](const void* b) {
                                      g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(b)));
                                    })});
      }
      chunks.clear();
      return make_invocation_in_pieces(std::move(command), content_type, std::move(pieces), std::move(headers),
                             std::move(label), local, std::move(sink));
    }
    Bytes body;
    body.reserve(size);
    advise_huge_pages(body.data(), body.capacity());
    for (GBytes* c : chunks) {
      gsize n = 0;
      auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(c, &n));
      body.insert(body.end(), data, data + n);
      g_bytes_unref(c);
    }
    chunks.clear();
    return make_invocation(std::move(command), content_type, std::move(body), std::move(headers), std::move(label),
                           local, std::move(sink));
  }
};

// A part of a larger body is kept under its body's id (the oldest unfinished body makes room).
void keep_part(PendingCall& call) {
  auto& bodies = call.rt->body_parts();
  auto it = bodies.find(call.part_of);
  if (it != bodies.end() && it->second->label != call.label) {
    call.sink->error("body " + call.part_of + " belongs to another window");
    return;
  }
  if (it == bodies.end()) {
    if (bodies.size() >= kMaxUnfinishedBodies) {
      auto oldest = std::min_element(bodies.begin(), bodies.end(),
                                     [](const auto& a, const auto& b) { return a.second->started < b.second->started; });
      bodies.erase(oldest);
    }
    auto fresh = std::make_unique<BodyParts>();
    fresh->label = call.label;
    fresh->started = call.rt->next_body_order();
    it = bodies.emplace(call.part_of, std::move(fresh)).first;
  }
  BodyParts& kept = *it->second;
  kept.parts.push_back(BodyParts::Part{call.at.value_or(kept.size), call.size, std::move(call.chunks)});
  kept.size += call.size;
  call.chunks.clear();
  call.sink->ok(Json(nullptr));
}

// The last part takes the kept parts in front of its own body, in the order of their offsets;
// false (answered) when its body is unknown here, or its parts leave a gap or overlap.
bool join_parts(PendingCall& call) {
  auto& bodies = call.rt->body_parts();
  auto it = bodies.find(call.parts);
  if (it == bodies.end() || it->second->label != call.label) {
    call.sink->error("the parts of body " + call.parts + " did not arrive");
    return false;
  }
  std::unique_ptr<BodyParts> kept = std::move(it->second);
  bodies.erase(it);
  auto& parts = kept->parts;
  parts.push_back(BodyParts::Part{call.at.value_or(kept->size), call.size, std::move(call.chunks)});
  call.chunks.clear();
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  std::uint64_t end = 0;
  for (const auto& p : parts) {
    if (p.at != end) {
      call.sink->error("the parts of body " + call.parts + " do not join up at byte " + std::to_string(end));
      return false;  // the kept parts go with `kept`
    }
    end += p.size;
  }
  call.size = 0;
  call.bulk = call.at.has_value();
  for (auto& p : parts) {
    call.chunks.insert(call.chunks.end(), p.chunks.begin(), p.chunks.end());
    call.size += p.size;
    p.chunks.clear();
  }
  return true;
}

// The body is complete: small calls are handled at once, large ones prepared on the pool and
// handed back to the main thread, where every invocation is delivered.
void dispatch(std::shared_ptr<PendingCall> call) {
  GtkRuntime* rt = call->rt;
  if (call->bad_at) return call->sink->error("the body-at header is not a byte offset");
  if (!call->part_of.empty()) return keep_part(*call);
  if (!call->parts.empty() && !join_parts(*call)) return;
  if (call->size <= kParseOnMainBytes) {
    rt->app()->handle(call->take());
    return;
  }
  std::shared_ptr<PendingCall> shared(std::move(call));
  auto sink = shared->sink;
  rt->app()->tasks().spawn_job<bool>(
      [rt, shared] {
        auto inv = std::make_shared<Invocation>(shared->take());
        auto reply = inv->reply;
        auto posted = rt->post_to_main_thread([rt, inv] { rt->app()->handle(std::move(*inv)); });
        if (!posted && reply) reply->error("the event loop is not running");
        return true;
      },
      [sink](std::optional<bool>, std::optional<JobAbort> abort) {
        if (abort && sink) sink->error(abort->description);
      });
}

void handle_ipc(GtkRuntime& rt, WebKitURISchemeRequest* request, std::string_view path) {
  const BridgeNames& names = rt.names();
  std::string command = percent_decode(path.substr(names.ipc_path.size()));
  const std::string part_header = names.header_prefix + "body-part";
  const std::string parts_header = names.header_prefix + "body-parts";
  const std::string at_header = names.header_prefix + "body-at";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    finish(request, 405, "Method Not Allowed", "application/json", to_bytes(to_json_text(Json("IPC calls use POST"))));
    return;
  }
  auto call = std::make_shared<PendingCall>();
  call->rt = &rt;
  call->command = std::move(command);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      if (g_ascii_strcasecmp(name, part_header.c_str()) == 0) call->part_of = value;
      else if (g_ascii_strcasecmp(name, parts_header.c_str()) == 0) call->parts = value;
      else if (g_ascii_strcasecmp(name, at_header.c_str()) == 0) {
        guint64 at = 0;
        if (g_ascii_string_to_unsigned(value, 10, 0, G_MAXUINT64, &at, nullptr)) call->at = at;
        else call->bad_at = true;
      }
      else call->headers.push_back(Header{name, value});
      if (g_ascii_strcasecmp(name, "content-type") == 0) call->content_type = value;
    }
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowHandle* window = rt.window_of(view);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  call->local = page != nullptr && std::string_view(page).rfind(names.origin() + "/", 0) == 0;
  call->label = window ? window->label : std::string();

  g_object_ref(request);
  GtkRuntime* runtime = &rt;
  call->sink = std::make_shared<ReplySink>([request, runtime](Response r) {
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
  call->stream = webkit_uri_scheme_request_get_http_body(request);
  call->read_body();
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& rt = *static_cast<GtkRuntime*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.rfind(rt.names().ipc_path, 0) == 0) {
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
  finish(request, 200, "OK", asset->mime_type.c_str(), std::move(asset->bytes),
         rt.app()->context().config.content_security_policy);
}

}  // namespace

void register_scheme(GtkRuntime& rt, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, rt.names().scheme.c_str(), on_request, &rt, nullptr);
}

// The window shows the embedded interface only: navigation elsewhere (file://, remote pages)
// and new windows are refused.
void attach_navigation_policy(GtkRuntime& rt, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     std::string_view u = uri ? uri : "";
                     const std::string origin = static_cast<GtkRuntime*>(data)->names().origin();
                     if (u.rfind(origin + "/", 0) == 0 || u == origin) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   &rt);
}

}  // namespace morva::shell::gtk
