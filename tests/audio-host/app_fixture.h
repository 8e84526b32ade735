// An application on the mock runtime whose dispatcher routes the audio commands, with the audio
// engine on a chosen device host.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/host/commands.h"
#include "audio/host/engine.h"
#include "audio/host/worker.h"
#include "audio/host/host_state.h"
#include "dispatch.h"
#include "morva/shell/mock_runtime.h"

namespace morva::test {

class HostApp {
 public:
  explicit HostApp(std::shared_ptr<const audio::host::HostEnvironment> env) {
    shell::Builder b;
    b.manage_new<AudioHostState>();
    b.invoke_handler([](shell::Invocation& inv, shell::App& app) {
      return dispatch(inv, app, audio::host::audio_commands());
    });
    auto runtime = std::make_unique<shell::MockRuntime>();
    rt = runtime.get();
    app = std::move(*b.build(shell::AppContext{}, std::move(runtime)));
    app->state<AudioHostState>()->environment = std::move(env);
  }
  // Ends the worker (its channel closes with the state) before the device host goes.
  ~HostApp() {
    std::shared_ptr<audio::host::detail::ChannelCore> core;
    {
      auto state = app->state<AudioHostState>();
      std::lock_guard lock(state->mutex);
      if (state->worker) core = state->worker->core();
    }
    app.reset();
    if (core) audio::host::wait_worker_ended(core, 10);
  }

  shell::Response call(const std::string& command, const shell::Json& args) {
    return shell::invoke_and_wait(*app, *rt, command, args.dump());
  }
  shell::Response call_text(const std::string& command, const std::string& text) {
    return shell::invoke_and_wait(*app, *rt, command, text);
  }
  shell::Response upload(std::vector<shell::Header> headers, shell::Bytes body) {
    return shell::invoke_raw_and_wait(*app, *rt, "audio_upload_pcm", std::move(body), std::move(headers));
  }
  std::vector<shell::RecordedEvent> events() const { return rt->events(); }

  shell::MockRuntime* rt = nullptr;
  std::unique_ptr<shell::App> app;
};

// Planar little-endian f32 bytes of the given planes.
inline shell::Bytes planar_bytes(const std::vector<std::vector<float>>& planes) {
  shell::Bytes out;
  for (const auto& p : planes) {
    const std::size_t at = out.size();
    out.resize(at + 4 * p.size());
    std::memcpy(out.data() + at, p.data(), 4 * p.size());
  }
  return out;
}

inline bool is_error(const shell::Response& r) { return r.kind == shell::Response::Kind::Error; }

}  // namespace morva::test
