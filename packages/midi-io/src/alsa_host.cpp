// The ALSA sequencer: one client with one input port that every connected source is subscribed
// to (and the System Announce port, for hot-plug) and one output port that sends straight to a
// destination's address. A reader thread decodes received events; when a port appears, recorded
// inputs whose id it carries are subscribed again (a replugged device gets a new client number).
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "alsa_coding.h"
#include "backends.h"

namespace midiio::detail {
namespace {

constexpr const char* kBackend = "ALSA";
// Bounds how long the reader sleeps before it looks at stop_ again, and so how long an idle host's
// destructor waits in join.
constexpr int kPollMs = 100;

// Swallows the library's own error printing; failures are reported through return codes instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

struct Listed {
  std::uint32_t id;
  AlsaPort port;
};

class AlsaHost;

// Owns one entry of the host's inputs_ and removes it on destruction, so the host must outlive it.
// The key, not the source id, identifies the entry: two inputs on one source close independently.
class AlsaInput final : public Input {
 public:
  AlsaInput(AlsaHost& host, std::uint64_t key) : host_(host), key_(key) {}
  ~AlsaInput() override;

 private:
  AlsaHost& host_;
  std::uint64_t key_;
};

// Locks are taken in the order mutex_, then dispatch_. The reader delivers packets under dispatch_
// alone, so a slow callback does not hold up listings or sends by itself.
class AlsaHost final : public Host {
 public:
  explicit AlsaHost(SetupCallback on_setup) : on_setup_(std::move(on_setup)) {}
  ~AlsaHost() override {
    // The reader uses seq_, so it has to end before the handle is closed. After a failed open
    // there may be no thread, or no handle, to clean up.
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (seq_) snd_seq_close(seq_);
  }

