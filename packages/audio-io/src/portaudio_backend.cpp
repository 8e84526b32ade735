/*
 * Lists ALSA devices through PortAudio and runs each audio stream as one PortAudio stream. The
 * global session holds the device facts read at one library start; listings may replace it, while
 * opens and probes use the current one and find their device again by uid, since indices change
 * between starts. Streams count themselves in g_open_streams, which blocks a restart while one is
 * open. PortAudio calls and session access happen under g_pa_mu, except in the audio callback,
 * which works on the stream's core alone. A watcher check reports a running stream that has gone
 * inactive.
 */
#include "portaudio_backend.h"

#include <portaudio.h>

#include <jack/jack.h>

#include <chrono>
#include <cmath>
#include <map>

#include "quiet.h"
#include "watcher.h"

namespace pcmio::detail {
namespace {

// Every PortAudio call goes through this lock: the library is not thread-safe.
std::mutex g_pa_mu;

// Measured from the start of the current session: a listing 300 ms after it reuses the device
// list, one 600 ms after it may restart PortAudio.
constexpr auto kMinRescanInterval = std::chrono::milliseconds(500);

// A copy of what PortAudio said about one device. The index holds only within the session that
// read it, so code that outlives the session keeps the uid instead.
struct DeviceFacts {
  PaDeviceIndex index = paNoDevice;
  std::string name;
  std::string uid;  // name + ordinal among devices of the same name
  int max_out = 0, max_in = 0;
  double rate = 0, low_out = 0, low_in = 0;
};

// One start of PortAudio. Guarded by g_pa_mu.
struct Session {
  bool ok = false;
  std::uint64_t generation = 0;
  PaHostApiIndex alsa = -1;
  PaDeviceIndex default_out = paNoDevice, default_in = paNoDevice;
  bool jack_connected = false;                  // PortAudio's JACK host API found a server
  jack_client_t* sentinel = nullptr;            // our watch on that server
  // The JACK shutdown callback writes this without g_pa_mu, hence the atomic. It lives on the heap
  // so that its address stays fixed for the callback.
  std::shared_ptr<std::atomic<bool>> sentinel_lost = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point started;
  std::vector<DeviceFacts> devices;

