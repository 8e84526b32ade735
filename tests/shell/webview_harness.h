// What the tests of the real webview share: the shell's webview and drop tests, the library's page
// test, the desktop tests of the `morva` executable and the bridge benchmark. Everything here runs
// under the test display (DISPLAY set, as scripts/with-services.sh does); nothing needs GoogleTest.
//
// A page in an application of our own shell
//   int run_app(builder, context, folder, limit)
//       Builds the application on the GTK runtime, its website data and cache under `folder`, and
//       runs it until it quits (a page's report usually calls app.quit()); when `limit` passes it
//       is asked to quit. Returns the exit status, or -1 when the runtime cannot start (the reason
//       on standard error).
//   bool take_report(invocation, app, into)
//       For an invoke handler: answers the page's "test_report" command, keeps its arguments in
//       `into` and quits the application; false for every other command.
//
// The real executable
//   AppProcess app(executable, home)
//       Starts it with HOME=home (XDG folders unset, so everything it stores lands there) and
//       WebKit's remote inspector on a free loopback port. app.running(); app.quit(SIGTERM) sends
//       the signal and returns the exit status (128 + signal when a signal ended it, -1 when it
//       had to be killed after 10 s). The destructor kills what still runs.
//   Inspector page; page.open(app.inspector_port(), 15s)
//       Connects to the window's page once the inspector lists it. Then, on any one thread:
//       page.eval(js)            the value as text: strings as they are, other values as JSON,
//                                "" when the expression threw or the page did not answer;
//       page.wait_for(js, 10s)   true once `js` is truthy, polled every 50 ms;
//       page.click(css)          clicks the first element that matches; false when none does.
//
// Dragging files in from another window
//   DragSource source(x, y)      a 200×200 top-level window at (x, y) that offers files; make it
//                                on the GTK main thread, after gtk_init.
//   source.drag_to(files, x, y)  drags `files` from the window's middle to (x, y) on the screen
//                                with XTest; call it from another thread than the main loop's.
//   run_main_loop_while(driver)  runs the GTK main loop while `driver` runs on another thread and
//                                ends the loop when `driver` returns.
//   has_xtest(), find_window(title, ...) and drag_pointer(...) come from xtest_pointer.h.
//
// What a desktop test needs of this machine
//   std::string missing_services(services)
//       What of `services` (Display: one GTK opens; XTest: with XTest; Jack: the JACK server
//       answers) is missing here, "" when all are there.
//   bool services_promised()
//       Whether scripts/with-services.sh started them (MORVA_TEST_SERVICES=1): a run without them
//       is then a broken run, so the tests fail (services_required.h) rather than skip.
//
// The engine's sound at the JACK server (the one JACK_DEFAULT_SERVER names)
//   bool jack_server_answers()
//       A client of ours can connect (three tries, a loaded server may refuse one now and then).
//   std::vector<std::string> jack_output_clients(prefix)
//       The clients whose name starts with `prefix` and that have a port out_1, as the server
//       lists them now (empty when it does not answer).
//   Recording record_output(client_prefix, seconds)
//       Waits (up to 15 s) until a client whose name starts with `client_prefix` has ports out_1
//       and out_2 (the engine's client is "morva", or "morva-01" when that name was still taken),
//       then records both for `seconds` through a JACK client of its own. `error` says what went
//       wrong, empty when it worked.
//   std::array<std::vector<double>, 2> onsets(recording)
//       The times (s) in each channel where a sample above 0.1 follows 50 ms of quiet.
//   bool recorded(recording, from, to)
//       Whether every cycle between the two times (s) reached the recorder (a loaded machine
//       makes it miss some; what it missed reads as silence).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/shell/app.h"
#include "temp_dir.h"
#include "xtest_pointer.h"

namespace morva::test {

int run_app(shell::Builder& builder, shell::AppContext context, const std::filesystem::path& folder,
            std::chrono::seconds limit);
bool take_report(shell::Invocation& inv, shell::App& app, shell::Json& into);

class AppProcess {
 public:
  AppProcess(const std::filesystem::path& executable, const std::filesystem::path& home);
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;
  ~AppProcess();
  pid_t pid() const { return pid_; }
  int inspector_port() const { return port_; }
  bool running();
  int quit(int signal = SIGTERM);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

class Inspector {
 public:
  Inspector();
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;
  ~Inspector();
  bool open(int port, std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::string eval(const std::string& expression);
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool click(const std::string& selector);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::string target_;
  int next_id_ = 0;
};

class DragSource {
 public:
  DragSource(int x, int y);
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;
  ~DragSource();
  void drag_to(const std::vector<std::filesystem::path>& files, int x, int y);

 private:
  struct Window;
  std::unique_ptr<Window> window_;
  int x_, y_;
};

void run_main_loop_while(const std::function<void()>& driver);

struct Recording {
  std::string error;
  double rate = 0;
  std::array<std::vector<float>, 2> channels;
  std::vector<std::uint8_t> heard;  // per frame: 1 where a cycle reached the recorder
};
enum Service : unsigned { Display = 1, XTest = 2, Jack = 4 };
std::string missing_services(unsigned services);
bool services_promised();

bool jack_server_answers();
std::vector<std::string> jack_output_clients(const std::string& prefix);
Recording record_output(const std::string& client_prefix, double seconds);
std::array<std::vector<double>, 2> onsets(const Recording& recording);
bool recorded(const Recording& recording, double from, double to);

}  // namespace morva::test
