// The stereo key-lock vocoder: two channel streams in lockstep, one phase walk (the anchor) on
// the mono mix, bins locked to their spectral peak, and onset frames passed through untouched.
// Every phase here is double precision with the double-precision 2*pi, and every angle and
// rotation comes from portable_math.h, so the native and WebAssembly builds agree bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sonalith/numeric.h"
#include "sonalith/portable_math.h"
#include "sonalith/vocoder.h"

namespace sonalith {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Frames follow an onset's line only while the transient lies within this many windows ahead of
// them (beyond about s = 3 a frame of untouched content is too far off the stretched timeline).
constexpr double kLineReach = 2.0;

// Cycles are counted as products with 1/(2*pi): a product rounds to another cycle than the
// quotient only within an ulp of a half cycle, where either count is as right.
constexpr double kInvTwoPi = 1.0 / kTwoPi;
inline double wrap_pi(double x) { return x - kTwoPi * round_half_away(x * kInvTwoPi); }

// What `reader` gives for the indices first, first + 1, ... into `into`.
void read_window(const ChannelReader& reader, std::int64_t first, std::vector<float>& into) {
  if (const float* p = reader.contiguous(first, into.size())) {
    for (std::size_t k = 0; k < into.size(); ++k) into[k] = std::isfinite(p[k]) ? p[k] : 0.0f;
    return;
  }
  for (std::size_t k = 0; k < into.size(); ++k) into[k] = reader(first + static_cast<std::int64_t>(k));
}

// Whether `reader` gives `window` for the indices first, first + 1, ..., bit for bit (a signed
// zero changes a phase by pi).
bool reads_window(const ChannelReader& reader, std::int64_t first, const std::vector<float>& window) {
  const float* p = reader.contiguous(first, window.size());
  if (p && std::memcmp(p, window.data(), window.size() * sizeof(float)) == 0) return true;
  for (std::size_t k = 0; k < window.size(); ++k) {
    const float x = reader(first + static_cast<std::int64_t>(k));
    if (std::memcmp(&x, &window[k], sizeof x) != 0) return false;
  }
  return true;
}

// Into nearest[k] for each bin k of [a, b): the nearest bin j with table[j] set that lies within
// `reach` bins of k (the lower one on equal distance), or k itself when there is none; table has
// `half` entries. Two sweeps, the nearest marked bin at or below each bin and then the one at or
// above, instead of a search outwards from every bin, whose branches follow the noise.
void nearest_marked(const std::uint8_t* __restrict table, std::size_t half, std::size_t a, std::size_t b,
                    std::size_t reach, std::size_t* __restrict nearest) {
  // kNone marks a side without a marked bin: its distance counts as farther than any reach.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t last = kNone;
  for (std::size_t j = a > reach ? a - reach : 0; j < b; ++j) {
    last = table[j] ? j : last;
    if (j >= a) nearest[j] = last;
  }
  std::size_t next = kNone;
  for (std::size_t j = std::min(b - 1 + reach, half - 1) + 1; j-- > a;) {
    next = table[j] ? j : next;
    if (j >= b) continue;
    const std::size_t below = nearest[j];
    const std::size_t down = below == kNone ? kNone : j - below;
    const std::size_t up = next == kNone ? kNone : next - j;
    std::size_t found = j;
    found = up <= reach ? next : found;
    found = down <= reach && down <= up ? below : found;
    nearest[j] = found;
  }
}

}  // namespace

// A bin's own phase walk measures its frequency over the analysis stride hop/s, which is ambiguous
// by whole cycles once the bin lies more than 2s bins from the partial it carries: at s = 0.5
// every bin but the two nearest a partial would walk a cycle off and flip against it (tone SNR
// 25 dB). Below s = 1 the peak search therefore reaches over the window's main lobe as far as
// needed (1.5/s bins, at most 4), whatever the bins' own radius.
std::size_t StereoPeakLockStream::lock_radius_floor(float s) {
  if (!(s < 1.0f)) return 1;
  return static_cast<std::size_t>(std::min(4.0, std::ceil(1.5 / static_cast<double>(s))));
}

