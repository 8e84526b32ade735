/*
 * Lets tests drive GTK and WebKit programs and listen to their sound, in three ways. A page can
 * run inside this process, with a watchdog that quits it and a report command that hands back its
 * JSON. A real executable can run as a child with its own home directory and a WebKit inspector
 * port, over which a WebSocket client evaluates scripts. Files can be dragged in from a GTK
 * window, and output recorded from JACK; these parts have work on a second thread, so they share
 * state through mutexes and atomics. A caller checks for the needed services first, since that
 * check also initializes GTK.
 */
#include "webview_harness.h"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <jack/jack.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "morva/shell/gtk_runtime.h"
#include "xtest_pointer.h"

namespace fs = std::filesystem;
using morva::shell::Json;

namespace morva::test {

// ---- a page in an application of our own shell ------------------------------------------------

int run_app(shell::Builder& builder, shell::AppContext context, const fs::path& folder, std::chrono::seconds limit) {
  // Data and cache both live under the given folder, so runs that are given different folders
  // share no stored state.
  auto runtime = shell::make_gtk_runtime({(folder / "data").string(), (folder / "cache").string()});
  if (!runtime) {
    std::fprintf(stderr, "run_app: %s\n", runtime.error().c_str());
    return -1;
  }
  auto built = builder.build(std::move(context), std::move(*runtime));
  if (!built) {
    std::fprintf(stderr, "run_app: %s\n", built.error().c_str());
    return -1;
  }
  // A plain pointer for the watchdog to use; `built` keeps the app alive until this function
  // returns, which is after the watchdog is joined.
  shell::App* app = built->get();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Ends a page that never reports: once the limit passes without `done`, it calls quit() from its
  // own thread so that run() can return. A timeout has no return value of its own; the caller gets
  // whatever status run() gives. The predicate ignores spurious wakeups and also sees a `done`
  // that was set before the wait began.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) app->quit();
  });
  const int status = app->run();
  {
    // Set under the lock, or the notification could fall between the watchdog's look at `done` and
    // its sleep, and the join would then last until the limit.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return status;
}

// Meant to be tried first in a command handler: false means the command is another one, still
// unanswered. For a report, the JSON is stored and the page gets its reply before quit(), which
// lets run_app() return with `into` filled.
bool take_report(shell::Invocation& inv, shell::App& app, Json& into) {
  if (inv.command != "test_report") return false;
  into = inv.json();
  inv.reply->ok(nullptr);
  app.quit();
  return true;
}

// ---- the real executable ----------------------------------------------------------------------

