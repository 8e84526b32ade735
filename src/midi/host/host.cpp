#include "midi/host/host.h"

#include <cstdio>

#include "morva/config/midi.h"

namespace morva::midi {

void CallQueue::push(shell::TaskRuntime& tasks, std::function<void(bool)> call) {
  {
    std::lock_guard lock(core_->mutex);
    core_->calls.push_back(std::move(call));
    if (core_->draining) return;
    core_->draining = true;
  }
  // A refused task would leave `draining` set and the calls stranded, so they are taken out and
  // told `false`, outside the lock.
  if (tasks.spawn([core = core_] { drain(core); })) return;
  std::deque<std::function<void(bool)>> refused;
  {
    std::lock_guard lock(core_->mutex);
    refused.swap(core_->calls);
    core_->draining = false;
  }
  for (auto& c : refused) c(false);
}

void CallQueue::drain(const std::shared_ptr<Core>& core) {
  for (;;) {
    std::function<void(bool)> call;
    {
      std::lock_guard lock(core->mutex);
      if (core->calls.empty()) {
        // Cleared under the lock that saw the queue empty, so a concurrent push either is found
        // here or starts a new drain.
        core->draining = false;
        return;
      }
      call = std::move(core->calls.front());
      core->calls.pop_front();
    }
    call(true);
  }
}

bool announces_setup(midiio::SetupChange change) { return change != midiio::SetupChange::Other; }

// "cm-42" and "cm-+42" give 42; "cm-" and "cm-4294967296" give nothing.
std::optional<std::uint32_t> parse_endpoint_id(std::string_view text) {
  if (text.substr(0, 3) != "cm-") return std::nullopt;
  std::string_view digits = text.substr(3);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so `n` cannot overflow its 64 bits however long the text is.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

shell::Json describe_endpoint(const midiio::Endpoint& endpoint) {
  shell::Json info = shell::Json::object();
  info["id"] = "cm-" + std::to_string(endpoint.id);
  info["name"] = endpoint.name;
  info["manufacturer"] = nullptr;
  info["product"] = nullptr;
  return info;
}

void emit_midi_state(shell::EventEmitter& emitter, const std::string& reason) {
  emitter.emit("midi://state", shell::Json{{"reason", reason}});
}

void MidiHost::create(shell::App& app) { create(app, midiio::open_system_host); }

void MidiHost::create(shell::App& app, const OpenHost& open) {
  auto emitter = app.event_emitter();
  midiio::HostOptions options;
  options.client_name = config::kMidiClientName;
  options.on_setup = [emitter](midiio::SetupChange change) {
    if (announces_setup(change)) emit_midi_state(*emitter, "hotplug");
  };
  auto io = open(std::move(options));
  if (!io.ok()) {
    std::fprintf(stderr, "[morva] midi: MIDI client create failed: %s — MIDI disabled\n",
                 io.error().message.empty() ? std::to_string(io.error().status).c_str() : io.error().message.c_str());
    // An empty state makes the commands answer that the host is unavailable.
    app.manage(MidiHostState{});
    return;
  }
  auto host = std::make_shared<MidiHost>();
  host->io = std::move(io).value();
  app.manage(MidiHostState{std::move(host)});
}

}  // namespace morva::midi