StereoPeakLockStream::StereoPeakLockStream(double sample_rate, float ratio)
    : left_(ratio), right_(ratio), sample_rate_(round_to<std::uint32_t>(sample_rate)) {
  const std::size_t half = left_.bins();
  const std::size_t w = left_.window_size();
  radius_.assign(half, 1);
  beta_.assign(half, 1.0);
  for (ChannelPhases* ch : {&left_phases_, &right_phases_}) {
    ch->phi.assign(half, 0.0);
    ch->phi_prev.assign(half, 0.0);
    ch->synthesized.assign(half, 0.0);
    ch->synthesizing.assign(half, 0.0);
    ch->own.assign(half, 0.0);
    ch->is_own_peak.assign(half, 0);
    ch->mag.assign(half, 0.0);
  }
  own_peak_.assign(half, 0);
  coherent_.assign(half, 1);
  lock_.assign(half, 0.0);
  locked_.assign(half, 1);
  mono_re_.assign(half, 0.0);
  mono_im_.assign(half, 0.0);
  phi_mono_.assign(half, 0.0);
  mono_mag_.assign(half, 0.0);
  mono_accum_.assign(half, 0.0);
  mono_phase_prev_.assign(half, 0.0);
  for (auto& table : is_max_) table.assign(half, 0);
  peak_index_.assign(half, 0);
  power_prev_.assign(half, 0.0);
  Lookahead& a = lookahead_;
  a.left_in.assign(w, 0.0f);
  a.right_in.assign(w, 0.0f);
  a.left_work.assign(half, {});
  a.right_work.assign(half, {});
  for (auto* v : {&a.left_phi, &a.left_mag, &a.right_phi, &a.right_mag, &a.mono_re, &a.mono_im, &a.phi_mono,
                  &a.mono_mag}) {
    v->assign(half, 0.0);
  }
  for (auto& table : a.is_max) table.assign(half, 0);
  a.peak_index.assign(half, 0);

  // Peak-search radius grows with frequency: 1 below 700 Hz, 2 below 1.6 kHz, 3 below 4.8 kHz.
  const double sr = static_cast<double>(sample_rate_);
  const double wd = static_cast<double>(w);
  const std::size_t k700 = round_to<std::size_t>(700.0 * wd / sr);
  const std::size_t k1600 = round_to<std::size_t>(1600.0 * wd / sr);
  const std::size_t k4800 = round_to<std::size_t>(4800.0 * wd / sr);
  for (std::size_t k = 0; k < half; ++k) {
    radius_[k] = k < k700 ? 1 : k < k1600 ? 2 : k < k4800 ? 3 : 4;
  }
  rebuild_beta();
}

StereoPeakLockCreated StereoPeakLockStream::create(double sample_rate, double rate, double pitch,
                                                   double start) {
  const float ratio = static_cast<float>(1.0 / nan_max(rate, 0.001));
  std::unique_ptr<StereoPeakLockStream> stream(new StereoPeakLockStream(sample_rate, ratio));
  const float pitch32 = static_cast<float>(pitch);
  const float p = pitch32 > 0.0f ? pitch32 : 1.0f;
  stream->left_.set_pitch(p);
  stream->right_.set_pitch(p);
  stream->seek(static_cast<float>(start));
  return {std::move(stream), ratio, pitch32};
}

void StereoPeakLockStream::rebuild_beta() {
  const double b = (2.0 + static_cast<double>(left_.ratio())) / 3.0;
  const double sr = static_cast<double>(sample_rate_);
  const double w = static_cast<double>(left_.window_size());
  for (std::size_t k = 0; k < beta_.size(); ++k) {
    const double f = static_cast<double>(k) * sr / w;
    beta_[k] = f <= 10000.0 ? 1.0 + (b - 1.0) * f / 10000.0 : b;
  }
}

void StereoPeakLockStream::seek(float position) {
  left_.seek(position);
  right_.seek(position);
  chain_broken_ = true;
  std::fill(power_prev_.begin(), power_prev_.end(), 0.0);
  perc_history_.fill(0.0);
  perc_index_ = 0;
  amnesty_ = 0;
  last_kind_ = FrameKind::kNone;
}

void StereoPeakLockStream::soft_seek(float position) {
  left_.soft_seek(position);
  right_.soft_seek(position);
}

void StereoPeakLockStream::set_ratio(float ratio) {
  left_.set_ratio(ratio);
  right_.set_ratio(ratio);
  rebuild_beta();
}

void StereoPeakLockStream::set_pitch(float pitch) {
  left_.set_pitch(pitch);
  right_.set_pitch(pitch);
}

void StereoPeakLockStream::process(std::span<const std::span<const float>> channels,
                                   const std::optional<Loop>& loop, float* out_left,
                                   float* out_right, std::size_t offset, std::size_t n) {
  if (n == 0 || channels.empty()) return;
  const ChannelReader left_reader(channels[0], loop);
  const ChannelReader right_reader(channels.size() >= 2 ? channels[1] : channels[0], loop);
  process(left_reader, right_reader, out_left + offset, out_right + offset, n);
}

