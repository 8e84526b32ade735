// Onset envelopes, tempo, beat tracking, the beat grid and downbeats of the track analysis.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis_support.h"
#include "sonalith/analysis.h"
#include "sonalith/numeric.h"
#include "sonalith/portable_math.h"

namespace sonalith {

namespace {

// Measures how sharply the spectrum rises from frame to frame and turns those rises into a tempo,
// beat times and downbeats. compute_onset_envelopes supplies the envelopes; estimate_track_tempo
// searches them for a repeating lag, track_beats links peaks spaced near that period,
// build_beat_grid replaces those beats with evenly spaced times, and detect_downbeats keeps one
// grid time in four. Lags and indices count frames of one hop, and frame0_time + hop * index
// converts an index to seconds, so times and envelopes must belong to the same audio.
constexpr std::size_t kOnsetFrame = 2048;
constexpr std::size_t kOnsetHop = 512;
// Marks frames that no beat chain has reached and starts the maximum searches below any finite
// score.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A NaN x passes through, since both comparisons fail; maxc and minc return their constant
// instead.
float clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }
// max(x, c) / min(x, c) with a constant c: c when x is NaN.
float maxc(float x, float c) { return x > c ? x : c; }
float minc(float x, float c) { return x < c ? x : c; }

// Scales the peak to 1. An envelope without a positive value is left as it is, which avoids 0 / 0.
void normalise(std::vector<float>& v) {
  const float m = max_from_zero(v);
  if (m > 0.0f) {
    for (float& x : v) x /= m;
  }
}

// The lag range of the tempo search: 200 BPM down to 48 BPM, limited by the envelope length.
struct LagRange {
  // Both ends are inclusive and count frames.
  std::size_t min;
  std::size_t max;
  bool empty() const { return min > max; }
};
// 0.3 s is 200 BPM and 1.25 s is 48 BPM. At 44100 Hz a hop is 11.61 ms, so the lags run from
// ceil(25.84) = 26 to floor(107.67) = 107. The lower limit of 1 keeps lag 0 out, which would
// divide by zero in lag_bpm. n must not be 0, or n - 1 wraps; the callers have already required 32
// frames.
LagRange tempo_lags(float hop, std::size_t n) {
  const std::size_t lo = std::max<std::uint32_t>(whole_part(std::ceil(0.3f / hop)), 1);
  const std::size_t hi = std::min<std::size_t>(whole_part(std::floor(1.25f / hop)), n - 1);
  return {lo, hi};
}

// With a hop of 11.61 ms, lag 43 is 0.499 s, or about 120.2 BPM.
float lag_bpm(float hop, std::size_t lag) { return 60.0f / (hop * static_cast<float>(lag)); }

// The prior-weighted best lag (first of equals); found = false when every score is NaN.
struct BestLag {
  bool found = false;
  std::size_t lag = 0;
  float ac = 0.0f;
};
BestLag best_weighted_lag(std::span<const float> env, float hop, LagRange lags) {
  BestLag best;
  float best_score = kNegInf;
  for (std::size_t lag = lags.min; lag <= lags.max; ++lag) {
    const float ac = autocorrelation(env, lag);
    const float score = ac * tempo_prior(lag_bpm(hop, lag));
    if (score > best_score) {
      best_score = score;
      // Keeps the plain correlation and not the weighted score, because the callers compare it
      // with other unweighted correlations.
      best = {true, lag, ac};
    }
  }
  return best;
}

// Sub-frame offset of a local peak at b by a parabola through its neighbours, in [-1, 1].
float parabolic_offset(std::span<const float> v, std::size_t b) {
  // A peak at either end lacks a neighbour, so it gets no offset.
  if (b == 0 || b + 1 >= v.size()) return 0.0f;
  if (!(v[b] > 0.0f) || !(v[b] >= v[b - 1]) || !(v[b] >= v[b + 1])) return 0.0f;
  // den is the second difference, negative at a real peak. Neighbours 0.5 and 0.7 around 1.0 give
  // den = -0.8 and an offset of -0.2 / -1.6 = 0.125, towards the higher neighbour. A nearly flat
  // top is left at 0 above, where the division would be unstable.
  const float den = (v[b - 1] - (v[b] + v[b])) + v[b + 1];
  if (!(std::fabs(den) > 1e-9f)) return 0.0f;
  return clampf((v[b - 1] - v[b + 1]) / (den + den), -1.0f, 1.0f);
}

// Frame index for a time, rounded and clamped to [0, n - 1] as a float before its whole part.
std::size_t frame_rounded(float t, const OnsetEnvelopes& e) {
  // combined must not be empty, or size() - 1 wraps; build_beat_grid returns before it gets here
  // in that case.
  const float n1 = static_cast<float>(e.combined.size() - 1);
  return whole_part(clampf(std::round((t - e.frame0_time) / e.hop), 0.0f, n1));
}
// Differs from frame_rounded only in dropping the fraction: a position of 3.7 reads frame 3 here
// and frame 4 there. The same need for a non-empty envelope applies.
std::size_t frame_truncated(float t, const OnsetEnvelopes& e) {
  const float n1 = static_cast<float>(e.combined.size() - 1);
  return whole_part(clampf((t - e.frame0_time) / e.hop, 0.0f, n1));
}

// Grid times from `start`, one running sum of the period, below the duration.
std::vector<float> lay_grid(float start, float period, float duration) {
  // The period must be positive for the loop to end; build_beat_grid holds it at 0.05 s or more. A
  // start at or past the duration gives an empty grid.
  std::vector<float> grid;
  for (float t = start; t < duration; t += period) grid.push_back(t);
  return grid;
}

}  // namespace

// ---- onset envelopes ----------------------------------------------------------------------------

