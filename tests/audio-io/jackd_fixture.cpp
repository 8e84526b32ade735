#include "jackd_fixture.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace morva::test {
namespace {
void quiet(const char*) {}

bool answers() {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  jack_client_t* c = jack_client_open("morva-probe", JackNoStartServer, &status);
  if (!c) return false;
  jack_client_close(c);
  return true;
}
}  // namespace

OwnJackd::OwnJackd() : name_("morva-test-" + std::to_string(::getpid())) {
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
}

// Clients that outlive their server (PortAudio's, which is never closed on purpose) leave their
// named semaphores behind; the server name is ours alone, so its leftovers are removed here.
OwnJackd::~OwnJackd() {
  stop();
  std::error_code ec;
  const std::string prefix = "jack_sem.0_" + name_ + "_";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
  }
}

bool OwnJackd::available() { return ::access("/usr/bin/jackd", X_OK) == 0; }

bool OwnJackd::start() {
  std::vector<std::string> args = {"jackd", "-n", name_, "--no-realtime", "-d", "dummy", "-r", "48000",
                                   "-p", "256", "-C", "2", "-P", "2"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, "/usr/bin/jackd", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Up to 20 s: on a machine busy with other builds a dummy server can take more than 5 s to answer.
  for (int i = 0; i < 800; ++i) {
    if (answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void OwnJackd::stop(bool crash) {
  if (pid_ <= 0) return;
  ::kill(pid_, crash ? SIGKILL : SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace morva::test