void StereoPeakLockStream::process(const ChannelReader& left_reader, const ChannelReader& right_reader,
                                   float* out_left, float* out_right, std::size_t n) {
  if (n == 0) return;
  const std::uint64_t before = left_.frame();
  left_.run_frames(n, [&](std::uint64_t m) { step_frame(m, left_reader, right_reader); });
  if (left_.frame() == before && left_.due_after(n)) analyse_ahead(left_reader, right_reader);
  left_.emit(out_left, n);
  right_.emit(out_right, n);
}

ReadSpan StereoPeakLockStream::read_span(std::size_t n) const {
  if (n == 0) return {};
  const PhaseVocoderStream::FrameRange frames = left_.frames_for(n);
  const auto w = static_cast<std::int64_t>(left_.window_size());
  if (frames.end == frames.first) {
    const std::optional<std::int64_t> ahead = left_.due_after(n) ? lookahead_start() : std::nullopt;
    return ahead ? ReadSpan{*ahead, *ahead + w} : ReadSpan{};
  }
  // A frame on an onset's line analyses a window up to kLineReach windows before its own (one
  // sample more for the first difference), and after a seek the transient search reads up to
  // twice that far ahead of the first frame.
  const auto line = static_cast<std::int64_t>(kLineReach) * w;
  return {left_.frame_start(frames.first) - line - 1, std::max(left_.frame_start(frames.end - 1) + w + line + 1,
                                                                 left_.frame_start(frames.first) + 2 * line + 1)};
}

// The anchor is the mono mix, except in bins where the channels cancel in it (out of phase
// between them: spaced microphones, stereo wideners), where the mix is far below the louder
// channel and its phase is noise: those bins are anchored on the louder channel. Content that is
// the same in both channels never takes this path, so mono stays bit-identical.
void StereoPeakLockStream::anchor_on_louder_channel(const std::complex<float>* l, const std::complex<float>* r) {
  constexpr double kCancelled = 1.0 / 64.0;  // mono power below (1/8 of the louder magnitude)^2
  const std::size_t half = left_.bins();
  const float* __restrict lf = reinterpret_cast<const float*>(l);
  const float* __restrict rf = reinterpret_cast<const float*>(r);
  double* __restrict mono_re = mono_re_.data();
  double* __restrict mono_im = mono_im_.data();
  // By selects, so the loop vectorises.
  for (std::size_t k = 0; k < half; ++k) {
    const float lr = lf[2 * k], li = lf[2 * k + 1], rr = rf[2 * k], ri = rf[2 * k + 1];
    const double lp = static_cast<double>(lr * lr + li * li), rp = static_cast<double>(rr * rr + ri * ri);
    const double mp = mono_re[k] * mono_re[k] + mono_im[k] * mono_im[k];
    const double louder = std::max(lp, rp);
    const bool cancelled = mp < kCancelled * louder;
    const bool left_louder = lp >= rp;
    const double cr = static_cast<double>(left_louder ? lr : rr), ci = static_cast<double>(left_louder ? li : ri);
    mono_re[k] = cancelled ? cr : mono_re[k];
    mono_im[k] = cancelled ? ci : mono_im[k];
  }
}

void StereoPeakLockStream::find_peaks(std::span<const double> mag) {
  const std::size_t half = mag.size();
  // A bin that is a peak within radius p is one within p - 1 that also stands above both bins p
  // away, so each table is the one before it narrowed by one comparison per side.
  for (std::size_t p = 1; p <= 4; ++p) {
    std::uint8_t* table = is_max_[p - 1].data();
    const std::uint8_t* inner = p > 1 ? is_max_[p - 2].data() : nullptr;
    std::fill_n(table, std::min(p, half), std::uint8_t{0});
    for (std::size_t k = p; k + p < half; ++k) {
      const std::uint8_t outer = (mag[k] > mag[k - p]) & (mag[k] > mag[k + p]);
      table[k] = inner ? static_cast<std::uint8_t>(inner[k] & outer) : outer;
    }
    for (std::size_t k = half > p ? half - p : 0; k < half; ++k) table[k] = 0;
  }
  // Each bin locks to the nearest peak within its radius (or the stretch's reach, when that is
  // larger), the lower one on equal distance, or to itself when there is none.
  nearest_peaks([this](std::size_t p) { return is_max_[p - 1].data(); }, peak_index_.data());
}

