// Track analysis: one decoded track in, tempo, beat grid, downbeats, key, waveform peaks, band
// levels and labelled song sections out.
//
// `analyze` runs the stages in order on the mono down-mix:
//   downmix -> compute_peaks, compute_bands -> compute_onset_envelopes -> estimate_track_tempo
//   -> detect_key -> track_beats, build_beat_grid -> detect_downbeats -> analyze_structure.
// Everything is single precision with sums taken in index order, and every transcendental value
// comes from portable_math.h, so the native and WebAssembly builds give the same bits.
//
// The stages are declared here so tests can drive them one by one; they live in the source files
// stretch (down-mix), peaks, bands, onset (envelopes, tempo, beats, grid, downbeats), key and
// structure (bars, phrases, boundaries, labelling).
//
// Thread-safe: yes (pure computation; separate calls share nothing). Realtime-safe: no (allocates).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sonalith {

inline constexpr const char* kAnalyzeArgumentError =
    "analyze() requires channels and a sample rate";
inline constexpr const char* kAnalyzeMemoryError =
    "analyze() could not obtain memory for this track";

// ---- numeric conventions of the analysis ------------------------------------------------------

// The whole part of x: truncation to uint32, 0 for negative or NaN, the largest value beyond.
std::uint32_t whole_part(float x);
// Rounded to the nearest integer, halves away from zero, as a signed index (saturating, NaN 0).
std::int64_t rounded(float x);
// The median: element floor(n/2) of a sorted copy; 0 for an empty list.
float median_of(std::span<const float> values);
// The maximum from 0, ignoring NaN.
float max_from_zero(std::span<const float> values);

// ---- down-mix (stretch) -----------------------------------------------------------------------

// Mixes channels into the mono signal while they are copied in, chunk by chunk, so a caller never
// holds a second full copy of the track. Every mono sample is the sum over the channels in list
// order, starting from 0, of g * x_c(i) with g = 1/C; non-finite samples count as 0.
class Downmix {
 public:
  // Reserves the mono signal of `frames` samples and checks that the later stages' working memory
  // can be had; check ok() (false when memory is short: nothing here aborts for lack of it).
  Downmix(std::size_t channel_count, std::size_t frames);
  ~Downmix();
  Downmix(Downmix&& other) noexcept;
  Downmix& operator=(Downmix&&) = delete;
  Downmix(const Downmix&) = delete;
  bool ok() const { return mono_ != nullptr; }
  std::size_t channel_count() const { return channels_; }
  std::size_t frames() const { return frames_; }
  // Adds samples [offset, offset + samples.size()) of channel c. Channels must be added in list
  // order for each sample range (channel 0 first); ranges past the end are ignored.
  void add(std::size_t channel, std::size_t offset, std::span<const float> samples);
  std::span<const float> mono() const { return {mono_, mono_ == nullptr ? 0 : frames_}; }

 private:
  std::size_t channels_;
  std::size_t frames_;
  float gain_;
  float* mono_ = nullptr;  // malloc'ed, so a failed allocation is a null, never an abort
};

// The mono signal of `channels` (N = the shortest channel's length).
std::vector<float> downmix(std::span<const std::span<const float>> channels);

// ---- peaks and bands ----------------------------------------------------------------------------

// (min, max) pairs, 150 columns per second of track.
std::vector<float> compute_peaks(std::span<const float> mono, std::uint32_t sample_rate);

struct BandFrames {
  std::vector<float> bands;        // (low, mid, high) per frame, divided by the frame's largest
  std::vector<float> band_levels;  // (low, mid, high) per frame, divided by each band's maximum
  float band_interval = 0.0f;      // seconds per band frame
};
BandFrames compute_bands(std::span<const float> mono, std::uint32_t sample_rate);

// ---- onsets and tempo (onset) -------------------------------------------------------------------

struct OnsetEnvelopes {
  std::vector<float> combined;  // 0.6 full-band + 0.39999998 mid-band flux, per frame
  std::vector<float> low_band;  // normalised low-band flux, per frame
  float hop = 0.0f;             // seconds per frame
  float frame0_time = 0.0f;     // seconds of frame 0
};
struct TempoEstimate {
  float bpm = 120.0f;
  float confidence = 0.0f;
};

OnsetEnvelopes compute_onset_envelopes(std::span<const float> mono, std::uint32_t sample_rate);
float autocorrelation(std::span<const float> env, std::size_t lag);
float tempo_prior(float bpm);
float fold_tempo(float bpm, float low, float high);
TempoEstimate estimate_tempo(std::span<const float> env, float hop);
float tempo_salience(std::span<const float> env, std::size_t lag, std::size_t min_lag,
                     std::size_t max_lag);
