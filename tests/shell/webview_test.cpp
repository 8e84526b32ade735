// End to end in the real WebKitGTK under the test display: a page of our own calls commands,
// receives events, sends a raw body and gets binary replies; assets come with their types.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "morva/config/app_context.h"
#include "morva/shell/args.h"
#include "test_assets.h"
#include "webview_harness.h"

using namespace morva;
using shell::Json;
namespace fs = std::filesystem;

namespace {

struct PageRun {
  Json results;
  bool reported = false;
  std::vector<int> one_way;  // main thread only
  bool one_way_ordered = true;
  std::vector<std::string> bytes_roads;  // main thread only
};

// Runs a test page in a window until it reports (or 60 s pass); returns what it reported.
// `test_config` answers the file and the port the page should use.
// `names`, when given, replaces the application's bridge names.
PageRun run_page(const fs::path& data_dir, const fs::path& file, const char* page = MORVA_WEBVIEW_PAGE, int port = 0,
                 const shell::BridgeNames* names = nullptr) {
  std::map<std::string, std::string> files;
  test::OwnedAssets::read_folder(page, files);
#ifdef MORVA_CLIENT_ASSETS
  test::OwnedAssets::read_folder(MORVA_CLIENT_ASSETS, files);
#endif
  test::OwnedAssets assets(files);
  auto ctx = config::build_app_context(assets.table());
  if (names) ctx.config.bridge = *names;

  PageRun run;
  shell::Builder b;
  b.plugin(shell::fs_plugin()).plugin(shell::dialog_plugin()).plugin(shell::updater_plugin()).plugin(shell::process_plugin());
  b.invoke_handler([&run, file, port](shell::Invocation& inv, shell::App& app) {
    if (inv.command == "test_echo") {
      inv.reply->ok(inv.json());
    } else if (inv.command == "test_raw") {
      std::uint64_t sum = 0;
      // Each byte times its place modulo a prime (a power of two would hide moved parts): the
      // order counts.
      std::uint32_t weighted = 0;
      std::uint32_t place = 0;
      for (auto byte : inv.bytes()) {
        sum += byte;
        weighted += (place++ % 65521 + 1) * byte;
      }
      inv.reply->ok(Json{{"length", inv.bytes().size()},
                         {"sum", sum},
                         {"weighted", weighted},
                         {"header", inv.header("x-test").value_or("")},
                         {"seq", inv.header("x-morva-seq").value_or("")}});
    } else if (inv.command == "test_binary") {
      shell::Bytes bytes(256);
      for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
      inv.reply->ok_bytes(std::move(bytes));
    } else if (inv.command == "test_bytes") {
      // A period that is no power of two: a piece out of place would show.
      shell::Bytes bytes(inv.json()["n"].get<std::size_t>());
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
      // A scheme request carries its content type; a script message carries no headers.
      run.bytes_roads.push_back(inv.header("content-type") ? "scheme" : "message");
      inv.reply->ok_bytes(std::move(bytes));
    } else if (inv.command == "test_emit") {
      int count = *shell::arg<int>(inv, "count");
      inv.reply->ok(nullptr);
      std::thread([&app, count] {
        std::string pad(10 * 1024, 'x');
        for (int i = 0; i < count; ++i) app.emit("test://tick", Json{{"i", i}, {"pad", pad}});
      }).detach();
    } else if (inv.command == "test_one_way") {
      const int i = inv.json()["i"].get<int>();
      if (i != static_cast<int>(run.one_way.size())) run.one_way_ordered = false;
      run.one_way.push_back(i);
      inv.reply->ok(nullptr);
    } else if (inv.command == "test_one_way_seen") {
      inv.reply->ok(Json{{"count", run.one_way.size()}, {"ordered", run.one_way_ordered}});
    } else if (inv.command == "test_config") {
      inv.reply->ok(Json{{"file", file.string()}, {"port", port}});
    } else {
      return test::take_report(inv, app, run.results);
    }
    return true;
  });
  EXPECT_EQ(test::run_app(b, std::move(ctx), data_dir, std::chrono::seconds(60)), 0);
  run.reported = !run.results.is_null();
  return run;
}

class Webview : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  }
};