namespace {

// Port and address go in network byte order. Port 0 is a valid argument and leaves the choice to
// the system when the socket is bound.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port no one listens on now (the system's choice for a socket bound to port 0).
int free_loopback_port() {
  // The socket is closed before returning because the child process must bind the same port
  // itself. The result is 0 if binding or reading the name back fails.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, and death by
// SIGTERM (15) gives 128 + 15 = 143.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// The port is chosen before the fork, so the parent knows where the inspector of the child will
// listen without having to ask it.
AppProcess::AppProcess(const fs::path& executable, const fs::path& home) : port_(free_loopback_port()) {
  const std::string inspector = "127.0.0.1:" + std::to_string(port_);
  pid_ = fork();
  if (pid_ == 0) {
    setenv("HOME", home.c_str(), 1);
    // These variables take precedence over the defaults below HOME; left set, they would lead the
    // program to directories outside the test's home.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("WEBKIT_INSPECTOR_HTTP_SERVER", inspector.c_str(), 1);
    execl(executable.c_str(), executable.c_str(), nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and the unflushed stdio buffers
    // copied from the parent; 127 is the shell's code for a command that cannot be run, and quit()
    // will return it.
    _exit(127);
  }
}

AppProcess::~AppProcess() { quit(SIGTERM); }

// Also collects the child: the first call after its end reaps it and stores the exit status, and
// later calls answer from `status_` without waiting on a pid that is already gone. A failed fork
// leaves `pid_` at -1, which counts as not running.
bool AppProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // With WNOHANG the call returns 0 at once while the child still runs, and its pid once it has
  // ended.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = exit_status(status);
  return false;
}

// Returns the exit status, or -1 if the child never started or had to be killed here. A child that
// ended earlier gets no signal, only its stored status is returned, so calling this again, as the
// destructor does, is harmless.
int AppProcess::quit(int signal) {
  if (!running()) return status_.value_or(-1);
  kill(pid_, signal);
  // 100 looks, 100 ms apart, give the program about ten seconds to shut down on its own.
  for (int i = 0; i < 100; ++i) {
    if (!running()) return *status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // SIGKILL cannot be ignored, so the blocking wait that follows ends, and it leaves no zombie.
  // The stored -1 tells this case apart from 137, a SIGKILL that came from elsewhere.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  status_ = -1;
  return -1;
}

// ---- the inspector ----------------------------------------------------------------------------

namespace {

// A program that stopped serving its inspector (one that hangs, or a listening socket left
// behind in a process that replaced itself) ends a read after two minutes instead of never.
void limit_waits(int fd) {
  // The limit holds for one call, not for a whole exchange: data that keeps trickling in starts
  // the 120 seconds anew with each recv.
  const timeval limit{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The body of a plain HTTP GET on a loopback port (empty when it does not answer).
std::string http_get(int port, const std::string& path) {
  // HTTP/1.0 without keep-alive has the server close the connection after its answer, which is
  // what ends the read loop. The status line and headers are returned along with the body; open()
  // only searches the text.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  limit_waits(fd);
  sockaddr_in a = loopback(port);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t k;
      while ((k = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(k));
    }
  }
  close(fd);
  return out;
}

}  // namespace

// A minimal WebSocket client (RFC 6455): text frames, masked from the client.
struct Inspector::Connection {
  // -1 means no socket yet. The object owns the descriptor and closes it, hence no copying: two
  // copies would close the same number twice.
  int fd = -1;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd >= 0) close(fd);
  }

  // Connects and performs the upgrade handshake. Call it once per object, since a second call
  // would overwrite `fd` without closing it; open() makes a new Connection for each attempt.
  bool connect_to(int port, const std::string& path) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    limit_waits(fd);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(req)) return false;
    std::string head;
    // Read byte by byte so as to stop exactly at the blank line. The server's first frame may
    // follow directly, and a larger read would swallow part of what read_text() needs.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  // Sends the text as one frame: 0x81 is the final-fragment bit plus opcode 1, text. The length
  // takes the shortest of three forms, big-endian, with the mask bit 0x80 in its first byte: 5
  // bytes give 0x85, and 300 bytes give 0xFE 0x01 0x2C.
  bool send_text(const std::string& text) {
    std::string f(1, static_cast<char>(0x81));
    const std::size_t n = text.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    }
    // The protocol requires client frames to be masked. The key travels in the frame ahead of the
    // payload, so the server can undo any key, even a constant one: 'H' (0x48) is sent as 0x48 ^
    // 0x12 = 0x5A.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return send_all(f);
  }

  // The next whole text message, or nothing when the connection ended.
  std::optional<std::string> read_text() {
    std::string message;
    for (;;) {
      unsigned char h[2];
      if (!read_exact(h, 2)) return std::nullopt;
      // The low seven bits are the length itself up to 125; 126 and 127 announce a big-endian
      // length in the next 2 or 8 bytes. So 126, 0x01, 0x2C gives 1 << 8 | 0x2C = 300.
      std::uint64_t n = h[1] & 0x7f;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        const int k = n == 126 ? 2 : 8;
        if (!read_exact(ext, k)) return std::nullopt;
        n = 0;
        for (int i = 0; i < k; ++i) n = n << 8 | ext[i];
      }
      std::string payload(n, '\0');
      if (n && !read_exact(reinterpret_cast<unsigned char*>(payload.data()), n)) return std::nullopt;
      const int op = h[0] & 0x0f;
      if (op == 8) return std::nullopt;
      // Opcode 0 continues a fragmented message. Control frames such as pings may arrive between
      // fragments; their payload has been read off the stream but must not get into the text.
      if (op == 1 || op == 0) message += payload;
      // The opcode is tested again because control frames carry the final bit too and would
      // otherwise end a message halfway.
      if (h[0] & 0x80 && (op == 1 || op == 0)) return message;
    }
  }

  bool send_all(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      // The kernel may accept only part of the data, so the loop goes on from the offset reached.
      const ssize_t k = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += static_cast<std::size_t>(k);
    }
    return true;
  }
  bool read_exact(unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = recv(fd, p, n, 0);
      // Covers a closed connection, an error and the timeout from limit_waits() alike; the bytes
      // read so far are then given up.
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
};

