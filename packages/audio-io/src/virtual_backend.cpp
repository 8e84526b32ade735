// The virtual backend: scripted devices, a virtual clock, tick-driven callbacks, injected faults.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "backend.h"
#include "pcmio/virtual.h"

namespace pcmio {
namespace detail {

namespace {
// Smallest block buffer a stream gets, in frames. A stereo stream starts with at least 4096 * 2 =
// 8192 floats, so ticks up to 4096 frames need no resize.
constexpr std::uint32_t kMinBufferFrames = 4096;
// Room reserved in the tick's scratch list; more playing streams than this still work, but make
// the vector grow.
constexpr std::size_t kPreallocatedStreams = 64;
}  // namespace

// A scripted device with the faults set on it, guarded by VirtualState::mu. Device handles and
// streams share it, so it outlives its removal from the device list; present then tells them it is
// gone.
struct VirtualDeviceEntry {
  VirtualDeviceSpec spec;
  bool present = true;
  bool held = false;
  // Number of build() calls waiting on the hold right now.
  std::size_t held_count = 0;
  std::chrono::milliseconds delay{0};
  // This and the play error below are used up by the next call that meets them.
  std::optional<Error> next_build_error;
  std::optional<Error> next_play_error;
  // Counts blocks per stream, not ticks: two streams playing on the device add 2 in one tick.
  std::uint64_t callbacks = 0;
};

// One open stream, shared by its backend object, the host's stream list and a running tick. During
// callbacks buffer and info are used without VirtualState::mu; tick_mu keeps a second tick from
// rewriting them meanwhile.
struct VirtualStreamState {
  std::shared_ptr<StreamCore> core;
  std::shared_ptr<VirtualDeviceEntry> device;
  bool playing = false;
  bool stopped_for_good = false;  // a fatal error or a removed device: no more blocks
  // Set by inject_xrun() and cleared by the next block, so one injection marks one block.
  bool xrun_pending = false;
  std::uint32_t latency_frames = 0;
  std::vector<float> buffer;  // the block handed to the callback
  std::vector<float> queue;   // input fed by the test
  // Samples before this position are already consumed. A tick only moves it forward; feed_input()
  // removes the consumed part.
  std::size_t queue_pos = 0;
  std::vector<float> last;    // copy of the last output block
  BlockInfo info;
};

// Everything the host, its devices and its streams share. Where both locks are needed, tick_mu is
// taken before mu. Methods ending in _locked expect mu to be held.
struct VirtualState {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::mutex tick_mu;  // one tick at a time (they share `scratch`)
  std::vector<std::shared_ptr<VirtualDeviceEntry>> devices;
  // Kept apart from the name so that a default set to "none" differs from one never set. Index 0
  // is output, 1 is input.
  bool default_set[2] = {false, false};
  std::optional<std::string> default_name[2];
  std::optional<Error> list_error;
  double clock_rate = 48000.0;
  std::uint64_t clock_frames = 0;
  std::vector<std::shared_ptr<VirtualStreamState>> streams;
  std::vector<std::shared_ptr<VirtualStreamState>> scratch;
  bool shutting_down = false;

  // Time follows the frames ticked, not the wall clock: 24000 frames at a rate of 48000 are 0.5 s.
  double now_locked() const { return static_cast<double>(clock_frames) / clock_rate; }

  // Looks at listed devices only and takes the first of several with the same name.
  std::shared_ptr<VirtualDeviceEntry> find_locked(const std::string& name) const {
    for (auto& d : devices)
      if (d->spec.name == name) return d;
    return nullptr;
  }