TEST_F(Webview, PageTalksToTheShellThroughTheRealWebview) {
  test::TempDir tmp;
  fs::path file = tmp.path / ".hidden" / "note.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "from disk";
  fs::remove("/tmp/morva-outside.txt");

  PageRun run = run_page(tmp.path, file);
  ASSERT_TRUE(run.reported) << "the page never reported";
  const Json& r = run.results;
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["page"]["secure"], true);
  EXPECT_EQ(r["page"]["origin"], "morva://localhost");
  EXPECT_EQ(r["page"]["desktop"], true);
  EXPECT_EQ(r["page"]["label"], "main");
  EXPECT_EQ(r["page"]["helper"], true);  // a module script served as text/javascript
  EXPECT_EQ(r["echo"], (Json{{"a", 1}, {"text", "é → ü"}}));
  EXPECT_EQ(r["unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ(r["raw"]["length"], 1 << 20);
  EXPECT_EQ(r["raw"]["sum"], 127.5 * (1 << 20));
  EXPECT_EQ(r["raw"]["header"], "hello");
  EXPECT_EQ(r["raw"]["seq"], "17");
  const Json& parts = r["parts"];
  EXPECT_EQ(parts["raw"]["length"], 3.5 * (1 << 20));
  EXPECT_EQ(parts["raw"]["sum"], 14336ull * 32640);  // every byte value once per 256
  EXPECT_EQ(parts["raw"]["header"], "parts");
  EXPECT_EQ(parts["ordered"], true);  // parts answered as they arrive are joined in the order sent
  EXPECT_EQ(parts["bulkOrdered"], true);  // parts under way together are joined by their offsets
  EXPECT_EQ(parts["echoed"], true);
  EXPECT_EQ(parts["shaped"], true);
  EXPECT_EQ(parts["cyclic"], "TypeError");
  EXPECT_EQ(parts["view"], true);
  EXPECT_EQ(parts["onePart"], true);
  ASSERT_EQ(r["binary"].size(), 256u);
  EXPECT_EQ(r["binary"][255], 255);
  // Bytes answered through a message's reply, base64's padding of each length included; arguments
  // too long for a message go by the scheme.
  const Json& replies = r["bytesReplies"];
  for (const Json& size : replies["whole"]) EXPECT_EQ(size[1], true) << "bytes " << size[0].dump();
  EXPECT_EQ(replies["whole"].size(), 6u);
  EXPECT_EQ(replies["long"], true);
  EXPECT_EQ(replies["json"], (Json{{"a", 3}}));
  EXPECT_EQ(replies["error"], "Command no_such_command not found");
  EXPECT_EQ(run.bytes_roads, (std::vector<std::string>{"message", "message", "message", "message", "message",
                                                       "message", "scheme"}));
  EXPECT_EQ(r["events"]["count"], 50);
  EXPECT_EQ(r["events"]["ordered"], true);
  EXPECT_EQ(r["events"]["size"], 10 * 1024);
  EXPECT_EQ(r["bigEvent"], (Json{{"whole", true}, {"text", true}, {"keys", true}}));
  EXPECT_EQ(r["readFile"], "from disk");
  EXPECT_NE(r["forbidden"]["error"].get<std::string>().find("forbidden path"), std::string::npos);
  EXPECT_FALSE(fs::exists("/tmp/morva-outside.txt"));
  EXPECT_NE(r["exit"]["error"].get<std::string>().find("not allowed"), std::string::npos);
  EXPECT_EQ(r["version"], "0.5.0");
  const Json& h = r["hostile"];
  EXPECT_EQ(h["depth512"]["status"], 200);
  for (const char* c : {"depth513", "deep"}) {
    EXPECT_EQ(h[c]["status"], 400) << c;
    EXPECT_EQ(h[c]["body"], "invalid args `event` for command `plugin:event|emit`: JSON nested deeper than 512 levels") << c;
  }
  EXPECT_EQ(h["utf8"]["status"], 400);
  EXPECT_NE(h["utf8"]["body"].get<std::string>().find("UTF-8"), std::string::npos);
  EXPECT_EQ(h["lying"]["body"]["length"], 10);  // the announced length is not what is allocated
  EXPECT_EQ(h["bytes"]["body"],
            "invalid args `data` for command `plugin:fs|write_file`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(h["rid"]["body"],
            "invalid args `rid` for command `plugin:resources|close`: invalid value: integer `4294967297`, expected u32");
  EXPECT_EQ(h["orphan"]["status"], 400);
  EXPECT_EQ(h["orphan"]["body"], "the parts of body nobody did not arrive");
  EXPECT_EQ(h["outOfOrder"]["status"], 200);
  EXPECT_EQ(h["outOfOrder"]["body"]["length"], 5);
  EXPECT_EQ(h["outOfOrder"]["body"]["weighted"], 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4 + 5 * 5);
  EXPECT_EQ(h["gap"]["status"], 400);
  EXPECT_EQ(h["gap"]["body"], "the parts of body gap do not join up at byte 2");
  EXPECT_EQ(h["badAt"]["status"], 400);
  EXPECT_EQ(h["badAt"]["body"], "the body-at header is not a byte offset");
  const Json& one_way = r["oneWay"];
  EXPECT_EQ(one_way["seen"], (Json{{"count", 2000}, {"ordered", true}}));
  // Handled in order, but a command that reads its arguments on the pool answers later.
  Json failures = one_way["failures"];
  std::sort(failures.begin(), failures.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(failures,
            (Json{{{"command", ""}, {"error", "a one-way message without arguments"}},
                  {{"command", "no_such_command"}, {"error", "Command no_such_command not found"}},
                  {{"command", "plugin:event|emit"},
                   {"error", "invalid args `event` for command `plugin:event|emit`: JSON nested deeper than 512 levels"}},
                  {{"command", "plugin:process|exit"}, {"error", "process.exit not allowed: the command is not in the permission set"}}}));
  EXPECT_EQ(one_way["tooLarge"], "one-way command test_one_way: its arguments are over 1048576 bytes");
  EXPECT_EQ(r["wasm"], true);  // instantiateStreaming needs application/wasm
  EXPECT_EQ(r["route"]["type"], "text/html");
  EXPECT_EQ(r["route"]["hasRoot"], true);
  EXPECT_EQ(r["stillHere"], "morva://localhost");
#ifdef MORVA_CLIENT_ASSETS
  const Json& c = r["client"];
  EXPECT_EQ(c["desktop"], true);
  EXPECT_EQ(c["echo"]["a"], 2);
  EXPECT_EQ(c["error"], "Command no_such_command not found");
  EXPECT_EQ(c["raw"]["length"], 3);
  EXPECT_EQ(c["raw"]["header"], "client");
  EXPECT_EQ(c["version"], "0.5.0");
  EXPECT_EQ(c["bytes"], 9);
  EXPECT_EQ(c["text"], "from disk");
  EXPECT_EQ(c["events"], (Json{0, 1, 2, 3, 4}));
  EXPECT_EQ(c["late"], 0);
  EXPECT_NE(c["exit"].get<std::string>().find("not allowed"), std::string::npos);
#endif
}

// A loopback listener that counts the connections made to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++connections_;
            ::close(c);
          }
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(Webview, UnderTheContentPolicyNothingLeavesThePage) {
  test::TempDir tmp;
  Listener listener;
  PageRun run = run_page(tmp.path, tmp.path / "none", MORVA_CSP_PAGE, listener.port());
  ASSERT_TRUE(run.reported) << "the page never reported";
  const Json& r = run.results;
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["script"], "blocked");
  EXPECT_EQ(r["image"], "blocked");
  EXPECT_EQ(r["fetch"], "blocked");
  EXPECT_EQ(r["socket"], "blocked");
  EXPECT_EQ(r["inline"], false);
  EXPECT_EQ(listener.connections(), 0);
  for (const char* directive : {"connect-src", "img-src", "script-src-elem"})
    EXPECT_NE(std::find(r["violations"].begin(), r["violations"].end(), directive), r["violations"].end()) << directive;
  // What the interface itself needs still works.
  EXPECT_EQ(r["echo"], (Json{{"a", 1}}));
  EXPECT_EQ(r["worker"], 2);
  EXPECT_EQ(r["blobWorker"], 3);
  EXPECT_EQ(r["wasm"], true);
}