OnsetEnvelopes compute_onset_envelopes(std::span<const float> mono, std::uint32_t sample_rate) {
  OnsetEnvelopes out;
  const float rate = static_cast<float>(sample_rate);
  // Both times are set before the length check, so input shorter than one frame still returns
  // them, with empty envelopes. 1024 / rate is the middle of the first 2048-sample frame, so an
  // index stands for the centre of its frame.
  out.hop = 512.0f / rate;
  out.frame0_time = 1024.0f / rate;
  const std::size_t n_samples = mono.size();
  if (n_samples < kOnsetFrame || sample_rate == 0) return out;
  // Only whole frames count: 4096 samples give (4096 - 2048) / 512 + 1 = 5, and a shorter tail is
  // dropped.
  const std::size_t frames = (n_samples - kOnsetFrame) / kOnsetHop + 1;
  constexpr std::uint32_t kBins = kOnsetFrame / 2;  // 1024: bins 0 ... 1024 are used
  // Band edges as bins of a 2048-point transform: 250 Hz for the low band, 500 Hz and 4 kHz around
  // the mid band. At 44100 Hz they are 11, 23 and 185. The cap at kBins keeps them inside the
  // spectrum at low sample rates.
  const std::uint32_t lb = std::min<std::uint32_t>(whole_part(512000.0f / rate), kBins);
  const std::uint32_t m0 = std::min<std::uint32_t>(whole_part(1024000.0f / rate), kBins);
  const std::uint32_t m1 = std::min<std::uint32_t>(whole_part(8192000.0f / rate), kBins);

  const std::vector<float> window = analysis_detail::hann_window(kOnsetFrame);
  analysis_detail::FrameTransform transform(kOnsetFrame);
  // Holds the previous frame's magnitudes, so frames must be visited in order. It starts at zero,
  // so frame 0 counts its whole spectrum as a rise.
  std::vector<float> prev(kBins + 1, 0.0f);
  std::vector<float> prev_low(lb + 1, 0.0f);
  std::vector<float> full(frames), mid(frames), low(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::complex<float>* x =
        transform.run(mono.data() + f * kOnsetHop, kOnsetFrame, window);
    float sum_full = 0.0f, sum_mid = 0.0f, sum_low = 0.0f;
    for (std::uint32_t k = 0; k <= kBins; ++k) {
      const float re = x[k].real(), im = x[k].imag();
      const float mag = std::sqrt(re * re + im * im);
      const float d = mag - prev[k];
      if (d > 0.0f) {
        sum_full += d;
        if (k > m0 && k <= m1) sum_mid += d;
        // The low band measures each bin's rise above the magnitude of its last rise.
        if (k <= lb) {
          const float d2 = mag - prev_low[k];
          prev_low[k] = mag;
          if (d2 > 0.0f) sum_low += d2;
        }
      }
      prev[k] = mag;
    }
    full[f] = sum_full;
    mid[f] = sum_mid;
    low[f] = sum_low;
  }
  // Each envelope gets a peak of 1 before the mix, so the weights below compare equal scales and
  // combined stays between 0 and about 1.
  normalise(full);
  normalise(mid);
  normalise(low);
  out.combined.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) out.combined[f] = full[f] * 0.6f + mid[f] * 0.39999998f;
  out.low_band = std::move(low);
  return out;
}

// ---- tempo ----------------------------------------------------------------------------------------

float autocorrelation(std::span<const float> env, std::size_t lag) {
  // The sum is not divided by the number of products, so longer lags add up fewer terms. At lag 0
  // it equals the energy of the envelope, which is why estimate_tempo divides by the energy to get
  // a confidence.
  const std::size_t n = env.size();
  if (lag >= n) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i + lag < n; ++i) sum += env[i] * env[i + lag];
  return sum;
}

// Full weight from 65 to 175 BPM, falling in a line to 0.5 at 50 and 190: 57.5 BPM gets 0.75.
// Tempos outside are halved in weight, never excluded.
float tempo_prior(float b) {
  if (b >= 65.0f && b <= 175.0f) return 1.0f;
  if (b >= 50.0f && b < 65.0f) return ((b - 50.0f) * 0.5f) / 15.0f + 0.5f;
  if (b > 175.0f && b < 190.0f) return ((190.0f - b) * 0.5f) / 15.0f + 0.5f;
  return 0.5f;
}

// Doubles or halves until b lies in the range: with 60 to 180, 45 becomes 90 and 400 becomes 100.
// The callers' ranges span more than an octave, so a doubled value cannot overshoot the top. The
// step limit, shared by both loops, ends the search for a value such as 0 that doubling cannot
// move.
float fold_tempo(float b, float low, float high) {
  int steps = 0;
  while (b < low && steps < 8) {
    b = b + b;
    ++steps;
  }
  while (b > high && steps < 8) {
    b = b * 0.5f;
    ++steps;
  }
  return b;
}