  // Goes by the streams, not the device list, so it still finds open streams of a removed device,
  // and those of every device sharing the name.
  std::vector<std::shared_ptr<VirtualStreamState>> streams_of_locked(const std::string& name) const {
    std::vector<std::shared_ptr<VirtualStreamState>> out;
    for (auto& s : streams)
      if (s->device->spec.name == name) out.push_back(s);
    return out;
  }
};

namespace {

std::size_t dir_index(Direction d) { return d == Direction::Output ? 0 : 1; }

const std::vector<SupportedConfig>& configs_of(const VirtualDeviceSpec& spec, Direction d) {
  return d == Direction::Output ? spec.output_configs : spec.input_configs;
}

const char* dir_word(Direction d) { return d == Direction::Output ? "output" : "input"; }

// Succeeds at the first config that fits. A config with more channels than asked will do, so a
// stereo config accepts a mono stream. Rate limits are inclusive, and buffer size is compared only
// when both the request and the config give one.
Status accepts(const VirtualDeviceSpec& spec, Direction d, const StreamConfig& config) {
  if (spec.configs_error) return *spec.configs_error;
  for (const auto& c : configs_of(spec, d)) {
    if (c.format != SampleFormat::F32 || c.channels < config.channels) continue;
    if (config.sample_rate < c.min_rate || config.sample_rate > c.max_rate) continue;
    if (config.buffer_frames && c.buffer_size &&
        (*config.buffer_frames < c.buffer_size->min_frames ||
         *config.buffer_frames > c.buffer_size->max_frames))
      continue;
    return {};
  }
  return Error{ErrorKind::ConfigNotSupported,
               "device \"" + spec.name + "\" has no f32 " + dir_word(d) + " config for " +
                   std::to_string(config.channels) + " ch @ " + std::to_string(config.sample_rate) +
                   " Hz"};
}

class VirtualStreamBackend final : public StreamBackend {
 public:
  VirtualStreamBackend(std::shared_ptr<VirtualState> state, std::shared_ptr<VirtualStreamState> s)
      : state_(std::move(state)), s_(std::move(s)) {}

  // An injected error comes first and is consumed even when the stream is already dead; the call
  // after it sees the real state.
  Status play() override {
    std::lock_guard lock(state_->mu);
    if (s_->device->next_play_error) {
      Error e = *s_->device->next_play_error;
      s_->device->next_play_error.reset();
      return e;
    }
    if (s_->stopped_for_good) return Error{ErrorKind::DeviceNotAvailable, "device is gone"};
    s_->playing = true;
    return {};
  }

  Status pause() override {
    std::lock_guard lock(state_->mu);
    s_->playing = false;
    return {};
  }

  // Takes the stream off the list, so later ticks skip it; a second call finds nothing to erase. A
  // tick in progress holds its own reference, so the state stays alive until that tick ends.
  void close() override {
    std::lock_guard lock(state_->mu);
    s_->playing = false;
    auto& v = state_->streams;
    v.erase(std::remove(v.begin(), v.end(), s_), v.end());
  }

  // Uses the latency fixed at build time: 480 frames at 48000 Hz give 0.01 s.
  std::optional<double> latency_seconds() const override {
    return static_cast<double>(s_->latency_frames) / s_->core->config.sample_rate;
  }

 private:
  std::shared_ptr<VirtualState> state_;
  std::shared_ptr<VirtualStreamState> s_;
};

// A handle on a shared entry, so several handles see the same faults and removal. Name, uid and
// latency still answer after removal; configs and build() report the device as gone.
class VirtualDevice final : public DeviceBackend {
 public:
  VirtualDevice(std::shared_ptr<VirtualState> state, std::shared_ptr<VirtualDeviceEntry> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}

  Result<std::string> raw_name() const override {
    std::lock_guard lock(state_->mu);
    if (entry_->spec.name_error) return *entry_->spec.name_error;
    return entry_->spec.name;
  }
  std::string host_label() const override { return "virtual"; }
  std::string uid() const override {
    std::lock_guard lock(state_->mu);
    return entry_->spec.uid;
  }

  Result<std::vector<SupportedConfig>> supported_configs(Direction d) const override {
    std::lock_guard lock(state_->mu);
    if (!entry_->present) return gone();
    if (entry_->spec.configs_error) return *entry_->spec.configs_error;
    return configs_of(entry_->spec, d);
  }

  Result<DefaultConfig> default_config(Direction d) const override {
    std::lock_guard lock(state_->mu);
    if (!entry_->present) return gone();
    const auto& c = d == Direction::Output ? entry_->spec.default_output : entry_->spec.default_input;
    if (!c) return Error{ErrorKind::Backend, std::string("no default ") + dir_word(d) + " config"};
    return *c;
  }

  std::optional<std::uint32_t> latency_frames(Direction d) const override {
    std::lock_guard lock(state_->mu);
    return d == Direction::Output ? entry_->spec.output_latency_frames : entry_->spec.input_latency_frames;
  }

