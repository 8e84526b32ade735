// Error texts, the stream core and the public Stream, Device and Host wrappers.
#include <cstdio>
#include <thread>

#include "backend.h"

namespace pcmio {

// Turns what a backend offers into the public Host, Device and Stream handles, and runs the
// callbacks of open streams. Device checks a configuration, puts it and the callbacks into a
// StreamCore and has the backend build around it; the returned Stream shares that core. Backends
// enter user code through run_output, run_input and report, which all pass the core's gate.
// Closing a stream therefore shuts the gate first and releases the backend after it.
const char* describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DeviceNotAvailable: return "device not available";
    case ErrorKind::HostUnavailable: return "host not available";
    case ErrorKind::StreamInvalidated: return "stream configuration no longer valid";
    case ErrorKind::DeviceBusy: return "device busy";
    case ErrorKind::RouteChanged: return "route changed";
    case ErrorKind::InvalidArgument: return "invalid argument";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::RealtimeDenied: return "real-time scheduling refused";
    case ErrorKind::ResourceLimit: return "resource limit reached";
    case ErrorKind::ConfigNotSupported: return "configuration not supported";
    case ErrorKind::OperationNotSupported: return "operation not supported";
    case ErrorKind::BufferXrun: return "buffer underrun or overrun";
    case ErrorKind::Backend: return "backend error";
    case ErrorKind::Other: return "other error";
  }
  // Reached only by a value that none of the cases above names.
  return "other error";
}

namespace detail {

// Must not run inside a callback of the same gate: the count then includes the caller and never
// falls to 0. Calling it again is harmless.
void CallbackGate::close() {
  closed_.store(true);
  while (inside_.load() != 0) std::this_thread::yield();
}

// The steady clock has no fixed starting point, so only differences between two readings mean
// something.
double monotonic_seconds() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

void log_line(const std::string& line) {
  // The newline joins the text before the write, so one fwrite carries the full line and other
  // threads cannot print between the two.
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// Being noexcept, an exception that leaves the user's callback terminates the process.
void StreamCore::run_output(std::span<float> samples, const BlockInfo& info) noexcept {
  last_frames.store(info.frames, std::memory_order_relaxed);
  if (!gate.enter()) {
    // A barred block still has to be filled, or the device would play whatever the buffer held
    // before.
    std::fill(samples.begin(), samples.end(), 0.0f);
    return;
  }
  output(samples, info);
  gate.leave();
}

void StreamCore::run_input(std::span<const float> samples, const BlockInfo& info) noexcept {
  last_frames.store(info.frames, std::memory_order_relaxed);
  if (!gate.enter()) return;
  input(samples, info);
  gate.leave();
}

void StreamCore::report(const Error& error) {
  // Comes before the gate, so a fatal kind marks the stream dead even when it is closing and no
  // callback runs.
  if (marks_stream_dead(error.kind)) dead->store(true);
  // Taken before the gate: a report waiting for its turn is not counted as inside, so close()
  // waits only for the one running. An error callback that reports on its own stream would block
  // here.
  std::lock_guard lock(report_mutex);
  if (!gate.enter()) return;
  if (on_error) {
    on_error(error);
  } else {
    // One bit per kind: a kind of value 3 gives bit 8. The first fetch_or returns a mask without
    // it and logs; later ones find it set and stay quiet.
    std::uint32_t bit = 1u << static_cast<unsigned>(error.kind);
    if ((logged_kinds.fetch_or(bit) & bit) == 0) {
      log_line("pcmio: stream error on " + (label.empty() ? std::string("stream") : label) +
               ": " + error.text());
    }
  }
  gate.leave();
}

// Callers fill only the data callback that matches the direction, so a backend must pick
// run_output or run_input by that direction.
std::shared_ptr<StreamCore> make_core(Direction direction, const StreamConfig& config,
                                      OutputCallback output, InputCallback input,
                                      ErrorCallback on_error, std::string label) {
  auto core = std::make_shared<StreamCore>();
  core->direction = direction;
  core->config = config;
  core->output = std::move(output);
  core->input = std::move(input);
  core->on_error = std::move(on_error);
  core->label = std::move(label);
  return core;
}

}  // namespace detail

// --- Stream ---

Stream::Stream(std::shared_ptr<detail::StreamCore> core, std::unique_ptr<detail::StreamBackend> backend)
    : core_(std::move(core)), backend_(std::move(backend)) {}

Stream::Stream(Stream&& other) noexcept = default;

// The stream held so far is closed before its members are replaced, so its callbacks have ended
// and its device is released. The self check keeps an assignment to itself from closing the
// stream.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    backend_ = std::move(other.backend_);
  }
  return *this;
}

Stream::~Stream() { close(); }

void Stream::close() {
  // The backend is null after a move or an earlier close, which makes the destructor of such a
  // stream do nothing.
  if (!backend_) return;
  core_->gate.close();  // no callback of ours runs after this line
  backend_->close();
  backend_.reset();
}

