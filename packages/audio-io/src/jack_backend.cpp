#include "jack_backend.h"

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <set>
#include <thread>

#include "quiet.h"
#include "watcher.h"

namespace pcmio::detail {
namespace {

constexpr std::uint32_t kMaxBlockFrames = 8192;  // blocks beyond this play silence
constexpr int kPortRecheckRounds = 10;  // watcher rounds (about 200 ms) after a port went away

// Names of our own clients, so that listings never offer them as devices. Process-wide and never
// destroyed: streams close on whatever thread drops the last engine, which may still run while
// static objects are torn down at exit.
struct OwnClients {
  std::mutex mu;
  std::set<std::string> names;
};
OwnClients& own_clients() {
  static auto* own = new OwnClients();
  return *own;
}

void add_own(const std::string& name) {
  std::lock_guard lock(own_clients().mu);
  own_clients().names.insert(name);
}
void remove_own(const std::string& name) {
  std::lock_guard lock(own_clients().mu);
  own_clients().names.erase(name);
}
bool is_own(const std::string& name) {
  std::lock_guard lock(own_clients().mu);
  return own_clients().names.count(name) != 0;
}

// libjack's process-wide state (its connection to the server, set up by the first client and torn
// down by the last) is not safe against a client opening on one thread while another closes after
// the server went away: that crashes inside jack_client_close. Opens and closes take turns. Never
// destroyed, for the same reason as the list above.
std::mutex& client_lifecycle() {
  static auto* mu = new std::mutex();
  return *mu;
}

void close_client(jack_client_t* client) {
  std::lock_guard lock(client_lifecycle());
  jack_client_close(client);
}

// A server that is busy with other servers starting or stopping beside it (they share libjack's
// registry) now and then refuses a connection; one retry rides that out.
jack_client_t* open_client(const char* name) {
  quiet_audio_libraries();
  for (int attempt = 0;; ++attempt) {
    jack_status_t status{};
    {
      std::lock_guard lock(client_lifecycle());
      if (jack_client_t* c = jack_client_open(name, JackNoStartServer, &status)) return c;
    }
    if (attempt == 1) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct JackDeviceInfo {
  std::string name;
  std::vector<std::string> playback;  // ports we write into (device output channels)
  std::vector<std::string> capture;   // ports we read from (device input channels)
  bool physical_playback = false;
  bool physical_capture = false;
  std::uint32_t playback_latency = 0;
  std::uint32_t capture_latency = 0;
  std::uint32_t rate = 0;
  std::uint32_t block = 0;
};

std::vector<JackDeviceInfo> scan() {
  std::vector<JackDeviceInfo> out;
  jack_client_t* c = open_client((system_client_name() + "-list").c_str());
  if (!c) return out;
  const std::string self = jack_get_client_name(c);
  const std::uint32_t rate = jack_get_sample_rate(c);
  const std::uint32_t block = jack_get_buffer_size(c);
  const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
  for (std::size_t i = 0; ports && ports[i]; ++i) {
    std::string full = ports[i];
    auto colon = full.find(':');
    if (colon == std::string::npos) continue;
    std::string client = full.substr(0, colon);
    if (client == self || is_own(client)) continue;
    jack_port_t* p = jack_port_by_name(c, ports[i]);
    if (!p) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](auto& d) { return d.name == client; });
    if (it == out.end()) {
      JackDeviceInfo info;
      info.name = client;
      info.rate = rate;
      info.block = block;
      out.push_back(std::move(info));
      it = out.end() - 1;
    }
    const int flags = jack_port_flags(p);
    jack_latency_range_t range{};
    if (flags & JackPortIsInput) {
      it->playback.push_back(full);
      it->physical_playback |= (flags & JackPortIsPhysical) != 0;
      jack_port_get_latency_range(p, JackPlaybackLatency, &range);
      it->playback_latency = std::max(it->playback_latency, range.max);
    } else if (flags & JackPortIsOutput) {
      it->capture.push_back(full);
      it->physical_capture |= (flags & JackPortIsPhysical) != 0;
      jack_port_get_latency_range(p, JackCaptureLatency, &range);
      it->capture_latency = std::max(it->capture_latency, range.max);
    }
  }
  if (ports) jack_free(ports);
  close_client(c);
  return out;
}

// What libjack's threads reach through the callback argument. Once a client is abandoned nothing
// says when libjack calls it for the last time, so this part then outlives its stream: its gate is
// closed (a late process call only returns), what it held is released, and the few bytes left stay
// for the rest of the process, like the abandoned client itself.
struct JackCallbacks {
  CallbackGate gate;
  std::shared_ptr<StreamCore> core;
  std::uint32_t latency = 0;
  std::vector<jack_port_t*> ports;
  std::vector<float*> port_buffers;  // process thread only
  std::vector<float> buffer;         // process thread only
  std::atomic<bool> playing{false};
  std::atomic<bool> xrun{false};
  std::atomic<bool> gone{false};
  std::atomic<bool> ports_gone{false};