bool StereoPeakLockStream::analyze_both_at(std::int64_t first, const ChannelReader& left_reader,
                                           const ChannelReader& right_reader) {
  left_.set_analysis_start(first);
  right_.set_analysis_start(first);
  // The lookahead serves the first analysis of the frame it was taken for, or none.
  const bool ahead = lookahead_holds(first, left_reader, right_reader);
  lookahead_.ready = false;
  if (ahead) {
    swap_lookahead();
    ++analysed_ahead_;
    return true;
  }
  left_.analyze_from(first, left_reader);
  right_.analyze_from(first, right_reader);
  return false;
}

void StereoPeakLockStream::analyse_spectra() {
  // Through restricted locals: with the vectors' own pointers the compiler cannot tell that the
  // stores leave the bin count alone, and keeps these loops scalar.
  const std::size_t half = left_.bins();
  const float* __restrict l = reinterpret_cast<const float*>(left_.work_.data());
  const float* __restrict r = reinterpret_cast<const float*>(right_.work_.data());
  double* __restrict left_phi = left_phases_.phi.data();
  double* __restrict right_phi = right_phases_.phi.data();
  double* __restrict left_mag = left_phases_.mag.data();
  double* __restrict right_mag = right_phases_.mag.data();
  for (std::size_t k = 0; k < half; ++k) {
    const float lr = l[2 * k], li = l[2 * k + 1], rr = r[2 * k], ri = r[2 * k + 1];
    left_phi[k] = atan2_f64(static_cast<double>(li), static_cast<double>(lr));
    right_phi[k] = atan2_f64(static_cast<double>(ri), static_cast<double>(rr));
    // std::norm of a float pair: the sum of squares in single precision.
    left_mag[k] = std::sqrt(static_cast<double>(lr * lr + li * li));
    right_mag[k] = std::sqrt(static_cast<double>(rr * rr + ri * ri));
  }
  mono_spectrum();
  const double* __restrict re = mono_re_.data();
  const double* __restrict im = mono_im_.data();
  double* __restrict mono_mag = mono_mag_.data();
  for (std::size_t k = 0; k < half; ++k) mono_mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
}

std::optional<std::int64_t> StereoPeakLockStream::lookahead_start() const {
  // After a seek the first frame looks for a transient first, which may move its window.
  if (!left_.have_prev_) return std::nullopt;
  const std::uint64_t m = left_.frame();
  const float s = std::max(left_.pitch_ * left_.ratio_, 1e-6f);
  const bool unity = std::fabs(static_cast<double>(s) - 1.0) < 1e-9;
  std::int64_t first = left_.frame_start(m);
  if (on_onset_line_ && !unity) {
    if (const std::optional<std::int64_t> line = onset_line_start(m, s)) first = *line;
  }
  // A saturated position reads its indices another way (analyze_from).
  if (first > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(left_.window_size())) {
    return std::nullopt;
  }
  if (lookahead_.ready && lookahead_.first == first) return std::nullopt;
  return first;
}

void StereoPeakLockStream::analyse_ahead(const ChannelReader& left_reader, const ChannelReader& right_reader) {
  const std::optional<std::int64_t> first = lookahead_start();
  if (!first) return;
  Lookahead& a = lookahead_;
  read_window(left_reader, *first, a.left_in);
  read_window(right_reader, *first, a.right_in);
  // Analysed in the live buffers, which are traded back at once: the same code as a frame's own
  // analysis, so the same bits.
  swap_lookahead();
  left_.analyze_samples(a.left_in.data());
  right_.analyze_samples(a.right_in.data());
  analyse_spectra();
  const float s = std::max(left_.pitch_ * left_.ratio_, 1e-6f);
  lock_radius_floor_ = lock_radius_floor(s);
  find_peaks(mono_mag_);
  swap_lookahead();
  a.first = *first;
  a.radius_floor = lock_radius_floor_;
  a.ready = true;
}

bool StereoPeakLockStream::lookahead_holds(std::int64_t first, const ChannelReader& left_reader,
                                           const ChannelReader& right_reader) const {
  const Lookahead& a = lookahead_;
  return a.ready && a.first == first && reads_window(left_reader, first, a.left_in) &&
         reads_window(right_reader, first, a.right_in);
}

void StereoPeakLockStream::swap_lookahead() {
  Lookahead& a = lookahead_;
  std::swap(left_.work_, a.left_work);
  std::swap(right_.work_, a.right_work);
  std::swap(left_phases_.phi, a.left_phi);
  std::swap(left_phases_.mag, a.left_mag);
  std::swap(right_phases_.phi, a.right_phi);
  std::swap(right_phases_.mag, a.right_mag);
  std::swap(mono_re_, a.mono_re);
  std::swap(mono_im_, a.mono_im);
  std::swap(phi_mono_, a.phi_mono);
  std::swap(mono_mag_, a.mono_mag);
  std::swap(is_max_, a.is_max);
  std::swap(peak_index_, a.peak_index);
}