  // Checks in a fixed order: removed device, injected error, hold, delay, removal again, then the
  // config. An injected error therefore returns without waiting on a hold. The new stream stays
  // silent until play().
  Result<std::unique_ptr<StreamBackend>> build(std::shared_ptr<StreamCore> core) const override {
    std::unique_lock lock(state_->mu);
    if (!entry_->present) return gone();
    if (entry_->next_build_error) {
      Error e = *entry_->next_build_error;
      entry_->next_build_error.reset();
      return e;
    }
    if (entry_->held) {
      // Raised under mu before the wait, so once held_opens() shows this build, a release is sure
      // to reach it.
      ++entry_->held_count;
      state_->cv.notify_all();
      // The wait gives up mu, so the host stays usable. Release, removal and host shutdown each
      // end it; the code after it sorts out which one applies.
      state_->cv.wait(lock, [&] { return !entry_->held || !entry_->present || state_->shutting_down; });
      --entry_->held_count;
    }
    // The delay is copied and the lock dropped for the sleep, so ticks and other calls go on
    // meanwhile.
    if (auto delay = entry_->delay; delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    // The device may have been removed while the lock was released above.
    if (!entry_->present) return gone();
    if (auto s = accepts(entry_->spec, core->direction, core->config); !s.ok()) return s.error();

    auto s = std::make_shared<VirtualStreamState>();
    s->device = entry_;
    const auto& lat = core->direction == Direction::Output ? entry_->spec.output_latency_frames
                                                           : entry_->spec.input_latency_frames;
    s->latency_frames = lat.value_or(0);
    // A request of 256 frames still gets 4096, one of 8192 gets 8192.
    std::uint32_t frames = std::max(kMinBufferFrames, core->config.buffer_frames.value_or(0));
    s->buffer.assign(std::size_t(frames) * core->config.channels, 0.0f);
    // Lets a tick copy its block into last without allocating, up to the preallocated size.
    s->last.reserve(s->buffer.size());
    // Moved only now, because direction and config are read through core above.
    s->core = std::move(core);
    state_->streams.push_back(s);
    return std::unique_ptr<StreamBackend>(new VirtualStreamBackend(state_, std::move(s)));
  }

 private:
  Error gone() const { return Error{ErrorKind::DeviceNotAvailable, "device \"" + entry_->spec.name + "\" is gone"}; }
  std::shared_ptr<VirtualState> state_;
  std::shared_ptr<VirtualDeviceEntry> entry_;
};

class VirtualHostBackend final : public HostBackend {
 public:
  explicit VirtualHostBackend(std::shared_ptr<VirtualState> state) : state_(std::move(state)) {}
  std::string name() const override { return "virtual"; }

  // A list error stays in force until set_device_list_error() clears it with an empty value.
  Result<std::vector<std::shared_ptr<DeviceBackend>>> devices() override {
    std::lock_guard lock(state_->mu);
    if (state_->list_error) return *state_->list_error;
    std::vector<std::shared_ptr<DeviceBackend>> out;
    for (auto& d : state_->devices) out.push_back(std::make_shared<VirtualDevice>(state_, d));
    return out;
  }

  std::shared_ptr<DeviceBackend> default_device(Direction d) override {
    std::lock_guard lock(state_->mu);
    std::size_t i = dir_index(d);
    // An explicit choice wins, even if it is "none" or names a device that is not listed; both
    // give null and there is no fallback. Otherwise the first device with a config for the
    // direction is the default.
    if (state_->default_set[i]) {
      if (!state_->default_name[i]) return nullptr;
      auto e = state_->find_locked(*state_->default_name[i]);
      return e ? std::make_shared<VirtualDevice>(state_, e) : nullptr;
    }
    for (auto& e : state_->devices)
      if (!e->spec.configs_error && !configs_of(e->spec, d).empty())
        return std::make_shared<VirtualDevice>(state_, e);
    return nullptr;
  }