// Forms two estimates and arbitrates between them: one from the best autocorrelation lag,
// corrected by octaves and refined to a fraction of a frame, and one from the median spacing of
// envelope peaks. Too short an envelope, an empty lag range or scores that are all NaN give 120
// BPM with confidence 0.
TempoEstimate estimate_tempo(std::span<const float> env, float hop) {
  const TempoEstimate fallback{120.0f, 0.0f};
  const std::size_t n = env.size();
  if (n < 32) return fallback;
  const LagRange lags = tempo_lags(hop, n);
  if (lags.empty()) return fallback;
  const BestLag chosen = best_weighted_lag(env, hop, lags);
  if (!chosen.found) return fallback;
  std::size_t lag = chosen.lag;
  float best_ac = chosen.ac;

  // Octave correction towards 60 ... 180 BPM.
  float b = lag_bpm(hop, lag);
  if (b >= 60.0f && b <= 180.0f) {
    // Even an acceptable tempo is doubled if half the lag correlates at least a quarter as well:
    // with an 11.61 ms hop, lag 60 is 86 BPM and lag 30 is 172 BPM. best_ac moves with lag, since
    // the confidence is computed from it.
    const std::size_t half = lag / 2;
    if (half >= lags.min) {
      const float hb = lag_bpm(hop, half);
      const float ac_half = autocorrelation(env, half);
      if (hb >= 60.0f && hb <= 180.0f && ac_half >= 0.25f * best_ac) {
        lag = half;
        best_ac = ac_half;
      }
    }
  } else {
    // Outside 60 to 180 BPM the octave moves only if the new lag correlates at least twice as
    // strongly, a far stricter test than the one above. The searched lags span roughly 48 to 200
    // BPM, so one accepted step normally lands inside.
    for (;;) {
      std::size_t candidate;
      if (b < 60.0f) {
        candidate = lag / 2;
        if (candidate < lags.min) break;
      } else {
        candidate = 2 * lag;
        if (candidate > lags.max) break;
      }
      const float ac = autocorrelation(env, candidate);
      if (!(0.5f * ac >= best_ac)) break;
      lag = candidate;
      best_ac = ac;
      b = lag_bpm(hop, lag);
      if (b >= 60.0f && b <= 180.0f) break;
    }
  }

  // Fractional lag from a parabola through the neighbouring lags.
  const float y0 = lag >= n ? 0.0f : autocorrelation(env, lag);
  // A neighbour outside the searched range counts as 0. lag is at least 1 here, so lag - 1 cannot
  // wrap.
  const float ym = lag - 1 >= lags.min ? autocorrelation(env, lag - 1) : 0.0f;
  const float yp = lag < lags.max ? autocorrelation(env, lag + 1) : 0.0f;
  const float den = (ym - (y0 + y0)) + yp;
  const float lf = static_cast<float>(lag);
  float frac_lag = lf;
  // The vertex stays within one frame of the whole lag, and a flat curve keeps the whole lag.
  if (std::fabs(den) > 1e-10f) frac_lag = clampf((ym - yp) / (den + den) + lf, lf - 1.0f, lf + 1.0f);
  const float bpm_ac = 60.0f / (hop * frac_lag);
  float energy = 0.0f;
  for (const float v : env) energy += v * v;
  const float conf_ac = energy > 0.0f ? clampf(best_ac / energy, 0.0f, 1.0f) : 0.0f;
  const TempoEstimate by_ac{bpm_ac, conf_ac};

  // Inter-onset intervals of the envelope's peaks.
  float sum = 0.0f;
  for (const float v : env) sum += v;
  // A peak must reach one and a half times the mean, so small ripples do not count as onsets.
  const float thr = 1.5f * (sum / static_cast<float>(n));
  const std::size_t min_dist = std::max<std::uint32_t>(whole_part(std::ceil(0.2f / hop)), 2);
  std::vector<std::size_t> peaks;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!(env[i] >= thr && env[i] >= env[i - 1] && env[i] >= env[i + 1])) continue;
    if (!peaks.empty() && i - peaks.back() < min_dist) {
      // Of two peaks closer than min_dist the stronger survives: 0.5 at frame 100 and 0.8 at frame
      // 110 leave only 110 when min_dist is 18. Replacing the last entry keeps the list in time
      // order.
      if (env[i] > env[peaks.back()]) peaks.back() = i;
    } else {
      peaks.push_back(i);
    }
  }
  std::vector<float> intervals;
  for (std::size_t k = 0; k + 1 < peaks.size(); ++k) {
    const float iv = hop * static_cast<float>(peaks[k + 1] - peaks[k]);
    // Gaps of 2 s or more, such as breaks in the music, and very short ones say little about the
    // beat and are left out.
    if (iv > 0.3f && iv < 2.0f) intervals.push_back(iv);
  }
  if (peaks.size() < 4 || intervals.size() < 3) return by_ac;
  const float m = median_of(intervals);
  // A median gap of 1.5 s is 40 BPM and folds to 80.
  const float bpm_ioi = fold_tempo(60.0f / m, 60.0f, 180.0f);
  std::size_t agree = 0;
  for (const float iv : intervals) {
    // The share of gaps within 15 percent of the median becomes the confidence of this estimate.
    if (std::fabs(iv - m) / m < 0.15f) ++agree;
  }
  const float frac = static_cast<float>(agree) / static_cast<float>(intervals.size());
  if (!(bpm_ioi > 0.0f) || !(frac > 0.3f)) return by_ac;

  // Arbitration between the two estimates.
  const float r = bpm_ac / maxc(bpm_ioi, 1.0f);
  // The estimates differ by about an octave, so the one nearer 120 BPM wins: 75 against 150 gives
  // r = 0.5 and distances 45 and 30, so 150 is returned. A tie keeps the autocorrelation result.
  if ((r >= 0.45f && r <= 0.55f) || (r >= 1.8f && r <= 2.2f)) {
    if (std::fabs(bpm_ac - 120.0f) <= std::fabs(bpm_ioi - 120.0f)) return by_ac;
    return {bpm_ioi, frac};
  }
  // Estimates within 5 percent are averaged by confidence: 120 at 0.3 and 122 at 0.6 give 121.3
  // with confidence 0.45. The floor of 0.1 keeps the weights' sum above zero.
  if (std::fabs(bpm_ac - bpm_ioi) / maxc(bpm_ac, 1.0f) < 0.05f) {
    const float wa = maxc(conf_ac, 0.1f);
    const float wi = maxc(frac, 0.1f);
    return {(bpm_ac * wa + bpm_ioi * wi) / (wa + wi), (conf_ac + frac) * 0.5f};
  }
  if (frac > conf_ac) return {bpm_ioi, frac};
  return by_ac;
}