  static int process_entry(jack_nframes_t frames, void* arg) {
    auto* cb = static_cast<JackCallbacks*>(arg);
    if (!cb->gate.enter()) return 0;
    cb->process(frames);
    cb->gate.leave();
    return 0;
  }
  static int xrun_entry(void* arg) {
    static_cast<JackCallbacks*>(arg)->xrun.store(true);
    return 0;
  }
  static void port_entry(jack_port_id_t, int registered, void* arg) {
    if (!registered) static_cast<JackCallbacks*>(arg)->ports_gone.store(true);
  }
  static void shutdown_entry(jack_status_t, const char*, void* arg) {
    static_cast<JackCallbacks*>(arg)->gone.store(true);
  }

  // Real-time: JACK's process thread, inside the gate.
  void process(jack_nframes_t frames) {
    const std::size_t ch = ports.size();
    for (std::size_t i = 0; i < ch; ++i) port_buffers[i] = static_cast<float*>(jack_port_get_buffer(ports[i], frames));
    const bool out = core->direction == Direction::Output;
    if (!playing.load() || frames > kMaxBlockFrames) {
      if (out)
        for (float* b : port_buffers) std::fill(b, b + frames, 0.0f);
      return;
    }
    BlockInfo info;
    info.frames = frames;
    info.channels = static_cast<std::uint16_t>(ch);
    info.sample_rate = core->config.sample_rate;
    info.callback_time = monotonic_seconds();
    const double lat = static_cast<double>(latency) / info.sample_rate;
    info.device_time = out ? info.callback_time + lat : info.callback_time - lat;
    info.xrun = xrun.exchange(false);
    const std::size_t n = std::size_t(frames) * ch;
    if (out) {
      core->run_output(std::span<float>(buffer.data(), n), info);
      for (std::size_t c = 0; c < ch; ++c) {
        float* dst = port_buffers[c];
        for (std::size_t f = 0; f < frames; ++f) dst[f] = buffer[f * ch + c];
      }
    } else {
      for (std::size_t c = 0; c < ch; ++c) {
        const float* src = port_buffers[c];
        for (std::size_t f = 0; f < frames; ++f) buffer[f * ch + c] = src[f];
      }
      core->run_input(std::span<const float>(buffer.data(), n), info);
    }
  }
};

// Keeps the callback part of an abandoned client for the rest of the process, emptied.
void keep_for_abandoned_client(std::shared_ptr<JackCallbacks> cb) {
  static auto* kept = new std::pair<std::mutex, std::vector<std::shared_ptr<JackCallbacks>>>();
  cb->gate.close();  // waits for a process call that is running now
  cb->core.reset();
  cb->ports = {};
  cb->port_buffers = {};
  cb->buffer = {};
  std::lock_guard lock(kept->first);
  kept->second.push_back(std::move(cb));
}

class JackStream final : public StreamBackend {
 public:
  JackStream(std::shared_ptr<StreamCore> core, jack_client_t* client, std::vector<std::string> targets,
             std::uint32_t latency)
      : core_(core), cb_(std::make_shared<JackCallbacks>()), client_(client), targets_(std::move(targets)),
        latency_(latency) {
    name_ = jack_get_client_name(client_);
    add_own(name_);
    cb_->core = std::move(core);
    cb_->latency = latency;
    cb_->buffer.assign(std::size_t(kMaxBlockFrames) * core_->config.channels, 0.0f);
  }

  ~JackStream() override { close(); }

  Status register_ports() {
    const bool out = core_->direction == Direction::Output;
    for (std::uint16_t ch = 0; ch < core_->config.channels; ++ch) {
      std::string port = std::string(out ? "out_" : "in_") + std::to_string(ch + 1);
      jack_port_t* p = jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                          out ? JackPortIsOutput : JackPortIsInput, 0);
      if (!p) return Error{ErrorKind::Backend, "cannot register JACK port " + port};
      cb_->ports.push_back(p);
    }
    cb_->port_buffers.assign(cb_->ports.size(), nullptr);
    jack_set_process_callback(client_, &JackCallbacks::process_entry, cb_.get());
    jack_set_xrun_callback(client_, &JackCallbacks::xrun_entry, cb_.get());
    jack_on_info_shutdown(client_, &JackCallbacks::shutdown_entry, cb_.get());
    jack_set_port_registration_callback(client_, &JackCallbacks::port_entry, cb_.get());
    // Watched from the start: a built stream that is never played must still let go of its
    // client when the server goes.
    watch_ = watch([this] { check(); });
    return {};
  }

