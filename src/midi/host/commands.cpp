#include "midi/host/commands.h"

#include <cstdio>

#include "midi/host/host.h"
#include "oneshot.h"

namespace morva::midi {
namespace {

using shell::Json;
template <class T>
using Res = shell::Result<T>;

constexpr const char* kUnavailable = "MIDI host unavailable (init failed)";

// Null when no state is managed or when it holds no host, as after a failed client creation. The
// returned pointer keeps the host alive for queued work.
std::shared_ptr<MidiHost> host_of(App& app) {
  auto state = app.state<MidiHostState>();
  return state ? state->host : nullptr;
}

Json port_lists(MidiHost& host) {
  Json lists = Json::array();
  // Position tells the direction: sources are the first list, destinations the second, and both
  // are present even when empty.
  for (auto direction : {midiio::Direction::Source, midiio::Direction::Destination}) {
    Json list = Json::array();
    for (const auto& e : host.io->endpoints(direction)) list.push_back(describe_endpoint(e));
    lists.push_back(std::move(list));
  }
  return lists;
}

void midi_list(Invocation& inv, App& app) {
  auto host = host_of(app);
  if (!host) return inv.reply->error(kUnavailable);
  inv.reply->ok(port_lists(*host));
}

bool has_source(MidiHost& host, std::uint32_t id) {
  for (const auto& e : host.io->endpoints(midiio::Direction::Source))
    if (e.id == id) return true;
  return false;
}

// The read callback of one input: messages are gathered under the pending lock and emitted after it.
midiio::PacketCallback read_callback(std::shared_ptr<shell::EventEmitter> emitter, std::string id,
                                     std::shared_ptr<SysexPending> pending) {
  return [emitter = std::move(emitter), id = std::move(id), pending = std::move(pending)](
             std::span<const std::uint8_t> packet) {
    std::vector<Message> messages;
    bool warn = false;
    {
      std::lock_guard lock(pending->mutex);
      // The assembler is kept per input between packets: F0 01 02 followed by 03 F7 comes out as
      // one message, F0 01 02 03 F7.
      auto it = pending->by_input.try_emplace(id).first;
      // `insert` reports true only for a new id, so an input is warned about once, not on every
      // loss.
      if (it->second.feed(packet, messages)) warn = pending->warned.insert(id).second;
    }
    if (warn) std::fprintf(stderr, "[morva] midi: unfinished system-exclusive message on %s dropped\n", id.c_str());
    for (auto& m : messages) {
      Json payload = Json::object();
      payload["deviceId"] = id;
      payload["bytes"] = std::move(m);
      emitter->emit("midi://event", payload);
    }
  };
}

std::string status_text(const midiio::Error& e) { return std::to_string(e.status); }

// Main thread: one connection job, under `lock` and the connected inputs' lock.
std::optional<std::string> connect_input_job(App& app, MidiHost& host, const std::string& id, std::uint32_t number) {
  std::optional<std::string> failure;
  {
    // Locks are taken in the same order as in disconnect_input_job: `lock`, `connected_mutex`,
    // then the pending mutex.
    std::lock_guard job(host.lock);
    std::lock_guard connected(host.connected_mutex);
    // Connecting again is a success that changes nothing, and must not reach the erase below,
    // which would cut a message in progress.
    if (host.connected_inputs.contains(id)) return std::nullopt;
    if (!has_source(host, number)) {
      failure = "input " + id + " not found (hot-plugged out?)";
    } else {
      {
        std::lock_guard lock(host.sysex_pending->mutex);
        host.sysex_pending->by_input.erase(id);  // a stale partial message from an earlier connection goes
      }
      // The pending mutex is free again here, as the new callback takes it for its packets.
      auto input = host.io->open_input(number, read_callback(app.event_emitter(), id, host.sysex_pending));
      if (input.ok()) {
        host.connected_inputs[id] = std::move(input).value();
      } else {
        const auto& e = input.error();
        if (e.kind == midiio::ErrorKind::EndpointNotFound) failure = "input " + id + " not found (hot-plugged out?)";
        else if (e.kind == midiio::ErrorKind::ConnectFailed) failure = "connect " + id + ": " + status_text(e);
        else failure = "input port create failed: " + status_text(e);
      }
    }
  }
  if (failure) std::fprintf(stderr, "[morva] midi: connect %s failed: %s\n", id.c_str(), failure->c_str());
  return failure;
}

void disconnect_input_job(MidiHost& host, const std::string& id) {
  std::lock_guard job(host.lock);
  std::lock_guard connected(host.connected_mutex);
  auto it = host.connected_inputs.find(id);
  if (it != host.connected_inputs.end()) {
    auto input = std::move(it->second);
    host.connected_inputs.erase(it);
    input.reset();  // waits for a read callback in progress (which takes only the pending lock)
  }
  // Erased only after the input is gone, as a last callback would create the entry again. Holding
  // this mutex during the reset could deadlock with that callback.
  std::lock_guard lock(host.sysex_pending->mutex);
  host.sysex_pending->by_input.erase(id);
}

// Hands a job to the main thread and waits for its outcome; a job dropped unrun closes the channel.
Res<Json> on_main_thread(App& app, std::function<std::optional<std::string>()> job) {
  auto [tx, rx] = oneshot<std::optional<std::string>>();
  // The sender can only be moved; sharing it makes the closure copyable.
  auto sender = std::make_shared<OneShotSender<std::optional<std::string>>>(std::move(tx));
  (void)app.post_to_main_thread([sender, job = std::move(job)] { sender->send(job()); });
  // Leaves the closure as the only owner. If it is destroyed unrun, the sender's destructor closes
  // the channel; with this reference kept, `recv` would wait forever.
  sender.reset();
  auto outcome = rx.recv();
  // Outer empty: the job never answered. Inner text: the job failed. Inner empty: success, replied
  // as null.
  if (!outcome) return shell::err("receiving on a closed channel");
  if (*outcome) return shell::err(**outcome);
  return Json(nullptr);
}

// Queues `work` behind the earlier connects, disconnects and sends, and replies with its outcome.
void in_order(App& app, MidiHost& host, Invocation& inv, std::function<Res<Json>()> work) {
  auto shared = std::make_shared<Invocation>(std::move(inv));
  host.ordered.push(app.tasks(), [shared, work = std::move(work)](bool runs) {
    if (!runs) return shared->reply->error("the task runtime has shut down");
    reply(*shared, work());
  });
}

void midi_connect(Invocation& inv, App& app) {
  auto id = shell::arg<std::string>(inv, "inputId");
  if (!id) return inv.reply->error(id.error());
  auto host = host_of(app);
  if (!host) return inv.reply->error(kUnavailable);
  auto number = parse_endpoint_id(*id);
  if (!number) return inv.reply->error("bad input id " + *id);
  in_order(app, *host, inv, [&app, host, id = *id, number = *number]() -> Res<Json> {
    // An early answer without the trip to the main thread; connect_input_job looks again, as the
    // endpoint can vanish meanwhile.
    if (!has_source(*host, number)) return shell::err("input " + id + " not found (hot-plugged out?)");
    return on_main_thread(app, [&app, host, id, number] { return connect_input_job(app, *host, id, number); });
  });
}

void midi_disconnect(Invocation& inv, App& app) {
  auto id = shell::arg<std::string>(inv, "inputId");
  if (!id) return inv.reply->error(id.error());
  auto host = host_of(app);
  if (!host) return inv.reply->error(kUnavailable);
  // The number itself is not needed, only proof that the id is well formed; disconnecting an input
  // that is not connected succeeds.
  if (!parse_endpoint_id(*id)) return inv.reply->error("bad input id " + *id);
  in_order(app, *host, inv, [&app, host, id = *id]() -> Res<Json> {
    return on_main_thread(app, [host, id]() -> std::optional<std::string> {
      disconnect_input_job(*host, id);
      return std::nullopt;
    });
  });
}

// The message bytes: a sequence of integers 0 to 255.
Res<std::vector<std::uint8_t>> bytes_arg(const Invocation& inv) {
  auto v = shell::arg_value(inv, "bytes", true);
  if (!v) return shell::err(v.error());
  const Json& j = **v;
  auto bad = [&](const std::string& reason) { return shell::err(shell::invalid_args("bytes", inv.command, reason)); };
  if (!j.is_array()) return bad("invalid type: " + std::string(j.type_name()) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(j.size());
  for (const auto& x : j) {
    // [144, 60, 256] fails at 256 with "invalid value", and 1.5 fails with "invalid type"; the
    // first bad element ends the reading.
    if (x.is_number_integer() && x.get<std::int64_t>() >= 0 && x.get<std::int64_t>() <= 255)
      out.push_back(static_cast<std::uint8_t>(x.get<std::int64_t>()));
    else if (x.is_number_integer()) return bad("invalid value: integer `" + x.dump() + "`, expected u8");
    else return bad("invalid type: " + x.dump() + ", expected u8");
  }
  return out;
}

void midi_send(Invocation& inv, App& app) {
  auto id = shell::arg<std::string>(inv, "outputId");
  if (!id) return inv.reply->error(id.error());
  auto bytes = bytes_arg(inv);
  if (!bytes) return inv.reply->error(bytes.error());
  auto host = host_of(app);
  if (!host) return inv.reply->error(kUnavailable);
  // Nothing to send is a success at once, outside the queue and before the output id is even
  // parsed.
  if (bytes->empty()) return inv.reply->ok(nullptr);
  auto number = parse_endpoint_id(*id);
  if (!number) return inv.reply->error("bad output id " + *id);
  in_order(app, *host, inv, [host, id = *id, number = *number, bytes = std::move(*bytes)]() -> Res<Json> {
    auto sent = host->io->send(number, bytes);
    if (sent.ok()) return Json(nullptr);
    const auto& e = sent.error();
    if (e.kind == midiio::ErrorKind::EndpointNotFound) return shell::err("output " + id + " not found (hot-plugged out?)");
    if (e.kind == midiio::ErrorKind::MessageTooLong)
      return shell::err("message of " + std::to_string(bytes.size()) + " bytes does not fit one packet (at most 65535)");
    return shell::err("send to " + id + ": " + status_text(e));
  });
}

// The three ordered commands are Sync so that they enter the queue in the order of dispatch; as
// tasks they could overtake one another.
constexpr CommandEntry kMidiCommands[] = {
    {"midi_list", Runs::Task, midi_list},
    {"midi_request", Runs::Task, midi_list},
    {"midi_connect", Runs::Sync, midi_connect},
    {"midi_disconnect", Runs::Sync, midi_disconnect},
    {"midi_send", Runs::Sync, midi_send},
};

}  // namespace

std::span<const CommandEntry> midi_commands() { return kMidiCommands; }

}  // namespace morva::midi