// Compares the correlation peak at a lag with the median correlation around it. A ratio near 1
// means the lag does not stand out; estimate_track_tempo asks for 2.4. A lag outside the limits, a
// short envelope or too few surrounding lags gives 0, which fails that test.
float tempo_salience(std::span<const float> env, std::size_t lag, std::size_t min_lag,
                     std::size_t max_lag) {
  if (env.size() < 32 || lag < min_lag || lag > max_lag) return 0.0f;
  float peak = 0.0f;
  for (std::size_t j = lag >= 2 ? lag - 2 : 0; j <= lag; ++j) {
    const float ac = autocorrelation(env, j);
    if (ac > peak) peak = ac;
  }
  const float lagf = static_cast<float>(lag);
  // With wide enough limits, lag 40 takes its baseline from lags 30 to 53. Lags 39 to 41 are
  // skipped below so that the peak does not raise its own baseline.
  const std::size_t lo = whole_part(maxc(0.75f * lagf, static_cast<float>(min_lag)));
  const std::size_t hi = whole_part(minc(1.33f * lagf, static_cast<float>(max_lag)));
  std::vector<float> baseline;
  for (std::size_t j = lo; j <= std::max(hi, lo); ++j) {
    const std::size_t dist = j > lag ? j - lag : lag - j;
    if (dist <= 1) continue;
    baseline.push_back(autocorrelation(env, j));
  }
  if (baseline.size() < 4) return 0.0f;
  return peak / maxc(median_of(baseline), 1e-12f);
}

std::vector<EnvelopeWindow> tempo_windows(std::size_t n, float hop) {
  // Under 60 s no windows are made, and base_tempo then uses the whole envelope. The last window
  // holds the remainder and can be short: about 100 s gives three of 30 s and one of 10 s.
  const std::size_t w = whole_part(30.0f / hop);
  if (hop * static_cast<float>(n) < 60.0f || w < 32 || n < 2 * w) return {};
  std::vector<EnvelopeWindow> out;
  for (std::size_t start = 0; start < n; start += w) out.push_back({start, std::min(w, n - start)});
  return out;
}

TempoEstimate median_window_tempo(std::span<const TempoEstimate> counted) {
  // counted must not be empty; base_tempo passes at least three. The most confident window, the
  // last among equals, becomes the reference, and the others are folded to within an octave of it,
  // so windows heard at half tempo still vote together: with 128 as reference, 62 becomes 124.
  std::size_t ref = 0;
  for (std::size_t i = 1; i < counted.size(); ++i) {
    if (counted[i].confidence >= counted[ref].confidence) ref = i;
  }
  const float ref_bpm = counted[ref].bpm;
  std::vector<TempoEstimate> folded;
  std::vector<float> confidences;
  for (const TempoEstimate& e : counted) {
    folded.push_back({fold_tempo(e.bpm, ref_bpm * 0.5f, ref_bpm + ref_bpm), e.confidence});
    confidences.push_back(e.confidence);
  }
  std::stable_sort(folded.begin(), folded.end(),
                   [](const TempoEstimate& a, const TempoEstimate& b) { return a.bpm < b.bpm; });
  float total = 0.0f;
  // A weighted median: tempos 120, 124 and 126 with confidences 0.2, 0.5 and 0.3 total 1.0, and
  // the running sum passes 0.5 at 124. The floor of 0.05 gives a weak window some say.
  for (const TempoEstimate& e : folded) total += maxc(e.confidence, 0.05f);
  float bpm = folded[folded.size() / 2].bpm;
  float running = 0.0f;
  for (const TempoEstimate& e : folded) {
    running += maxc(e.confidence, 0.05f);
    if (running >= total * 0.5f) {
      bpm = e.bpm;
      break;
    }
  }
  return {bpm, median_of(confidences)};
}

namespace {

// The base estimate: one over the whole envelope, or the weighted median of ~30 s windows.
TempoEstimate base_tempo(std::span<const float> env, float hop) {
  const std::vector<EnvelopeWindow> windows = tempo_windows(env.size(), hop);
  std::vector<TempoEstimate> counted;
  for (const EnvelopeWindow& w : windows) {
    // estimate_tempo returns only its fallback below 32 frames, so such a window has no vote.
    if (w.length <= 31) continue;
    const TempoEstimate e = estimate_tempo(env.subspan(w.start, w.length), hop);
    if (e.bpm > 0.0f && e.confidence >= 0.2f) counted.push_back(e);
  }
  if (counted.size() < 3) return estimate_tempo(env, hop);
  return median_window_tempo(counted);
}

}  // namespace

