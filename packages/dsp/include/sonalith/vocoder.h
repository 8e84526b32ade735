// Phase vocoder streams: time stretch and pitch shift, block by block.
//
// `PhaseVocoderStream` is the one-channel stretcher. It reads random-access content through a
// reader (any callable `float(std::int64_t index)` that returns 0 outside its content) and
// produces an output stream at a tempo ratio (output duration over content duration) and a
// transposition (pitch multiplier). Two stages:
//   1. y-stage: a phase vocoder (window w, hop w/4, periodic Hann analysis and synthesis windows)
//      builds y, the content stretched by s = pitch * ratio, by overlap-add into a ring of 4 * w.
//   2. resample stage: a 25-tap windowed-sinc resampler reads y back, advancing `pitch`
//      y-positions per output sample, so content is consumed at 1/ratio samples per output sample.
// It knows no sample rate; positions count content samples.
//
// `StereoPeakLockStream` runs two channel streams in lockstep and replaces their per-bin phase
// walk with one computed on the mono mix, with bins locked to the nearest spectral peak and a
// pass-through frame on detected onsets, so the stereo image and transients survive key lock.
//
// Threads: none inside. A stream is built off the audio thread (construction allocates and plans
// transforms) and then used by one thread at a time.
//   Constructors / create():   Realtime-safe: no (allocate).
//   Every other member:        Realtime-safe: yes (no allocation, no lock, no I/O).
//   Thread-safe: no (one thread at a time).
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "sonalith/fft.h"

namespace sonalith {

// A loop region in content samples.
struct Loop {
  double start;
  double end;
};

// Anything the analysis can read content from: a sample for each signed content index, 0 outside
// the content.
template <typename R>
concept SampleReader = requires(const R& r, std::int64_t i) {
  { r(i) } -> std::convertible_to<float>;
};

// The content indices a stream will read for its next block: [first, end). Empty when first >= end.
struct ReadSpan {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// One channel of decoded samples with an optional loop. The loop arms once the index reaches the
// loop start: with start index a = trunc(start) and span = trunc(end - start) > 0, an index
// i >= a reads a + ((i - a) mod span). Indices before the loop read the channel as is. A span
// that truncates to 0 or less disables the loop. Indices outside [0, length) and non-finite
// samples read 0.
class ChannelReader {
 public:
  explicit ChannelReader(std::span<const float> samples, const std::optional<Loop>& loop = {});
  // A window of content: samples[k] is content index origin + k; every other index reads 0.
  ChannelReader(std::span<const float> window, std::int64_t origin);

  float operator()(std::int64_t index) const {
    if (span_ > 0 && index >= loop_start_) {
      // i >= a, so the difference is non-negative and exact in 64 unsigned bits even when a is
      // negative and i is near the top of the range.
      const std::uint64_t offset =
          static_cast<std::uint64_t>(index) - static_cast<std::uint64_t>(loop_start_);
      index = loop_start_ + static_cast<std::int64_t>(offset % static_cast<std::uint64_t>(span_));
    }
    index -= origin_;
    if (index < 0 || index >= length_) return 0.0f;
    // A non-finite sample reads 0: one NaN would otherwise poison the phase walk until a seek.
    const float x = samples_[static_cast<std::size_t>(index)];
    return std::isfinite(x) ? x : 0.0f;
  }

  // The stored samples that indices [first, first + count) read, when they read them in order
  // (inside the samples and on one side of the loop's wrap); nullptr otherwise. Non-finite samples
  // are as stored there.
  const float* contiguous(std::int64_t first, std::size_t count) const;

  std::int64_t loop_start() const { return loop_start_; }
  std::int64_t loop_span() const { return span_; }  // 0 when no loop is in effect

 private:
  const float* samples_;
  std::int64_t length_;
  std::int64_t loop_start_ = 0;
  std::int64_t span_ = 0;
  std::int64_t origin_ = 0;
};

class StereoPeakLockStream;

class PhaseVocoderStream {
 public:
  static constexpr std::size_t kDefaultWindow = 2048;
  static constexpr std::size_t TAPS = 25;
  static constexpr std::size_t HALF_TAP = TAPS / 2;
  static constexpr std::size_t kTableRows = 256;

  // Plans the transforms and allocates everything the stream will ever use. `ratio` below 0.01
  // (or NaN) becomes 0.01. `window` is the analysis/synthesis window and transform length: a
  // power of two from 512 to 4096; other values are rounded up to the next power of two and
  // limited to that range. Every native user passes the default 2048.
  explicit PhaseVocoderStream(float ratio, std::size_t window = kDefaultWindow);