 private:
  std::shared_ptr<VirtualState> state_;
};

}  // namespace
}  // namespace detail

using detail::VirtualState;

VirtualHost::VirtualHost(std::vector<VirtualDeviceSpec> devices, double clock_rate)
    : state_(std::make_shared<VirtualState>()) {
  // Zero, negative and NaN rates become 48000, which keeps now_locked() from dividing by zero.
  state_->clock_rate = clock_rate > 0 ? clock_rate : 48000.0;
  state_->scratch.reserve(detail::kPreallocatedStreams);
  for (auto& d : devices) add_device(std::move(d));
}

// Wakes held builds so that none waits for a release that can no longer come. Devices and streams
// share the state, so it lives on after the host.
VirtualHost::~VirtualHost() {
  std::lock_guard lock(state_->mu);
  state_->shutting_down = true;
  state_->cv.notify_all();
}

Host VirtualHost::host() const { return Host(std::make_shared<detail::VirtualHostBackend>(state_)); }

void VirtualHost::add_device(VirtualDeviceSpec spec) {
  auto e = std::make_shared<detail::VirtualDeviceEntry>();
  e->spec = std::move(spec);
  std::lock_guard lock(state_->mu);
  // A generated uid counts the listed devices of the same name: the first "mic" is "virtual:mic",
  // the second "virtual:mic#2". A uid given in the spec is kept unchanged.
  if (e->spec.uid.empty()) {
    std::size_t same = 0;
    for (auto& d : state_->devices) same += d->spec.name == e->spec.name;
    e->spec.uid = "virtual:" + e->spec.name + (same ? "#" + std::to_string(same + 1) : "");
  }
  state_->devices.push_back(std::move(e));
}

// Removes the first device of the name; false when there is none. Its streams are stopped under
// the lock, and their errors are reported after it is released, so that a handler can call back
// into the host.
bool VirtualHost::remove_device(const std::string& name) {
  std::vector<std::shared_ptr<detail::VirtualStreamState>> affected;
  {
    std::lock_guard lock(state_->mu);
    auto it = std::find_if(state_->devices.begin(), state_->devices.end(),
                           [&](auto& d) { return d->spec.name == name; });
    if (it == state_->devices.end()) return false;
    auto entry = *it;
    entry->present = false;
    state_->devices.erase(it);
    for (auto& s : state_->streams) {
      // Compares the entry, not the name, so streams on another device of the same name go on.
      if (s->device != entry) continue;
      s->playing = false;
      s->stopped_for_good = true;
      affected.push_back(s);
    }
    // Builds held on this device wake up, find it absent and fail.
    state_->cv.notify_all();
  }
  for (auto& s : affected)
    s->core->report(Error{ErrorKind::DeviceNotAvailable, "device \"" + name + "\" was removed"});
  return true;
}

void VirtualHost::set_default(Direction direction, std::optional<std::string> name) {
  std::lock_guard lock(state_->mu);
  std::size_t i = detail::dir_index(direction);
  state_->default_set[i] = true;
  state_->default_name[i] = std::move(name);
}

void VirtualHost::set_device_list_error(std::optional<Error> error) {
  std::lock_guard lock(state_->mu);
  state_->list_error = std::move(error);
}

namespace {
// Runs one block in three steps: prepare the playing streams under mu, call their callbacks
// without it, then store the results under it again. A callback may therefore use host methods
// that lock mu, but must not tick, since tick_mu is still held.
void run_tick(VirtualState& st, const std::string* only, std::uint32_t frames) {
  std::lock_guard tick_lock(st.tick_mu);
  std::unique_lock lock(st.mu);
  st.scratch.clear();
  // The list is fixed here: a stream that starts playing during the callbacks gets its first block
  // at the next tick.
  for (auto& s : st.streams)
    if (s->playing && (!only || s->device->spec.name == *only)) st.scratch.push_back(s);
  // Start of the block, the same for every stream, because the clock moves only after the
  // callbacks.
  const double t = st.now_locked();
  for (auto& s : st.scratch) {
    const auto& cfg = s->core->config;
    const std::size_t n = std::size_t(frames) * cfg.channels;
    if (s->buffer.size() < n) s->buffer.resize(n);  // only for blocks beyond the preallocation
    BlockInfo& info = s->info;
    info.frames = frames;
    info.channels = cfg.channels;
    info.sample_rate = cfg.sample_rate;
    info.callback_time = t;
    const double lat = static_cast<double>(s->latency_frames) / cfg.sample_rate;
    // With a latency of 480 frames at 48000 Hz, output is due 0.01 s after t and input was
    // captured 0.01 s before it.
    info.device_time = s->core->direction == Direction::Output ? t + lat : t - lat;
    info.xrun = s->xrun_pending;
    s->xrun_pending = false;
    if (s->core->direction == Direction::Input) {
      // Missing input becomes silence: with 100 samples queued and 256 needed, 100 are copied and
      // 156 zeros follow. This does not raise the xrun flag.
      const std::size_t avail = s->queue.size() - s->queue_pos;
      const std::size_t take = std::min(avail, n);
      std::copy_n(s->queue.begin() + std::ptrdiff_t(s->queue_pos), take, s->buffer.begin());
      std::fill(s->buffer.begin() + std::ptrdiff_t(take), s->buffer.begin() + std::ptrdiff_t(n), 0.0f);
      s->queue_pos += take;
    }
    ++s->device->callbacks;
  }
  lock.unlock();
  for (auto& s : st.scratch) {
    const std::size_t n = std::size_t(frames) * s->core->config.channels;
    if (s->core->direction == Direction::Output)
      s->core->run_output(std::span<float>(s->buffer.data(), n), s->info);
    else
      s->core->run_input(std::span<const float>(s->buffer.data(), n), s->info);
  }
  lock.lock();
  for (auto& s : st.scratch) {
    if (s->core->direction != Direction::Output) continue;
    const std::size_t n = std::size_t(frames) * s->core->config.channels;
    // Copies just this block, since the buffer is usually longer than n.
    s->last.assign(s->buffer.begin(), s->buffer.begin() + std::ptrdiff_t(n));
  }
  // The clock is shared, so a tick for one device advances it for all, and it advances even when
  // no stream plays.
  st.clock_frames += frames;
  // Drops the references, so closed streams can be freed, but keeps the reserved capacity.
  st.scratch.clear();
}
}  // namespace

void VirtualHost::tick(std::uint32_t frames) { run_tick(*state_, nullptr, frames); }
void VirtualHost::tick(const std::string& device, std::uint32_t frames) { run_tick(*state_, &device, frames); }

double VirtualHost::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now_locked();
}

// Each open input stream of the device gets its own copy of the samples, paused ones included.
// Streams opened later do not see them.
void VirtualHost::feed_input(const std::string& device, const std::vector<float>& interleaved) {
  std::lock_guard lock(state_->mu);
  for (auto& s : state_->streams) {
    if (s->device->spec.name != device || s->core->direction != Direction::Input) continue;
    s->queue.erase(s->queue.begin(), s->queue.begin() + std::ptrdiff_t(s->queue_pos));
    s->queue_pos = 0;
    s->queue.insert(s->queue.end(), interleaved.begin(), interleaved.end());
  }
}

// The first open output stream of the name answers. Empty when there is none or it has not played
// a block yet.
std::vector<float> VirtualHost::last_output(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  for (auto& s : state_->streams)
    if (s->device->spec.name == device && s->core->direction == Direction::Output) return s->last;
  return {};
}

// Every open stream of the device gets the error, but only kinds that marks_stream_dead() accepts
// stop them for good; after others they play on. Reports go out after mu is released, as in
// remove_device().
void VirtualHost::inject_error(const std::string& device, const Error& error) {
  std::vector<std::shared_ptr<detail::VirtualStreamState>> affected;
  {
    std::lock_guard lock(state_->mu);
    affected = state_->streams_of_locked(device);
    if (marks_stream_dead(error.kind)) {
      for (auto& s : affected) {
        s->playing = false;
        s->stopped_for_good = true;
      }
    }
  }
  for (auto& s : affected) s->core->report(error);
}

// A paused stream keeps the mark until its next block after play().
void VirtualHost::inject_xrun(const std::string& device) {
  std::lock_guard lock(state_->mu);
  for (auto& s : state_->streams)
    if (s->device->spec.name == device) s->xrun_pending = true;
}

// Does nothing when no device of the name is listed. A second call before the build replaces the
// first error.
void VirtualHost::fail_next_build(const std::string& device, const Error& error) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->find_locked(device)) e->next_build_error = error;
}

