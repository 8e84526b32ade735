// Files dragged from another window onto the webview, with the pointer driven through XTest on
// the test display: the page hears enter (with the paths), over, and drop (with the paths and
// the position in physical pixels).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "morva/config/app_context.h"
#include "morva/shell/app.h"
#include "morva/shell/gtk_runtime.h"
#include "shell_fixture.h"
#include "test_assets.h"
#include "xtest_pointer.h"

using namespace morva;
using shell::Json;

namespace {

void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///music/One%20Track.mp3", "file:///music/two.flac", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

TEST(DragAndDrop, FilesFromOutsideReachThePageWithPathsAndPositions) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  if (!test::has_xtest()) GTEST_SKIP() << "the display has no XTest";

  test::TempDir tmp;
  auto assets = test::OwnedAssets::from_folder(MORVA_DROP_PAGE);
  auto ctx = config::build_app_context(assets.table());
  Json report;
  std::thread driver;
  shell::Builder b;
  b.setup([](shell::App&) -> shell::Result<void> {
    // A window of the same display that offers two files to drag.
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
    gtk_window_move(GTK_WINDOW(source), 1600, 100);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), area);
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(area);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(offer_files), nullptr);
    gtk_widget_show_all(source);
    return {};
  });
  b.invoke_handler([&](shell::Invocation& inv, shell::App& app) {
    if (inv.command == "test_ready") {
      inv.reply->ok(nullptr);
      driver = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        test::drag_pointer(1700, 200, 400, 300);
      });
    } else if (inv.command == "test_report") {
      report = inv.json();
      inv.reply->ok(nullptr);
      app.quit();
    } else {
      return false;
    }
    return true;
  });
  auto runtime = shell::make_gtk_runtime({(tmp.path / "data").string(), (tmp.path / "cache").string()});
  ASSERT_TRUE(runtime) << runtime.error();
  auto app = std::move(*b.build(std::move(ctx), std::move(*runtime)));
  shell::App* a = app.get();
  std::atomic<bool> done{false};
  std::thread watchdog([a, &done] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) a->quit();
  });
  app->run();
  done = true;
  watchdog.join();
  if (driver.joinable()) driver.join();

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