  // True when the session never met a JACK server, or when the sentinel is there and has not seen
  // that server go. A connected session whose sentinel could not be opened counts as not
  // terminable, because nobody would notice the loss.
  bool can_terminate() const { return !jack_connected || (sentinel && !sentinel_lost->load()); }
};

Session* g_session = nullptr;
// Raised by a successful open and lowered by the close that ends it. Pa_Terminate would close the
// streams still open, so a restart needs this at zero.
int g_open_streams = 0;
std::uint64_t g_generation = 0;

// Runs on a JACK thread, so it takes no lock and only sets the flag that can_terminate() reads.
void on_sentinel_shutdown(jack_status_t, const char*, void* arg) {
  static_cast<std::atomic<bool>*>(arg)->store(true);
}

// Needs g_pa_mu held and no current session. A session is installed even if PortAudio fails to
// start; it then has ok false and an empty device list, and a later listing can try again.
void start_session_locked() {
  auto* s = new Session();
  s->generation = ++g_generation;
  s->started = std::chrono::steady_clock::now();
  // Must come before the first JACK and PortAudio calls, whose probing would otherwise print.
  quiet_audio_libraries();
  // The sentinel first, so that it exists whenever PortAudio connects to the same server.
  jack_status_t status{};
  // JackNoStartServer keeps a mere device listing from launching a server. The result is null when
  // no server answers.
  s->sentinel = jack_client_open((system_client_name() + "-portaudio").c_str(), JackNoStartServer, &status);
  if (s->sentinel) {
    // JACK wants its callbacks registered before the client is activated.
    jack_on_info_shutdown(s->sentinel, on_sentinel_shutdown, s->sentinel_lost.get());
    jack_activate(s->sentinel);
  }
  if (Pa_Initialize() == paNoError) {
    s->ok = true;
    // The lookup gives a negative value when PortAudio has no ALSA host API. The defaults then
    // stay paNoDevice and the loop below adds nothing.
    s->alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    s->jack_connected = Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0;
    if (const PaHostApiInfo* api = s->alsa >= 0 ? Pa_GetHostApiInfo(s->alsa) : nullptr) {
      s->default_out = api->defaultOutputDevice;
      s->default_in = api->defaultInputDevice;
    }
    std::map<std::string, int> seen;
    const PaDeviceIndex n = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < n && s->alsa >= 0; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (!info || info->hostApi != s->alsa || !info->name) continue;
      DeviceFacts f;
      f.index = i;
      f.name = info->name;
      // The ordinal tells equal names apart: two devices called "USB" become "alsa:USB#0" and
      // "alsa:USB#1". It follows PortAudio's order, so a uid finds the same device again only
      // while that order among equal names holds.
      f.uid = "alsa:" + f.name + "#" + std::to_string(seen[f.name]++);
      f.max_out = info->maxOutputChannels;
      f.max_in = info->maxInputChannels;
      f.rate = info->defaultSampleRate;
      f.low_out = info->defaultLowOutputLatency;
      f.low_in = info->defaultLowInputLatency;
      s->devices.push_back(std::move(f));
    }
  }
  if (s->sentinel && !s->jack_connected) {
    jack_client_close(s->sentinel);  // nothing to watch
    s->sentinel = nullptr;
  }
  g_session = s;
}

// The current session, restarted first when that is possible and due.
Session& session_locked(bool rescan) {
  if (!g_session) {
    start_session_locked();
  } else if (rescan && g_open_streams == 0 && g_session->can_terminate() &&
             std::chrono::steady_clock::now() - g_session->started >= kMinRescanInterval) {
    Session* old = g_session;
    // Pa_Terminate pairs only with a successful Pa_Initialize. The sentinel is closed after it, so
    // the watch on the server lasts until PortAudio has let go.
    if (old->ok) Pa_Terminate();
    if (old->sentinel) jack_client_close(old->sentinel);
    delete old;
    g_session = nullptr;
    start_session_locked();
  }
  // A session that must never be terminated is kept (and leaked at exit) on purpose.
  return *g_session;
}

// The device of this uid in the current session.
const DeviceFacts* resolve_locked(const std::string& uid) {
  for (const auto& f : session_locked(false).devices)
    if (f.uid == uid) return &f;
  return nullptr;
}

// Translates a PortAudio code into the error kinds of the device layer; codes not named here stay
// Backend.
Error pa_error(PaError e) {
  ErrorKind kind = ErrorKind::Backend;
  switch (e) {
    case paDeviceUnavailable:
    case paInvalidDevice: kind = ErrorKind::DeviceNotAvailable; break;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paIncompatibleHostApiSpecificStreamInfo:
    case paBadIODeviceCombination: kind = ErrorKind::ConfigNotSupported; break;
    case paInsufficientMemory: kind = ErrorKind::ResourceLimit; break;
    case paBadStreamPtr:
    case paInvalidFlag:
    case paNullCallback: kind = ErrorKind::InvalidArgument; break;
    case paTimedOut: kind = ErrorKind::DeviceBusy; break;
    default: break;
  }
  std::string text = Pa_GetErrorText(e);
  // This code only says that the host API failed, so the host's own text is appended when there is
  // one.
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
  }
  return Error{kind, text};
}

// Ascending order matters: supported_configs() takes the first rate that passes as the minimum and
// the last one as the maximum.
constexpr std::uint32_t kProbeRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