  PhaseVocoderStream(const PhaseVocoderStream&) = delete;
  PhaseVocoderStream& operator=(const PhaseVocoderStream&) = delete;

  // Cold restart at a content position (negative or NaN gives 0): the ring, the phase walk and
  // the read head start afresh, so output builds up from silence over about one window.
  void seek(float position);
  // Moves the content position without clearing the ring; the next frames crossfade into it.
  void soft_seek(float position);
  // Changes the stretch (0.01 floor, NaN gives 0.01) / the transposition (not above 0 or NaN
  // gives 1.0), keeping content_pos() continuous.
  void set_ratio(float ratio);
  void set_pitch(float pitch);
  // Content position of the next output sample; advances by 1/ratio per output sample.
  double content_pos() const;
  // The content indices that process(reader, out, n) will read, so a caller can hand it a bounded
  // window of content instead of the whole track.
  ReadSpan read_span(std::size_t n) const;

  // One block of n output samples: synthesizes the frames the block needs, then emits. n = 0
  // does nothing.
  template <SampleReader Reader>
  void process(const Reader& reader, float* out, std::size_t n);

  // The steps of process(), for callers that drive the frames themselves (always m = frame()).
  // Windowed spectrum of y-frame m into the work buffer.
  template <SampleReader Reader>
  void analyze_frame(std::uint64_t m, const Reader& reader);
  // Base phase synthesis of frame m from the work buffer, then finish_frame(m).
  void process_frame(std::uint64_t m);
  // Inverse transform, overlap-add, normalisation of the completed block; frame() = m + 1.
  void finish_frame(std::uint64_t m);
  // The resample stage: n >= 1 output samples from the ring. Each sample interpolates at its true
  // read position, from the y-position below it with the fraction above that (the table rows
  // 0/256 ... 255/256; a fraction that rounds to 256/256 takes the next position's row 0), so none
  // is snapped to a whole sample.
  void emit(float* out, std::size_t n);

  // Read-only state.
  float ratio() const { return ratio_; }
  float pitch() const { return pitch_; }
  std::uint64_t frame() const { return frame_; }
  double base() const { return base_; }
  double read_pos() const { return read_pos_; }
  double consumed() const { return consumed_; }
  std::int64_t u() const { return u_; }
  double du() const { return du_; }
  bool have_prev() const { return have_prev_; }
  std::size_t window_size() const { return w_; }
  std::size_t hop() const { return hop_; }
  std::size_t bins() const { return half_; }
  std::size_t ring_size() const { return ring_; }
  std::span<const float> window() const { return window_; }
  std::span<const float> resampler() const { return resampler_; }  // kTableRows x TAPS
  std::span<const std::complex<float>> spectrum() const { return work_; }

 private:
  friend class StereoPeakLockStream;

  // Sets u and du for frame m (step 1-2 of the analysis); returns u.
  std::int64_t begin_analysis(std::uint64_t m);
  // Above pitch 1 the resample stage reads y faster than its sample rate: what lies above 1/pitch
  // of y's Nyquist frequency would fold back into the audible band (an impulse between two read
  // positions would vanish). Clears those bins of the work spectrum, with a short taper; the first
  // frame after a seek is left as it is.
  void band_limit_to_pitch();
  // Sets u to `first` and du from it: the frame's window starts there instead.
  void set_analysis_start(std::int64_t first);
  // First content index of the analysis window of frame m.
  std::int64_t frame_start(std::uint64_t m) const;
  // The frames [first, end) that the next n output samples synthesize (the loop of run_frames).
  struct FrameRange {
    std::uint64_t first;
    std::uint64_t end;
  };
  FrameRange frames_for(std::size_t n) const;
  // Whether a block of n samples after the next n synthesizes a frame, when the next n do not.
  bool due_after(std::size_t n) const;
  // Windowed spectrum of the w content samples from `first` into the work buffer.
  template <SampleReader Reader>
  void analyze_from(std::int64_t first, const Reader& reader);
  void forward_transform();
  // The work spectrum's bins taken apart into re_ and im_, and put back together from them.
  void split_work();
  void join_work();
  // Windowed spectrum of w given content samples into the work buffer (as analyze_from).
  void analyze_samples(const float* samples);
  // The frame loop of process(): frames up to the last one the next n samples read, never
  // beyond what the ring can hold. `step` synthesizes frame m.
  struct FrameLimit {
    double last;        // last frame whose completed block covers every tap of the next n samples
    double free_front;  // frames must start below this y-position
  };
  FrameLimit frame_limit(std::size_t n, double read_pos, double consumed) const;
  bool frame_due(const FrameLimit& limit) const;
  template <typename Step>
  void run_frames(std::size_t n, Step&& step);