// Takes the base tempo and corrects it twice: against the best lag of the whole envelope, where at
// most one ratio rule applies, and then against the low band for half tempo. The confidence
// returned is still that of the base estimate.
TempoEstimate estimate_track_tempo(const OnsetEnvelopes& envelopes) {
  const std::span<const float> env = envelopes.combined;
  const std::span<const float> low = envelopes.low_band;
  const float hop = envelopes.hop;
  const std::size_t n = env.size();
  if (n < 32) return {120.0f, 0.0f};
  const TempoEstimate base = base_tempo(env, hop);
  float bpm = base.bpm;

  const std::size_t low_len = low.size();
  // Lags from 0.334 s to 2 s, about 180 down to 30 BPM. With an empty low band low_max is 0, below
  // low_min, so low_salient rejects every lag.
  const std::size_t low_min = std::max<std::uint32_t>(whole_part(std::ceil(0.334f / hop)), 1);
  const std::size_t low_max = std::min<std::size_t>(low_len == 0 ? 0 : low_len - 1,
                                                    whole_part(std::floor(2.0f / hop)));
  // The lag stays signed until the range check has passed, so a negative value cannot wrap into a
  // large index.
  const auto low_salient = [&](std::int64_t lag) {
    return lag >= static_cast<std::int64_t>(low_min) && lag <= static_cast<std::int64_t>(low_max) &&
           tempo_salience(low, static_cast<std::size_t>(lag), low_min, low_max) >= 2.4f;
  };

  // Global autocorrelation check against third- and half-tempo confusions.
  const LagRange lags = tempo_lags(hop, n);
  BestLag global;
  if (!lags.empty()) global = best_weighted_lag(env, hop, lags);
  const float ac_bpm = global.found ? lag_bpm(hop, global.lag) : 0.0f;
  if (global.found && bpm > 0.0f && global.ac > 0.0f) {
    const float r = bpm / ac_bpm;
    bool applied = false;
    // A ratio near 4/3, such as 160 against 120, takes the global tempo.
    if (r >= 1.22f && r <= 1.39f) {
      bpm = ac_bpm;
      applied = true;
    }
    // Both agree, but the beat may be one and a half times faster. Lag 46 at an 11.61 ms hop is
    // 112 BPM; two thirds of it rounds to 31, or 167 BPM, and wins if it correlates at least 80
    // percent as well.
    if (!applied && r >= 0.95f && r <= 1.05f && 1.5f * ac_bpm >= 150.0f &&
        1.5f * ac_bpm <= 185.0f) {
      const float two = static_cast<float>(global.lag + global.lag);
      const std::size_t l3 = static_cast<std::size_t>(std::max<std::int64_t>(rounded(two / 3.0f), 1));
      if (l3 < n && autocorrelation(env, l3) >= 0.8f * global.ac) {
        bpm = lag_bpm(hop, l3);
        applied = true;
      }
    }
    // A ratio near 8/3, such as 160 against 60, settles on twice the global tempo, 120.
    if (!applied && r >= 2.55f && r <= 2.75f && 2.0f * ac_bpm >= 100.0f &&
        2.0f * ac_bpm <= 145.0f) {
      bpm = 2.0f * ac_bpm;
      applied = true;
    }
    // A ratio near 2, such as 160 against 80, suggests 120 between them, but only a salient lag in
    // the low band confirms it.
    if (!applied && r >= 1.9f && r <= 2.1f && 1.5f * ac_bpm >= 100.0f &&
        1.5f * ac_bpm <= 150.0f) {
      const float c = 1.5f * ac_bpm;
      if (low_salient(rounded(60.0f / (hop * c)))) bpm = c;
    }
  }

  // Half-tempo check on the kick band.
  const float half = bpm * 0.5f;
  // With half at 75 or more, this concerns tempos from 150 BPM up. 160 drops to 80 only if the low
  // band stands out at the lag of 80, that lag holds at least 15 percent of the band's energy, and
  // the lag of 160 does not stand out itself.
  if (low_len >= 32 && half >= 75.0f && half <= 180.0f) {
    const std::int64_t lh = rounded(60.0f / (hop * half));
    if (low_salient(lh)) {
      float energy = 0.0f;
      for (const float v : low) energy += v * v;
      if (energy > 0.0f && autocorrelation(low, static_cast<std::size_t>(lh)) >= 0.15f * energy) {
        const float candidate = low_salient(rounded(60.0f / (hop * bpm))) ? bpm : half;
        // A tempo of 150 to 185 is kept even so when the global lag already sits near half of it.
        const bool keep = ac_bpm > 0.0f && bpm >= 150.0f && bpm <= 185.0f &&
                          ac_bpm / bpm >= 0.45f && ac_bpm / bpm <= 0.55f;
        if (!keep) bpm = candidate;
      }
    }
  }
  return {bpm, base.confidence};
}

// ---- beats ------------------------------------------------------------------------------------------

std::vector<float> track_beats(const OnsetEnvelopes& envelopes, float bpm) {
  // Dynamic programming over frames: score[t] is the best total of a beat chain ending at t, and
  // back[t] is the beat before it, or -1 where a chain starts. The chain with the highest score is
  // followed backwards, refined between frames and finally shifted as a whole if it sits off the
  // peaks.
  const std::span<const float> env = envelopes.combined;
  const std::size_t n = env.size();
  if (n == 0) return {};
  const float hop = envelopes.hop;
  const float t0 = envelopes.frame0_time;
  const float pb = maxc(60.0f / bpm, 0.05f);
  const float p = pb / hop;

  std::vector<float> score(n, kNegInf);
  std::vector<std::int64_t> back(n, -1);
  // A chain may start anywhere in the first one and a half periods; later frames need a
  // predecessor. For p = 43 that seeds 64 frames, and a predecessor lies 34 to 53 frames back.
  const std::size_t seeded = std::min<std::size_t>(whole_part(1.5f * p), n);
  for (std::size_t t = 0; t < seeded; ++t) score[t] = env[t];
  const std::size_t s0 = whole_part(maxc(0.8f * p, 1.0f));
  const std::size_t far = whole_part(1.25f * p);
  const float sigma = maxc(0.1f * p, 0.5f);
  const float two_sigma2 = sigma * (sigma + sigma);
  for (std::size_t t = s0; t < n; ++t) {
    // The test keeps the unsigned subtraction from wrapping near the start.
    const std::size_t first = t > far ? t - far : 0;
    const std::size_t last = t - s0;
    bool found = false;
    float best = kNegInf;
    std::size_t best_j = 0;
    for (std::size_t j = first; j <= last && first <= last; ++j) {
      if (score[j] == kNegInf) continue;
      const float e = (p + static_cast<float>(j)) - static_cast<float>(t);
      // A step of exactly p frames adds 1 to the envelope strength. For p = 43 sigma is 4.3, so a
      // step 4.3 frames off adds only 0.61.
      const float cand = exp_f32(-(e * e) / two_sigma2) + (score[j] + env[t]);
      if (!found || cand > best) {
        found = true;
        best = cand;
        best_j = j;
      }
    }
    // A seeded frame keeps its own start unless a longer chain scores higher.
    if (found && best > score[t]) {
      score[t] = best;
      back[t] = static_cast<std::int64_t>(best_j);
    }
  }
  std::size_t end = 0;
  for (std::size_t t = 1; t < n; ++t) {
    if (score[t] > score[end]) end = t;
  }
  std::vector<std::size_t> frames;
  // The walk ends because each predecessor is at least s0, hence at least one frame, earlier.
  for (std::int64_t b = static_cast<std::int64_t>(end); b != -1; b = back[static_cast<std::size_t>(b)]) {
    frames.push_back(static_cast<std::size_t>(b));
  }
  std::reverse(frames.begin(), frames.end());

  std::vector<float> beats;
  beats.reserve(frames.size());
  for (const std::size_t b : frames) {
    beats.push_back(t0 + hop * (static_cast<float>(b) + parabolic_offset(env, b)));
  }

  // Phase correction: move every beat by the median offset to its nearest envelope peak when most
  // beats agree on it.
  if (n >= 8 && beats.size() >= 8) {
    const std::int64_t w = std::max<std::int64_t>(
        saturate_cast<std::int64_t>(std::floor(0.4f * pb / hop)), 2);
    // The limits leave a neighbour on both sides for the peak test below.
    const std::int64_t lo_limit = 1;
    const std::int64_t hi_limit = static_cast<std::int64_t>(n) - 2;
    std::vector<float> deviations;
    for (const float tau : beats) {
      const std::int64_t c = rounded((tau - t0) / hop);
      std::int64_t best = -1;
      std::int64_t best_dist = 0;
      for (std::int64_t j = std::max(c - w, lo_limit); j <= std::min(c + w, hi_limit); ++j) {
        const std::size_t u = static_cast<std::size_t>(j);
        if (!(env[u] >= env[u - 1] && env[u] >= env[u + 1])) continue;
        const std::int64_t dist = j > c ? j - c : c - j;
        // Peaks are visited in time order, so of two equally near ones the earlier is kept.
        if (best < 0 || dist < best_dist) {
          best = j;
          best_dist = dist;
        }
      }
      // Positive when the beat is late, so subtracting the median below moves the beats onto the
      // peaks.
      if (best >= 0) deviations.push_back(tau - (t0 + hop * static_cast<float>(best)));
    }
    if (deviations.size() >= 4) {
      const float m = median_of(deviations);
      const float tol = maxc(0.1f * pb, hop);
      std::size_t agree = 0;
      for (const float d : deviations) {
        if (std::fabs(d - m) <= tol) ++agree;
      }
      // Shifts only if at least 60 percent of the deviations lie near the median and it amounts to
      // a quarter of a frame or more. All beats move by the same amount, so their spacing is
      // unchanged.
      const bool shift = !(static_cast<float>(agree) / static_cast<float>(deviations.size()) < 0.6f) &&
                         !(std::fabs(m) < 0.25f * hop);
      if (shift) {
        for (float& tau : beats) tau -= m;
      }
    }
  }
  return beats;
}

