// Plain records that travel between the audio worker, the render callbacks, the capture
// callbacks, the decoding threads and the telemetry thread: decoded audio, the bounded stereo
// ring that carries audio from one thread and rate to another, engine events and the render
// callback's latest telemetry.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace morva::audio {

// Decoded audio, planar, shared by reference count and never changed once made.
struct DecodedPcm {
  std::vector<std::vector<float>> channels;  // 1 or 2 channels of equal length
  double sample_rate = 0;

  std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// A fixed-capacity double-ended queue of floats: a ring buffer whose storage is reserved when it
// is made, so pushing and popping never allocate. Holds at most `capacity` samples.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) : buf_(capacity ? capacity : 1) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buf_.size(); }
  // Appends; when full, the oldest sample is dropped first (writers trim before that happens).
  void push_back(float x) {
    if (size_ == buf_.size()) pop_front();
    buf_[(head_ + size_) % buf_.size()] = x;
    ++size_;
  }
  float pop_front() {
    float x = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --size_;
    return x;
  }
  void drop_front(std::size_t n) {
    if (n > size_) n = size_;
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Interleaved stereo samples between a writer and a reader at two rates. Always used behind its
// own lock (`mutex`); every field but the rates and the resample flag belongs to that lock.
struct StereoRing {
  static constexpr std::size_t kBound = 4096;  // samples (2048 stereo frames)

  StereoRing(double writer_rate, double reader_rate);

  // The push of every writer: append, then trim the oldest samples in pairs down to the bound.
  // Takes the lock. Realtime-safe: yes (the queue has room for one block beyond the bound).
  void push(const float* interleaved, std::size_t samples);
  // The same with the lock already held.
  void push_locked(const float* interleaved, std::size_t samples);

  std::mutex mutex;
  SampleQueue queue;
  std::size_t bound = kBound;
  double writer_rate;
  double reader_rate;
  double read_position = 0;
  std::uint64_t frames_taken = 0;
  std::array<float, 2> previous_frame{0, 0};
  std::array<float, 2> next_frame{0, 0};
  std::uint64_t underruns = 0;  // capture rings only
  bool resample;
  bool pre_roll_done = false;  // capture rings only
};

// The telemetry's fixed shapes: the master scope's length (also its spectrum's transform size),
// the master spectrum's bands and a deck spectrum's bands.
constexpr std::size_t kScopeFrames = 512;
constexpr std::size_t kMasterSpectrumBands = 256;
constexpr std::size_t kDeckSpectrumBands = 128;

struct SourceEnded {
  std::string source_id;
};

struct TelemetryEntry {
  std::string source_id;
  double position = 0;
  float level = 0, level_l = 0, level_r = 0;
};

struct DeckSpectrum {
  std::string deck;
  std::array<std::uint8_t, kDeckSpectrumBands> bins{};
};

struct TelemetrySnapshot {
  std::vector<TelemetryEntry> entries;
  std::array<float, kScopeFrames> scope_l{};
  std::array<float, kScopeFrames> scope_r{};
  std::array<std::uint8_t, kMasterSpectrumBands> spectrum{};
  float master_level = 0, master_level_l = 0, master_level_r = 0;
  std::vector<DeckSpectrum> deck_spectra;
  // Engine-clock time at the start of the render callback that these values describe.
  double block_clock = 0;
};

struct Telemetry {
  TelemetrySnapshot snapshot;
  double host_clock = 0;
};

using AudioEvent = std::variant<SourceEnded, Telemetry>;

}  // namespace morva::audio
