#include "portaudio_backend.h"

#include <portaudio.h>

#include <cmath>
#include <map>

#include "quiet.h"
#include "watcher.h"

namespace pcmio::detail {
namespace {

// Every PortAudio call goes through this lock: the library is not thread-safe.
std::mutex g_pa_mu;

struct Session {
  bool ok = false;
  PaHostApiIndex alsa = -1;
};

Session& session_locked() {
  static Session s = [] {
    Session out;
    quiet_audio_libraries();
    if (Pa_Initialize() != paNoError) return out;
    out.ok = true;
    out.alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    return out;
  }();
  return s;
}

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
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
  }
  return Error{kind, text};
}

constexpr std::uint32_t kProbeRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

class PaStreamBackend final : public StreamBackend {
 public:
  explicit PaStreamBackend(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  ~PaStreamBackend() override { close(); }

  Status open(PaDeviceIndex device, double suggested_latency) {
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = core_->config.channels;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = suggested_latency;
    const bool out = core_->direction == Direction::Output;
    std::lock_guard lock(g_pa_mu);
    PaError e = Pa_OpenStream(&stream_, out ? nullptr : &p, out ? &p : nullptr, core_->config.sample_rate,
                              core_->config.buffer_frames.value_or(paFramesPerBufferUnspecified), paNoFlag,
                              &PaStreamBackend::entry, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return pa_error(e);
    }
    if (const PaStreamInfo* info = Pa_GetStreamInfo(stream_))
      latency_ = out ? info->outputLatency : info->inputLatency;
    return {};
  }

  Status play() override {
    std::lock_guard lock(g_pa_mu);
    if (!stream_) return Error{ErrorKind::StreamInvalidated, "stream is closed"};
    if (Pa_IsStreamStopped(stream_) == 1) {
      PaError e = Pa_StartStream(stream_);
      if (e != paNoError) return pa_error(e);
    }
    running_.store(true);
    if (!watch_) watch_ = watch([this] { check(); });
    return {};
  }

  Status pause() override {
    std::lock_guard lock(g_pa_mu);
    if (!stream_) return {};
    running_.store(false);
    if (Pa_IsStreamStopped(stream_) == 0) {
      PaError e = Pa_StopStream(stream_);
      if (e != paNoError) return pa_error(e);
    }
    return {};
  }

  void close() override {
    if (watch_) unwatch(watch_);
    watch_ = 0;
    std::lock_guard lock(g_pa_mu);
    if (!stream_) return;
    running_.store(false);
    Pa_CloseStream(stream_);  // stops the stream and waits for its callback
    stream_ = nullptr;
  }

  std::optional<double> latency_seconds() const override { return latency_; }

 private:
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
    if (reported_ || !running_.load()) return;
    int active = 0;
    {
      std::lock_guard lock(g_pa_mu);
      if (!stream_) return;
      active = Pa_IsStreamActive(stream_);
    }
    if (active != 1 && running_.load()) {
      reported_ = true;
      running_.store(false);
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

class PaDevice final : public DeviceBackend {
 public:
  PaDevice(PaDeviceIndex index, std::string name, std::string uid, int max_out, int max_in, double rate,
           double low_out, double low_in)
      : index_(index), name_(std::move(name)), uid_(std::move(uid)), max_out_(max_out), max_in_(max_in),
        rate_(rate), low_out_(low_out), low_in_(low_in) {}

  Result<std::string> raw_name() const override { return name_; }
  std::string host_label() const override { return "ALSA"; }
  PaDeviceIndex index() const { return index_; }
  std::string uid() const override { return uid_; }

  Result<std::vector<SupportedConfig>> supported_configs(Direction d) const override {
    const int channels = d == Direction::Output ? max_out_ : max_in_;
    if (channels <= 0) return std::vector<SupportedConfig>{};
    std::lock_guard lock(probe_mu_);
    auto& cached = probed_[d == Direction::Output ? 0 : 1];
    if (!cached) {
      PaStreamParameters p{};
      p.device = index_;
      p.channelCount = channels;
      p.sampleFormat = paFloat32;
      p.suggestedLatency = d == Direction::Output ? low_out_ : low_in_;
      std::uint32_t lo = 0, hi = 0;
      {
        std::lock_guard pa(g_pa_mu);
        for (std::uint32_t r : kProbeRates) {
          const bool ok = (d == Direction::Output ? Pa_IsFormatSupported(nullptr, &p, r)
                                                  : Pa_IsFormatSupported(&p, nullptr, r)) == paFormatIsSupported;
          if (!ok) continue;
          if (lo == 0) lo = r;
          hi = r;
        }
      }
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
    const int channels = d == Direction::Output ? max_out_ : max_in_;
    if (channels <= 0)
      return Error{ErrorKind::ConfigNotSupported,
                   std::string("device has no ") + (d == Direction::Output ? "output" : "input") + " channels"};
    return DefaultConfig{.channels = static_cast<std::uint16_t>(channels),
                         .sample_rate = default_rate(),
                         .buffer_size = std::nullopt,
                         .format = SampleFormat::F32};
  }

  std::optional<std::uint32_t> latency_frames(Direction d) const override {
    const double s = d == Direction::Output ? low_out_ : low_in_;
    if (!(s > 0) || !(rate_ > 0)) return std::nullopt;
    return static_cast<std::uint32_t>(std::lround(s * rate_));
  }

  Result<std::unique_ptr<StreamBackend>> build(std::shared_ptr<StreamCore> core) const override {
    const bool out = core->direction == Direction::Output;
    auto stream = std::make_unique<PaStreamBackend>(std::move(core));
    if (auto s = stream->open(index_, out ? low_out_ : low_in_); !s.ok()) return s.error();
    return std::unique_ptr<StreamBackend>(std::move(stream));
  }

 private:
  std::uint32_t default_rate() const {
    return rate_ > 0 && rate_ < 4.0e9 ? static_cast<std::uint32_t>(std::lround(rate_)) : 48000;
  }

  PaDeviceIndex index_;
  std::string name_;
  std::string uid_;
  int max_out_, max_in_;
  double rate_, low_out_, low_in_;
  mutable std::mutex probe_mu_;
  mutable std::optional<SupportedConfig> probed_[2];
};

// The device handles, made once: PortAudio's list does not change.
const std::vector<std::shared_ptr<PaDevice>>& all_locked() {
  static std::vector<std::shared_ptr<PaDevice>> devices = [] {
    std::vector<std::shared_ptr<PaDevice>> out;
    Session& s = session_locked();
    if (!s.ok || s.alsa < 0) return out;
    std::map<std::string, int> seen;
    const PaDeviceIndex n = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < n; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (!info || info->hostApi != s.alsa || !info->name) continue;
      std::string name = info->name;
      const int k = seen[name]++;
      out.push_back(std::make_shared<PaDevice>(i, name, "alsa:" + name + "#" + std::to_string(k),
                                               info->maxOutputChannels, info->maxInputChannels,
                                               info->defaultSampleRate, info->defaultLowOutputLatency,
                                               info->defaultLowInputLatency));
    }
    return out;
  }();
  return devices;
}

}  // namespace

std::vector<std::shared_ptr<DeviceBackend>> alsa_devices() {
  std::lock_guard lock(g_pa_mu);
  const auto& all = all_locked();
  return {all.begin(), all.end()};
}

std::shared_ptr<DeviceBackend> alsa_default_device(Direction direction) {
  std::lock_guard lock(g_pa_mu);
  const auto& all = all_locked();
  Session& s = session_locked();
  if (!s.ok || s.alsa < 0) return nullptr;
  const PaHostApiInfo* api = Pa_GetHostApiInfo(s.alsa);
  if (!api) return nullptr;
  const PaDeviceIndex want = direction == Direction::Output ? api->defaultOutputDevice : api->defaultInputDevice;
  for (auto& d : all)
    if (d->index() == want) return d;
  return nullptr;
}

}  // namespace pcmio::detail
