/*
 * Answers the page's three microphone commands: read the permission, ask the user for it, and open
 * the system's privacy settings. The first two go through a TccApi, so they work with a substitute
 * for the system service. Asking passes a job to the main thread and follows it over two one-shot
 * channels, one saying whether the question was put and one bringing the answer.
 */
#include "mic.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <thread>

// Handed to the spawned opener, which needs the session's variables to reach the desktop.
extern char** environ;

namespace morva {

Json to_json(const MicPermission& p) {
  Json j = Json::object();
  j["supported"] = p.supported;
  j["granted"] = p.granted ? Json(*p.granted) : Json(nullptr);
  return j;
}

// `granted` stays empty for a status other than 0 or 1, and the preflight is skipped when the
// service or its name is unavailable.
MicPermission mic_permission_status(const tcc::TccApi& api) {
  MicPermission p;
  p.supported = api.load();
  if (p.supported && api.service_name_available()) {
    std::int32_t status = api.preflight();
    std::fprintf(stderr, "[morva:dbg] tcc preflight mic: %d (0=granted 1=denied 2=undetermined)\n", status);
    if (status == 0) p.granted = true;
    else if (status == 1) p.granted = false;
  }
  return p;
}

shell::Result<MicPermission> mic_permission_request(App& app, const tcc::TccApi& api,
                                                    std::chrono::steady_clock::duration timeout) {
  auto [asked_tx, asked_rx] = oneshot<bool>();
  auto [answer_tx, answer_rx] = oneshot<bool>();
  // Behind a shared pointer, so that copies of the closure share one pair of senders.
  auto job = std::make_shared<std::pair<OneShotSender<bool>, OneShotSender<bool>>>(std::move(asked_tx),
                                                                                  std::move(answer_tx));
  const tcc::TccApi* a = &api;
  // A job the loop drops unrun destroys its senders, which closes both channels.
  auto posted = app.run_on_main_thread([job, a] { tcc::request_mic_permission(*a, std::move(job->first), std::move(job->second)); });
  // Without this reset the local reference would keep the senders alive, and the receive below
  // would not notice a dropped job.
  job.reset();
  if (!posted) return shell::err(posted.error());
  std::optional<bool> asked = asked_rx.recv();
  if (!asked) return shell::err("receiving on a closed channel");
  if (!*asked) return shell::err("macOS TCC is unavailable — cannot ask");
  // The time limit starts once the question was put, so waiting for the main thread does not use
  // it up.
  std::optional<bool> answer = answer_rx.recv_until(std::chrono::steady_clock::now() + timeout);
  if (!answer) return shell::err("the macOS permission dialog timed out (120 s)");
  return MicPermission{true, *answer};
}

shell::Result<void> open_mic_settings(const char* program) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(kMicSettingsUrl), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) return shell::err(std::string("open System Settings: ") + std::strerror(rc));
  // Not waited for; a detached reaper keeps it from lingering as a zombie when it exits.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

void audio_mic_permission_status(Invocation& inv, App&) { inv.reply->ok(to_json(mic_permission_status(tcc::system_tcc()))); }

void audio_mic_permission_request(Invocation& inv, App& app) {
  auto r = mic_permission_request(app, tcc::system_tcc(), kMicRequestTimeout);
  if (r) inv.reply->ok(to_json(*r));
  else inv.reply->error(r.error());
}

void audio_open_mic_settings(Invocation& inv, App&) {
  // The platform's opener of addresses: `open` on macOS, `xdg-open` on Linux.
#if defined(__APPLE__)
  constexpr const char* opener = "open";
#else
  constexpr const char* opener = "xdg-open";
#endif
  auto r = open_mic_settings(opener);
  // Success means that the opener was started, not that the settings appeared.
  if (r) inv.reply->ok(Json(nullptr));
  else inv.reply->error(r.error());
}

}  // namespace morva
