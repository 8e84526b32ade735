/*
 * Opens output and capture streams on audio devices and feeds captured samples into stereo rings.
 * For both directions, choose settles channels, rate and buffer size from what the device
 * supports, then the stream is built with its callback and started, and a record of it goes back
 * to the caller. The records keep the request's own values, which reconciliation later compares
 * with the wanted routes. Outputs need to be installed before inputs are opened, because a capture
 * ring is read at the rate of the renderer's stream.
 */
#include "audio/host/streams.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "audio/debug_log.h"
#include "audio/host/devices.h"
#include "audio/render_main.h"

namespace morva::audio::host {

// Among the f32 configs whose range contains w, the one with the most channels wins, and on a tie
// the later one: 2, 8 and 8 channels give the second 8. If no range contains w, the first f32
// config is taken and choose_sample_rate then settles the rate. Without any f32 config the result
// is empty.
std::optional<pcmio::SupportedConfig> pick_output_config(const std::vector<pcmio::SupportedConfig>& configs,
                                                         std::uint32_t w) {
  const pcmio::SupportedConfig* candidate = nullptr;
  for (const auto& c : configs) {
    if (c.format != pcmio::SampleFormat::F32 || c.min_rate > w || w > c.max_rate) continue;
    if (candidate == nullptr || c.channels >= candidate->channels) candidate = &c;
  }
  if (candidate) return *candidate;
  for (const auto& c : configs)
    if (c.format == pcmio::SampleFormat::F32) return c;
  return std::nullopt;
}

// Falls back to the top of the range when w lies outside it: for 44100 to 96000, 48000 stays 48000
// but 22050 becomes 96000. A w equal to max_rate gives the same value on either branch.
std::uint32_t choose_sample_rate(const pcmio::SupportedConfig& c, std::uint32_t w) {
  return (c.min_rate <= w && w < c.max_rate) ? w : c.max_rate;
}

// An explicit request is honoured or refused, never clamped. Without one, 256 frames is preferred,
// then the device minimum if that is larger: 64 to 1024 gives 256, 512 to 4096 gives 512. A range
// that ends below 256, or no range at all, gives an empty value, and the stream config then names
// no size.
Result<std::optional<std::uint32_t>> choose_buffer_size(const pcmio::SupportedConfig& c,
                                                        std::optional<std::uint32_t> r) {
  using Out = std::optional<std::uint32_t>;
  if (r) {
    if (!c.buffer_size) return Out(*r);
    const auto& b = *c.buffer_size;
    if (b.min_frames <= *r && *r <= b.max_frames) return Out(*r);
    return Error{"buffer size " + std::to_string(*r) + " is outside the device range " + std::to_string(b.min_frames) +
                 "..=" + std::to_string(b.max_frames)};
  }
  if (!c.buffer_size) return Out();
  const auto& b = *c.buffer_size;
  if (b.min_frames <= 256 && 256 <= b.max_frames) return Out(256u);
  if (b.min_frames > 256) return Out(b.min_frames);
  return Out();
}

// The open renderer stream decides; without one, the default output device's default config does,
// and 48000 is the last resort. It locks output_streams_mutex itself, so callers must not hold it.
// The lock is released before the device is queried.
double engine_sample_rate(AudioEngine& engine) {
  {
    std::lock_guard lock(engine.output_streams_mutex);
    for (const auto& [bus, s] : engine.output_streams)
      if (s.renderer) return s.sample_rate;
  }
  if (auto d = engine.host.default_device(pcmio::Direction::Output))
    if (auto c = d->default_config(pcmio::Direction::Output)) return static_cast<double>(c.value().sample_rate);
  return 48000;
}

namespace {

pcmio::ErrorCallback stream_error_callback(std::string what, pcmio::DeadFlag dead) {
  return [what = std::move(what), dead](const pcmio::Error& e) {
    std::fprintf(stderr, "[morva] pcmio: stream error on %s: %s\n", what.c_str(), e.text().c_str());
    // Only the error kinds picked by marks_stream_dead set the flag; the others are just logged.
    if (pcmio::marks_stream_dead(e.kind)) dead->store(true);
  };
}

struct Chosen {
  pcmio::SupportedConfig config;
  std::uint32_t rate = 0;
  std::optional<std::uint32_t> frames;
};

Result<Chosen> choose(const pcmio::Device& device, pcmio::Direction dir, std::optional<std::uint32_t> requested) {
  const char* dir_name = dir == pcmio::Direction::Output ? "output" : "input";
  auto configs = device.supported_configs(dir);
  if (!configs) return Error{"supported configs: " + configs.error().text()};
  if (configs.value().empty()) return Error{std::string("device supports no ") + dir_name + " config"};
  auto def = device.default_config(dir);
  if (!def) return Error{"default config: " + def.error().text()};
  // The device's default rate is the target, not the engine's; the rings bridge the difference.
  const std::uint32_t wanted = def.value().sample_rate;
  auto config = pick_output_config(configs.value(), wanted);
  if (!config) return Error{std::string("device does not support f32 ") + dir_name};
  auto frames = choose_buffer_size(*config, requested);
  if (!frames) return Error{frames.error()};
  return Chosen{*config, choose_sample_rate(*config, wanted), *frames};
}

// Shared by all captures, so the log interval counts the blocks of every anchor together.
std::atomic<std::uint64_t> g_capture_calls{0};

}  // namespace

Result<OpenStream> open_stream(const OutputOpenRequest& req, const std::shared_ptr<AudioEngine>& engine) {
  auto found = find_output_device(engine->host, req.device);
  if (!found) return Error{found.error()};
  // A substitute device counts as a failure, so the bus stays silent instead of playing somewhere
  // else.
  if (found->fallback) return Error{not_found_text(req.device)};
  auto chosen = choose(found->device, pcmio::Direction::Output, req.requested_frames);
  if (!chosen) return Error{chosen.error()};
  const std::uint16_t channels = chosen->config.channels;
  const double rate = chosen->rate;
  debug_line("[morva:dbg] open_stream %s (renderer=%s): \"%s\" \xE2\x86\x92 %u ch @ %u Hz", req.bus.c_str(),
             req.renderer ? "true" : "false", req.device.c_str(), static_cast<unsigned>(channels), chosen->rate);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  // Shared by the callback and the stream's record, which lets route_kept_outputs change the
  // channels of a running stream without reopening it.
  auto device_pair = std::make_shared<DevicePair>(req.device_pair.first, req.device_pair.second);
  pcmio::OutputCallback data;
  if (req.renderer) {
    auto cb = std::make_shared<RenderMain>(req.bus, engine->ctx, channels, rate, device_pair);
    data = [cb](std::span<float> s, const pcmio::BlockInfo&) { (*cb)(s.data(), s.size()); };
  } else {
    // No rate is passed here: size_bus_rings builds the bus's ring for this stream's rate after
    // the stream is installed.
    auto cb = std::make_shared<RingConsumer>(req.bus, engine->ctx, channels, device_pair);
    data = [cb](std::span<float> s, const pcmio::BlockInfo&) { (*cb)(s.data(), s.size()); };
  }
  pcmio::StreamConfig config{channels, chosen->rate, chosen->frames};
  auto stream = found->device.build_output_stream(config, std::move(data), stream_error_callback(req.bus, dead),
                                                  "out:" + req.bus);
  if (!stream) return Error{"build output stream for " + req.bus + ": " + stream.error().text()};
  auto owned = std::make_unique<pcmio::Stream>(std::move(stream).value());
  if (auto st = owned->play(); !st) {
    // The error text is copied out first, then the stream is destroyed before returning.
    const std::string text = st.error().text();
    owned.reset();
    return Error{"start output stream for " + req.bus + ": " + text};
  }
  // The layer's own flag and ours tell the same story: share the layer's.
  dead = owned->dead();
  // The requested frame count is recorded, not the chosen one. With no request the record holds 0,
  // as does the value plan_streams compares it with; storing a chosen 256 would reopen the stream
  // on every pass.
  OpenStream opened{req.device, std::move(owned), dead, rate, req.requested_frames.value_or(0), req.renderer,
                    std::move(device_pair)};
  opened.buffer_range = chosen->config.buffer_size;
  opened.device_latency_frames = found->device.latency_frames(pcmio::Direction::Output);
  return opened;
}

std::pair<double, double> capture_ring_rates(const StereoRing& ring) {
  return {ring.writer_rate, ring.reader_rate};
}

Result<OpenedInput> open_input_stream(const InputOpenRequest& req, const std::shared_ptr<AudioEngine>& engine) {
  auto device = find_input_device(engine->host, req.device);
  if (!device) return Error{device.error()};
  auto chosen = choose(device.value(), pcmio::Direction::Input, req.requested_frames);
  if (!chosen) return Error{chosen.error()};
  const std::uint16_t channels = chosen->config.channels;
  const double rate = chosen->rate;
  debug_line("[morva:dbg] open_input_stream %s: \"%s\" \xE2\x86\x92 %u ch @ %u Hz, pair=[%zu,%zu]", req.anchor.c_str(),
             req.device.c_str(), static_cast<unsigned>(channels), chosen->rate, req.left, req.right);
  // The ring is written at the device's rate and read at the engine's.
  const double e = engine_sample_rate(*engine);
  std::shared_ptr<StereoRing> ring;
  if (req.ring) {
    const auto w = capture_ring_rates(*req.ring).first;
    const auto r = capture_ring_rates(*req.ring).second;
    // An existing ring is carried on only if both rates match within half a hertz. One built for
    // 44100 to 48000 is replaced when the device now runs at 48000.
    if (std::fabs(w - rate) < 0.5 && std::fabs(r - e) < 0.5) ring = req.ring;
  }
  if (!ring) ring = std::make_shared<StereoRing>(rate, e);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  auto cb = std::make_shared<InputCapture>(req.anchor, ring, channels, req.left, req.right);
  pcmio::InputCallback data = [cb](std::span<const float> s, const pcmio::BlockInfo&) { (*cb)(s.data(), s.size()); };
  pcmio::StreamConfig config{channels, chosen->rate, chosen->frames};
  auto stream = device.value().build_input_stream(config, std::move(data),
                                                  stream_error_callback("input " + req.anchor, dead), "in:" + req.anchor);
  if (!stream) return Error{"build input stream for " + req.anchor + ": " + stream.error().text()};
  auto owned = std::make_unique<pcmio::Stream>(std::move(stream).value());
  if (auto st = owned->play(); !st) {
    const std::string text = st.error().text();
    owned.reset();
    return Error{"start input stream for " + req.anchor + ": " + text};
  }
  dead = owned->dead();
  // Left and right are fixed in the callback, so a changed channel pair makes plan_inputs drop
  // this stream and open another.
  CaptureStream record{req.device, std::move(owned), dead, rate, req.left, req.right, req.requested_frames.value_or(0)};
  return OpenedInput{std::move(record), std::move(ring)};
}

InputCapture::InputCapture(std::string anchor, std::shared_ptr<StereoRing> ring, std::size_t channels,
                           std::size_t left, std::size_t right)
    : anchor_(std::move(anchor)), ring_(std::move(ring)), channels_(channels), left_(left), right_(right) {
  // Room for one left and one right sample per frame of a full piece; clear() keeps this capacity.
  scratch_.reserve(2 * kCaptureChunkFrames);
}

void InputCapture::operator()(const float* samples, std::size_t count) {
  const std::size_t c = channels_;
  // Also guards the division below. Samples after the last whole frame are ignored: 1030 samples
  // at 4 channels make 257 frames and leave 2 over.
  if (c == 0 || count < c) return;
  const std::size_t n = count / c;
  // A block larger than the scratch goes to the ring in pieces, so the callback never grows it.
  for (std::size_t first = 0; first < n; first += kCaptureChunkFrames) {
    const std::size_t m = std::min(n - first, kCaptureChunkFrames);
    scratch_.clear();
    for (std::size_t i = first; i < first + m; ++i) {
      // Samples are interleaved by frame: with 4 channels, frame 3 and channel 2 read index 14. A
      // channel the device lacks is written as silence.
      scratch_.push_back(left_ < c ? samples[i * c + left_] : 0.0f);
      scratch_.push_back(right_ < c ? samples[i * c + right_] : 0.0f);
    }
    // Runs after the scratch is filled, since the peak is read from it, and before the push, so
    // the logged fill excludes this block.
    if (first == 0) report_capture(n);
    ring_->push(scratch_.data(), scratch_.size());
  }
}

// Every 750th block, a line on the capture (the peak of the block's first piece).
void InputCapture::report_capture(std::size_t n) {
  if (g_capture_calls.fetch_add(1) % 750 == 0) {
    float peak = 0;
    for (float x : scratch_)
      if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
    const std::size_t fill = ring_->fill();
    const std::uint64_t under = ring_->underruns.load(std::memory_order_relaxed);
    debug_line("[morva:dbg] input_capture anchor=%s frames=%zu ch=[%zu,%zu] peak=%.4f fill=%zu/4096 undr=%llu",
               anchor_.c_str(), n, left_, right_, static_cast<double>(peak), fill,
               static_cast<unsigned long long>(under));
  }
}

}  // namespace morva::audio::host
