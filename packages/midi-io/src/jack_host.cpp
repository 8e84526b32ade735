// JACK MIDI: one client; one input port per connected source and one output port per
// destination sent to (a port's events go to every port it is connected to, so a shared port
// could not address one destination). The process callback only copies events between port
// buffers and pre-sized rings; a reader thread hands received packets to the inputs' callbacks
// and reconnects ports whose peers came back.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <semaphore.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "backends.h"
#include "byte_ring.h"
#include "messages.h"

namespace midiio::detail {
namespace {

constexpr std::size_t kMaxPorts = 64;            // per direction
constexpr std::size_t kRingBytes = 1 << 17;      // per port: two of the longest messages
constexpr auto kReaderWake = std::chrono::milliseconds(100);
constexpr auto kConnectionLook = std::chrono::milliseconds(2);  // while an output waits for its connection
constexpr auto kCycleWait = std::chrono::milliseconds(250);
constexpr const char* kBackend = "JACK";

void quiet(const char*) {}

struct Slot {
  std::atomic<jack_port_t*> port{nullptr};  // set by the control side, read by the process callback
  std::unique_ptr<ByteRing> ring;           // made on the slot's first use, kept
  std::atomic<std::uint32_t> dropped{0};    // events that did not fit (process callback)
  // Output slots: set by the control side once the server runs the port's connection. Until then
  // the process callback leaves the sends in the ring: a port's events before its connection
  // reach nobody (a loaded server may apply a new connection many cycles late).
  std::atomic<bool> connected{false};
  // Control side only (under the host's mutex):
  bool used = false;
  std::uint32_t endpoint = 0;
  std::string peer;  // full name of the connected port
  bool awaited = false;  // an output whose connection the reader looks for
  // Input slots: the receiver, under `dispatch` (the reader holds it while the callback runs).
  std::mutex dispatch;
  std::shared_ptr<PacketCallback> callback;
};

struct Listed {
  std::uint32_t id;
  std::string full;
};

class JackHost;

class JackInput final : public Input {
 public:
  JackInput(JackHost& host, Slot& slot) : host_(host), slot_(slot) {}
  ~JackInput() override;

 private:
  JackHost& host_;
  Slot& slot_;
};

class JackHost final : public Host {
 public:
  explicit JackHost(SetupCallback on_setup) : on_setup_(std::move(on_setup)) { sem_init(&wake_, 0, 0); }
  ~JackHost() override {
    stop_.store(true);
    sem_post(&wake_);
    if (reader_.joinable()) reader_.join();
    if (client_ && !dead_.load()) {
      jack_deactivate(client_);
      jack_client_close(client_);
    }
    sem_destroy(&wake_);
  }

  Status open(const std::string& name) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client_)
      return Error{ErrorKind::HostUnavailable, static_cast<int>(status), "JACK server not running"};
    jack_set_process_callback(client_, &JackHost::process, this);
    jack_set_port_registration_callback(client_, &JackHost::port_registered, this);
    jack_set_port_connect_callback(client_, &JackHost::port_connected, this);
    jack_on_shutdown(client_, &JackHost::server_gone, this);
    reader_ = std::thread([this] { read_loop(); });
    if (const int rc = jack_activate(client_); rc != 0)
      return Error{ErrorKind::HostUnavailable, rc, "JACK client not activated"};
    remember_foreign_ports();
    return {};
  }

  std::vector<Endpoint> endpoints(Direction direction) override {
    std::lock_guard lock(mutex_);
    std::vector<Endpoint> out;
    for (auto& l : list(direction)) out.push_back({l.id, l.full});
    return out;
  }

