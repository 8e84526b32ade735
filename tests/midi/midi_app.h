// An application on the mock runtime whose dispatcher routes the MIDI commands, with the MIDI
// host over a virtual backend.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "dispatch.h"
#include "midi/host/commands.h"
#include "midi/host/host.h"
#include "midiio/virtual.h"
#include "morva/shell/mock_runtime.h"

namespace morva::test {

// Holds the application and the runtime it runs on, and lets a test call commands and wait for
// their events. A command goes as JSON text through the dispatcher to the MIDI commands, and what
// these emit is recorded by the runtime, where events() finds it by name.
class MidiApp {
 public:
  // `open` false: the host refuses, as on a machine without MIDI.
  explicit MidiApp(bool open = true) : MidiApp(nullptr) {
    // The factory captures `this` and writes `io`, so the object has to stay where it was built.
    midi::MidiHost::create(*app, [this, open](midiio::HostOptions options) -> midiio::Result<std::unique_ptr<midiio::Host>> {
      if (!open) return midiio::Error{midiio::ErrorKind::HostUnavailable, -2, "no sequencer"};
      auto host = std::make_unique<midiio::VirtualHost>(options.on_setup);
      // Taken before the move, which leaves `host` empty. The MIDI host owns the backend; `io`
      // merely points to it.
      io = host.get();
      return std::unique_ptr<midiio::Host>(std::move(host));
    });
  }
  // Over the system's MIDI.
  static std::unique_ptr<MidiApp> system() {
    auto a = std::unique_ptr<MidiApp>(new MidiApp(nullptr));
    midi::MidiHost::create(*a->app);
    return a;
  }

  // The common part of both ways to build: runtime and dispatcher, no MIDI host yet. The parameter
  // is a tag that keeps this constructor apart from the one taking a bool.
  explicit MidiApp(std::nullptr_t) {
    shell::Builder b;
    b.invoke_handler([](shell::Invocation& inv, shell::App& app) { return dispatch(inv, app, midi::midi_commands()); });
    auto runtime = std::make_unique<shell::MockRuntime>();
    // build() takes the runtime over, so its address has to be kept first.
    rt = runtime.get();
    app = std::move(*b.build(shell::AppContext{}, std::move(runtime)));
  }

  shell::Response call(const std::string& command, const shell::Json& args = shell::Json::object()) {
    return shell::invoke_and_wait(*app, *rt, command, args.dump());
  }
  // An unexpected success comes back as "(no error: ...)", so the comparison in the test fails and
  // shows the reply.
  std::string error(const std::string& command, const shell::Json& args) {
    auto r = call(command, args);
    return r.kind == shell::Response::Kind::Error ? r.json_text : "(no error: " + r.json_text + ")";
  }
  // Waits until `n` events of that name were emitted.
  std::vector<shell::RecordedEvent> wait_events(const std::string& name, std::size_t n,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks every 5 ms, and looks once before the deadline counts. On a timeout it returns the
    // fewer events it has, so callers must check the size.
    for (;;) {
      auto got = events(name);
      if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<shell::RecordedEvent> events(const std::string& name) const {
    std::vector<shell::RecordedEvent> out;
    for (auto& e : rt->events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  shell::MockRuntime* rt = nullptr;
  // Null when the host was refused and when the application runs over the system's MIDI.
  midiio::VirtualHost* io = nullptr;
  std::unique_ptr<shell::App> app;
};

inline std::string cm(std::uint32_t id) { return "cm-" + std::to_string(id); }

}  // namespace morva::test