  Status play() override {
    std::lock_guard lock(mu_);
    if (cb_->gone.load()) return Error{ErrorKind::HostUnavailable, "JACK server went away"};
    if (!client_) return Error{ErrorKind::StreamInvalidated, "stream is closed"};
    if (!active_) {
      if (jack_activate(client_) != 0) return Error{ErrorKind::Backend, "cannot activate the JACK client"};
      active_ = true;
      for (std::size_t i = 0; i < cb_->ports.size() && i < targets_.size(); ++i) {
        const char* ours = jack_port_name(cb_->ports[i]);
        const int r = core_->direction == Direction::Output
                          ? jack_connect(client_, ours, targets_[i].c_str())
                          : jack_connect(client_, targets_[i].c_str(), ours);
        if (r != 0 && r != EEXIST)
          return Error{ErrorKind::DeviceNotAvailable, "cannot connect to JACK port " + targets_[i]};
      }
    }
    cb_->playing.store(true);
    return {};
  }

  Status pause() override {
    cb_->playing.store(false);
    return {};
  }

  void close() override {
    cb_->playing.store(false);
    WatchId w = 0;
    {
      std::lock_guard lock(mu_);
      std::swap(w, watch_);
    }
    if (w) unwatch(w);  // outside mu_: a running check takes it
    std::lock_guard lock(mu_);
    if (!client_) return;
    if (cb_->gone.load()) return abandon_client_locked();
    if (active_) jack_deactivate(client_);
    release_client_locked();
  }

  std::optional<double> latency_seconds() const override {
    return static_cast<double>(latency_) / core_->config.sample_rate;
  }

 private:
  // Watcher thread. A client whose server went away is abandoned at once, never touched again:
  // libjack crashes when a dead client is touched after a new server has started, and now and
  // then even when it is only closed right after the server went (a few kilobytes stay behind
  // for every server loss).
  void check() {
    if (reported_) return;
    if (cb_->gone.load()) {
      reported_ = true;
      cb_->playing.store(false);
      {
        std::lock_guard lock(mu_);
        if (client_) abandon_client_locked();
      }
      core_->report(Error{ErrorKind::HostUnavailable, "JACK server went away"});
      return;
    }
    // A port went away somewhere: when it was one of the device's, the device is gone (its client
    // quit); the stream dies so that its owner opens it again once the device is listed again.
    // The notice can come before the port has left the graph, so a few rounds look again.
    if (cb_->ports_gone.exchange(false)) port_rounds_ = kPortRecheckRounds;
    if (port_rounds_ == 0) return;
    --port_rounds_;
    bool lost = false;
    {
      std::lock_guard lock(mu_);
      if (!client_) return;
      for (const auto& t : targets_) lost |= jack_port_by_name(client_, t.c_str()) == nullptr;
    }
    // A stopping server takes its ports away before it goes: a loss counts once it is seen in
    // two rounds in a row with the server still there.
    if (!lost) {
      loss_seen_ = false;
      return;
    }
    if (!loss_seen_) {
      loss_seen_ = true;
      ++port_rounds_;
      return;
    }
    reported_ = true;
    cb_->playing.store(false);
    core_->report(Error{ErrorKind::DeviceNotAvailable, "JACK device went away"});
  }

  void release_client_locked() {
    close_client(client_);
    client_ = nullptr;
    remove_own(name_);
  }
  void abandon_client_locked() {
    client_ = nullptr;
    remove_own(name_);
    keep_for_abandoned_client(cb_);
  }

  std::shared_ptr<StreamCore> core_;
  std::shared_ptr<JackCallbacks> cb_;
  std::mutex mu_;
  jack_client_t* client_;
  std::string name_;
  std::vector<std::string> targets_;
  std::uint32_t latency_;
  bool active_ = false;
  bool reported_ = false;  // watcher thread only
  int port_rounds_ = 0;    // watcher thread only
  bool loss_seen_ = false; // watcher thread only
  WatchId watch_ = 0;
};

class JackDevice final : public DeviceBackend {
 public:
  explicit JackDevice(JackDeviceInfo info) : info_(std::move(info)) {}

  Result<std::string> raw_name() const override { return info_.name; }
  std::string host_label() const override { return "JACK"; }
  std::string uid() const override { return "jack:" + info_.name; }