// Weighted least squares for y = intercept + slope * x; y and w need at least as many entries as
// x. There is no fit when the weights sum to nothing, when x does not vary, or when the slope is
// not a positive finite number, since the callers use it as a beat period.
std::optional<LineFit> weighted_line_fit(std::span<const float> x, std::span<const float> y,
                                         std::span<const float> w) {
  const std::size_t m = x.size();
  float sw = 0.0f;
  for (std::size_t i = 0; i < m; ++i) sw += w[i];
  if (sw <= 0.0f) return std::nullopt;
  float swx = 0.0f, swy = 0.0f;
  for (std::size_t i = 0; i < m; ++i) swx += w[i] * x[i];
  for (std::size_t i = 0; i < m; ++i) swy += w[i] * y[i];
  const float mx = swx / sw;
  const float my = swy / sw;
  float num = 0.0f, den = 0.0f;
  for (std::size_t i = 0; i < m; ++i) num += ((x[i] - mx) * w[i]) * (y[i] - my);
  for (std::size_t i = 0; i < m; ++i) den += (x[i] - mx) * ((x[i] - mx) * w[i]);
  if (den <= 0.0f) return std::nullopt;
  const float slope = num / den;
  if (!std::isfinite(slope) || !(slope > 0.0f)) return std::nullopt;
  return LineFit{slope, my - mx * slope};
}

// Numbers the times by beat and fits a line whose slope is the refined period. Times 10.0, 10.5,
// 11.0 and 12.0 with period 0.49 get numbers 0, 1, 2 and 4, so a missing beat leaves a gap and the
// slope comes out as 0.5, or 120 BPM. A failed fit returns the given period with residual kNoFit.
GridFit fit_beat_grid(std::span<const float> times, std::span<const float> weights, float period) {
  const GridFit fallback{kNoFit, period, 60.0f / period};
  const std::size_t m = times.size();
  if (m < 4 || !std::isfinite(period) || !(period > 0.0f)) return fallback;
  std::vector<float> k(m);
  for (std::size_t i = 0; i < m; ++i) k[i] = std::round((times[i] - times[0]) / period);
  const std::optional<LineFit> fit1 = weighted_line_fit(k, times, weights);
  if (!fit1) return fallback;
  std::vector<float> ik, it, iw;
  for (std::size_t i = 0; i < m; ++i) {
    if (std::fabs(times[i] - (fit1->intercept + fit1->slope * k[i])) <= 0.35f * fit1->slope) {
      ik.push_back(k[i]);
      it.push_back(times[i]);
      iw.push_back(weights[i]);
    }
  }
  const std::size_t inliers = ik.size();
  LineFit line = *fit1;
  std::span<const float> uk = k, ut = times, uw = weights;
  // Refits without the outliers only if they are fewer than a fifth and four points remain: 3 of
  // 20 are dropped, but with 4 of 20 the first fit and all points stay.
  if (!(inliers == m || (m - inliers) * 5 >= m || inliers < 4)) {
    if (const std::optional<LineFit> fit2 = weighted_line_fit(ik, it, iw)) line = *fit2;
    uk = ik;
    ut = it;
    uw = iw;
  }
  float swr = 0.0f, sw = 0.0f;
  for (std::size_t i = 0; i < uk.size(); ++i) {
    const float r = ut[i] - (line.intercept + line.slope * uk[i]);
    swr += uw[i] * (r * r);
  }
  for (std::size_t i = 0; i < uw.size(); ++i) sw += uw[i];
  if (sw <= 0.0f) return fallback;
  // Dividing by the squared period makes residuals comparable across tempos: a 10 ms error at a
  // 0.5 s period gives 0.0001 / 0.25 = 0.0004.
  return {(swr / sw) / (line.slope * line.slope), line.slope, 60.0f / line.slope};
}