  Result<std::unique_ptr<Input>> open_input(std::uint32_t source_id, PacketCallback on_packet) override {
    std::lock_guard lock(mutex_);
    if (dead_.load()) return gone();
    auto peer = find(Direction::Source, source_id);
    if (!peer) return Error{ErrorKind::EndpointNotFound, 0, {}};
    Slot* slot = claim(inputs_);
    if (!slot) return Error{ErrorKind::PortCreateFailed, -ENOSPC, "too many inputs"};
    jack_port_t* port = jack_port_register(client_, ("in-" + std::to_string(source_id) + "-" + std::to_string(slot - inputs_.data())).c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!port) {
      slot->used = false;
      return Error{ErrorKind::PortCreateFailed, -1, {}};
    }
    if (const int rc = jack_connect(client_, peer->c_str(), jack_port_name(port)); rc != 0 && rc != EEXIST) {
      jack_port_unregister(client_, port);
      slot->used = false;
      return Error{ErrorKind::ConnectFailed, rc, {}};
    }
    slot->endpoint = source_id;
    slot->peer = *peer;
    wait_connected(port, *peer);
    {
      std::lock_guard d(slot->dispatch);
      slot->callback = std::make_shared<PacketCallback>(std::move(on_packet));
    }
    slot->port.store(port, std::memory_order_release);
    return std::unique_ptr<Input>(new JackInput(*this, *slot));
  }