// The mono mix (L + R)/2 of both analysis spectra over the bins up to Nyquist, anchored on the
// louder channel where the channels cancel, and its phases.
void StereoPeakLockStream::mono_spectrum() {
  const std::size_t half = left_.bins();
  const float* __restrict l = reinterpret_cast<const float*>(left_.work_.data());
  const float* __restrict r = reinterpret_cast<const float*>(right_.work_.data());
  double* __restrict re = mono_re_.data();
  double* __restrict im = mono_im_.data();
  for (std::size_t k = 0; k < half; ++k) {
    re[k] = 0.5 * (static_cast<double>(l[2 * k]) + static_cast<double>(r[2 * k]));
    im[k] = 0.5 * (static_cast<double>(l[2 * k + 1]) + static_cast<double>(r[2 * k + 1]));
  }
  anchor_on_louder_channel(left_.work_.data(), right_.work_.data());
  double* __restrict phi = phi_mono_.data();
  for (std::size_t k = 0; k < half; ++k) phi[k] = atan2_f64(im[k], re[k]);
}

void StereoPeakLockStream::step_frame(std::uint64_t m, const ChannelReader& left_reader,
                                      const ChannelReader& right_reader) {
  const float s = std::max(left_.pitch_ * left_.ratio_, 1e-6f);
  const bool unity = std::fabs(static_cast<double>(s) - 1.0) < 1e-9;
  if (!left_.have_prev_ && !unity) follow_transient_after_seek(left_reader, right_reader, s);
  if (on_onset_line_) {
    if (unity) on_onset_line_ = false;
    else if (step_onset_line(m, left_reader, right_reader, s)) return;
  }

  const bool ahead = analyze_both_at(left_.frame_start(m), left_reader, right_reader);
  const std::size_t half = left_.bins();
  const std::size_t w = left_.window_size();

  // A zero stride has no phase advance to rescale, so such a frame restarts the anchor like the
  // first one does.
  bool direct = !left_.have_prev_ || chain_broken_ || left_.du_ == 0.0;

  if (unity) {
    finish_both(m);
    last_kind_ = FrameKind::kPassThrough;
    return;
  }

  if (!ahead) analyse_spectra();

  if (direct) {
    for (std::size_t k = 0; k < half; ++k) mono_accum_[k] = mono_phase_prev_[k] = phi_mono_[k];
    chain_broken_ = false;
  } else {
    const double du = left_.du_;
    const double rescale = static_cast<double>(left_.hop_) / du;
    const double inv_w = 1.0 / static_cast<double>(w);  // exact: w is a power of two
    // Through restricted locals, so the pass vectorises (see analyse_spectra).
    const double* __restrict phi = phi_mono_.data();
    double* __restrict accum = mono_accum_.data();
    double* __restrict prev = mono_phase_prev_.data();
    for (std::size_t k = 0; k < half; ++k) {
      const double d = wrap_pi(phi[k] - prev[k]);
      const double cycles = round_half_away(static_cast<double>(k) * du * inv_w - d * kInvTwoPi);
      accum[k] = wrap_pi(accum[k] + (d + kTwoPi * cycles) * rescale);
      prev[k] = phi[k];
    }
  }

  lock_radius_floor_ = lock_radius_floor(s);
  if (!ahead || lookahead_.radius_floor != lock_radius_floor_) find_peaks(mono_mag_);

  FrameKind kind = direct ? FrameKind::kDirect : FrameKind::kLocked;
  if (!direct) {
    double p_max = 0.0;
    for (std::size_t k = 0; k < half; ++k) {
      p_max = std::max(p_max, mono_re_[k] * mono_re_[k] + mono_im_[k] * mono_im_[k]);
    }
    const double floor = RISE_FLOOR * p_max;
    std::size_t rising = 0;
    for (std::size_t k = 0; k < half; ++k) {
      const double power = mono_re_[k] * mono_re_[k] + mono_im_[k] * mono_im_[k];
      if (power >= floor && power_prev_[k] > 0.0 && power >= 2.0 * power_prev_[k]) ++rising;
      power_prev_[k] = power;
    }
    const double score = static_cast<double>(rising) / static_cast<double>(half);
    const double recent = std::max(perc_history_[(perc_index_ + 3) % 4],
                                   perc_history_[(perc_index_ + 2) % 4]);
    const bool onset = m >= WARMUP && amnesty_ == 0 && score >= P_MIN && score >= P_RISE * recent;
    perc_history_[perc_index_] = score;
    perc_index_ = (perc_index_ + 1) % 4;
    if (onset) {
      amnesty_ = AMNESTY;
      chain_broken_ = true;
      direct = true;
      kind = FrameKind::kOnset;
      // The onset frame is played untouched too, on the line through its transient.
      onset_content_ = locate_transient(left_reader, right_reader, left_.u_, w).at;
      const double offset = onset_offset(m, s);
      if (offset <= kLineReach * static_cast<double>(w)) {
        on_onset_line_ = true;
        const std::int64_t first = onset_content_ - round_to<std::int64_t>(offset);
        if (first != left_.u_) analyze_both_at(first, left_reader, right_reader);
      }
    } else if (amnesty_ > 0) {
      --amnesty_;
    }
  }

  mark_coherent_bins(direct);
  if (!direct) lock_to_peaks();
  synthesize_channel(left_, left_phases_, m, direct);
  synthesize_channel(right_, right_phases_, m, direct);
  last_kind_ = kind;
}