  std::size_t w_, hop_, half_, ring_;

  float ratio_;
  float pitch_ = 1.0f;
  double base_ = 0.0;
  std::uint64_t frame_ = 0;
  double read_pos_ = 0.0;
  double consumed_ = 0.0;
  std::int64_t u_ = 0;
  std::int64_t u_prev_ = 0;
  double du_ = 1.0;
  bool have_prev_ = false;

  std::vector<float> accum_;       // half: synthesis phase per bin
  std::vector<float> phase_prev_;  // half: analysis phase of the previous frame
  std::vector<float> out_buf_;     // ring: y being built
  std::vector<float> out_gain_;    // ring: summed squared window per slot
  std::vector<float> window_;      // w: periodic Hann
  std::vector<float> resampler_;   // kTableRows * TAPS
  // half: the frame's spectrum, bins 0 ... w/2; before the forward transform its w floats hold the
  // windowed content, after the inverse the frame's w output samples (real-input transforms).
  std::vector<std::complex<float>> work_;
  std::vector<float> re_, im_;  // half: the work spectrum taken apart, for the per-bin passes
  std::shared_ptr<const Fft<float>> forward_fft_;
  std::shared_ptr<const Fft<float>> inverse_fft_;
};

struct StereoPeakLockCreated;

class StereoPeakLockStream {
 public:
  static constexpr double P_MIN = 0.04;
  static constexpr double P_RISE = 1.5;
  static constexpr double RISE_FLOOR = 1e-6;
  static constexpr std::uint64_t WARMUP = 4;
  static constexpr std::size_t AMNESTY = 4;

  // How the last step_frame synthesized its frame (for observation).
  enum class FrameKind : std::uint8_t {
    kNone,         // no frame since construction or seek
    kPassThrough,  // pitch * ratio exactly 1: analysis spectra untouched, anchor untouched
    kDirect,       // anchor (re)started: first frame, frame after an onset, or a zero stride
    kOnset,        // onset detected: this frame untouched, the next one restarts the anchor
    kOnsetLine,    // untouched, read on the line that puts the onset's transient on time
    kLocked,       // anchor walked, bins locked to their peaks
  };

  // Builds the stream for content at `sample_rate` Hz played at `rate` (ratio = 1/max(rate,
  // 0.001)) and transposed by `pitch` (not above 0 gives 1.0), seeked to `start`.
  static StereoPeakLockCreated create(double sample_rate, double rate, double pitch, double start);

  StereoPeakLockStream(const StereoPeakLockStream&) = delete;
  StereoPeakLockStream& operator=(const StereoPeakLockStream&) = delete;

  void seek(float position);
  void soft_seek(float position);
  void set_ratio(float ratio);
  void set_pitch(float pitch);
  double content_pos() const { return left_.content_pos(); }

  // Writes n samples into out_left[offset...] and out_right[offset...]. `channels` holds one or
  // more channels; a single channel plays on both sides. n = 0 does nothing.
  void process(std::span<const std::span<const float>> channels, const std::optional<Loop>& loop,
               float* out_left, float* out_right, std::size_t offset, std::size_t n);
  // The same from two readers (for instance windows of content that cover read_span(n)).
  void process(const ChannelReader& left_reader, const ChannelReader& right_reader, float* out_left,
               float* out_right, std::size_t n);
  // The content indices the next process(..., n) will read on either channel: the analysis
  // windows of its frames and the room an onset frame may move them by.
  ReadSpan read_span(std::size_t n) const;

  // The internal steps, public so they can be driven and observed one frame at a time.
  void rebuild_beta();
  void step_frame(std::uint64_t m, const ChannelReader& left_reader,
                  const ChannelReader& right_reader);