Inspector::Inspector() = default;
// Defined here, below Connection, because destroying `connection_` needs the complete type.
Inspector::~Inspector() = default;

// Both phases share one deadline. Success means that the page's target was announced and its id
// kept, which eval() needs to address its messages.
bool Inspector::open(int port, std::chrono::milliseconds limit) {
  // The server is up before the page is: wait until it lists the page, then connect to it.
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string page = "/socket/1/1/WebPage";
  while (http_get(port, "/").find(page) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  while (std::chrono::steady_clock::now() < until) {
    // Replacing the object closes the socket of the previous attempt.
    connection_ = std::make_unique<Connection>();
    if (connection_->connect_to(port, page)) {
      auto m = connection_->read_text();
      // Parsing without exceptions gives a discarded value on bad text, which fails is_object()
      // just as the null of a lost connection does, so both lead to another attempt.
      Json j = m ? Json::parse(*m, nullptr, false) : Json();
      if (j.is_object() && j.value("method", "") == "Target.targetCreated") {
        target_ = j["params"]["targetInfo"]["targetId"];
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Without a connection, eval() returns an empty string at once instead of writing to a
  // half-opened one.
  connection_.reset();
  return false;
}

// The evaluate request travels as a string inside a message to the page's target, and the answer
// comes back wrapped the same way. Strings are returned bare and other values as JSON: `1 + 1`
// gives "2" and `null` gives "null". An empty result can mean an empty string, a thrown exception,
// a value such as undefined that is not sent, or a lost connection.
std::string Inspector::eval(const std::string& expression) {
  if (!connection_) return {};
  const int id = ++next_id_;
  Json inner = {{"id", id}, {"method", "Runtime.evaluate"}, {"params", {{"expression", expression}, {"returnByValue", true}}}};
  Json outer = {{"id", id}, {"method", "Target.sendMessageToTarget"}, {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
  if (!connection_->send_text(outer.dump())) return {};
  // Other messages (console lines, target events) come in between: skip to the answer.
  for (int i = 0; i < 1000; ++i) {
    auto m = connection_->read_text();
    if (!m) return {};
    Json j = Json::parse(*m, nullptr, false);
    // This also skips the direct acknowledgement of the outer message, which has the same id but
    // no method.
    if (!j.is_object() || j.value("method", "") != "Target.dispatchMessageFromTarget") continue;
    Json reply = Json::parse(j["params"].value("message", "{}"), nullptr, false);
    // Events from the page have no id and count as -1, and ids grow with each call, so neither an
    // event nor a late answer to an earlier call is taken for this one.
    if (!reply.is_object() || reply.value("id", -1) != id) continue;
    const Json& result = reply["result"];
    if (result.value("wasThrown", false) || !result["result"].contains("value")) return {};
    const Json& v = result["result"]["value"];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  return {};
}

bool Inspector::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Turns any value into a boolean, so that eval() yields exactly "true" or "false". The
  // parentheses matter: `a || b` without them would become `!!a || b` and could yield b itself.
  const std::string truthy = "!!(" + expression + ")";
  for (;;) {
    // Evaluated before the clock is checked, so even a limit of zero gets one try. A failed
    // evaluation returns an empty string and simply counts as not yet true.
    if (eval(truthy) == "true") return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Inspector::click(const std::string& selector) {
  // Dumping the selector as JSON makes it a quoted script literal, so a[href="x"] keeps its inner
  // quotes escaped. The result of the click says only that an element matched.
  const std::string quoted = Json(selector).dump();
  return eval("(() => { const e = document.querySelector(" + quoted + "); if (!e) return false; e.click(); return true; })()") ==
         "true";
}

// ---- dragging files in ------------------------------------------------------------------------

struct DragSource::Window {
  GtkWidget* window = nullptr;
  // Guards `uris`, which drag_to() fills on the driver's thread while the main loop may be reading
  // it.
  std::mutex mu;
  std::vector<std::string> uris;  // what the next drag offers; the main loop reads it

  // Runs on the main loop when the drop target asks for the data. The list borrows its pointers
  // from `uris` and must end in a null pointer, so the lock is held until GTK has taken the
  // strings over.
  static void offer(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    auto* w = static_cast<Window*>(self);
    std::lock_guard lock(w->mu);
    std::vector<const gchar*> list;
    for (const auto& u : w->uris) list.push_back(u.c_str());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, const_cast<gchar**>(list.data()));
  }
};

DragSource::DragSource(int x, int y) : window_(std::make_unique<Window>()), x_(x), y_(y) {
  window_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_->window), 200, 200);
  gtk_window_move(GTK_WINDOW(window_->window), x, y);
  // An event box has a window of its own to receive the button press that starts a drag.
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window_->window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  // The handler keeps a bare pointer to the Window object, which therefore has to outlive the
  // widget.
  g_signal_connect(area, "drag-data-get", G_CALLBACK(Window::offer), window_.get());
  gtk_widget_show_all(window_->window);
}

// The widget goes first, in the body; `window_` is freed afterwards as a member, so the handler
// cannot run with a dangling pointer.
DragSource::~DragSource() { gtk_widget_destroy(window_->window); }

// Call it from a driver thread while the main loop runs, as under run_main_loop_while(), because
// the loop has to serve the drag.
void DragSource::drag_to(const std::vector<fs::path>& files, int x, int y) {
  {
    // The lock covers only the filling of the list; offer() takes the same lock while the drag is
    // under way.
    std::lock_guard lock(window_->mu);
    window_->uris.clear();
    for (const auto& f : files) {
      gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
      window_->uris.emplace_back(uri ? uri : "");
      g_free(uri);
    }
  }
  // The press lands in the middle of the 200 by 200 window: placed at (50, 50), the drag starts at
  // (150, 150).
  drag_pointer(x_ + 100, y_ + 100, x, y);
}

// The driver gets its own thread, so it may block while GTK runs on the calling one. Quitting is
// queued as an idle callback, which runs on the main loop's thread; if the driver finishes before
// gtk_main() starts, the callback waits for the loop instead of being lost.
void run_main_loop_while(const std::function<void()>& driver) {
  std::thread t([&] {
    driver();
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  t.join();
}

// ---- the engine's sound at the JACK server -----------------------------------------------------

namespace {

// Filled by the recorder's process callback until it is full; read after the client closed. Each
// block lands at its place on the server's frame clock, so a cycle the recorder misses (a loaded
// machine) leaves silence instead of shortening the recording.
struct Tape {
  jack_client_t* client = nullptr;
  jack_port_t* in[2] = {nullptr, nullptr};
  std::array<std::vector<float>, 2> channels;
  // One flag per frame, 1 where a block was stored, so that a missed cycle can be told apart from
  // real silence.
  std::vector<std::uint8_t> heard;
  // Raised once both ports are connected; until then the callback leaves the tape alone.
  std::atomic<bool> armed{false};
  bool started = false;           // process callback only
  jack_nframes_t first_frame = 0;  // process callback only
  // The end position of the latest block, not a count of frames heard: it advances over missed
  // cycles too.
  std::atomic<std::size_t> written{0};

  // Runs on JACK's real-time thread, so it must not allocate or block; the buffers get their full
  // size before the client is activated.
  static int process(jack_nframes_t n, void* self) {
    auto* t = static_cast<Tape*>(self);
    if (!t->armed.load()) return 0;
    const jack_nframes_t now = jack_last_frame_time(t->client);
    if (!t->started) {
      t->started = true;
      t->first_frame = now;
    }
    const std::size_t size = t->channels[0].size();
    // The cast keeps the difference within 32 bits, so it survives a wrap of the frame clock: from
    // 4294967000 to 704 is 1000 frames. The cap at `size` makes later blocks copy nothing.
    const std::size_t at = std::min<std::size_t>(static_cast<jack_nframes_t>(now - t->first_frame), size);
    // Cuts the last block to fit: with 48000 frames and a block of 1024 at 47104, only 896 are
    // copied.
    const std::size_t k = std::min<std::size_t>(n, size - at);
    for (int c = 0; c < 2; ++c)
      std::memcpy(t->channels[c].data() + at, jack_port_get_buffer(t->in[c], n), k * sizeof(float));
    std::fill_n(t->heard.begin() + static_cast<std::ptrdiff_t>(at), k, std::uint8_t{1});
    t->written.store(at + k);
    return 0;
  }
};

// The client (name starting with `prefix`) that has both out_1 and out_2, or "".
std::string find_client(jack_client_t* c, const std::string& prefix) {
  const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  std::string found;
  for (std::size_t i = 0; ports && ports[i] && found.empty(); ++i) {
    const std::string name = ports[i];
    const auto colon = name.find(':');
    // Full port names have the form client:port, so the prefix is tested on the whole name and the
    // part after the colon must be exactly out_1.
    if (name.rfind(prefix, 0) != 0 || name.substr(colon + 1) != "out_1") continue;
    const std::string client = name.substr(0, colon);
    for (std::size_t j = 0; ports[j]; ++j)
      if (client + ":out_2" == ports[j]) found = client;
  }
  jack_free(ports);
  return found;
}

// Makes three tries, half a second apart, and returns null if none succeeds. JackNoStartServer
// keeps a mere probe from launching a server of its own.
jack_client_t* open_client(const char* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    jack_status_t status{};
    if (jack_client_t* c = jack_client_open(name, JackNoStartServer, &status)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return nullptr;
}

}  // namespace

// Names the first missing service, or returns an empty string when all the requested ones are
// there. XTest implies a display, and the display test must stay first, since it initializes GTK
// before has_xtest() is called.
std::string missing_services(unsigned services) {
  if ((services & (Display | XTest)) && (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)))
    return "no display";
  if ((services & XTest) && !has_xtest()) return "the display has no XTest";
  if ((services & Jack) && !jack_server_answers()) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    return std::string("no JACK server answers (JACK_DEFAULT_SERVER=") + (server ? server : "") + ")";
  }
  return "";
}

// Only the exact value 1 counts; unset, "0" or "true" all give false.
bool services_promised() {
  const char* promised = std::getenv("MORVA_TEST_SERVICES");
  return promised != nullptr && std::string(promised) == "1";
}

bool jack_server_answers() {
  jack_client_t* c = open_client("morva-test-probe");
  if (c) jack_client_close(c);
  return c != nullptr;
}

// Unlike find_client(), it lists every match and asks for out_1 alone. An empty list may also mean
// that no server answered.
std::vector<std::string> jack_output_clients(const std::string& prefix) {
  std::vector<std::string> out;
  jack_client_t* c = open_client("morva-test-lister");
  if (!c) return out;
  const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  for (std::size_t i = 0; ports && ports[i]; ++i) {
    const std::string name = ports[i];
    const auto colon = name.find(':');
    if (name.rfind(prefix, 0) == 0 && name.substr(colon + 1) == "out_1") out.push_back(name.substr(0, colon));
  }
  jack_free(ports);
  jack_client_close(c);
  return out;
}

// Failures are reported in `error`, and the samples are returned even then: once the server has
// answered, the channels have their full length, with zeros where nothing was heard.
Recording record_output(const std::string& client_prefix, double seconds) {
  Recording out;
  jack_client_t* c = open_client("morva-test-recorder");
  if (!c) {
    out.error = "no JACK server answers";
    return out;
  }
  out.rate = jack_get_sample_rate(c);
  std::string client;
  // Gives a program that is still starting up to 150 × 100 ms, about 15 seconds, to register its
  // ports.
  for (int i = 0; i < 150 && (client = find_client(c, client_prefix)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto tape = std::make_unique<Tape>();
  tape->client = c;
  // 2.5 seconds at a rate of 48000 make 120000 frames per channel.
  const auto frames = static_cast<std::size_t>(seconds * out.rate);
  for (auto& ch : tape->channels) ch.assign(frames, 0.0f);
  tape->heard.assign(frames, 0);
  tape->in[0] = jack_port_register(c, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  tape->in[1] = jack_port_register(c, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(c, &Tape::process, tape.get());
  // Asked back from JACK, because the server may alter a name that is already taken, and the
  // connections below need the real one.
  const std::string self = jack_get_client_name(c);
  // The conditions run in order and stop at the first failure. Activation has to come before the
  // connections, as JACK refuses to connect ports of an inactive client.
  if (client.empty()) {
    out.error = "no JACK client " + client_prefix + "* with ports out_1 and out_2";
  } else if (!tape->in[0] || !tape->in[1] || jack_activate(c) != 0) {
    out.error = "the recorder cannot start";
  } else if (jack_connect(c, (client + ":out_1").c_str(), (self + ":in_1").c_str()) != 0 ||
             jack_connect(c, (client + ":out_2").c_str(), (self + ":in_2").c_str()) != 0) {
    out.error = "cannot connect to " + client + ":out_1 and out_2";
  } else {
    tape->armed = true;
    // Ten seconds beyond the recording's length, so a server that no longer runs cycles ends in an
    // error instead of an endless wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 10);
    while (tape->written.load() < frames && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (tape->written.load() < frames) out.error = "the JACK server stopped calling the recorder";
  }
  // Closing ends the callbacks, so it must come before the buffers are moved out and before the
  // tape is freed.
  jack_client_close(c);
  out.channels = std::move(tape->channels);
  out.heard = std::move(tape->heard);
  return out;
}

// True if no cycle was missed between the two times, given in seconds with `from` not after `to`.
// The end is exclusive, times outside the recording are clamped to it, and an empty range gives
// true.
bool recorded(const Recording& recording, double from, double to) {
  const auto size = static_cast<double>(recording.heard.size());
  const auto a = static_cast<std::size_t>(std::clamp(from * recording.rate, 0.0, size));
  const auto b = static_cast<std::size_t>(std::clamp(to * recording.rate, 0.0, size));
  return std::all_of(recording.heard.begin() + static_cast<std::ptrdiff_t>(a),
                     recording.heard.begin() + static_cast<std::ptrdiff_t>(b), [](std::uint8_t h) { return h == 1; });
}

std::array<std::vector<double>, 2> onsets(const Recording& recording) {
  std::array<std::vector<double>, 2> out;
  // A twentieth of a second in samples, 2400 at a rate of 48000. A tone passes through zero many
  // times, and only a quiet stretch this long separates one sound from the next.
  const auto quiet_enough = static_cast<std::size_t>(recording.rate / 20);
  for (int c = 0; c < 2; ++c) {
    // Starts as if silence had gone before, so a sound at the very first sample counts as an
    // onset.
    std::size_t quiet = quiet_enough;
    const auto& x = recording.channels[c];
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::abs(x[i]) > 0.1f) {
        // Times are seconds from the start of the recording: sample 24000 at a rate of 48000 is
        // 0.5.
        if (quiet >= quiet_enough) out[c].push_back(static_cast<double>(i) / recording.rate);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
  }
  return out;
}

}  // namespace morva::test
