// Files dragged from another window onto the webview, with the pointer driven through XTest on
// the test display: the page hears enter (with the paths), over, and drop (with the paths and
// the position in physical pixels).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "morva/config/app_context.h"
#include "test_assets.h"
#include "services_required.h"
#include "webview_harness.h"

using namespace morva;
using shell::Json;

namespace {

TEST(DragAndDrop, FilesFromOutsideReachThePageWithPathsAndPositions) {
  MORVA_REQUIRE_SERVICES(test::XTest);

  test::TempDir tmp;
  auto assets = test::OwnedAssets::from_folder(MORVA_DROP_PAGE);
  Json report;
  std::unique_ptr<test::DragSource> source;
  std::thread driver;
  shell::Builder b;
  // A window of the same display that offers two files to drag.
  b.setup([&](shell::App&) -> shell::Result<void> {
    source = std::make_unique<test::DragSource>(1600, 100);
    return {};
  });
  b.invoke_handler([&](shell::Invocation& inv, shell::App& app) {
    if (inv.command == "test_ready") {
      inv.reply->ok(nullptr);
      driver = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        source->drag_to({"/music/One Track.mp3", "/music/two.flac"}, 400, 300);
      });
      return true;
    }
    return test::take_report(inv, app, report);
  });
  test::run_app(b, config::build_app_context(assets.table()), tmp.path, std::chrono::seconds(20));
  if (driver.joinable()) driver.join();
  source.reset();

  ASSERT_TRUE(report.is_object()) << "no drop reached the page";
  const Json& events = report["events"];
  SCOPED_TRACE(events.dump(2));
  ASSERT_GE(events.size(), 2u);
  const Json paths = {"/music/One Track.mp3", "/music/two.flac"};
  EXPECT_EQ(events.front()["type"], "enter");
  EXPECT_EQ(events.front()["paths"], paths);
  const Json& drop = events.back();
  EXPECT_EQ(drop["type"], "drop");
  EXPECT_EQ(drop["paths"], paths);
  EXPECT_NEAR(drop["position"]["x"].get<double>(), 400, 2);
  EXPECT_NEAR(drop["position"]["y"].get<double>(), 300, 2);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "over") << i;
}

}  // namespace
