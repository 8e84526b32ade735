// Plain records that travel between the audio worker, the render callbacks, the capture
// callbacks, the decoding threads and the telemetry thread: decoded audio, the bounded stereo
// ring that carries audio from one thread and rate to another, engine events and the render
// callback's latest telemetry.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Interleaved stereo samples from one writer thread to one reader thread at two rates (a render
// callback and a stream callback), without a lock: the writer alone advances the write position,
// the reader alone the read position, and the storage is reserved when the ring is made, so
// neither side allocates or waits. The reader keeps the latency bounded: what it finds beyond
// `kBound` samples it drops, oldest first and in whole frames, before it reads.
//
// Thread-safe: one writer and one reader at a time. Realtime-safe: yes.
class StereoRing {
 public:
  static constexpr std::size_t kBound = 4096;  // samples (2048 stereo frames)
  // Room for the bound plus one large block: a writer whose reader is still running never finds
  // the ring full.
  static constexpr std::size_t kRoom = 32768;
  static_assert((kRoom & (kRoom - 1)) == 0 && kRoom >= kBound + 16384);

  StereoRing(double writer_rate, double reader_rate);
  StereoRing(const StereoRing&) = delete;
  StereoRing& operator=(const StereoRing&) = delete;

  // Writer only: appends; what finds no room (the reader stopped) is dropped, in whole frames.
  // A reader that comes back first takes the last bound's worth of what the ring held.
  void push(const float* interleaved, std::size_t samples);

  // Reader only: the samples held, after the trim to the bound.
  std::size_t available();
  // Reader only: moves up to `max` samples into `out`; returns how many it moved.
  std::size_t pop(float* out, std::size_t max);
  // Reader only: drops everything held.
  void drain();

  // Any thread: the samples held at this moment (for reports; the reader may trim some).
  std::size_t fill() const;

  const double writer_rate;
  const double reader_rate;
  const bool resample;
  // The reader's interpolation state (reader only).
  double read_position = 0;
  std::uint64_t frames_taken = 0;
  std::array<float, 2> previous_frame{0, 0};
  std::array<float, 2> next_frame{0, 0};
  bool pre_roll_done = false;  // capture rings only
  // Frames the reader found missing (capture rings only): written by the reader, read by reports.
  std::atomic<std::uint64_t> underruns{0};

 private:
  std::vector<float> samples_;
  alignas(64) std::atomic<std::uint64_t> written_{0};  // writer only
  alignas(64) std::atomic<std::uint64_t> read_{0};     // reader only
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