  // Read-only state.
  const PhaseVocoderStream& left() const { return left_; }
  const PhaseVocoderStream& right() const { return right_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::span<const std::uint8_t> radius() const { return radius_; }
  std::span<const double> beta() const { return beta_; }
  std::span<const std::size_t> peak_index() const { return peak_index_; }
  std::span<const std::uint8_t> is_max(std::size_t p) const { return is_max_[p - 1]; }
  bool chain_broken() const { return chain_broken_; }
  std::size_t amnesty() const { return amnesty_; }
  FrameKind last_frame_kind() const { return last_kind_; }
  // Frames whose analysis was taken ahead, in a block that synthesized none, since construction.
  std::uint64_t frames_analysed_ahead() const { return analysed_ahead_; }

  // Peak tables and peak assignment from the mono magnitudes (steps of step_frame, exposed so
  // their rules can be checked on a hand-made spectrum).
  void find_peaks(std::span<const double> mono_mag);

 private:
  StereoPeakLockStream(double sample_rate, float ratio);
  // One channel's synthesis phases and the state of its own phase walk.
  struct ChannelPhases {
    std::vector<double> phi;          // analysis phases of the current frame
    std::vector<double> phi_prev;     // analysis phases of the previous frame
    std::vector<double> synthesized;  // the phases it was synthesized with, previous frame
    std::vector<double> synthesizing;  // the current frame's phases while it is synthesized
    std::vector<double> own;           // its own walk of each bin, this frame, where a bin needs it
    std::vector<std::uint8_t> is_own_peak;  // bin k is a peak of mag, this frame, where own is taken
    std::vector<double> mag;          // analysis magnitudes of the current frame
  };
  void own_walks(ChannelPhases& ch) const;
  // Each bin's nearest own peak of the channel, into own_peak_.
  void own_peaks(const ChannelPhases& ch);
  // Each bin's nearest marked bin within its reach (its radius, or the stretch's reach when that
  // is larger) in the table table_of(its radius) names, into nearest.
  template <typename TableOf>
  void nearest_peaks(TableOf table_of, std::size_t* nearest) const;
  void mark_coherent_bins(bool direct);
  void lock_to_peaks();
  void synthesize_channel(PhaseVocoderStream& channel, ChannelPhases& ch, std::uint64_t m,
                          bool direct);
  void anchor_on_louder_channel(const std::complex<float>* l, const std::complex<float>* r);
  // Frames around an onset: where the transient sits and the frames played through untouched on
  // the line through it.
  struct Transient {
    std::int64_t at;  // content index
    bool clear;       // its burst stands well above the span's average
  };
  Transient locate_transient(const ChannelReader& left_reader, const ChannelReader& right_reader,
                             std::int64_t first, std::size_t count) const;
  void follow_transient_after_seek(const ChannelReader& left_reader,
                                   const ChannelReader& right_reader, float s);
  double onset_offset(std::uint64_t m, float s) const;
  bool step_onset_line(std::uint64_t m, const ChannelReader& left_reader,
                       const ChannelReader& right_reader, float s);
  std::optional<std::int64_t> onset_line_start(std::uint64_t m, float s) const;
  // Both channels' spectra of the windows at `first`: from the lookahead when it holds them (with
  // their phases, magnitudes, mono mix and peaks), else fresh. Returns whether it held them.
  bool analyze_both_at(std::int64_t first, const ChannelReader& left_reader,
                       const ChannelReader& right_reader);
  // The phases and magnitudes of both spectra, their mono mix and its magnitudes.
  void analyse_spectra();
  void mono_spectrum();
  // Where the next frame will read if the stream is left as it is, when that is known and not
  // analysed ahead already.
  std::optional<std::int64_t> lookahead_start() const;
  void analyse_ahead(const ChannelReader& left_reader, const ChannelReader& right_reader);
  bool lookahead_holds(std::int64_t first, const ChannelReader& left_reader,
                       const ChannelReader& right_reader) const;
  void swap_lookahead();
  static std::size_t lock_radius_floor(float s);
  void finish_both(std::uint64_t m);

  PhaseVocoderStream left_, right_;
  std::uint32_t sample_rate_;
  std::vector<std::uint8_t> radius_;
  std::vector<std::size_t> own_peak_;  // scratch of own_peaks(): each bin's nearest own peak
  std::vector<double> beta_;
  ChannelPhases left_phases_, right_phases_;
  std::vector<std::uint8_t> coherent_;  // half: the channels held one phase relation since the last frame
  std::vector<double> lock_;            // half: the peak's walk plus the bin's place in its lobe (mono mix)
  std::vector<std::uint8_t> locked_;    // half: the bin's peak is coherent, so it synthesizes from lock_
  std::vector<double> mono_re_, mono_im_;
  std::vector<double> phi_mono_;
  std::vector<double> mono_mag_;
  std::vector<double> mono_accum_;
  std::vector<double> mono_phase_prev_;
  std::array<std::vector<std::uint8_t>, 4> is_max_;
  std::vector<std::size_t> peak_index_;
  bool chain_broken_ = true;
  std::vector<double> power_prev_;
  std::array<double, 4> perc_history_{};
  std::size_t perc_index_ = 0;
  std::size_t amnesty_ = 0;
  FrameKind last_kind_ = FrameKind::kNone;
  // After an onset: frames are played untouched on the line that puts the transient (at content
  // index onset_content_) where content_pos() has it, until one holds it near its centre.
  std::size_t lock_radius_floor_ = 1;  // reach of the peak search beyond the bins' radius
  bool on_onset_line_ = false;
  std::int64_t onset_content_ = 0;
  // A frame's analysis costs about as much as its synthesis. A block that synthesizes no frame,
  // where the block after it will, takes that frame's analysis ahead (late, so its buffers are
  // still in the cache when they are used), and the frame's own block only synthesizes it. The analysis is a function of the window's
  // start and content alone, so it is used only where the frame reads the same start and the same
  // content (a loop or a new chunk may have changed it), and the output is the same either way.
  // Between frames the live analysis buffers hold nothing a later frame reads, which lets the two
  // sets trade places.
  struct Lookahead {
    bool ready = false;
    std::int64_t first = 0;
    std::size_t radius_floor = 1;              // the peaks' reach they were found with
    std::vector<float> left_in, right_in;      // the content the spectra were taken from
    std::vector<std::complex<float>> left_work, right_work;
    std::vector<double> left_phi, left_mag, right_phi, right_mag;
    std::vector<double> mono_re, mono_im, phi_mono, mono_mag;  // up to Nyquist
    std::array<std::vector<std::uint8_t>, 4> is_max;
    std::vector<std::size_t> peak_index;
  };
  Lookahead lookahead_;
  std::uint64_t analysed_ahead_ = 0;
};

// What StereoPeakLockStream::create gives: the stream, the ratio it was built with and the pitch
// argument as given, both narrowed to 32 bits (the caller keeps them to notice later changes).
struct StereoPeakLockCreated {
  std::unique_ptr<StereoPeakLockStream> stream;
  float ratio;
  float pitch;
};

// ---- templates ----------------------------------------------------------------------------

template <SampleReader Reader>
void PhaseVocoderStream::analyze_frame(std::uint64_t m, const Reader& reader) {
  analyze_from(begin_analysis(m), reader);
}

template <SampleReader Reader>
void PhaseVocoderStream::analyze_from(std::int64_t first, const Reader& reader) {
  const std::size_t w = w_;
  float* work = reinterpret_cast<float*>(work_.data());
  const float* window = window_.data();
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  if constexpr (std::is_same_v<Reader, ChannelReader>) {
    // The window's samples stored in order: the same values as sample by sample, in a loop
    // without the per-index loop and bounds checks, so it vectorises.
    if (const float* p = reader.contiguous(first, w)) {
      for (std::size_t k = 0; k < w; ++k) work[k] = (std::isfinite(p[k]) ? p[k] : 0.0f) * window[k];
      forward_transform();
      return;
    }
  }
  if (first <= kTop - static_cast<std::int64_t>(w)) {
    for (std::size_t k = 0; k < w; ++k) {
      const float sample = static_cast<float>(reader(first + static_cast<std::int64_t>(k)));
      work[k] = sample * window[k];
    }
  } else {  // saturated position: indices stop at the top of the range
    for (std::size_t k = 0; k < w; ++k) {
      const std::int64_t i =
          first > kTop - static_cast<std::int64_t>(k) ? kTop : first + static_cast<std::int64_t>(k);
      work[k] = static_cast<float>(reader(i)) * window[k];
    }
  }
  forward_transform();
}

template <typename Step>
void PhaseVocoderStream::run_frames(std::size_t n, Step&& step) {
  const FrameRange frames = frames_for(n);
  while (frame_ < frames.end) step(frame_);
}

template <SampleReader Reader>
void PhaseVocoderStream::process(const Reader& reader, float* out, std::size_t n) {
  if (n == 0) return;
  run_frames(n, [&](std::uint64_t m) {
    analyze_frame(m, reader);
    process_frame(m);
  });
  emit(out, n);
}

}  // namespace sonalith