void VirtualHost::fail_next_play(const std::string& device, const Error& error) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->find_locked(device)) e->next_play_error = error;
}

// Affects builds that reach the hold from now on; streams already open play on.
void VirtualHost::hold_opens(const std::string& device) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->find_locked(device)) e->held = true;
}

void VirtualHost::release_opens(const std::string& device) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->find_locked(device)) e->held = false;
  // All waiting builds share one condition variable, so each wakes and checks its own device
  // again.
  state_->cv.notify_all();
}

void VirtualHost::set_open_delay(const std::string& device, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->find_locked(device)) e->delay = delay;
}

std::size_t VirtualHost::held_opens(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  auto e = state_->find_locked(device);
  return e ? e->held_count : 0;
}

// Counts paused and stopped streams too, until they are closed.
std::size_t VirtualHost::open_streams(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  return state_->streams_of_locked(device).size();
}

std::uint64_t VirtualHost::callbacks(const std::string& device) const {
  std::lock_guard lock(state_->mu);
  std::uint64_t n = 0;
  for (auto& s : state_->streams)
    if (s->device->spec.name == device) n = std::max(n, s->device->callbacks);
  if (auto e = state_->find_locked(device)) n = std::max(n, e->callbacks);
  return n;
}

}  // namespace pcmio