// The ~30 s windows (start frame, length) of the base tempo estimate of a long envelope; empty
// when the whole envelope is estimated at once.
struct EnvelopeWindow {
  std::size_t start;
  std::size_t length;
};
std::vector<EnvelopeWindow> tempo_windows(std::size_t frames, float hop);
// The weighted median of the counted window estimates (three or more), folded to the most
// confident one's octave.
TempoEstimate median_window_tempo(std::span<const TempoEstimate> counted);
TempoEstimate estimate_track_tempo(const OnsetEnvelopes& envelopes);

// ---- beats, grid, downbeats (onset) -------------------------------------------------------------

struct LineFit {
  float slope;
  float intercept;
};
struct GridFit {
  float residual;
  float period;
  float bpm;
};
inline constexpr float kNoFit = std::numeric_limits<float>::max();

std::vector<float> track_beats(const OnsetEnvelopes& envelopes, float bpm);
std::optional<LineFit> weighted_line_fit(std::span<const float> x, std::span<const float> y,
                                  std::span<const float> w);
GridFit fit_beat_grid(std::span<const float> times, std::span<const float> weights, float period);
struct BeatGrid {
  std::vector<float> beats;
  float bpm;
};
BeatGrid build_beat_grid(std::span<const float> beats, const OnsetEnvelopes& envelopes, float bpm,
                         float duration);
std::vector<float> detect_downbeats(std::span<const float> grid, const OnsetEnvelopes& envelopes);

// ---- key ----------------------------------------------------------------------------------------

struct KeyEstimate {
  std::string key = "?";
  std::string camelot = "?";
  float confidence = 0.0f;
};
KeyEstimate detect_key(std::span<const float> mono, std::uint32_t sample_rate);

// ---- song structure -------------------------------------------------------------------------------

enum class SectionKind : std::uint8_t {
  Intro = 0,
  Outro,
  Break,
  Trim,
  Verse,
  PreChorus,
  Chorus,
  PostChorus,
  Bridge,
  Instrumental,
  Breakdown,
  Buildup,
  Drop,
  Groove,
};
const char* section_kind_name(SectionKind kind);

struct StructureSection {
  float start;
  float end;
  float confidence;
  SectionKind kind;
};

struct StructureParams {
  float novelty_threshold = 0.5f;
  float drop_energy_ratio = 1.2f;
  float drop_low_fraction = 0.5f;
  float drop_group_energy_ratio = 1.0f;
  float drop_group_dominance = 1.0f;
  float drop_group_low_ratio = 0.25f;
  float slope_threshold = 0.08f;
  float buildup_next_energy_ratio = 1.3f;
  float quiet_low_fraction = 0.45f;
  float quiet_energy_fraction = 0.65f;
  float bassless_low_fraction = 0.3f;
  float bassless_low_onset_fraction = 0.35f;
  float bassless_energy_fraction = 0.9f;
  float cluster_similarity = 0.8f;
  float bridge_similarity = 0.6f;
  float verse_low_onset_fraction = 0.25f;
  float second_drop_energy_ratio = 0.8f;
  float intro_low_onset_fraction = 0.25f;
  float strong_boundary_z = 2.0f;
  float bass_change_fraction = 0.25f;
  float late_outro_energy_fraction = 0.8f;
  float late_outro_min_bars = 8.0f;
  float late_outro_max_bars = 50.0f;
  float outro_tail_bars = 12.0f;
  float contrast_similarity = 0.98f;
  float contrast_max_z = 1.5f;
  float contrast_window_bars = 2.0f;
  bool drop_entry_check = true;
  bool extend_outro = true;
  bool drop_head_check = true;
  bool fill_between_drops = true;
  bool buildup_before_drop = false;
  bool late_outro = true;
  bool contrast_filter = true;
};

// Per-bar features, in this order.
struct BarFeatures {
  float onset_mean = 0.0f;
  float low_onset_mean = 0.0f;
  float low_level = 0.0f;
  float mid_level = 0.0f;
  float high_level = 0.0f;
  float high_ratio = 0.0f;
  float energy() const { return (low_level + mid_level) + high_level; }
};

struct SectionStats {
  BarFeatures means;
  std::array<float, 6> z_means{};
  std::uint32_t bars = 1;
  float slope = 0.0f;
  float head_energy = 0.0f;
  float energy = 0.0f;
};

struct PhraseChoice {
  std::uint32_t length;  // L, bars per phrase
  std::uint32_t offset;  // o, the first phrase-start bar
};

