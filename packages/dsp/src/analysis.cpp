// The analysis entry points, the result record and the numeric conventions every stage shares.
#include "sonalith/analysis.h"

#include <algorithm>
#include <cstdlib>

#include "analysis_support.h"
#include "sonalith/numeric.h"
#include "sonalith/portable_math.h"

namespace sonalith {

// Turns channels of samples into one analysis record. analyze cuts the channels to a common length
// and downmixes them, analyze_downmixed rejects unusable input, and analyze_mono runs the stages.
// Their order follows the data: onset envelopes give the tempo, the tempo gives beats and a grid,
// the grid gives downbeats, and downbeats and bands feed the structure. The helpers at the top are
// shared with other stages, so a change to their ties or empty results spreads.
std::uint32_t whole_part(float x) { return saturate_cast<std::uint32_t>(x); }

std::int64_t rounded(float x) { return round_to<std::int64_t>(x); }

// Sorts a copy, so the caller's order stays. An even count takes the upper middle value: {1, 2, 3,
// 4} gives 3, and an empty span gives 0.
float median_of(std::span<const float> values) {
  if (values.empty()) return 0.0f;
  std::vector<float> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

float max_from_zero(std::span<const float> values) {
  float m = 0.0f;
  for (const float v : values) {
    if (v > m) m = v;
  }
  return m;
}

namespace analysis_detail {

std::vector<float> hann_window(std::size_t n) {
  std::vector<float> w(n);
  const float inv = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5f * (1.0f - cos_f32((static_cast<float>(i) * 6.2831855f) * inv));
  }
  return w;
}

// n must be a power of two from 512 to 4096: plan returns null for other sizes, and run
// dereferences the plan directly.
FrameTransform::FrameTransform(std::size_t n) : fft_(Fft<float>::plan(n)), data_(n) {}

// The result points into data_, so the next run overwrites it. The window needs an entry for each
// sample read.
const std::complex<float>* FrameTransform::run(const float* samples, std::size_t count,
                                               const std::vector<float>& window) {
  const std::size_t n = data_.size();
  for (std::size_t i = 0; i < n; ++i) {
    data_[i] = {i < count ? samples[i] * window[i] : 0.0f, 0.0f};
  }
  fft_->forward(data_.data());
  return data_.data();
}

}  // namespace analysis_detail

std::vector<float> Analysis::structureSections() const {
  std::vector<float> out;
  out.reserve(structure_.sections.size() * 3);
  for (const StructureSection& s : structure_.sections) {
    out.push_back(s.start);
    out.push_back(s.end);
    out.push_back(s.confidence);
  }
  return out;
}

std::vector<std::string> Analysis::structureKinds() const {
  std::vector<std::string> out;
  out.reserve(structure_.sections.size());
  for (const StructureSection& s : structure_.sections) out.emplace_back(section_kind_name(s.kind));
  return out;
}

Analysis analyze_mono(std::span<const float> mono, std::uint32_t sample_rate) {
  Analysis a;
  a.duration_ = static_cast<float>(mono.size()) / static_cast<float>(sample_rate);
  a.peaks_ = compute_peaks(mono, sample_rate);
  a.bands_ = compute_bands(mono, sample_rate);
  const OnsetEnvelopes envelopes = compute_onset_envelopes(mono, sample_rate);
  const TempoEstimate tempo = estimate_track_tempo(envelopes);
  a.key_ = detect_key(mono, sample_rate);
  a.bpm_ = tempo.bpm;
  a.bpm_confidence_ = tempo.confidence;
  // With no usable tempo or envelope the grid and downbeats keep their defaults, and bpm_ stays
  // the raw estimate.
  if (a.duration_ > 0.0f && tempo.bpm > 0.0f && !envelopes.combined.empty()) {
    const std::vector<float> beats = track_beats(envelopes, tempo.bpm);
    BeatGrid grid = build_beat_grid(beats, envelopes, tempo.bpm, a.duration_);
    a.bpm_ = grid.bpm;
    a.beat_grid_ = std::move(grid.beats);
    a.downbeats_ = detect_downbeats(a.beat_grid_, envelopes);
  }
  a.structure_ = analyze_structure(a.downbeats_, envelopes, a.bands_, a.duration_);
  return a;
}

AnalysisResult analyze_downmixed(const Downmix& mix, std::uint32_t sample_rate) {
  // Argument errors are tested first, so a mix without channels reports one even if its memory
  // failed too.
  if (sample_rate == 0 || mix.channel_count() == 0) return kAnalyzeArgumentError;
  if (!mix.ok()) return kAnalyzeMemoryError;
  return analyze_mono(mix.mono(), sample_rate);
}

AnalysisResult analyze(std::span<const std::span<const float>> channels,
                       std::uint32_t sample_rate) {
  if (sample_rate == 0 || channels.empty()) return kAnalyzeArgumentError;
  std::size_t frames = channels[0].size();
  for (const auto& c : channels) frames = std::min(frames, c.size());
  Downmix mix(channels.size(), frames);
  if (!mix.ok()) return kAnalyzeMemoryError;
  for (std::size_t c = 0; c < channels.size(); ++c) mix.add(c, 0, channels[c].first(frames));
  return analyze_downmixed(mix, sample_rate);
}

}  // namespace sonalith