// A frame played untouched maps content to y at speed 1, while the stretched content has it at
// speed 1/s: only one point of such a frame can sit where content_pos() says. Around an onset that
// point is the transient: the onset frame, and every frame after it whose window would still read
// the transient, read their windows on the one line through (transient, its y-position), so they
// add up coherently and the transient sounds where the content position has it. The locked frames
// that follow never see the transient (their phase walk would smear it, and carry it past their
// frame start to the far end of their window); the first of them restarts the anchor.
bool StereoPeakLockStream::step_onset_line(std::uint64_t m, const ChannelReader& left_reader,
                                           const ChannelReader& right_reader, float s) {
  const std::optional<std::int64_t> first = onset_line_start(m, s);
  if (!first) {
    // Still ahead of these frames (after a seek), or behind them: the run is over. A soft seek or
    // a change of stretch can move the transient far away either way.
    const double offset = onset_offset(m, s);
    const double w = static_cast<double>(left_.window_size());
    if (!(offset >= w && offset <= kLineReach * w)) on_onset_line_ = false;
    return false;
  }
  analyze_both_at(*first, left_reader, right_reader);
  finish_both(m);
  last_kind_ = FrameKind::kOnsetLine;
  return true;
}

// The start of frame m's window on the onset's line, when the frame reads the transient or holds
// its position.
std::optional<std::int64_t> StereoPeakLockStream::onset_line_start(std::uint64_t m, float s) const {
  const double offset = onset_offset(m, s);
  const std::int64_t centred = left_.frame_start(m);
  const bool reads = centred <= onset_content_ &&
                     onset_content_ - centred < static_cast<std::int64_t>(left_.window_size());
  const bool spans = offset >= 0.0 && offset < static_cast<double>(left_.window_size());
  if (!reads && !spans) return std::nullopt;
  return onset_content_ - round_to<std::int64_t>(offset);
}

// y-offset, within frame m, of the position where the stretched content has the transient.
double StereoPeakLockStream::onset_offset(std::uint64_t m, float s) const {
  const double y = (static_cast<double>(onset_content_) - left_.base_) * static_cast<double>(s);
  return y - static_cast<double>(m) * static_cast<double>(left_.hop());
}

// The transient of a span of content: the strongest short burst of first-difference energy (both
// channels), and within it the energy centroid, rounded to a content index.
StereoPeakLockStream::Transient StereoPeakLockStream::locate_transient(
    const ChannelReader& left_reader, const ChannelReader& right_reader, std::int64_t first,
    std::size_t count) const {
  constexpr std::size_t kBurst = 16;
  constexpr double kClear = 8.0;  // burst energy over the span's average burst
  auto energy = [&](std::int64_t i) {
    const double dl = static_cast<double>(left_reader(i) - left_reader(i - 1));
    const double dr = static_cast<double>(right_reader(i) - right_reader(i - 1));
    return dl * dl + dr * dr;
  };
  std::array<double, kBurst> recent{};
  double sum = 0.0, best = -1.0, all = 0.0;
  std::int64_t best_start = first;
  for (std::size_t k = 0; k < count; ++k) {
    const double e = energy(first + static_cast<std::int64_t>(k));
    all += e;
    sum += e - recent[k % kBurst];
    recent[k % kBurst] = e;
    if (k + 1 >= kBurst && sum > best) {
      best = sum;
      best_start = first + static_cast<std::int64_t>(k + 1 - kBurst);
    }
  }
  double total = 0.0, moment = 0.0;
  for (std::size_t j = 0; j < kBurst; ++j) {
    const double e = energy(best_start + static_cast<std::int64_t>(j));
    total += e;
    moment += e * static_cast<double>(j);
  }
  // A first difference sits half a sample before the index it is stored at.
  const double centre = (total > 0.0 ? moment / total : static_cast<double>(kBurst) / 2.0) - 0.5;
  const double average = all * static_cast<double>(kBurst) / static_cast<double>(std::max<std::size_t>(count, 1));
  return {best_start + round_to<std::int64_t>(centre), best > 0.0 && best >= kClear * average};
}

