// Key detection of the track analysis: 72 semitone bins from C1 to B6 folded into a chroma and
// correlated with the 24 rotated Krumhansl-Kessler key profiles.
#include <cmath>
#include <limits>

#include "analysis_support.h"
#include "sonalith/analysis.h"
#include "sonalith/portable_math.h"

namespace sonalith {

namespace {

// Sums the spectral magnitude around each semitone over adjacent 2048-sample frames, folds the
// sums into twelve pitch classes and picks the tonic and mode whose profile correlates best.
// semitone_bins fixes the bin ranges and weights once per call, and detect_key does the rest.
// Input under 4096 samples, silence or a perfectly flat chroma returns a default KeyEstimate.
constexpr std::size_t kFrame = 2048;
constexpr std::size_t kSemitones = 72;
constexpr float kQuarterTone = 1.0293022f;  // 2^(1/24)

// Krumhansl-Kessler probe-tone profiles, from the tonic upward.
constexpr float kMajorProfile[12] = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                     2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr float kMinorProfile[12] = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f,
                                     2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};

// The names run together and are cut out by start and length: tonic 6 starts at 8 with length 2
// and reads F#.
constexpr const char kNoteNames[] = "CC#DD#EFF#GG#AA#B";
constexpr std::uint8_t kNameStart[12] = {0, 1, 3, 4, 6, 7, 8, 10, 11, 13, 14, 16};
constexpr std::uint8_t kNameLength[12] = {1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1};

struct SemitoneBin {
  float weight;
  std::uint32_t lo;
  std::uint32_t hi;
};

// Bin 45 is the 440 Hz A, and twelve bins make an octave. The weight is a bell centred on bin 28
// with a deviation of 9 semitones (162 = 2 * 9 * 9), so very low and very high notes count little.
std::vector<SemitoneBin> semitone_bins(std::uint32_t sample_rate) {
  const float rate = static_cast<float>(sample_rate);
  std::vector<SemitoneBin> bins(kSemitones);
  for (std::size_t b = 0; b < kSemitones; ++b) {
    const float f = 440.0f * exp2_f32((static_cast<float>(b) - 45.0f) / 12.0f);
    const float d = static_cast<float>(b) - 28.0f;
    bins[b].weight = exp_f32(-(d * d) / 162.0f);
    // The range [lo, hi) covers a quarter tone either side of the note: at 44100 Hz bin 45 gives
    // 19.85 and 22.03, so FFT bins 19 to 21. The cap of 1025 keeps the exclusive end just past bin
    // 1024, the last one used.
    bins[b].lo = std::min<std::uint32_t>(whole_part(((f / kQuarterTone) * 2048.0f) / rate), 1025);
    bins[b].hi =
        std::min<std::uint32_t>(whole_part(((f * kQuarterTone) * 2048.0f) / rate + 1.0f), 1025);
  }
  return bins;
}

// The Camelot wheel number of a major key with tonic t: C is 8, each fifth up adds one.
int camelot_number(int major_tonic) { return (major_tonic * 7 % 12 + 7) % 12 + 1; }

}  // namespace

KeyEstimate detect_key(std::span<const float> mono, std::uint32_t sample_rate) {
  const KeyEstimate none;
  const std::size_t n = mono.size();
  if (n < 4096 || sample_rate == 0) return none;
  const std::vector<SemitoneBin> bins = semitone_bins(sample_rate);
  const std::vector<float> window = analysis_detail::hann_window(kFrame);
  analysis_detail::FrameTransform transform(kFrame);
  std::vector<float> y(kFrame);

  float chroma[12] = {};
  float total = 0.0f;
  for (std::size_t start = 0; start + kFrame <= n; start += kFrame) {
    float e = 0.0f;
    for (std::size_t i = 0; i < kFrame; ++i) {
      y[i] = mono[start + i] * window[i];
      e += y[i] * y[i];
    }
    const float ms = e * (1.0f / 2048.0f);
    // Skips silent frames before paying for the transform; the negated test also skips a NaN
    // energy.
    if (!(ms > 0.0f)) continue;
    const float rms = std::sqrt(ms);
    const std::complex<float>* x = transform.run(mono.data() + start, kFrame, window);
    float frame_total = 0.0f;
    for (std::size_t b = 0; b < kSemitones; ++b) {
      const SemitoneBin& bin = bins[b];
      float avg = 0.0f;
      if (bin.hi > bin.lo) {
        float sum = 0.0f;
        for (std::uint32_t k = bin.lo; k < bin.hi; ++k) {
          sum += std::sqrt(x[k].real() * x[k].real() + x[k].imag() * x[k].imag());
        }
        avg = sum / static_cast<float>(bin.hi - bin.lo);
      }
      const float v = avg * bin.weight;
      chroma[b % 12] += rms * v;
      frame_total += v;
    }
    total += frame_total;
  }
  if (!(total > 0.0f)) return none;
  for (float& c : chroma) c /= total;

  float sum = 0.0f;
  for (const float c : chroma) sum += c;
  const float mean = sum / 12.0f;
  float d[12];
  float ss = 0.0f;
  for (int p = 0; p < 12; ++p) {
    d[p] = chroma[p] - mean;
    ss += d[p] * d[p];
  }
  if (ss == 0.0f) return none;
  const float root = std::sqrt(ss);
  float c[12];
  for (int p = 0; p < 12; ++p) c[p] = d[p] / root;

  float best = -std::numeric_limits<float>::infinity();
  int best_tonic = 0;
  bool best_minor = false;
  for (int mode = 0; mode < 2; ++mode) {
    const float* q = mode == 0 ? kMajorProfile : kMinorProfile;
    float qsum = 0.0f;
    for (int p = 0; p < 12; ++p) qsum += q[p];
    const float qm = qsum / 12.0f;
    for (int t = 0; t < 12; ++t) {
      float r[12];
      float r2 = 0.0f;
      for (int p = 0; p < 12; ++p) {
        // Rotates the profile so that its tonic entry falls on t: with t = 2, p = 2 reads q[0].
        r[p] = q[(p - t + 12) % 12] - qm;
        r2 += r[p] * r[p];
      }
      if (r2 > 0.0f) {
        const float norm = std::sqrt(r2);
        for (float& v : r) v /= norm;
      }
      float score = 0.0f;
      for (int p = 0; p < 12; ++p) score += r[p] * c[p];
      // The strict comparison keeps the first of equal scores, so major wins over minor and the
      // lower tonic wins within a mode.
      if (score > best) {
        best = score;
        best_tonic = t;
        best_minor = mode == 1;
      }
    }
  }

  KeyEstimate out;
  out.key.assign(kNoteNames + kNameStart[best_tonic], kNameLength[best_tonic]);
  out.key += best_minor ? " min" : " maj";
  // A minor key takes the number of its relative major, three semitones up: A minor (9) maps to C
  // (0), number 8, written 8A.
  const int number = camelot_number(best_minor ? (best_tonic + 3) % 12 : best_tonic);
  out.camelot = std::to_string(number) + (best_minor ? "A" : "B");
  out.confidence = best < 0.0f ? 0.0f : (best > 1.0f ? 1.0f : best);
  return out;
}

}  // namespace sonalith