  Status send(std::uint32_t destination_id, std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > kMaxMessageBytes) return Error{ErrorKind::MessageTooLong, 0, {}};
    std::lock_guard lock(mutex_);
    if (dead_.load()) return gone();
    Slot* slot = nullptr;
    for (auto& s : outputs_)
      if (s.used && s.endpoint == destination_id) slot = &s;
    if (slot && !jack_port_by_name(client_, slot->peer.c_str())) return Error{ErrorKind::EndpointNotFound, 0, {}};
    if (!slot) {
      auto made = open_output(destination_id);
      if (!made.ok()) return made.error();
      slot = *made;
    }
    if (bytes.empty()) return {};
    // A JACK MIDI event holds one message: a packet of several goes as one event each, whole or not at all.
    std::size_t needed = 0;
    for_each_message(bytes, [&](std::span<const std::uint8_t> m) { needed += sizeof(std::uint32_t) + m.size(); });
    if (slot->ring->space() < needed) return Error{ErrorKind::SendFailed, -ENOBUFS, "output queue full"};
    for_each_message(bytes, [&](std::span<const std::uint8_t> m) {
      slot->ring->push(m.data(), static_cast<std::uint32_t>(m.size()));
    });
    return {};
  }

  std::string_view label() const override { return kBackend; }

  void close_input(Slot& slot) {
    std::lock_guard lock(mutex_);
    jack_port_t* port = slot.port.exchange(nullptr);
    wait_cycles();
    if (port && !dead_.load()) jack_port_unregister(client_, port);
    {
      std::lock_guard d(slot.dispatch);
      slot.callback.reset();
      slot.ring->clear();
    }
    slot.used = false;
  }

 private:
  static Error gone() { return Error{ErrorKind::HostUnavailable, 0, "JACK server gone"}; }

  // Control side, under mutex_. The MIDI ports of other clients, in JACK's order.
  std::vector<Listed> list(Direction direction) {
    std::vector<Listed> out;
    if (dead_.load()) return out;
    const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        direction == Direction::Source ? JackPortIsOutput : JackPortIsInput);
    if (!names) return out;
    for (const char** n = names; *n; ++n) {
      jack_port_t* p = jack_port_by_name(client_, *n);
      if (!p || jack_port_is_mine(client_, p)) continue;
      const std::string_view full(*n);
      const auto colon = full.find(':');
      const auto client = full.substr(0, colon), port = colon == full.npos ? std::string_view{} : full.substr(colon + 1);
      out.push_back({endpoint_id(kBackend, direction, client, port, 0), std::string(full)});
    }
    jack_free(names);
    return out;
  }

  void remember_foreign_ports() {
    const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
    if (!names) return;
    std::lock_guard lock(foreign_mutex_);
    for (const char** n = names; *n; ++n)
      if (jack_port_t* p = jack_port_by_name(client_, *n); p && !jack_port_is_mine(client_, p)) foreign_.insert(p);
    jack_free(names);
  }

  std::optional<std::string> find(Direction direction, std::uint32_t id) {
    for (auto& l : list(direction))
      if (l.id == id) return l.full;
    return std::nullopt;
  }

  static Slot* claim(std::array<Slot, kMaxPorts>& slots) {
    for (auto& s : slots) {
      if (s.used) continue;
      if (!s.ring) s.ring = std::make_unique<ByteRing>(kRingBytes);
      s.ring->clear();
      s.used = true;
      return &s;
    }
    return nullptr;
  }

  Result<Slot*> open_output(std::uint32_t id) {
    auto peer = find(Direction::Destination, id);
    if (!peer) return Error{ErrorKind::EndpointNotFound, 0, {}};
    Slot* slot = claim(outputs_);
    if (!slot) return Error{ErrorKind::SendFailed, -ENOSPC, "too many outputs"};
    jack_port_t* port = jack_port_register(client_, ("out-" + std::to_string(id)).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           JackPortIsOutput, 0);
    if (!port) {
      slot->used = false;
      return Error{ErrorKind::SendFailed, -1, "output port not created"};
    }
    if (const int rc = jack_connect(client_, jack_port_name(port), peer->c_str()); rc != 0 && rc != EEXIST) {
      jack_port_unregister(client_, port);
      slot->used = false;
      return Error{ErrorKind::SendFailed, rc, {}};
    }
    slot->endpoint = id;
    slot->peer = *peer;
    wait_connected(port, *peer);
    mark_connected(*slot, port);
    slot->port.store(port, std::memory_order_release);
    return slot;
  }

  // The server applies a new connection at a later cycle; events written before it would be lost.
  void wait_connected(jack_port_t* port, const std::string& peer) {
    const auto deadline = std::chrono::steady_clock::now() + kCycleWait;
    while (!dead_.load() && !jack_port_connected_to(port, peer.c_str()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Control side, under mutex_: whether the server runs the output's connection now; a slot that
  // waits for it is looked at again on the reader's next turns.
  void mark_connected(Slot& slot, jack_port_t* port) {
    const bool now = jack_port_connected_to(port, slot.peer.c_str());
    slot.connected.store(now, std::memory_order_release);
    // A peer that is gone is connected again when it comes back (reconnect), not looked for.
    const bool await = !now && jack_port_by_name(client_, slot.peer.c_str()) != nullptr;
    if (slot.awaited != await) {
      slot.awaited = await;
      unconnected_.fetch_add(await ? 1 : -1);
    }
  }

  // The reader's turn: outputs whose connection the server did not run yet. Never waits for the
  // control side (a send may hold it while a new port connects).
  void check_connections() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || dead_.load()) return;
    for (auto& s : outputs_)
      if (jack_port_t* own = s.port.load(); own && !s.connected.load(std::memory_order_relaxed)) mark_connected(s, own);
  }

  // Lets a process cycle that may still hold a port's buffer end.
  void wait_cycles() {
    const auto start = cycles_.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + kCycleWait;
    while (!dead_.load() && cycles_.load(std::memory_order_acquire) < start + 2 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // JACK's real-time thread: no allocation, no lock, no wait.
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackHost*>(arg);
    bool received = false;
    for (auto& s : self->inputs_) {
      jack_port_t* port = s.port.load(std::memory_order_acquire);
      if (!port) continue;
      void* buf = jack_port_get_buffer(port, frames);
      const std::uint32_t count = jack_midi_get_event_count(buf);
      for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size == 0) continue;
        if (s.ring->push(ev.buffer, static_cast<std::uint32_t>(ev.size))) received = true;
        else s.dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    for (auto& s : self->outputs_) {
      jack_port_t* port = s.port.load(std::memory_order_acquire);
      if (!port) continue;
      void* buf = jack_port_get_buffer(port, frames);
      jack_midi_clear_buffer(buf);
      if (!s.connected.load(std::memory_order_acquire)) continue;
      bool wrote = false;
      while (auto n = s.ring->peek()) {
        jack_midi_data_t* dst = jack_midi_event_reserve(buf, 0, *n);
        if (!dst) {
          // Larger than an empty buffer holds: it can never go out. Else it waits for the next cycle.
          if (!wrote) {
            s.ring->skip(*n);
            s.dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          break;
        }
        s.ring->take(dst, *n);
        wrote = true;
      }
    }
    self->cycles_.fetch_add(1, std::memory_order_release);
    if (received) sem_post(&self->wake_);
    return 0;
  }

  // JACK's notification thread: no JACK calls that talk to the server. A port that goes has
  // already lost its type and owner, so the other clients' MIDI ports are remembered as they come.
  static void port_registered(jack_port_id_t id, int registered, void* arg) {
    auto* self = static_cast<JackHost*>(arg);
    jack_port_t* port = jack_port_by_id(self->client_, id);
    {
      std::lock_guard lock(self->foreign_mutex_);
      if (registered) {
        if (!port || jack_port_is_mine(self->client_, port) ||
            std::string_view(jack_port_type(port)) != JACK_DEFAULT_MIDI_TYPE)
          return;
        self->foreign_.insert(port);
      } else if (self->foreign_.erase(port) == 0) {
        return;
      }
    }
    self->setup_dirty_.store(true);
    sem_post(&self->wake_);
    if (self->on_setup_) self->on_setup_(registered ? SetupChange::EndpointAdded : SetupChange::EndpointRemoved);
  }
  static void port_connected(jack_port_id_t, jack_port_id_t, int, void* arg) {
    auto* self = static_cast<JackHost*>(arg);
    if (self->on_setup_) self->on_setup_(SetupChange::Other);
  }
  // The server went away: the client is abandoned, never touched again.
  static void server_gone(void* arg) {
    auto* self = static_cast<JackHost*>(arg);
    self->dead_.store(true);
    sem_post(&self->wake_);
    if (self->on_setup_) self->on_setup_(SetupChange::Changed);
  }

  // The reader thread: delivers received packets and reconnects returning peers.
  void read_loop() {
    pthread_setname_np(pthread_self(), "midi-jack-in");
    std::vector<std::uint8_t> packet;
    while (!stop_.load()) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      ts.tv_nsec += std::chrono::nanoseconds(unconnected_.load() > 0 ? kConnectionLook : kReaderWake).count();
      ts.tv_sec += ts.tv_nsec / 1000000000;
      ts.tv_nsec %= 1000000000;
      sem_timedwait(&wake_, &ts);
      if (stop_.load()) break;
      if (setup_dirty_.exchange(false)) reconnect();
      if (unconnected_.load() > 0) check_connections();
      for (auto& s : inputs_) {
        std::lock_guard d(s.dispatch);
        if (!s.callback) continue;
        while (auto n = s.ring->peek()) {
          packet.resize(*n);
          s.ring->take(packet.data(), *n);
          (*s.callback)(packet);
        }
      }
    }
  }

  void reconnect() {
    std::lock_guard lock(mutex_);
    if (dead_.load()) return;
    for (auto& s : inputs_) {
      jack_port_t* own = s.port.load();
      if (own && jack_port_by_name(client_, s.peer.c_str()) && !jack_port_connected_to(own, s.peer.c_str()))
        jack_connect(client_, s.peer.c_str(), jack_port_name(own));
    }
    for (auto& s : outputs_) {
      jack_port_t* own = s.port.load();
      if (!own) continue;
      if (jack_port_by_name(client_, s.peer.c_str()) && !jack_port_connected_to(own, s.peer.c_str()))
        jack_connect(client_, jack_port_name(own), s.peer.c_str());
      mark_connected(s, own);
    }
  }

  SetupCallback on_setup_;
  jack_client_t* client_ = nullptr;
  std::mutex mutex_;  // control side: slot claims, port (un)registration, connections, sends
  std::array<Slot, kMaxPorts> inputs_;
  std::array<Slot, kMaxPorts> outputs_;
  std::mutex foreign_mutex_;             // never held across a JACK call
  std::set<jack_port_t*> foreign_;       // the other clients' MIDI ports (notification thread, open)
  std::atomic<std::uint64_t> cycles_{0};  // process cycles run (written by the process callback)
  std::atomic<int> unconnected_{0};       // output slots whose connection the server does not run yet
  std::atomic<bool> dead_{false};
  std::atomic<bool> setup_dirty_{false};
  std::atomic<bool> stop_{false};
  sem_t wake_;
  std::thread reader_;
};

JackInput::~JackInput() { host_.close_input(slot_); }

}  // namespace

Result<std::unique_ptr<Host>> open_jack_host(const HostOptions& options) {
  auto host = std::make_unique<JackHost>(options.on_setup);
  if (auto s = host->open(options.client_name); !s.ok()) return s.error();
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace midiio::detail