class PaStreamBackend final : public StreamBackend {
 public:
  explicit PaStreamBackend(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  ~PaStreamBackend() override { close(); }

  // Opens on the device of this uid in the current session.
  Status open(const std::string& uid) {
    // Held from the lookup through the open, so no restart can make the device index stale in
    // between.
    std::lock_guard lock(g_pa_mu);
    const DeviceFacts* f = resolve_locked(uid);
    if (!f) return Error{ErrorKind::DeviceNotAvailable, "ALSA device is no longer listed"};
    const bool out = core_->direction == Direction::Output;
    PaStreamParameters p{};
    p.device = f->index;
    p.channelCount = core_->config.channels;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = out ? f->low_out : f->low_in;
    // The side not in use gets null, which makes the stream one-way. Without a requested buffer
    // size PortAudio picks the block length, and it may vary between callbacks.
    PaError e = Pa_OpenStream(&stream_, out ? nullptr : &p, out ? &p : nullptr, core_->config.sample_rate,
                              core_->config.buffer_frames.value_or(paFramesPerBufferUnspecified), paNoFlag,
                              &PaStreamBackend::entry, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return pa_error(e);
    }
    // Counted only after success; a failed open leaves stream_ null, and close() then has nothing
    // to count down.
    ++g_open_streams;
    if (const PaStreamInfo* info = Pa_GetStreamInfo(stream_))
      latency_ = out ? info->outputLatency : info->inputLatency;
    return {};
  }

  // Calling it on a stream that already runs does not start it twice. The watcher is registered at
  // the first successful play and stays through pauses until close().
  Status play() override {
    std::lock_guard lock(g_pa_mu);
    if (!stream_) return Error{ErrorKind::StreamInvalidated, "stream is closed"};
    if (Pa_IsStreamStopped(stream_) == 1) {
      PaError e = Pa_StartStream(stream_);
      if (e != paNoError) return pa_error(e);
    }
    // Set after the start has succeeded; set earlier, a check could find the stream not yet active
    // and report a lost device.
    running_.store(true);
    if (!watch_) watch_ = watch([this] { check(); });
    return {};
  }

  Status pause() override {
    std::lock_guard lock(g_pa_mu);
    if (!stream_) return {};
    // Cleared before the stop, so that the watcher does not take a wanted pause for a lost device.
    running_.store(false);
    if (Pa_IsStreamStopped(stream_) == 0) {
      PaError e = Pa_StopStream(stream_);
      if (e != paNoError) return pa_error(e);
    }
    return {};
  }

  // May be called repeatedly, and the destructor calls it too: the watch id is swapped out once
  // and a null stream_ ends later calls before the counter is touched. The watch goes first, so no
  // check is left when the stream is closed.
  void close() override {
    running_.store(false);
    WatchId w = 0;
    {
      std::lock_guard lock(g_pa_mu);
      std::swap(w, watch_);
    }
    if (w) unwatch(w);  // outside g_pa_mu: a running check takes it
    std::lock_guard lock(g_pa_mu);
    if (!stream_) return;
    Pa_CloseStream(stream_);  // stops the stream and waits for its callback
    stream_ = nullptr;
    --g_open_streams;
  }

  std::optional<double> latency_seconds() const override { return latency_; }

 private:
  // Runs on PortAudio's audio thread and takes no g_pa_mu, which close() holds while it waits for
  // this callback. The sample count covers all channels: 256 frames of stereo are 512 floats.
  static int entry(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                   PaStreamCallbackFlags flags, void* arg) {
    auto* self = static_cast<PaStreamBackend*>(arg);
    const auto& cfg = self->core_->config;
    BlockInfo info;
    info.frames = static_cast<std::uint32_t>(frames);
    info.channels = cfg.channels;
    info.sample_rate = cfg.sample_rate;
    info.callback_time = monotonic_seconds();
    info.xrun = (flags & (paInputUnderflow | paInputOverflow | paOutputUnderflow | paOutputOverflow)) != 0;
    const std::size_t n = std::size_t(frames) * cfg.channels;
    if (self->core_->direction == Direction::Output) {
      // PortAudio's clock may have another origin than monotonic_seconds(), so only the difference
      // of two PortAudio times is used. Output is heard after the callback and input was captured
      // before it, hence plus here and minus below.
      info.device_time = info.callback_time + (time ? time->outputBufferDacTime - time->currentTime : 0.0);
      self->core_->run_output(std::span<float>(static_cast<float*>(output), n), info);
    } else {
      info.device_time = info.callback_time - (time ? time->currentTime - time->inputBufferAdcTime : 0.0);
      self->core_->run_input(std::span<const float>(static_cast<const float*>(input), n), info);
    }
    return paContinue;
  }

  // Watcher thread: a running stream that PortAudio no longer calls has lost its device.
  void check() {
    // One report per stream: once reported_ is set, later checks return here.
    if (reported_ || !running_.load()) return;
    int active = 0;
    {
      std::lock_guard lock(g_pa_mu);
      if (!stream_) return;
      active = Pa_IsStreamActive(stream_);
    }
    // PortAudio answers 1 for active, 0 for inactive and a negative code for an error; anything
    // but 1 counts as lost. The second look at running_ catches a pause or close that began after
    // the first.
    if (active != 1 && running_.load()) {
      reported_ = true;
      running_.store(false);
      // Called with g_pa_mu released, so the handler does not run under the PortAudio lock.
      core_->report(Error{ErrorKind::DeviceNotAvailable, "ALSA stream stopped (device went away?)"});
    }
  }

  std::shared_ptr<StreamCore> core_;
  PaStream* stream_ = nullptr;
  std::optional<double> latency_;
  std::atomic<bool> running_{false};
  bool reported_ = false;  // watcher thread only
  WatchId watch_ = 0;
};

// A device as one listing saw it; streams and probes find it again by uid in the current session.
class PaDevice final : public DeviceBackend {
 public:
  explicit PaDevice(DeviceFacts facts) : f_(std::move(facts)) {}

  Result<std::string> raw_name() const override { return f_.name; }
  std::string host_label() const override { return "ALSA"; }
  std::string uid() const override { return f_.uid; }