// After a seek the first frames cannot detect onsets (no previous powers, then the warm-up), and an
// untouched first frame aligned on its centre would put a transient near the start (a cue on a
// beat) up to half a window off. When the content the warm-up frames read holds a clear
// transient, those frames follow the line through it as after an onset.
void StereoPeakLockStream::follow_transient_after_seek(const ChannelReader& left_reader,
                                                       const ChannelReader& right_reader, float s) {
  const double w = static_cast<double>(left_.window_size());
  const double reach = (static_cast<double>(WARMUP - 1) * static_cast<double>(left_.hop()) + w) /
                           static_cast<double>(s) + w / 2.0;
  const std::int64_t first = round_to<std::int64_t>(left_.base_);
  const auto count = static_cast<std::size_t>(std::clamp(reach, w, kLineReach * 2.0 * w));
  const Transient t = locate_transient(left_reader, right_reader, first, count);
  if (!t.clear) return;
  onset_content_ = t.at;
  on_onset_line_ = onset_offset(0, s) <= kLineReach * w;
}

// The channels hold one phase relation in a bin when their phase difference stayed put since the
// last frame (it drifts by the frequency difference times the stride otherwise). Close tones in
// different channels (440 Hz left, 452 Hz right: half a bin apart, one peak in the mono mix) do
// not: synthesized from the mono anchor with their offsets taken from the current frame, each
// would play the mono mix's frequency plus its offset drift at the wrong rate. Such bins walk each
// channel's own phase instead.
void StereoPeakLockStream::mark_coherent_bins(bool direct) {
  constexpr double kMaxDriftPerHop = 0.2;  // radians per synthesis hop, about 3 Hz at 48 kHz
  const double per_hop = static_cast<double>(left_.hop()) / left_.du_;
  const std::size_t half = coherent_.size();
  const double* __restrict left_phi = left_phases_.phi.data();
  const double* __restrict right_phi = right_phases_.phi.data();
  const double* __restrict left_prev = left_phases_.phi_prev.data();
  const double* __restrict right_prev = right_phases_.phi_prev.data();
  std::uint8_t* __restrict coherent = coherent_.data();
  for (std::size_t k = 0; k < half; ++k) {
    const double now = left_phi[k] - right_phi[k];
    const double before = left_prev[k] - right_prev[k];
    const bool steady = std::fabs(wrap_pi(now - before) * per_hop) <= kMaxDriftPerHop;
    coherent[k] = static_cast<std::uint8_t>(direct | steady);
  }
}

// Every bin's own walk from the phase it was last synthesized with (the base synthesis on the
// channel's own phases, in double precision), into ch.own, and which bins are peaks of the
// channel's own magnitudes, into ch.is_own_peak: the bins whose peak the channels do not share take
// their walks from these. One pass over all bins each, without branches, so both vectorise: bin by
// bin, where the bins' partials are spread apart between the channels (as noise is), the walks
// cost several times more.
void StereoPeakLockStream::own_walks(ChannelPhases& ch) const {
  const std::size_t half = ch.own.size();
  const double du = left_.du_;
  const double rescale = static_cast<double>(left_.hop()) / du;
  const double inv_w = 1.0 / static_cast<double>(left_.window_size());  // exact: a power of two
  const double* __restrict phi = ch.phi.data();
  const double* __restrict prev = ch.phi_prev.data();
  const double* __restrict synthesized = ch.synthesized.data();
  const double* __restrict mag = ch.mag.data();
  double* __restrict own = ch.own.data();
  std::uint8_t* __restrict peak = ch.is_own_peak.data();
  for (std::size_t k = 0; k < half; ++k) {
    const double d = wrap_pi(phi[k] - prev[k]);
    const double cycles = round_half_away(static_cast<double>(k) * du * inv_w - d * kInvTwoPi);
    own[k] = wrap_pi(synthesized[k] + (d + kTwoPi * cycles) * rescale);
  }
  peak[0] = 0;
  for (std::size_t k = 1; k + 1 < half; ++k) {
    peak[k] = static_cast<std::uint8_t>((mag[k] > mag[k - 1]) & (mag[k] > mag[k + 1]));
  }
  if (half > 1) peak[half - 1] = 0;
}

