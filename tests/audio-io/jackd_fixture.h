// A JACK dummy server of the test's own: a unique server name, so that killing and restarting it
// disturbs no other test. The client side finds it through JACK_DEFAULT_SERVER.
#pragma once

#include <sys/types.h>

#include <string>

namespace morva::test {

class OwnJackd {
 public:
  OwnJackd();   // picks the name morva-test-<pid> and points JACK_DEFAULT_SERVER at it
  ~OwnJackd();  // stops the server when it runs and removes what its clients left in /dev/shm

  static bool available();  // jackd is installed

  // Starts `jackd --no-realtime -d dummy -r 48000 -p 256 -C 2 -P 2` and waits until it answers.
  bool start();
  // Stops the server (SIGTERM, or SIGKILL for a crash) and waits for it to exit.
  void stop(bool crash = false);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace morva::test
