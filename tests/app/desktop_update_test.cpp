// The update flow of the real executable: the old test build (0.4.0) finds the new one on a
// loopback HTTPS server (the test CA, the compiled-in test update host and port), the user presses
// Download and then Restart in the update dialog, and the copy it relaunches into shows "What's
// new" and is the one engine at the JACK server. A package that does not match its signature, or
// whose signature names another version than the manifest, ends in "The download failed." and
// leaves the executable as it was.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "services_required.h"
#include "webview_harness.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace morva;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The loopback update server on the port the test builds were compiled with.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& folder) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(MORVA_PYTHON, MORVA_PYTHON, MORVA_HTTPS_SERVER, folder.c_str(), MORVA_UPDATE_FIXTURE "/server.pem",
            MORVA_UPDATE_FIXTURE "/server.key", std::to_string(MORVA_UPDATE_PORT).c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    listening_ = fgets(line, sizeof line, f) != nullptr && std::atoi(line) == MORVA_UPDATE_PORT;
    fclose(f);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;
  ~UpdateServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// How the offered package differs from a good release.
enum class Package { Good, Tampered, SignedForAnotherVersion };

struct Outcome {
  std::string failure;         // what went wrong in the run itself
  std::string dialog_title;    // the title of the dialog the page ends with
  std::string error;           // the update dialog's error line, if any
  bool executable_replaced = false;
  // The engines at the JACK server once the relaunched copy has started ("" without a server):
  // the copy before the relaunch must have left.
  std::vector<std::string> engines;
};

// Serves the new test build as the release `MORVA_VERSION`, starts a copy of the old build and
// takes the update dialog through Download and, when it offers it, Restart.
Outcome run_update(Package kind) {
  Outcome out;
  test::TempDir dir;
  const fs::path www = dir.path / "www";
  fs::create_directories(www / "downloads");
  const std::string name = "morva-" MORVA_VERSION;
  const fs::path package = www / "downloads" / name;
  fs::copy_file(MORVA_NEW_EXECUTABLE, package);
  const std::string signed_version = kind == Package::SignedForAnotherVersion ? "9.9.9" : MORVA_VERSION;
  const std::string sign = std::string(MORVA_SIGN_RELEASE " '") + package.string() + "' " + signed_version + " " +
                           MORVA_UPDATE_FIXTURE "/key.sec";
  std::string signature;
  if (FILE* p = popen(sign.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) signature += buf;
    if (pclose(p) != 0) signature.clear();
  }
  while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) signature.pop_back();
  if (signature.empty()) {
    out.failure = "could not sign the package: " + sign;
    return out;
  }
  if (kind == Package::Tampered) {
    std::string bytes = read_file(package);
    bytes[bytes.size() / 2] ^= 1;
    write_file(package, bytes);
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(MORVA_UPDATE_PORT) + "/downloads/" + name;
  Json manifest = {{"version", MORVA_VERSION},
                   {"notes", "The frame"},
                   {"pub_date", "2026-12-01T10:00:00Z"},
                   {"url", url},
                   {"signature", signature}};
  write_file(www / "downloads/latest.json", manifest.dump());
  UpdateServer server(www);
  if (!server.listening()) {
    out.failure = "the update server did not listen on port " + std::to_string(MORVA_UPDATE_PORT);
    return out;
  }

  const fs::path exe = dir.path / "app/morva";
  fs::create_directories(exe.parent_path());
  fs::copy_file(MORVA_OLD_EXECUTABLE, exe);
  const std::string old_bytes = read_file(exe);
  {
    test::AppProcess app(exe, dir.path / "home");
    test::Inspector page;
    if (!page.open(app.inspector_port())) {
      out.failure = "the remote inspector did not answer";
      return out;
    }
    const std::string title = "document.querySelector('.dj-confirm__title')?.textContent ?? ''";
    // Presses the dialog's button `label` once it is there (the dialog's actions are drawn anew
    // when its state changes). The press comes after the answer: "Restart" replaces the process,
    // which would otherwise take the answer with it.
    auto press = [&](const char* label) {
      return page.wait_for(std::string("(() => { const b = [...document.querySelectorAll('.dj-confirm__actions button')]"
                                       ".find(e => e.textContent.trim() === '") +
                           label + "'); if (b) setTimeout(() => b.click(), 50); return !!b; })()");
    };
    // The automatic check at start opens the dialog.
    if (!page.wait_for(title + " === 'Update available'", std::chrono::seconds(30))) {
      out.failure = "no update was offered: " + page.eval(title);
      return out;
    }
    if (!press("Download")) {
      out.failure = "the update dialog has no Download";
      return out;
    }
    page.wait_for("[...document.querySelectorAll('.dj-confirm__actions button')].some(e => e.textContent.trim() === "
                  "'Restart') || document.querySelector('.dj-update__error')",
                  std::chrono::seconds(60));
    out.error = page.eval("document.querySelector('.dj-update__error')?.textContent ?? ''");
    if (out.error.empty()) {
      if (!press("Restart")) {
        out.failure = "the update dialog offers neither Restart nor an error";
        return out;
      }
      // The process replaces itself with the installed copy: same process, a new page, once the
      // old page has gone.
      for (int i = 0; i < 200 && page.eval("'here'") == "here"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      test::Inspector relaunched;
      if (!relaunched.open(app.inspector_port(), std::chrono::seconds(30)) ||
          !relaunched.wait_for(title + " === \"What's new\"", std::chrono::seconds(20))) {
        out.failure = "the relaunched copy does not show \"What's new\": " + relaunched.eval(title);
      }
      out.dialog_title = relaunched.eval(title);
      if (test::services_promised() || test::jack_server_answers()) {
        for (int i = 0; i < 100 && (out.engines = test::jack_output_clients("morva")).size() != 1; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        out.engines = {""};
      }
    } else {
      out.dialog_title = page.eval(title);
    }
    app.quit();
  }
  out.executable_replaced = read_file(exe) != old_bytes;
  return out;
}

class DesktopUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_SERVICES(test::Display);
  }
};

TEST_F(DesktopUpdate, DownloadAndRestartRelaunchIntoTheNewBuildWhichShowsWhatsNew) {
  const Outcome o = run_update(Package::Good);
  ASSERT_EQ(o.failure, "");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.dialog_title, "What's new");
  EXPECT_TRUE(o.executable_replaced);
  EXPECT_EQ(o.engines.size(), 1u) << testing::PrintToString(o.engines);
}

TEST_F(DesktopUpdate, ARefusedPackageEndsInTheDownloadFailedAndKeepsTheExecutable) {
  for (Package kind : {Package::Tampered, Package::SignedForAnotherVersion}) {
    SCOPED_TRACE(kind == Package::Tampered ? "tampered" : "signed for another version");
    const Outcome o = run_update(kind);
    ASSERT_EQ(o.failure, "");
    EXPECT_EQ(o.error, "The download failed.");
    EXPECT_EQ(o.dialog_title, "Update available");
    EXPECT_FALSE(o.executable_replaced);
  }
}

}  // namespace