namespace {

// The best constant tempo through the tracked beats; the bpm itself when no fit is convincing.
float grid_tempo(std::span<const float> beats, const OnsetEnvelopes& envelopes, float bpm) {
  const std::size_t m = beats.size();
  std::vector<float> strength(m);
  for (std::size_t i = 0; i < m; ++i) strength[i] = envelopes.combined[frame_rounded(beats[i], envelopes)];
  std::vector<float> weights = strength;
  // If the typical beat has no strength, all beats count equally, so the fit does not rest on a
  // few frames.
  if (!(median_of(strength) > 0.0f)) std::fill(weights.begin(), weights.end(), 1.0f);
  std::vector<float> intervals;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const float d = beats[i + 1] - beats[i];
    if (d > 0.05f && d < 2.0f) intervals.push_back(d);
  }
  if (intervals.empty()) return bpm;
  const float ibi = fold_tempo(60.0f / median_of(intervals), bpm * 0.5f, bpm + bpm);

  const float wm = median_of(weights);
  std::vector<float> xs, ws;
  if (wm > 0.0f) {
    for (std::size_t i = 0; i < m; ++i) {
      if (weights[i] >= 0.05f * wm) {
        xs.push_back(beats[i]);
        ws.push_back(weights[i]);
      }
    }
  }
  // fit_beat_grid needs four points, so if dropping the weak beats leaves fewer, all are used.
  if (xs.size() < 4) {
    xs.assign(beats.begin(), beats.end());
    ws = weights;
  }

  // Scans from 2 percent below the lower tempo to 2 percent above the higher. With 120 and 121
  // that is 117.6 to 123.42, and 5.82 / 117.6 * 5000 gives 247 steps of about 0.02 percent.
  const float lo = std::min(bpm, ibi) * 0.98f;
  const float span = std::max(bpm, ibi) * 1.02f - lo;
  const std::uint32_t steps =
      std::clamp<std::uint32_t>(whole_part((span / lo) * 5000.0f), 64, 480);
  float best = kNoFit;
  float best_bpm = ibi;
  float best_period = 60.0f / ibi;
  for (std::uint32_t i = 0; i <= steps; ++i) {
    const float candidate = lo + span * (static_cast<float>(i) / static_cast<float>(steps));
    const GridFit g = fit_beat_grid(xs, ws, 60.0f / candidate);
    // A clearly smaller residual wins; within 2 percent of the best, the tempo nearer the incoming
    // bpm does, so noise does not pull the result away.
    if (g.residual < best * 0.98f ||
        (g.residual < best * 1.02f && std::fabs(g.bpm - bpm) < std::fabs(best_bpm - bpm))) {
      best = g.residual;
      best_period = g.period;
      best_bpm = g.bpm;
    }
  }
  const GridFit final_fit = fit_beat_grid(xs, ws, best_period);
  float reference = best;
  if (final_fit.residual <= best) {
    best_bpm = final_fit.bpm;
    reference = final_fit.residual;
  }
  best_bpm = fold_tempo(best_bpm, bpm * 0.5f, bpm + bpm);
  const float delta = std::fabs(best_bpm - bpm);
  // A change of up to 2 BPM is accepted. Up to 4 percent needs proof that the old tempo fits over
  // four times worse: from 120 to 123.5 is 3.5, within the limit of 4.8. Larger changes are
  // refused.
  if (delta <= 2.0f) return best_bpm;
  if (delta <= 0.04f * bpm && fit_beat_grid(xs, ws, 60.0f / bpm).residual > 4.0f * reference) {
    return best_bpm;
  }
  return bpm;
}

// The grid phase that best matches the beats, weighted towards the first strong beat.
float grid_phase(std::span<const float> beats, const OnsetEnvelopes& envelopes, float pb) {
  const float hop = envelopes.hop;
  const std::size_t m = beats.size();
  std::vector<float> strength(m);
  for (std::size_t i = 0; i < m; ++i) {
    strength[i] = envelopes.combined[frame_truncated(beats[i], envelopes)];
  }
  const float med = median_of(strength);
  float anchor = beats[0];
  for (std::size_t i = 0; i < m; ++i) {
    // Skips weak leading beats, so the weights below centre on the first beat of real strength.
    if (strength[i] >= 0.25f * med) {
      anchor = beats[i];
      break;
    }
  }
  std::vector<float> weight(m);
  const float decay = maxc(4.0f * pb, 0.001f);
  for (std::size_t i = 0; i < m; ++i) {
    // The weight fades over four beats from the anchor, and the floor lets distant beats still
    // count a little.
    weight[i] = strength[i] * maxc(exp_f32(-std::fabs(beats[i] - anchor) / decay), 0.001f);
  }
  const float sigma = maxc(0.1f * pb / hop, 0.5f);
  const float two_sigma2 = sigma * (sigma + sigma);
  const float tol = 0.3f * pb / hop;
  const auto score = [&](float phi) {
    float s = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
      // Distance in frames from the beat to its nearest grid line. Within 0.3 of a beat it scores
      // up to 1; farther off it costs 1.5, so a phase that misses strong beats loses.
      const float r = (beats[i] - (phi + pb * std::round((beats[i] - phi) / pb))) / hop;
      const float g = std::fabs(r) <= tol ? exp_f32(-(r * r) / two_sigma2) : -1.5f;
      s += weight[i] * g;
    }
    return s;
  };
  float best_phi = 0.0f;
  float best = kNegInf;
  // The coarse pass tries 64 phases across one period. The fine pass covers one coarse step on
  // either side in 64 more, each 1/2048 of the period, about 0.24 ms at 0.5 s.
  for (int k = 0; k < 64; ++k) {
    const float phi = pb * (static_cast<float>(k) * 0.015625f);
    const float s = score(phi);
    if (s > best) {
      best = s;
      best_phi = phi;
    }
  }
  const float phi0 = best_phi - pb * 0.015625f;
  const float fine_span = pb * 0.015625f + pb * 0.015625f;
  for (int k = 0; k < 64; ++k) {
    float phi = std::fmod(phi0 + fine_span * (static_cast<float>(k) * 0.015625f), pb);
    // fmod keeps the sign, so a phase just before 0 is moved to the end of the period.
    if (phi < 0.0f) phi += pb;
    const float s = score(phi);
    if (s > best) {
      best = s;
      best_phi = phi;
    }
  }
  return best_phi;
}

