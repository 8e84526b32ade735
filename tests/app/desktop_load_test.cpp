// The real `morva` executable under the test display with the JACK dummy server: two generated
// click tracks (128 BPM on the left, 124 BPM on the right), one named in non-Latin letters, are
// dragged from another window onto the cells of decks 1 and 2 in the deck grid with XTest; the
// decks' LEAD, PLAY and SYNC buttons are pressed, and a JACK client records the output. The page is read and its buttons
// pressed through WebKit's own remote inspector, which the test's environment switches on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "../shell/xtest_pointer.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr int kInspectorPort = 9361;

// A minimal WebSocket client (RFC 6455: text frames, masked from the client) for the inspector.
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool connect_to(int port, const std::string& path) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(req)) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) head += c;
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  bool send_text(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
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
      if (op == 1 || op == 0) message += payload;
      if (h[0] & 0x80 && (op == 1 || op == 0)) return message;
    }
  }

 private:
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t k = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += static_cast<std::size_t>(k);
    }
    return true;
  }
  bool read_exact(unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  int fd_ = -1;
};

// The body of a plain HTTP GET on the inspector's port (empty when it does not answer).
std::string http_get(const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kInspectorPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t k;
      while ((k = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(k));
    }
  }
  close(fd);
  return out;
}

// Evaluates expressions in the page through the inspector's page target.
class Inspector {
 public:
  bool open() {
    // The server is up before the page is: wait until it lists the page, then connect to it.
    bool listed = false;
    for (int i = 0; i < 150 && !listed; ++i) {
      listed = http_get("/").find("/socket/1/1/WebPage") != std::string::npos;
      if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; listed && i < 50; ++i) {
      socket_ = std::make_unique<Socket>();
      if (socket_->connect_to(kInspectorPort, "/socket/1/1/WebPage")) {
        auto m = socket_->read_text();
        Json j = m ? Json::parse(*m, nullptr, false) : Json();
        if (j.is_object() && j.value("method", "") == "Target.targetCreated") {
          target_ = j["params"]["targetInfo"]["targetId"];
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The string value of the expression, or an empty text.
  std::string eval(const std::string& expression) {
    const int id = ++next_;
    Json inner = {{"id", id}, {"method", "Runtime.evaluate"}, {"params", {{"expression", expression}, {"returnByValue", true}}}};
    Json outer = {{"id", id}, {"method", "Target.sendMessageToTarget"},
                  {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
    if (!socket_->send_text(outer.dump())) return {};
    for (int i = 0; i < 200; ++i) {
      auto m = socket_->read_text();
      if (!m) return {};
      Json j = Json::parse(*m, nullptr, false);
      if (j.value("method", "") != "Target.dispatchMessageFromTarget") continue;
      Json reply = Json::parse(j["params"].value("message", "{}"), nullptr, false);
      if (reply.value("id", -1) != id) continue;
      const Json& v = reply["result"]["result"]["value"];
      return v.is_string() ? v.get<std::string>() : std::string();
    }
    return {};
  }

 private:
  std::unique_ptr<Socket> socket_;
  std::string target_;
  int next_ = 0;
};

std::vector<std::string> dragged;
int next_drag = 0;

void offer_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uri = g_filename_to_uri(dragged[static_cast<std::size_t>(next_drag)].c_str(), nullptr, nullptr);
  const gchar* uris[] = {uri, nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  g_free(uri);
}

// A click train on one side only (remix "1 0" left, "0 1" right): a 5 ms tone every beat.
void make_click_track(const fs::path& file, double bpm, double seconds, const char* remix) {
  const double beat = 60.0 / bpm;
  const std::string cmd = "sox -q -n -r 44100 '" + file.string() + "' synth 0.005 square 1000 vol 0.5 pad 0 " +
                          std::to_string(beat - 0.005) + " repeat " + std::to_string(static_cast<int>(seconds / beat)) +
                          " remix " + remix;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Onset times (s) per channel of a 16-bit stereo WAV: a sample above 0.1 after 50 ms of quiet.
std::array<std::vector<double>, 2> click_onsets(const fs::path& wav) {
  std::array<std::vector<double>, 2> onsets;
  FILE* f = std::fopen(wav.c_str(), "rb");
  if (!f) return onsets;
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  std::size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + k);
  std::fclose(f);
  auto u32 = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24; };
  std::size_t at = 12;
  unsigned rate = 48000, channels = 2, bits = 16;
  while (at + 8 <= bytes.size()) {
    const std::string id(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt ") {
      channels = bytes[at + 10] | bytes[at + 11] << 8;
      rate = u32(at + 12);
      bits = bytes[at + 22] | bytes[at + 23] << 8;
    } else if (id == "data" && bits == 16 && channels == 2) {
      const std::size_t frames = std::min(size, bytes.size() - at - 8) / 4;
      std::array<std::size_t, 2> quiet{rate, rate};
      for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
          const std::size_t p = at + 8 + i * 4 + static_cast<std::size_t>(c) * 2;
          const double x = static_cast<int16_t>(bytes[p] | bytes[p + 1] << 8) / 32768.0;
          if (std::abs(x) > 0.1) {
            if (quiet[c] >= rate / 20) onsets[c].push_back(static_cast<double>(i) / rate);
            quiet[c] = 0;
          } else {
            ++quiet[c];
          }
        }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return onsets;
}

double median_interval(const std::vector<double>& t) {
  std::vector<double> d;
  for (std::size_t i = 1; i < t.size(); ++i) d.push_back(t[i] - t[i - 1]);
  if (d.empty()) return 0;
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

// One run of the whole scenario, shared by the tests below.
struct Scenario {
  std::string failure, decks, synced;
  std::array<std::vector<double>, 2> onsets;
};

Scenario run_scenario() {
  Scenario out;
  std::string tmpl = (fs::temp_directory_path() / "morva-load-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  dragged = {(dir / "click 128.wav").string(), (dir / "ритм 124.wav").string()};
  make_click_track(dragged[0], 128, 30, "1 0");
  make_click_track(dragged[1], 124, 30, "0 1");

  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", dir.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(kInspectorPort)).c_str(), 1);
    execl(MORVA_EXECUTABLE, MORVA_EXECUTABLE, nullptr);
    _exit(127);
  }

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  gtk_window_move(GTK_WINDOW(source), 1700, 850);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(offer_file), nullptr);
  gtk_widget_show_all(source);

  const fs::path recording = dir / "out.wav";
  std::thread driver([&] {
    auto quit = [] { g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr); };
    Inspector page;
    if (!page.open()) {
      out.failure = "the remote inspector did not answer";
      return quit();
    }
    const std::string listing =
        "JSON.stringify([...document.querySelectorAll('.app__cell')].map(e => [e.dataset.deck, e.textContent]))";
    for (int i = 0; i < 100 && page.eval(listing).find("deck-2") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int x = 0, y = 0, w = 0, h = 0;
    if (!morva::test::find_window("Morva", x, y, w, h)) {
      out.failure = "no window named Morva";
      return quit();
    }
    // The webview fills the window, so a cell's page position is its place in the window.
    const Json centres = Json::parse(
        page.eval("JSON.stringify(['deck-1', 'deck-2'].map(d => { const r = document.querySelector(`.app__cell[data-deck=\"${d}\"]`)"
                  ".getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; }))"),
        nullptr, false);
    if (!centres.is_array() || centres.size() != 2) {
      out.failure = "the deck grid has no cells for decks 1 and 2";
      return quit();
    }
    for (int k = 0; k < 2; ++k) {
      next_drag = k;
      morva::test::drag_pointer(1800, 950, x + centres[k][0].get<int>(), y + centres[k][1].get<int>());
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    for (int i = 0; i < 150; ++i) {
      out.decks = page.eval(listing);
      if (out.decks.find("click 128.wav") != std::string::npos && out.decks.find("ритм 124.wav") != std::string::npos &&
          out.decks.find("decoding") == std::string::npos && out.decks.find("analyzing") == std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The deck panels' buttons.
    auto press = [&](const char* deck, const char* button) {
      page.eval(std::string("document.querySelector('.dj-deck[data-deck=\"") + deck + "\"] " + button + "').click(), ''");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    press("deck-1", ".dj-deck__lead");
    press("deck-1", ".dj-deck__play");
    press("deck-2", ".dj-deck__play");
    press("deck-2", ".dj-deck__sync");
    out.synced = page.eval(
        "String(document.querySelector('.dj-deck[data-deck=\"deck-2\"] .dj-deck__sync').classList.contains('dj-btn--active'))");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The engine's ports come with its first graph; a loaded machine may need a second try.
    const fs::path log = dir / "jack_rec.log";
    const std::string rec = "for i in $(seq 150); do jack_lsp | grep -q '^morva:out_2$' && break; sleep 0.1; done; "
                            "jack_rec -f '" + recording.string() + "' -d 3 morva:out_1 morva:out_2 >'" + log.string() + "' 2>&1";
    for (int attempt = 0; attempt < 3; ++attempt) {
      // GLib may reap the child before system() can: the recording itself says whether it worked.
      (void)std::system(rec.c_str());
      if (fs::exists(recording) && fs::file_size(recording) > 48000) break;
    }
    if (!fs::exists(recording) || fs::file_size(recording) <= 48000) {
      std::ifstream in(log);
      out.failure = "jack_rec recorded nothing: " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    quit();
  });
  gtk_main();
  driver.join();
  gtk_widget_destroy(source);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  out.onsets = click_onsets(recording);
  fs::remove_all(dir);
  return out;
}

class DesktopLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr || !morva::test::has_xtest() || !gtk_init_check(nullptr, nullptr)) return;
    // The output is recorded from the JACK server the test script started.
    if (std::system("jack_lsp >/dev/null 2>&1") != 0) return;
    scenario_ = new Scenario(run_scenario());
  }
  static void TearDownTestSuite() {
    delete scenario_;
    scenario_ = nullptr;
  }
  void SetUp() override {
    if (!scenario_) GTEST_SKIP() << "no display with XTest, or no JACK server answers";
    ASSERT_EQ(scenario_->failure, "");
  }
  static Scenario* scenario_;
};
Scenario* DesktopLoad::scenario_ = nullptr;

TEST_F(DesktopLoad, TracksDraggedOntoTwoDecksLoadAndPlayThroughJack) {
  const Scenario& s = *scenario_;
  Json listing = Json::parse(s.decks, nullptr, false);
  ASSERT_TRUE(listing.is_array() && listing.size() >= 2) << s.decks;
  EXPECT_NE(listing[0][1].get<std::string>().find("click 128.wav"), std::string::npos) << s.decks;
  EXPECT_NE(listing[1][1].get<std::string>().find("ритм 124.wav"), std::string::npos) << s.decks;
  EXPECT_EQ(s.decks.find("audio upload failed"), std::string::npos) << s.decks;
  // Three seconds of output hold both click trains, deck 1 on the left and deck 2 on the right.
  ASSERT_GE(s.onsets[0].size(), 5u) << "deck 1 is not heard";
  ASSERT_GE(s.onsets[1].size(), 5u) << "deck 2 is not heard";
  // The tempos tell the decks apart (15 ms a beat); a loaded machine may drop a block (5 ms).
  EXPECT_NEAR(median_interval(s.onsets[0]), 60.0 / 128, 0.006);
  // Synced, deck 2 follows the lead's tempo; without a tempo to follow it keeps its own.
  const bool analysed = s.decks.find("the analysis worker is not part of this build") == std::string::npos;
  EXPECT_NEAR(median_interval(s.onsets[1]), 60.0 / (analysed ? 128 : 124), 0.006);
}

TEST_F(DesktopLoad, SyncedDeckClicksWithTheLeadWithinTwoMilliseconds) {
  const Scenario& s = *scenario_;
  if (s.decks.find("the analysis worker is not part of this build") != std::string::npos)
    GTEST_SKIP() << "no analysis worker in this build: the decks have no tempo to sync";
  EXPECT_EQ(s.synced, "true");
  EXPECT_NEAR(median_interval(s.onsets[1]), 60.0 / 128, 0.002);
  std::vector<double> offsets;
  for (double t : s.onsets[1]) {
    double best = 1;
    for (double u : s.onsets[0]) best = std::min(best, std::abs(t - u));
    offsets.push_back(best);
  }
  ASSERT_FALSE(offsets.empty());
  EXPECT_LT(*std::max_element(offsets.begin(), offsets.end()), 0.002);
}

}  // namespace