  Result<std::vector<SupportedConfig>> supported_configs(Direction d) const override {
    const auto& ports = d == Direction::Output ? info_.playback : info_.capture;
    if (ports.empty()) return std::vector<SupportedConfig>{};
    return std::vector<SupportedConfig>{SupportedConfig{
        .channels = static_cast<std::uint16_t>(std::min<std::size_t>(ports.size(), 0xFFFF)),
        .min_rate = info_.rate,
        .max_rate = info_.rate,
        .buffer_size = BufferSizeRange{info_.block, info_.block},
        .format = SampleFormat::F32}};
  }

  Result<DefaultConfig> default_config(Direction d) const override {
    const auto& ports = d == Direction::Output ? info_.playback : info_.capture;
    if (ports.empty())
      return Error{ErrorKind::ConfigNotSupported,
                   std::string("JACK client has no ") + (d == Direction::Output ? "playback" : "capture") + " ports"};
    return DefaultConfig{.channels = static_cast<std::uint16_t>(std::min<std::size_t>(ports.size(), 0xFFFF)),
                         .sample_rate = info_.rate,
                         .buffer_size = BufferSizeRange{info_.block, info_.block},
                         .format = SampleFormat::F32};
  }

  std::optional<std::uint32_t> latency_frames(Direction d) const override {
    const auto& ports = d == Direction::Output ? info_.playback : info_.capture;
    if (ports.empty()) return std::nullopt;
    return d == Direction::Output ? info_.playback_latency : info_.capture_latency;
  }

  Result<std::unique_ptr<StreamBackend>> build(std::shared_ptr<StreamCore> core) const override {
    jack_client_t* c = open_client(system_client_name().c_str());
    if (!c) return Error{ErrorKind::HostUnavailable, "cannot connect to the JACK server"};
    const bool out = core->direction == Direction::Output;
    const std::uint32_t rate = jack_get_sample_rate(c);
    const std::uint32_t block = jack_get_buffer_size(c);
    // The device as the server knows it now.
    std::vector<std::string> targets;
    const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, out ? JackPortIsInput : JackPortIsOutput);
    const std::string prefix = info_.name + ":";
    for (std::size_t i = 0; ports && ports[i]; ++i)
      if (std::strncmp(ports[i], prefix.c_str(), prefix.size()) == 0) targets.emplace_back(ports[i]);
    if (ports) jack_free(ports);

    auto fail = [&](Error e) -> Result<std::unique_ptr<StreamBackend>> {
      close_client(c);
      return e;
    };
    if (targets.empty())
      return fail(Error{ErrorKind::DeviceNotAvailable, "JACK device \"" + info_.name + "\" has no " +
                                                           (out ? "playback" : "capture") + " ports"});
    if (core->config.channels > targets.size())
      return fail(Error{ErrorKind::ConfigNotSupported,
                        std::to_string(core->config.channels) + " channels requested, JACK device \"" +
                            info_.name + "\" has " + std::to_string(targets.size())});
    if (core->config.sample_rate != rate)
      return fail(Error{ErrorKind::ConfigNotSupported, "sample rate " + std::to_string(core->config.sample_rate) +
                                                           " Hz is not the JACK server's " +
                                                           std::to_string(rate) + " Hz"});
    if (core->config.buffer_frames && *core->config.buffer_frames != block)
      return fail(Error{ErrorKind::ConfigNotSupported, "buffer size " + std::to_string(*core->config.buffer_frames) +
                                                           " is not the JACK server's " + std::to_string(block)});
    targets.resize(core->config.channels);
    const std::uint32_t latency = out ? info_.playback_latency : info_.capture_latency;
    auto stream = std::make_unique<JackStream>(std::move(core), c, std::move(targets), latency);
    if (auto s = stream->register_ports(); !s.ok()) return s.error();  // the stream closes the client
    return std::unique_ptr<StreamBackend>(std::move(stream));
  }

 private:
  JackDeviceInfo info_;
};

}  // namespace

std::vector<std::shared_ptr<DeviceBackend>> jack_devices() {
  std::vector<std::shared_ptr<DeviceBackend>> out;
  for (auto& d : scan()) out.push_back(std::make_shared<JackDevice>(std::move(d)));
  return out;
}

std::shared_ptr<DeviceBackend> jack_default_device(Direction direction) {
  for (auto& d : scan()) {
    const bool physical = direction == Direction::Output ? d.physical_playback : d.physical_capture;
    if (physical) return std::make_shared<JackDevice>(std::move(d));
  }
  return nullptr;
}

}  // namespace pcmio::detail
