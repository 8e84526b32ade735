// Closing the window goes through the page's beforeunload handler: a page that wants to stay gets
// a GTK confirm, and only "Close" ends the loop. The page is touched through XTest first, since
// WebKit asks only for pages the user interacted with.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <thread>

#include "morva/config/app_context.h"
#include "morva/shell/gtk_runtime.h"
#include "shell_fixture.h"
#include "services_required.h"
#include "test_assets.h"
#include "xtest_pointer.h"

using namespace morva;
using shell::Json;

namespace {

GtkWindow* toplevel_titled(const char* title, bool dialog) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (dialog != GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    const char* t = gtk_window_get_title(w);
    if (t && std::string(t) == title) found = w;
  }
  g_list_free(all);
  return found;
}

// What the close attempts saw, in order; main thread only except `wants_click`.
struct CloseRun {
  std::vector<std::string> confirms;     // the primary text of each confirm, answered in turn
  bool stayed_open = false;              // the window was still there after "Stay"
  std::atomic<bool> wants_click{false};  // the driver touches the page until it reports a touch
};

gboolean answer_confirm(gpointer data) {
  auto* run = static_cast<CloseRun*>(data);
  GtkWindow* dialog = toplevel_titled("Morva", true);
  if (!dialog) return G_SOURCE_CONTINUE;
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  run->confirms.push_back(text ? text : "");
  g_free(text);
  bool stay = run->confirms.size() == 1;  // the first confirm is answered "Stay", later ones "Close"
  gtk_dialog_response(GTK_DIALOG(dialog), stay ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  if (stay) {
    // Asked to stay: the window must still be there; the user touches the page and closes again.
    g_timeout_add(500, [](gpointer d) -> gboolean {
      auto* r = static_cast<CloseRun*>(d);
      r->stayed_open = toplevel_titled("Morva", false) != nullptr;
      r->wants_click = true;
      return G_SOURCE_REMOVE;
    }, run);
  }
  return G_SOURCE_REMOVE;
}

TEST(WindowClose, APageThatWantsToStayIsAskedAndStaysUntilTheUserCloses) {
  MORVA_REQUIRE_SERVICES(test::XTest);

  test::TempDir tmp;
  auto assets = test::OwnedAssets::from_folder(MORVA_CLOSE_PAGE);
  auto ctx = config::build_app_context(assets.table());
  CloseRun run;
  shell::Builder b;
  b.invoke_handler([&](shell::Invocation& inv, shell::App&) {
    if (inv.command == "test_ready") {
      run.wants_click = true;
    } else if (inv.command == "test_touched") {
      // The user, having touched the page, closes the window (once per wanted touch).
      if (run.wants_click.exchange(false))
        g_idle_add([](gpointer d) -> gboolean {
          if (GtkWindow* main = toplevel_titled("Morva", false)) {
            gtk_window_close(main);
            g_timeout_add(50, answer_confirm, d);
          }
          return G_SOURCE_REMOVE;
        }, &run);
    } else {
      return false;
    }
    inv.reply->ok(nullptr);
    return true;
  });
  auto runtime = shell::make_gtk_runtime({(tmp.path / "data").string(), (tmp.path / "cache").string()});
  ASSERT_TRUE(runtime) << runtime.error();
  auto app = std::move(*b.build(std::move(ctx), std::move(*runtime)));
  shell::App* a = app.get();
  std::atomic<bool> done{false};
  std::atomic<bool> timed_out{false};
  // Clicks the middle of the window while a touch is wanted (again after a second, should a
  // click not reach the page), through XTest from its own thread.
  std::thread driver([&run, &done] {
    while (!done) {
      if (run.wants_click) {
        int x = 0, y = 0, w = 0, h = 0;
        if (test::find_window("Morva", x, y, w, h)) test::drag_pointer(x + w / 2, y + h / 2, x + w / 2, y + h / 2);
        for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread watchdog([a, &done, &timed_out] {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      timed_out = true;
      a->quit();
    }
  });
  EXPECT_EQ(app->run(), 0);
  done = true;
  watchdog.join();
  driver.join();

  EXPECT_FALSE(timed_out) << "the window did not close after \"Close\"";
  // WebKit may close without asking again once the user chose to stay before; what counts is
  // that the first close asked and "Stay" kept the window.
  ASSERT_GE(run.confirms.size(), 1u) << "closing a page that wants to stay did not ask";
  EXPECT_EQ(run.confirms[0], "Close the window?");
  EXPECT_TRUE(run.stayed_open) << "\"Stay\" closed the window";
}

}  // namespace