  // Probes once per direction and keeps the answer for the life of this object; a failed device
  // lookup is not cached. The lock order is probe_mu_, then g_pa_mu.
  Result<std::vector<SupportedConfig>> supported_configs(Direction d) const override {
    const int channels = d == Direction::Output ? f_.max_out : f_.max_in;
    if (channels <= 0) return std::vector<SupportedConfig>{};
    std::lock_guard lock(probe_mu_);
    auto& cached = probed_[d == Direction::Output ? 0 : 1];
    if (!cached) {
      std::uint32_t lo = 0, hi = 0;
      {
        std::lock_guard pa(g_pa_mu);
        const DeviceFacts* now = resolve_locked(f_.uid);
        if (!now) return Error{ErrorKind::DeviceNotAvailable, "ALSA device is no longer listed"};
        PaStreamParameters p{};
        p.device = now->index;
        p.channelCount = channels;
        p.sampleFormat = paFloat32;
        p.suggestedLatency = d == Direction::Output ? now->low_out : now->low_in;
        // If only 44100, 48000 and 96000 pass, lo becomes 44100 and hi 96000. Probing uses the
        // full channel count of the device.
        for (std::uint32_t r : kProbeRates) {
          const bool ok = (d == Direction::Output ? Pa_IsFormatSupported(nullptr, &p, r)
                                                  : Pa_IsFormatSupported(&p, nullptr, r)) == paFormatIsSupported;
          if (!ok) continue;
          if (lo == 0) lo = r;
          hi = r;
        }
      }
      // No probed rate passed, so the device's default rate stands in as the whole range.
      if (lo == 0) lo = hi = default_rate();
      cached = SupportedConfig{.channels = static_cast<std::uint16_t>(channels),
                               .min_rate = lo,
                               .max_rate = hi,
                               .buffer_size = std::nullopt,
                               .format = SampleFormat::F32};
    }
    return std::vector<SupportedConfig>{*cached};
  }

  Result<DefaultConfig> default_config(Direction d) const override {
    const int channels = d == Direction::Output ? f_.max_out : f_.max_in;
    if (channels <= 0)
      return Error{ErrorKind::ConfigNotSupported,
                   std::string("device has no ") + (d == Direction::Output ? "output" : "input") + " channels"};
    return DefaultConfig{.channels = static_cast<std::uint16_t>(channels),
                         .sample_rate = default_rate(),
                         .buffer_size = std::nullopt,
                         .format = SampleFormat::F32};
  }

  std::optional<std::uint32_t> latency_frames(Direction d) const override {
    const double s = d == Direction::Output ? f_.low_out : f_.low_in;
    // Written as negated comparisons so that NaN is refused along with zero and negative values. A
    // latency of 0.01 s at 48000 Hz gives 480 frames.
    if (!(s > 0) || !(f_.rate > 0)) return std::nullopt;
    return static_cast<std::uint32_t>(std::lround(s * f_.rate));
  }

  Result<std::unique_ptr<StreamBackend>> build(std::shared_ptr<StreamCore> core) const override {
    auto stream = std::make_unique<PaStreamBackend>(std::move(core));
    // On failure the half-built stream is destroyed here; its close() finds no stream and leaves
    // the counter alone.
    if (auto s = stream->open(f_.uid); !s.ok()) return s.error();
    return std::unique_ptr<StreamBackend>(std::move(stream));
  }

 private:
  std::uint32_t default_rate() const {
    // The upper bound keeps the rounded rate within 32 bits; zero, negative, NaN or huge rates
    // fall back to 48000.
    return f_.rate > 0 && f_.rate < 4.0e9 ? static_cast<std::uint32_t>(std::lround(f_.rate)) : 48000;
  }

  DeviceFacts f_;
  mutable std::mutex probe_mu_;
  mutable std::optional<SupportedConfig> probed_[2];
};

}  // namespace

// Each device gets its own copy of the facts, so it outlives the session that listed it.
std::vector<std::shared_ptr<DeviceBackend>> alsa_devices() {
  std::lock_guard lock(g_pa_mu);
  std::vector<std::shared_ptr<DeviceBackend>> out;
  for (const auto& f : session_locked(true).devices) out.push_back(std::make_shared<PaDevice>(f));
  return out;
}

std::shared_ptr<DeviceBackend> alsa_default_device(Direction direction) {
  std::lock_guard lock(g_pa_mu);
  const Session& s = session_locked(true);
  // Stays paNoDevice when ALSA has no default; that is negative and matches no listed index, so
  // the result is null.
  const PaDeviceIndex want = direction == Direction::Output ? s.default_out : s.default_in;
  for (const auto& f : s.devices)
    if (f.index == want) return std::make_shared<PaDevice>(f);
  return nullptr;
}

}  // namespace pcmio::detail