  Status open(const std::string& name) {
    snd_lib_error_set_handler(quiet);
    // Non-blocking mode lets the reader drain all pending events and get an error when none are
    // left, instead of hanging in the input call.
    if (int rc = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); rc < 0) {
      // Keeps the destructor from closing a handle that was never opened.
      seq_ = nullptr;
      return Error{ErrorKind::HostUnavailable, rc, std::string("ALSA sequencer: ") + snd_strerror(rc)};
    }
    snd_seq_set_client_name(seq_, name.c_str());
    own_ = snd_seq_client_id(seq_);
    // Capabilities are seen from the other clients: they write to our input port and read from our
    // output port.
    in_ = snd_seq_create_simple_port(seq_, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                     SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    out_ = snd_seq_create_simple_port(seq_, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (in_ < 0 || out_ < 0) {
      const int rc = in_ < 0 ? in_ : out_;
      return Error{ErrorKind::PortCreateFailed, rc, std::string("ALSA sequencer: ") + snd_strerror(rc)};
    }
    snd_seq_connect_from(seq_, in_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    // Started last, since the loop reads seq_ and own_, which are not changed after this.
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

  std::vector<Endpoint> endpoints(Direction direction) override {
    std::lock_guard lock(mutex_);
    std::vector<Endpoint> out;
    for (auto& l : list(direction)) out.push_back({l.id, l.port.client_name + ":" + l.port.port_name});
    return out;
  }

  Result<std::unique_ptr<Input>> open_input(std::uint32_t source_id, PacketCallback on_packet) override {
    std::lock_guard lock(mutex_);
    auto found = find(Direction::Source, source_id);
    if (!found) return Error{ErrorKind::EndpointNotFound, 0, {}};
    // EBUSY means the subscription already exists, as when a second input opens the same source;
    // both then share it.
    if (int rc = snd_seq_connect_from(seq_, in_, found->client, found->port); rc < 0 && rc != -EBUSY)
      return Error{ErrorKind::ConnectFailed, rc, snd_strerror(rc)};
    std::lock_guard d(dispatch_);
    const std::uint64_t key = next_key_++;
    inputs_[key] = {source_id, found->client, found->port, std::make_shared<PacketCallback>(std::move(on_packet))};
    return std::unique_ptr<Input>(new AlsaInput(*this, key));
  }

  Status send(std::uint32_t destination_id, std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > kMaxMessageBytes) return Error{ErrorKind::MessageTooLong, 0, {}};
    std::lock_guard lock(mutex_);
    // Looked up afresh for each send, so a replugged destination is reached at its current address
    // and a missing one is reported.
    auto found = find(Direction::Destination, destination_id);
    if (!found) return Error{ErrorKind::EndpointNotFound, 0, {}};
    // Events go out one at a time: if the second of three fails, the first has already been sent.
    // Bytes that give no event count as success.
    for (auto& ev : out_coder_.encode(bytes)) {
      snd_seq_ev_set_source(&ev, out_);
      snd_seq_ev_set_dest(&ev, found->client, found->port);
      // Direct events skip the sequencer's queues and are delivered at once.
      snd_seq_ev_set_direct(&ev);
      if (int rc = snd_seq_event_output_direct(seq_, &ev); rc < 0)
        return Error{ErrorKind::SendFailed, rc, snd_strerror(rc)};
    }
    return {};
  }

  std::string_view label() const override { return kBackend; }

  // Once this returns, the input's callback is not running and will not be called again. It must
  // not be called from a packet callback, whose thread already holds dispatch_. The key must still
  // be in inputs_.
  void close_input(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    std::lock_guard d(dispatch_);  // waits for a callback in progress
    auto it = inputs_.find(key);
    const auto gone = *it;
    inputs_.erase(it);
    // The subscription belongs to the address, not to one input: with two inputs on 20:0, closing
    // the first leaves it in place and closing the second removes it.
    bool shared = false;
    for (auto& [k, in] : inputs_) shared |= in.client == gone.second.client && in.port == gone.second.port;
    if (!shared) snd_seq_disconnect_from(seq_, in_, gone.second.client, gone.second.port);
  }

 private:
  // The id stays as opened, while client and port follow the device when it returns under another
  // number.
  struct Connected {
    std::uint32_t id;
    int client, port;
    std::shared_ptr<PacketCallback> callback;
  };

  // Under mutex_: the other clients' ports of one direction, by client number.
  std::vector<Listed> list(Direction direction) {
    const unsigned caps = direction == Direction::Source ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                                         : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    std::vector<AlsaPort> ports;
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    // The queries look for the next higher number, so -1 makes them start at client 0, and
    // likewise at port 0 below.
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(seq_, ci) >= 0) {
      const int client = snd_seq_client_info_get_client(ci);
      if (client == SND_SEQ_CLIENT_SYSTEM || client == own_) continue;
      snd_seq_port_info_set_client(pi, client);
      snd_seq_port_info_set_port(pi, -1);
      while (snd_seq_query_next_port(seq_, pi) >= 0) {
        // Both capabilities are required: a port that can be read but not subscribed to is left
        // out.
        if ((snd_seq_port_info_get_capability(pi) & caps) != caps) continue;
        if (snd_seq_port_info_get_capability(pi) & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
        ports.push_back({client, snd_seq_port_info_get_port(pi), snd_seq_client_info_get_name(ci),
                         snd_seq_port_info_get_name(pi)});
      }
    }
    // Computed after filtering, because the occurrence number counts just the ports listed for
    // this direction.
    const auto ids = alsa_ids(ports, direction);
    std::vector<Listed> out;
    for (std::size_t i = 0; i < ports.size(); ++i) out.push_back({ids[i], ports[i]});
    return out;
  }

  std::optional<AlsaPort> find(Direction direction, std::uint32_t id) {
    for (auto& l : list(direction))
      if (l.id == id) return l.port;
    return std::nullopt;
  }

  // A port appeared: inputs recorded under an id that now lives at another address follow it.
  void resubscribe() {
    std::lock_guard lock(mutex_);
    const auto sources = list(Direction::Source);
    std::lock_guard d(dispatch_);
    for (auto& [key, in] : inputs_) {
      for (const auto& l : sources) {
        // For an input recorded at 20:0 whose id is now listed at 24:0, the entry becomes 24:0;
        // handle compares event sources with it, so the new subscription alone would deliver
        // nothing.
        if (l.id != in.id || (l.port.client == in.client && l.port.port == in.port)) continue;
        in.client = l.port.client;
        in.port = l.port.port;
        snd_seq_connect_from(seq_, in_, in.client, in.port);
      }
    }
  }

  void read_loop() {
    pthread_setname_np(pthread_self(), "midi-alsa-in");
    const int nfds = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(nfds);
    snd_seq_poll_descriptors(seq_, fds.data(), nfds, POLLIN);
    while (!stop_.load()) {
      // A timeout or an interrupted wait both come back here and lead to another check of stop_.
      if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
      snd_seq_event_t* ev = nullptr;
      while (snd_seq_event_input(seq_, &ev) >= 0 && ev) handle(*ev);
    }
  }

  // Runs on the reader thread. Announcements go to the setup callback with no lock held, so it may
  // list endpoints; other events are matched to inputs by their source address.
  void handle(const snd_seq_event_t& ev) {
    if (ev.source.client == SND_SEQ_CLIENT_SYSTEM && ev.source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE) {
      const auto change = classify_announce(ev, own_);
      // Inputs are moved to the new address before the application hears of the port.
      if (change == SetupChange::EndpointAdded) resubscribe();
      if (change && on_setup_) on_setup_(*change);
      return;
    }
    const auto bytes = in_coder_.decode(ev);
    if (bytes.empty()) return;
    // Decoding is done before the lock is taken; from here no input can be closed until the
    // callbacks return.
    std::lock_guard d(dispatch_);
    for (auto& [key, in] : inputs_)
      if (in.client == ev.source.client && in.port == ev.source.port) (*in.callback)(bytes);
  }

  SetupCallback on_setup_;
  snd_seq_t* seq_ = nullptr;
  int own_ = -1, in_ = -1, out_ = -1;
  std::mutex mutex_;     // control side: listings, subscriptions, sends (with out_coder_)
  std::mutex dispatch_;  // inputs_; held by the reader while a callback runs
  std::map<std::uint64_t, Connected> inputs_;
  std::uint64_t next_key_ = 1;
  AlsaCoder out_coder_;  // under mutex_
  AlsaCoder in_coder_;   // reader thread only
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Defined here because it needs the complete AlsaHost.
AlsaInput::~AlsaInput() { host_.close_input(key_); }

}  // namespace

// The host is on the heap before open runs, since the reader thread captures its address. On
// failure the unique_ptr destroys it, which closes whatever open had acquired.
Result<std::unique_ptr<Host>> open_alsa_host(const HostOptions& options) {
  auto host = std::make_unique<AlsaHost>(options.on_setup);
  if (auto s = host->open(options.client_name); !s.ok()) return s.error();
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace midiio::detail