// The shell holds no names of its own: the scheme, IPC path, page global, part headers, channel
// marker, the one-way commands' handler and error event and the reply handler are the application's.
TEST_F(Webview, TheBridgeSpeaksUnderTheApplicationsNames) {
  test::TempDir tmp;
  const shell::BridgeNames names{"otherapp", "/__other/ipc/", "__OTHER_SHELL__", "x-other-",
                                 "__otherChannel", "otherapp://drag-drop", "other-",
                                 "otherOneWay", "otherapp://one-way-error", "otherReply"};
  PageRun run = run_page(tmp.path, tmp.path / "none", MORVA_NAMES_PAGE, 0, &names);
  ASSERT_TRUE(run.reported) << "the page never reported";
  const Json& r = run.results;
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["origin"], "otherapp://localhost");
  EXPECT_EQ(r["defaultGlobal"], "undefined");
  EXPECT_EQ(r["parts"], true);
  EXPECT_EQ(r["channel"], Json::array({"__otherChannel"}));
  EXPECT_EQ(r["handlers"], Json::array({"otherOneWay", "otherReply"}));
  EXPECT_EQ(r["bytes"], 256);
  EXPECT_EQ(r["oneWayError"], "no_such_command");
}

TEST_F(Webview, WebsiteDataSurvivesAQuit) {
  test::TempDir tmp;
  fs::path file = tmp.path / "f.txt";
  std::ofstream(file) << "x";
  PageRun first = run_page(tmp.path, file);
  ASSERT_TRUE(first.reported);
  EXPECT_EQ(first.results["storage"], nullptr);
  PageRun second = run_page(tmp.path, file);
  ASSERT_TRUE(second.reported);
  EXPECT_EQ(second.results["storage"], "kept");
}

}  // namespace
