// The MIDI host: one MIDI client for the whole program (the system's ALSA sequencer and JACK
// MIDI, through midiio), the connected inputs and their pending system-exclusive bytes, and the
// queue that keeps connects, disconnects and sends in call order.
//
// Lock order: `lock`, then `connected_mutex`, then `sysex_pending->mutex`; no code takes them in
// another order. Read callbacks take only the last, and emit after releasing it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "midi/host/assembler.h"
#include "midiio/host.h"
#include "morva/shell/app.h"

namespace morva::midi {

// The pending system-exclusive bytes of every input, shared with the inputs' read callbacks.
struct SysexPending {
  std::mutex mutex;
  std::map<std::string, PacketAssembler, std::less<>> by_input;  // by endpoint id text
  std::set<std::string, std::less<>> warned;                     // inputs whose dropped message was logged
};

// Runs calls one at a time in the order they were queued, on the task runtime, so that the sends
// and connection jobs of one endpoint leave in the order the page made them. Thread-safe: yes.
class CallQueue {
 public:
  // `call(true)` runs in turn; `call(false)` when the task runtime has shut down.
  void push(shell::TaskRuntime& tasks, std::function<void(bool runs)> call);

 private:
  struct Core {
    std::mutex mutex;
    std::deque<std::function<void(bool)>> calls;  // under mutex
    bool draining = false;                        // under mutex: a task runs the calls
  };
  static void drain(const std::shared_ptr<Core>& core);
  // Shared with the draining task, which may run the call that releases the queue's owner.
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

using OpenHost = std::function<midiio::Result<std::unique_ptr<midiio::Host>>(midiio::HostOptions)>;

class MidiHost {
 public:
  // The set-up hook's work: creates the host over the system's MIDI and registers MidiHostState
  // (empty when no backend opens, after one line on standard error). Never fails. Main thread.
  static void create(shell::App& app);
  // The same over any host (tests give a virtual one).
  static void create(shell::App& app, const OpenHost& open);

  // Declared first, so it goes last: every Input ends before its host.
  std::unique_ptr<midiio::Host> io;
  std::mutex connected_mutex;
  std::map<std::string, std::unique_ptr<midiio::Input>, std::less<>> connected_inputs;  // under connected_mutex
  std::shared_ptr<SysexPending> sysex_pending = std::make_shared<SysexPending>();
  std::mutex lock;  // held for the whole of every connect and disconnect job
  CallQueue ordered;
};

struct MidiHostState {
  std::shared_ptr<MidiHost> host;  // absent when creation failed; never replaced
};

// Whether a setup change makes the page list the endpoints again.
bool announces_setup(midiio::SetupChange change);
// "cm-" + an unsigned 32-bit decimal, optionally with one "+": the number, else nothing.
std::optional<std::uint32_t> parse_endpoint_id(std::string_view text);
// The endpoint's MidiPortInfo: {"id", "name", "manufacturer": null, "product": null}.
shell::Json describe_endpoint(const midiio::Endpoint& endpoint);
// Emits midi://state {"reason": reason}.
void emit_midi_state(shell::EventEmitter& emitter, const std::string& reason);

}  // namespace morva::midi