Status Stream::play() {
  // Tested before the dead flag, because a moved-from stream has no core to read it from.
  if (!backend_) return Error{ErrorKind::InvalidArgument, "stream was moved from"};
  if (core_->dead->load()) return Error{ErrorKind::StreamInvalidated, "stream is dead"};
  return backend_->play();
}

// Does not look at the dead flag, so a dead stream can still be paused.
Status Stream::pause() {
  if (!backend_) return Error{ErrorKind::InvalidArgument, "stream was moved from"};
  return backend_->pause();
}

const DeadFlag& Stream::dead() const { return core_->dead; }
const StreamConfig& Stream::config() const { return core_->config; }
Direction Stream::direction() const { return core_->direction; }

// A fixed size from the configuration wins. Otherwise this is the size of the latest block, say
// 256, and nothing until a first block has arrived.
std::optional<std::uint32_t> Stream::buffer_frames() const {
  if (core_->config.buffer_frames) return core_->config.buffer_frames;
  std::uint32_t last = core_->last_frames.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  return last;
}

std::optional<double> Stream::latency_seconds() const {
  return backend_ ? backend_->latency_seconds() : std::nullopt;
}

// --- Device ---

bool is_reserved_name(const std::string& name) { return name == "default" || name == "none"; }

Device::Device(std::shared_ptr<detail::DeviceBackend> impl) : impl_(std::move(impl)) {}

Result<std::string> Device::name() const {
  auto raw = impl_->raw_name();
  if (!raw.ok()) return raw.error();
  // Keeps a real device apart from the reserved words: a JACK client called "default" is shown as
  // "default (JACK)".
  if (is_reserved_name(raw.value())) return raw.value() + " (" + impl_->host_label() + ")";
  return raw;
}

std::string Device::uid() const { return impl_->uid(); }

Result<std::vector<SupportedConfig>> Device::supported_configs(Direction direction) const {
  return impl_->supported_configs(direction);
}

Result<DefaultConfig> Device::default_config(Direction direction) const {
  return impl_->default_config(direction);
}

std::optional<std::uint32_t> Device::latency_frames(Direction direction) const {
  return impl_->latency_frames(direction);
}

namespace {
// Rejects zeros before any backend sees them; backends divide by the sample rate. An unset buffer
// size passes and leaves the choice to the backend.
Status check_config(const StreamConfig& config) {
  if (config.channels == 0) return Error{ErrorKind::InvalidArgument, "a stream needs at least one channel"};
  if (config.sample_rate == 0) return Error{ErrorKind::InvalidArgument, "sample rate 0"};
  if (config.buffer_frames && *config.buffer_frames == 0)
    return Error{ErrorKind::InvalidArgument, "buffer size 0"};
  return {};
}
}  // namespace

Result<Stream> Device::build_output_stream(const StreamConfig& config, OutputCallback data,
                                           ErrorCallback error, std::string label) const {
  if (auto s = check_config(config); !s.ok()) return s.error();
  if (!data) return Error{ErrorKind::InvalidArgument, "no data callback"};
  // The callbacks move into the core before the build, so after a failed build the caller has to
  // supply them again.
  auto core = detail::make_core(Direction::Output, config, std::move(data), {}, std::move(error),
                                std::move(label));
  // The backend gets its own reference to the core, and the Stream below keeps the other one.
  auto backend = impl_->build(core);
  if (!backend.ok()) return backend.error();
  return Stream(std::move(core), std::move(backend).value());
}

Result<Stream> Device::build_input_stream(const StreamConfig& config, InputCallback data,
                                          ErrorCallback error, std::string label) const {
  if (auto s = check_config(config); !s.ok()) return s.error();
  if (!data) return Error{ErrorKind::InvalidArgument, "no data callback"};
  auto core = detail::make_core(Direction::Input, config, {}, std::move(data), std::move(error),
                                std::move(label));
  auto backend = impl_->build(core);
  if (!backend.ok()) return backend.error();
  return Stream(std::move(core), std::move(backend).value());
}

// --- Host ---

Host::Host(std::shared_ptr<detail::HostBackend> impl) : impl_(std::move(impl)) {}

std::string Host::name() const { return impl_->name(); }

Result<std::vector<Device>> Host::devices() const {
  auto list = impl_->devices();
  // A list that cannot be read stays an error, distinct from an empty list.
  if (!list.ok()) return list.error();
  std::vector<Device> out;
  out.reserve(list->size());
  for (auto& d : list.value()) out.emplace_back(d);
  return out;
}

std::optional<Device> Host::default_device(Direction direction) const {
  auto d = impl_->default_device(direction);
  // A null backend means that the direction has no default device, which is not an error.
  if (!d) return std::nullopt;
  return Device(std::move(d));
}

}  // namespace pcmio