struct StructureResult {
  std::vector<float> phrase_starts;
  std::vector<StructureSection> sections;
  std::uint32_t phrase_bars = 0;
};

struct BoundaryCandidate {
  std::uint32_t bar;
  float z;
};
struct BarSegment {
  std::uint32_t start_bar;
  std::uint32_t end_bar;
};

std::vector<BarFeatures> compute_bar_features(std::span<const float> downbeats,
                                              const OnsetEnvelopes& envelopes,
                                              const BandFrames& bands, float duration);
PhraseChoice choose_phrase_length(std::span<const float> energy_profile);
float cosine_similarity(const std::array<float, 6>& a, const std::array<float, 6>& b);

// The z-scored features of every bar and their norms.
struct ZScores {
  std::vector<std::array<float, 6>> z;
  std::vector<float> norm;
};
ZScores zscore_bar_features(std::span<const BarFeatures> bars);

// The part of the bar self-similarity matrix the analysis reads: entries within `radius` bars of
// the diagonal (the novelty kernel and the contrast windows never look further).
class BandedSimilarity {
 public:
  BandedSimilarity(const ZScores& z, std::size_t radius);
  float at(std::size_t a, std::size_t b) const;  // |a - b| <= radius

 private:
  std::size_t bars_;
  std::size_t radius_;
  std::vector<float> band_;  // row a holds columns a - radius ... a + radius
};

std::vector<float> novelty_zscores(const BandedSimilarity& sim, std::size_t bars, std::size_t k);
std::vector<std::uint32_t> find_section_boundaries(std::span<const float> novelty_z,
                                                   std::span<const BarFeatures> bars,
                                                   const BandedSimilarity& sim,
                                                   PhraseChoice phrase,
                                                   const StructureParams& params);
std::vector<SectionStats> compute_section_stats(std::span<const BarSegment> segments,
                                                std::span<const BarFeatures> bars,
                                                const ZScores& z, std::uint32_t phrase_bars);

struct SectionLabel {
  SectionKind kind;
  float confidence;
};
std::vector<SectionLabel> label_sections(std::span<const SectionStats> sections,
                                         std::uint32_t phrase_bars,
                                         const StructureParams& params);

StructureResult analyze_structure(std::span<const float> downbeats,
                                  const OnsetEnvelopes& envelopes, const BandFrames& bands,
                                  float duration, const StructureParams& params = {});

// ---- the result -------------------------------------------------------------------------------

// The analysis of one track. Immutable once built; every accessor returns a fresh copy.
class Analysis {
 public:
  float bpm() const { return bpm_; }
  float bpmConfidence() const { return bpm_confidence_; }
  std::string key() const { return key_.key; }
  std::string camelot() const { return key_.camelot; }
  float keyConfidence() const { return key_.confidence; }
  float duration() const { return duration_; }
  std::vector<float> peaks() const { return peaks_; }
  float bandInterval() const { return bands_.band_interval; }
  std::vector<float> bands() const { return bands_.bands; }
  std::vector<float> bandLevels() const { return bands_.band_levels; }
  std::vector<float> beatGrid() const { return beat_grid_; }
  std::vector<float> downbeats() const { return downbeats_; }
  // start, end, confidence of each section (the kind is in structureKinds()).
  std::vector<float> structureSections() const;
  std::vector<std::string> structureKinds() const;
  std::vector<float> structurePhraseStarts() const { return structure_.phrase_starts; }
  std::uint32_t structurePhraseBars() const { return structure_.phrase_bars; }

  const std::vector<StructureSection>& sections() const { return structure_.sections; }

 private:
  friend Analysis analyze_mono(std::span<const float> mono, std::uint32_t sample_rate);

  float bpm_ = 120.0f;
  float bpm_confidence_ = 0.0f;
  KeyEstimate key_;
  float duration_ = 0.0f;
  std::vector<float> peaks_;
  BandFrames bands_;
  std::vector<float> beat_grid_;
  std::vector<float> downbeats_;
  StructureResult structure_;
};

// Either the analysis or the error text (one of the k...Error constants: a failure never needs
// memory to report itself).
using AnalysisResult = std::variant<Analysis, const char*>;

// The whole analysis of decoded channels.
AnalysisResult analyze(std::span<const std::span<const float>> channels, std::uint32_t sample_rate);
// The stages after the down-mix (the WebAssembly entry mixes while it copies channels in). Fails
// with the memory error when the mix could not reserve its memory.
AnalysisResult analyze_downmixed(const Downmix& mix, std::uint32_t sample_rate);
// The stages on a finished mono signal; never fails.
Analysis analyze_mono(std::span<const float> mono, std::uint32_t sample_rate);

}  // namespace sonalith