// The first kick's time when the kicks are clearly periodic at the beat and the grid misses it;
// NaN otherwise.
float kick_anchor(std::span<const float> grid, const OnsetEnvelopes& envelopes, float pb) {
  const std::span<const float> low = envelopes.low_band;
  const std::size_t len = low.size();
  const float none = std::numeric_limits<float>::quiet_NaN();
  if (grid.size() < 2 || len < 16) return none;
  const float max_low = max_from_zero(low);
  if (max_low <= 0.0f) return none;
  const float min_dist = maxc(std::ceil(0.6f * pb / envelopes.hop), 2.0f);
  const float thr = 0.4f * max_low;
  // Far enough back that the distance test cannot reject the first kick.
  std::int64_t last = -1000000;
  std::vector<float> kicks;
  for (std::size_t i = 1; i + 1 < len; ++i) {
    // The strict test on the right makes a flat top count once, at its last frame.
    if (!(low[i] >= thr && low[i] >= low[i - 1] && low[i] > low[i + 1])) continue;
    if (!(static_cast<float>(static_cast<std::int64_t>(i) - last) >= min_dist)) continue;
    kicks.push_back(envelopes.frame0_time +
                    envelopes.hop * (static_cast<float>(i) + parabolic_offset(low, i)));
    last = static_cast<std::int64_t>(i);
  }
  if (kicks.size() < 8) return none;
  // A kick is periodic when another lies one beat away. Kicks more than two beats earlier can
  // never match, so the scan starts at a window that slides along with p.
  std::size_t periodic = 0;
  std::size_t window = 0;
  for (std::size_t p = 0; p < kicks.size(); ++p) {
    while (kicks[p] - kicks[window] > 2.0f * pb) ++window;
    for (std::size_t q = window; q < kicks.size(); ++q) {
      if (kicks[q] > kicks[p] + 2.0f * pb) break;
      if (q != p && std::fabs(std::fabs(kicks[q] - kicks[p]) - pb) <= 0.05f * pb) {
        ++periodic;
        break;
      }
    }
  }
  // At least half the kicks must be periodic: 6 of 12 pass, 5 of 12 do not.
  if (kicks.size() > 2 * periodic) return none;
  const float anchor = kicks[0];
  const float g0 = grid[0];
  const float beats_away = std::round((anchor - g0) / pb);
  // The grid already meets the kick within a tenth of a beat, 50 ms at 0.5 s, so it is left alone.
  if (std::fabs(anchor - (g0 + pb * beats_away)) <= 0.1f * pb) return none;
  return anchor;
}

float grid_start(float phase, float pb) {
  // Moves the phase back into the first period: 12.3 s with a 0.5 s beat starts at 0.3 s.
  const float start = std::fmod(phase, pb);
  return start > 0.0f ? start : 0.0f;  // max(start, 0), 0 for NaN
}

}  // namespace

BeatGrid build_beat_grid(std::span<const float> beats, const OnsetEnvelopes& envelopes, float bpm,
                         float duration) {
  if (envelopes.combined.empty()) return {{}, bpm};
  // The tempo must settle first, since the phase search and the kick test both use the period
  // derived from it.
  if (bpm > 0.0f && beats.size() >= 4) bpm = grid_tempo(beats, envelopes, bpm);
  const float pb = maxc(60.0f / bpm, 0.05f);
  if (beats.empty()) return {{}, bpm};
  std::vector<float> grid = lay_grid(grid_start(grid_phase(beats, envelopes, pb), pb), pb, duration);
  const float anchor = kick_anchor(grid, envelopes, pb);
  // The comparison fails only for NaN, the sign that no kick should move the grid.
  if (anchor == anchor) grid = lay_grid(grid_start(anchor, pb), pb, duration);
  return {std::move(grid), bpm};
}

std::vector<float> detect_downbeats(std::span<const float> grid, const OnsetEnvelopes& envelopes) {
  const std::span<const float> low = envelopes.low_band;
  if (grid.size() < 4 || low.empty()) return {};
  // Four beats, the time over which a beat's influence falls to 0.37. Early beats therefore decide
  // the bar position, and the floor below keeps late ones from vanishing.
  const float tau = maxc(maxc(grid[1] - grid[0], 0.001f) * 4.0f, 0.001f);
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::int64_t len = static_cast<std::int64_t>(low.size());
  for (std::size_t j = 0; j < grid.size(); ++j) {
    const float t = grid[j];
    const std::int64_t c = rounded((t - envelopes.frame0_time) / envelopes.hop);
    float m = 0.0f;
    for (std::int64_t k = -2; k <= 2; ++k) {
      const std::int64_t i = c + k;
      // Takes the strongest low-band value within two frames, so a kick slightly off the grid
      // still counts; indices outside the envelope are skipped.
      if (i >= 0 && i < len && low[static_cast<std::size_t>(i)] > m) m = low[static_cast<std::size_t>(i)];
    }
    acc[j % 4] += maxc(exp_f32(-t / tau), 0.001f) * m;
  }
  std::size_t b = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    // Equal sums keep the earliest position. If b is 2 in a grid of ten beats, beats 2 and 6 are
    // returned.
    if (acc[i] > acc[b]) b = i;
  }
  std::vector<float> out;
  for (std::size_t i = b; i < grid.size(); i += 4) out.push_back(grid[i]);
  return out;
}

}  // namespace sonalith