// A bin the channels do not share takes the walk of the channel's own nearest peak (its own
// magnitude's local maximum within the lock reach, the lower one on equal distance, or the bin
// itself when there is none), plus its place in that peak's lobe.
void StereoPeakLockStream::own_peaks(const ChannelPhases& ch) {
  nearest_peaks([&ch](std::size_t) { return ch.is_own_peak.data(); }, own_peak_.data());
}

// Runs of bins with the same radius each search the table that radius names.
template <typename TableOf>
void StereoPeakLockStream::nearest_peaks(TableOf table_of, std::size_t* nearest) const {
  const std::size_t half = radius_.size();
  for (std::size_t a = 0; a < half;) {
    const std::size_t p = radius_[a];
    std::size_t b = a + 1;
    while (b < half && radius_[b] == p) ++b;
    nearest_marked(table_of(p), half, a, b, std::max(p, lock_radius_floor_), nearest);
    a = b;
  }
}

// Bin k takes its peak's walk plus its place in the peak's lobe, from the mono mix; the channel's
// offset from the mono mix is scaled by beta. (Scaling the whole difference to the peak, the lobe's
// shape included, bends every partial's lobe at ratios away from 1: 37 dB tone SNR at tempo 2.)
// The walk and the lobe are the same for both channels, so they are taken once a frame.
void StereoPeakLockStream::lock_to_peaks() {
  for (std::size_t k = 0; k < lock_.size(); ++k) {
    const std::size_t pk = peak_index_[k];
    lock_[k] = mono_accum_[pk] + wrap_pi(phi_mono_[k] - phi_mono_[pk]);
    locked_[k] = coherent_[pk];
  }
}

// The channel's phases from the lock, then its spectrum rotated onto them. Bins whose peak the
// channels do not share in phase take the channel's own walk instead. The passes over all bins
// hold no branch and no lookup, so they vectorise; the own walks are few and bin by bin.
void StereoPeakLockStream::synthesize_channel(PhaseVocoderStream& channel, ChannelPhases& ch,
                                              std::uint64_t m, bool direct) {
  const std::size_t half = channel.bins();
  if (!direct) {
    double* theta = ch.synthesizing.data();
    const double* lock = lock_.data();
    const double* beta = beta_.data();
    const double* phi = ch.phi.data();
    const double* phi_mono = phi_mono_.data();
    for (std::size_t k = 0; k < half; ++k) theta[k] = wrap_pi(lock[k] + beta[k] * wrap_pi(phi[k] - phi_mono[k]));
    // The own walks still read the previous frame's phases (ch.synthesized).
    if (std::find(locked_.begin(), locked_.end(), std::uint8_t{0}) != locked_.end()) {
      own_walks(ch);
      own_peaks(ch);
      const std::size_t* nearest = own_peak_.data();
      for (std::size_t k = 0; k < half; ++k) {
        if (locked_[k]) continue;
        const std::size_t p = nearest[k];
        theta[k] = wrap_pi(ch.own[p] + wrap_pi(ch.phi[k] - ch.phi[p]));
      }
    }
    float* work = reinterpret_cast<float*>(channel.work_.data());
    for (std::size_t k = 0; k < half; ++k) {
      const double re = static_cast<double>(work[2 * k]);
      const double im = static_cast<double>(work[2 * k + 1]);
      const double magnitude = std::sqrt(re * re + im * im);
      const SinCos rotation = sincos_f64(theta[k]);
      work[2 * k] = static_cast<float>(magnitude * rotation.cos);
      work[2 * k + 1] = static_cast<float>(magnitude * rotation.sin);
    }
    std::swap(ch.synthesized, ch.synthesizing);
  } else {
    std::copy(ch.phi.begin(), ch.phi.end(), ch.synthesized.begin());
  }
  std::copy(ch.phi.begin(), ch.phi.end(), ch.phi_prev.begin());
  channel.band_limit_to_pitch();
  channel.finish_frame(m);
}

void StereoPeakLockStream::finish_both(std::uint64_t m) {
  left_.band_limit_to_pitch();
  right_.band_limit_to_pitch();
  left_.finish_frame(m);
  right_.finish_frame(m);
}

}  // namespace sonalith
