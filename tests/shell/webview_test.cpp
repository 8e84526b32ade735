// End to end in the real WebKitGTK under the test display: a page of our own calls commands,
// receives events, sends a raw body and gets binary replies; assets come with their types.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "morva/config/app_context.h"
#include "morva/shell/args.h"
#include "morva/shell/gtk_runtime.h"
#include "shell_fixture.h"
#include "test_assets.h"

using namespace morva;
using shell::Json;
namespace fs = std::filesystem;

namespace {

struct PageRun {
  Json results;
  bool reported = false;
};

// Runs the test page in a window until it reports (or 60 s pass); returns what it reported.
PageRun run_page(const fs::path& data_dir, const fs::path& file) {
  std::map<std::string, std::string> files;
  test::OwnedAssets::read_folder(MORVA_WEBVIEW_PAGE, files);
#ifdef MORVA_CLIENT_ASSETS
  test::OwnedAssets::read_folder(MORVA_CLIENT_ASSETS, files);
#endif
  test::OwnedAssets assets(files);
  auto ctx = config::build_app_context(assets.table());

  PageRun run;
  shell::Builder b;
  b.plugin(shell::fs_plugin()).plugin(shell::dialog_plugin()).plugin(shell::updater_plugin()).plugin(shell::process_plugin());
  b.invoke_handler([&run, file](shell::Invocation& inv, shell::App& app) {
    if (inv.command == "test_echo") {
      inv.reply->ok(inv.json());
    } else if (inv.command == "test_raw") {
      std::uint64_t sum = 0;
      for (auto byte : inv.bytes()) sum += byte;
      inv.reply->ok(Json{{"length", inv.bytes().size()},
                         {"sum", sum},
                         {"header", inv.header("x-test").value_or("")},
                         {"seq", inv.header("x-morva-seq").value_or("")}});
    } else if (inv.command == "test_binary") {
      shell::Bytes bytes(256);
      for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
      inv.reply->ok_bytes(std::move(bytes));
    } else if (inv.command == "test_emit") {
      int count = *shell::arg<int>(inv, "count");
      inv.reply->ok(nullptr);
      std::thread([&app, count] {
        std::string pad(10 * 1024, 'x');
        for (int i = 0; i < count; ++i) app.emit("test://tick", Json{{"i", i}, {"pad", pad}});
      }).detach();
    } else if (inv.command == "test_config") {
      inv.reply->ok(Json{{"file", file.string()}});
    } else if (inv.command == "test_report") {
      run.results = inv.json();
      run.reported = true;
      inv.reply->ok(nullptr);
      app.quit();
    } else {
      return false;
    }
    return true;
  });
  shell::GtkRuntimeOptions options;
  options.data_dir = (data_dir / "data").string();
  options.cache_dir = (data_dir / "cache").string();
  auto runtime = shell::make_gtk_runtime(options);
  EXPECT_TRUE(runtime) << runtime.error();
  if (!runtime) return run;
  auto app = b.build(std::move(ctx), std::move(*runtime));
  shell::App* a = app->get();
  std::atomic<bool> done{false};
  std::thread watchdog([a, &done] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) a->quit();
  });
  EXPECT_EQ(a->run(), 0);
  done = true;
  watchdog.join();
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
  ASSERT_EQ(r["binary"].size(), 256u);
  EXPECT_EQ(r["binary"][255], 255);
  EXPECT_EQ(r["events"]["count"], 50);
  EXPECT_EQ(r["events"]["ordered"], true);
  EXPECT_EQ(r["events"]["size"], 10 * 1024);
  EXPECT_EQ(r["readFile"], "from disk");
  EXPECT_NE(r["forbidden"]["error"].get<std::string>().find("forbidden path"), std::string::npos);
  EXPECT_FALSE(fs::exists("/tmp/morva-outside.txt"));
  EXPECT_NE(r["exit"]["error"].get<std::string>().find("not allowed"), std::string::npos);
  EXPECT_EQ(r["version"], "0.5.0");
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
