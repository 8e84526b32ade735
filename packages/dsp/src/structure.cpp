// Song structure of the track analysis: bars at the downbeats, phrases, boundaries from a
// checkerboard novelty on the bars' self-similarity, section statistics and labels.
#include <algorithm>
#include <cmath>

#include "sonalith/analysis.h"

namespace sonalith {

namespace {

// Turns downbeat times, onset envelopes and band levels into timed, labelled song sections.
// analyze_structure runs the chain: features are averaged per bar, a phrase grid is fitted to the
// bar accents, the z-scored bars are compared with their neighbours, and the novelty of that
// similarity yields the cut bars. The stretches between cuts become segments, whose statistics
// drive the labels. The bar number is the shared index of the downbeat, feature, z-score and
// novelty arrays, so these must have equal length. The similarity band must be wide enough for
// both of its readers, the novelty curve and the contrast filter.
constexpr std::uint32_t kPhraseLengths[4] = {4, 8, 16, 32};

float clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }
float maxc(float x, float c) { return x > c ? x : c; }

// Fixes the column order of the six features. The z-scores keep this order, and
// compute_section_stats fills its means by position from the same columns, so a reordering here
// has to be carried through there.
std::array<float, 6> feature_row(const BarFeatures& f) {
  return {f.onset_mean, f.low_onset_mean, f.low_level, f.mid_level, f.high_level, f.high_ratio};
}

// The bar of a time: the last downbeat at or before it (bar 0 before the first).
std::size_t bar_of(std::span<const float> db, float t) {
  std::size_t lo = 0, hi = db.size();
  // Binary search, so the downbeats must ascend. The answer stays in [lo, hi), and lo starts at 0,
  // which gives bar 0 for times before the first downbeat. With downbeats 0.5, 2.5, 4.5, 6.5 and t
  // = 5, mid 2 moves lo to 2, mid 3 moves hi to 3, and bar 2 is returned.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (db[mid] <= t) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

const char* section_kind_name(SectionKind kind) {
  // The names are looked up by the enum's numeric value without a range check, so their order and
  // count must follow SectionKind exactly.
  static constexpr const char* kNames[] = {
      "intro",        "outro",     "break",   "trim", "verse", "pre-chorus", "chorus",
      "post-chorus",  "bridge",    "instrumental", "breakdown", "buildup", "drop", "groove"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Sums the frames into the bar that holds their time, then divides by the frame counts. At least
// one downbeat is required, because bar_of returns 0 even for an empty list and that slot would
// not exist. A bar that receives no frames keeps the initial values of its features.
std::vector<BarFeatures> compute_bar_features(std::span<const float> db,
                                              const OnsetEnvelopes& envelopes,
                                              const BandFrames& bands, float duration) {
  const std::size_t bars = db.size();
  std::vector<BarFeatures> out(bars);
  std::vector<float> onset_sum(bars, 0.0f), low_sum(bars, 0.0f);
  std::vector<std::uint32_t> onset_count(bars, 0);
  for (std::size_t i = 0; i < envelopes.combined.size(); ++i) {
    const float t = envelopes.frame0_time + envelopes.hop * static_cast<float>(i);
    if (t < 0.0f || t > duration) continue;
    const std::size_t b = bar_of(db, t);
    onset_sum[b] += envelopes.combined[i];
    // The low band may be shorter than the combined envelope. Both share one frame count, so a
    // frame it lacks weighs as zero in the low mean.
    if (i < envelopes.low_band.size()) low_sum[b] += envelopes.low_band[i];
    onset_count[b] += 1;
  }
  std::vector<float> level_sum(bars * 3, 0.0f);
  std::vector<std::uint32_t> band_count(bars, 0);
  if (bands.band_interval > 0.0f) {
    const std::size_t frames = bands.band_levels.size() / 3;
    for (std::size_t k = 0; k < frames; ++k) {
      // A level frame is placed at the middle of its interval: frame 3 at an interval of 0.01
      // counts at 0.035. These times only grow, so the first one past the duration can end the
      // loop.
      const float t = bands.band_interval * (static_cast<float>(k) + 0.5f);
      if (t > duration) break;
      const std::size_t b = bar_of(db, t);
      for (int j = 0; j < 3; ++j) level_sum[3 * b + j] += bands.band_levels[3 * k + j];
      band_count[b] += 1;
    }
  }
  for (std::size_t b = 0; b < bars; ++b) {
    BarFeatures& f = out[b];
    if (onset_count[b] > 0) {
      const float count = static_cast<float>(onset_count[b]);
      f.onset_mean = onset_sum[b] / count;
      f.low_onset_mean = low_sum[b] / count;
    }
    if (band_count[b] > 0) {
      const float count = static_cast<float>(band_count[b]);
      f.low_level = level_sum[3 * b] / count;
      f.mid_level = level_sum[3 * b + 1] / count;
      f.high_level = level_sum[3 * b + 2] / count;
    }
    const float sum = f.high_level + (f.mid_level + f.low_level);
    // The ratio is the high band's share of the three levels. A nearly silent bar gets 0, which
    // avoids a division by a vanishing sum.
    f.high_ratio = sum > 0.0001f ? f.high_level / sum : 0.0f;
  }
  return out;
}

// Tries each length and offset as a grid and scores how far the grid's bars rise above the overall
// mean, weighted by how many bars it hits. For 32 bars with an accent of 1 on every eighth from
// bar 0 and 0 elsewhere, the mean is 0.125: length 8 scores (1 - 0.125) * 4 / 8 = 0.4375 and
// length 4 scores (0.5 - 0.125) * 8 / 8 = 0.375, so 8 wins.
PhraseChoice choose_phrase_length(std::span<const float> e) {
  const std::size_t bars = e.size();
  float mu_sum = 0.0f;
  for (const float v : e) mu_sum += v;
  const float mu = mu_sum / static_cast<float>(bars);
  const float norm = static_cast<float>(std::max<std::size_t>(bars / 4, 1));
  float own_best[4];
  std::uint32_t own_offset[4];
  float best = -1e9f;
  std::uint32_t best_length = 8;
  for (int li = 0; li < 4; ++li) {
    const std::uint32_t len = kPhraseLengths[li];
    own_best[li] = -1e9f;
    own_offset[li] = 0;
    if (len > bars) continue;
    for (std::uint32_t o = 0; o < len; ++o) {
      std::uint32_t m = 0;
      float sum = 0.0f;
      for (std::size_t b = o; b < bars; b += len) {
        ++m;
        sum += e[b];
      }
      // Fewer than three hits are too few to show a period. With 8 bars or fewer no grid gets that
      // far, the scores all stay at -1e9, and the selection below returns length 4 with offset 0.
      if (m < 3) continue;
      const float mf = static_cast<float>(m);
      const float score = ((sum / mf - mu) * mf) / norm;
      if (score > own_best[li]) {
        own_best[li] = score;
        own_offset[li] = o;
      }
      if (score > best) {
        best = score;
        best_length = len;
      }
    }
  }
  // The lengths are tried in ascending order, so a shorter phrase wins when it scores within 5 %
  // of the best. The margin is taken from the absolute value, which keeps the threshold below the
  // best score when that is negative too.
  const float thr = best - 0.05f * maxc(std::fabs(best), 0.0001f);
  for (int li = 0; li < 4; ++li) {
    if (kPhraseLengths[li] <= best_length && own_best[li] >= thr) {
      return {kPhraseLengths[li], own_offset[li]};
    }
  }
  return {best_length, 0};  // unreachable: the overall best length qualifies
}

float cosine_similarity(const std::array<float, 6>& a, const std::array<float, 6>& b) {
  float dot = 0.0f, aa = 0.0f, bb = 0.0f;
  for (int i = 0; i < 6; ++i) dot += a[i] * b[i];
  for (int i = 0; i < 6; ++i) aa += a[i] * a[i];
  for (int i = 0; i < 6; ++i) bb += b[i] * b[i];
  const float na = std::sqrt(aa), nb = std::sqrt(bb);
  // A vector of almost no length has no direction, so it counts as unlike everything instead of
  // dividing by zero.
  if (na < 1e-6f || nb < 1e-6f) return 0.0f;
  return dot / (na * nb);
}

// Standardises each feature over the whole track, so that features of different scale weigh alike
// in the similarities, and stores the length of each bar's vector so the similarity need not
// recompute it.
ZScores zscore_bar_features(std::span<const BarFeatures> bars) {
  const std::size_t count = bars.size();
  const float nb = static_cast<float>(count);
  ZScores out;
  out.z.resize(count);
  out.norm.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.z[i] = feature_row(bars[i]);
  for (int f = 0; f < 6; ++f) {
    float mean = 0.0f;
    for (std::size_t i = 0; i < count; ++i) mean += out.z[i][f] / nb;
    float var = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
      const float d = out.z[i][f] - mean;
      var += (d * d) / nb;
    }
    // A feature that hardly varies is divided by 1, so its column ends up near zero instead of
    // being blown up from rounding noise.
    const float sd = var > 1e-8f ? std::sqrt(var) : 1.0f;
    for (std::size_t i = 0; i < count; ++i) out.z[i][f] = (out.z[i][f] - mean) / sd;
  }
  for (std::size_t i = 0; i < count; ++i) {
    float s = 0.0f;
    for (int f = 0; f < 6; ++f) s += out.z[i][f] * out.z[i][f];
    out.norm[i] = s > 1e-8f ? std::sqrt(s) : 0.0f;
  }
  return out;
}

// Stores the cosine similarity just for pairs at most radius bars apart, one row of 2 * radius + 1
// cells per bar, so memory grows with the bar count times the radius and not with the square of
// the bars. With radius 2, the pair (5, 4) lands in cell 5 * 5 + 1 = 26. Cells past the ends of
// the track, and pairs with a zero norm, hold 0.
BandedSimilarity::BandedSimilarity(const ZScores& z, std::size_t radius)
    : bars_(z.z.size()), radius_(radius), band_(bars_ * (2 * radius + 1), 0.0f) {
  for (std::size_t a = 0; a < bars_; ++a) {
    const std::size_t lo = a > radius ? a - radius : 0;
    const std::size_t hi = std::min(a + radius, bars_ - 1);
    for (std::size_t b = lo; b <= hi; ++b) {
      float v = 0.0f;
      if (z.norm[a] >= 1e-6f && z.norm[b] >= 1e-6f) {
        float dot = 0.0f;
        for (int f = 0; f < 6; ++f) dot += z.z[a][f] * z.z[b][f];
        v = dot / (z.norm[a] * z.norm[b]);
      }
      band_[a * (2 * radius + 1) + (b + radius - a)] = v;
    }
  }
}

// No bounds are checked: a and b must be at most radius apart, or the index falls into another
// bar's row or outside the band.
float BandedSimilarity::at(std::size_t a, std::size_t b) const {
  return band_[a * (2 * radius_ + 1) + (b + radius_ - a)];
}

// Slides a checkerboard of up to k bars each way along the diagonal. Pairs on the same side of bar
// i add their similarity and pairs across it subtract theirs, so the sum is high where two uniform
// but different stretches meet. The first and last bar keep a raw value of 0, which still enters
// the mean and deviation.
std::vector<float> novelty_zscores(const BandedSimilarity& sim, std::size_t bars, std::size_t k) {
  std::vector<float> nov(bars, 0.0f);
  for (std::size_t i = 1; i + 1 < bars; ++i) {
    const std::size_t lo = i > k ? i - k : 0;
    const std::size_t hi = std::min(i + k, bars - 1);
    float sum = 0.0f;
    for (std::size_t a = lo; a <= hi; ++a) {
      for (std::size_t b = lo; b <= hi; ++b) {
        // A bar's similarity with itself says nothing about a change, so the diagonal is left out.
        if (a == b) continue;
        const bool same_side = (a <= i) == (b <= i);
        const float v = sim.at(a, b);
        sum += same_side ? v : -v;
      }
    }
    nov[i] = sum;
  }
  const float nb = static_cast<float>(bars);
  float total = 0.0f;
  for (const float v : nov) total += v;
  const float mu = total / nb;
  float var = 0.0f;
  for (const float v : nov) var += (v - mu) * (v - mu) / nb;
  const float sd = var > 1e-12f ? std::sqrt(var) : 1.0f;
  for (float& v : nov) v = (v - mu) / sd;
  return nov;
}

// Works in stages whose order matters: peaks are picked, thinned from the strongest down, snapped
// to the phrase grid, filtered by contrast, and finally sorted and spaced. The result ascends
// strictly and leaves out bar 0, which analyze_structure relies on when it builds segments from
// it.
std::vector<std::uint32_t> find_section_boundaries(std::span<const float> z,
                                                   std::span<const BarFeatures> bars,
                                                   const BandedSimilarity& sim,
                                                   PhraseChoice phrase,
                                                   const StructureParams& params) {
  const std::size_t count = bars.size();
  const std::uint32_t len = phrase.length;
  const std::uint32_t off = phrase.offset;

  std::vector<BoundaryCandidate> candidates;
  for (std::size_t i = 1; i + 1 < count; ++i) {
    // The negated comparison also rejects a NaN score, which would slip through a plain less-than
    // test.
    if (!(z[i] >= params.novelty_threshold)) continue;
    bool peak = true;
    for (std::size_t j = std::max<std::size_t>(i >= 2 ? i - 2 : 0, 1);
         j <= std::min(i + 2, count - 1); ++j) {
      // Neighbours up to two bars away may be equal, so each bar of a flat top counts as a peak.
      // The suppression below thins them out.
      if (j != i && !(z[i] >= z[j])) peak = false;
    }
    if (peak) candidates.push_back({static_cast<std::uint32_t>(i), z[i]});
  }
  // The strongest come first, so a weaker candidate gives way to a stronger neighbour. The sort is
  // stable, so among equal scores the earlier bar is accepted first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const BoundaryCandidate& a, const BoundaryCandidate& b) { return a.z > b.z; });

  // Non-maximum suppression within half a phrase.
  const std::uint32_t min_gap = std::max<std::uint32_t>(len, 3) / 2;
  std::vector<BoundaryCandidate> accepted;
  for (const BoundaryCandidate& c : candidates) {
    bool near = false;
    for (const BoundaryCandidate& a : accepted) {
      const std::uint32_t d = a.bar > c.bar ? a.bar - c.bar : c.bar - a.bar;
      if (d < min_gap) near = true;
    }
    if (!near) accepted.push_back(c);
  }

  // Snapping to the nearest phrase start, unless the boundary is strong and the bass changes.
  float max_low = 0.0f;
  for (const BarFeatures& b : bars) {
    if (b.low_level > max_low) max_low = b.low_level;
  }
  std::vector<BoundaryCandidate> snapped;
  for (BoundaryCandidate c : accepted) {
    const std::uint32_t b = c.bar;
    const bool keep = c.z >= params.strong_boundary_z && b + 1 < count &&
                      std::fabs(bars[b + 1].low_level - bars[b].low_level) >=
                          params.bass_change_fraction * max_low;
    if (!keep) {
      const std::uint32_t lo = b > len ? b - len : 0;
      const std::uint32_t hi = std::min<std::uint32_t>(b + len, static_cast<std::uint32_t>(count - 1));
      bool found = false;
      std::uint32_t best = b, best_dist = 0;
      // Looks for grid bars up to one phrase either side. With length 8, offset 2 and a boundary
      // at 13, the starts 10 and 18 are 3 and 5 away, so it moves to 10. At 14 both are 4 away and
      // the strict comparison keeps the earlier one. Starting at the offset or later keeps s - off
      // from wrapping below zero.
      for (std::uint32_t s = std::max(lo, off); s <= hi; ++s) {
        if ((s - off) % len != 0) continue;
        const std::uint32_t d = s > b ? s - b : b - s;
        if (!found || d < best_dist) {
          found = true;
          best = s;
          best_dist = d;
        }
      }
      c.bar = best;
    }
    // A boundary snapped to bar 0 would open an empty section, as the first one begins there
    // anyway.
    if (c.bar != 0) snapped.push_back(c);
  }

  // Contrast filter: weak boundaries between two alike sides go.
  std::vector<std::uint32_t> kept;
  // analyze_structure computes the same window to size the similarity band. Change both together,
  // or the lookups below may reach outside the stored cells.
  const std::uint32_t window = std::min<std::uint32_t>(
      std::max<std::uint32_t>(whole_part(params.contrast_window_bars), 2),
      static_cast<std::uint32_t>(count / 4));
  for (const BoundaryCandidate& c : snapped) {
    if (params.contrast_filter && c.z < params.contrast_max_z) {
      const std::size_t b = c.bar;
      const std::size_t left_lo = b > window ? b - window : 0;
      const std::size_t right_hi = std::min<std::size_t>(b + window, count);
      // The mean similarity across the boundary is judged when both sides have at least two bars.
      // Closer to the ends of the track the boundary is kept untested.
      if (b - left_lo >= 2 && right_hi - b >= 2) {
        float sum = 0.0f;
        for (std::size_t r = left_lo; r < b; ++r) {
          for (std::size_t col = b; col < right_hi; ++col) sum += sim.at(r, col);
        }
        const float mean = sum / static_cast<float>((b - left_lo) * (right_hi - b));
        if (mean >= params.contrast_similarity) continue;
      }
    }
    kept.push_back(c.bar);
  }

  std::sort(kept.begin(), kept.end());
  // Snapping can move two boundaries onto the same phrase start, so duplicates are removed once
  // the list is sorted.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // The smallest spacing is a quarter phrase but at least two bars: lengths 4 and 8 give 2, 16
  // gives 4, 32 gives 8. Where two are closer, the earlier bar stays, whatever their strength.
  const std::uint32_t gap = std::max<std::uint32_t>(len, 11) / 4;
  std::vector<std::uint32_t> out;
  for (const std::uint32_t b : kept) {
    if (out.empty() || b >= out.back() + gap) out.push_back(b);
  }
  return out;
}

// Averages the bar features over each half-open segment [start_bar, end_bar) and fits a line to
// its energy. The slopes are scaled in a second pass, because they need the median energy of all
// segments.
std::vector<SectionStats> compute_section_stats(std::span<const BarSegment> segments,
                                                std::span<const BarFeatures> bars,
                                                const ZScores& z, std::uint32_t phrase_bars) {
  std::vector<SectionStats> out(segments.size());
  std::vector<float> energies(segments.size());
  std::vector<float> raw_slope(segments.size());
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const std::uint32_t b0 = segments[s].start_bar, b1 = segments[s].end_bar;
    const std::uint32_t len = b1 - b0;
    const float lf = static_cast<float>(len);
    SectionStats& st = out[s];
    std::array<float, 6> mean{};
    for (std::uint32_t i = b0; i < b1; ++i) {
      const std::array<float, 6> row = feature_row(bars[i]);
      for (int f = 0; f < 6; ++f) {
        mean[f] += row[f] / lf;
        st.z_means[f] += z.z[i][f] / lf;
      }
    }
    st.means = {mean[0], mean[1], mean[2], mean[3], mean[4], mean[5]};
    st.bars = std::max<std::uint32_t>(len, 1);
    float energy = 0.0f;
    for (std::uint32_t i = b0; i < b1; ++i) energy += bars[i].energy() / lf;
    st.energy = energy;
    // The head is the first phrase of the section, or the whole of a shorter one. The drop rule
    // uses it to demand that the energy is there from the start.
    const std::uint32_t head = std::min(phrase_bars, len);
    const float hf = static_cast<float>(head);
    float head_energy = 0.0f;
    for (std::uint32_t i = b0; i < b0 + head; ++i) head_energy += bars[i].energy() / hf;
    st.head_energy = head_energy;
    float sx = 0.0f, sy = 0.0f;
    for (std::uint32_t i = b0; i < b1; ++i) {
      sx += static_cast<float>(i);
      sy += bars[i].energy();
    }
    const float mx = sx / lf, my = sy / lf;
    float cov = 0.0f, var = 0.0f;
    for (std::uint32_t i = b0; i < b1; ++i) {
      const float dx = static_cast<float>(i) - mx;
      cov += dx * (bars[i].energy() - my);
      var += dx * dx;
    }
    // Least-squares slope of the energy per bar. A single bar has no spread in time and gets 0.
    raw_slope[s] = var > 1e-6f ? cov / var : 0.0f;
    energies[s] = energy;
  }
  const float emed = maxc(median_of(energies), 0.0001f);
  for (std::size_t s = 0; s < out.size(); ++s) {
    // Turns the slope per bar into the change over one phrase relative to the median section
    // energy: 0.01 per bar with 8-bar phrases and a median of 0.4 gives 0.2. The slope thresholds
    // in label_sections are therefore independent of loudness and phrase length.
    out[s].slope = raw_slope[s] * static_cast<float>(phrase_bars) / emed;
  }
  return out;
}

// ---- labelling ------------------------------------------------------------------------------------

namespace {

// Running sums over the sections that share a union-find root. mean() divides by count, so it
// needs at least one member, which clusters_of adds as soon as it creates an entry.
struct SectionCluster {
  std::size_t root;
  float energy_sum = 0.0f;
  float low_sum = 0.0f;
  std::uint32_t count = 0;
  float mean() const { return energy_sum / static_cast<float>(count); }
  float low_ratio() const {
    const float m = mean();
    return m < 1e-6f ? 0.0f : (low_sum / static_cast<float>(count)) / m;
  }
};

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      // Points each visited node at its grandparent, which shortens the path for later lookups
      // without changing any root.
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  // Both arguments must be roots. Redirecting an inner node would cut it off from the rest of its
  // group.
  void attach(std::size_t root, std::size_t to) { parent_[root] = to; }

 private:
  std::vector<std::size_t> parent_;
};

std::vector<SectionCluster> clusters_of(std::span<const std::size_t> members,
                                        std::span<const SectionStats> s, UnionFind& uf) {
  std::vector<SectionCluster> out;
  for (const std::size_t u : members) {
    const std::size_t root = uf.find(u);
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const SectionCluster& c) { return c.root == root; });
    if (it == out.end()) {
      out.push_back({root});
      it = out.end() - 1;
    }
    it->energy_sum += s[u].energy;
    it->low_sum += s[u].means.low_level;
    it->count += 1;
  }
  return out;
}

// The repeated cluster (count >= 2) with the highest mean, the later of equals; null when none.
const SectionCluster* loudest_repeated(const std::vector<SectionCluster>& clusters) {
  const SectionCluster* best = nullptr;
  for (const SectionCluster& c : clusters) {
    if (c.count >= 2 && (best == nullptr || c.mean() >= best->mean())) best = &c;
  }
  return best;
}

}  // namespace

// Labels in passes from the most certain position to the least: edges, neighbour rules, clusters,
// then corrections around choruses and drops. Most passes skip sections that already have a label,
// while the corrections overwrite on purpose, so the order of the passes is part of the result. A
// lone section passes over the trim and outro rules and comes out as an intro.
std::vector<SectionLabel> label_sections(std::span<const SectionStats> s,
                                         std::uint32_t phrase_bars, const StructureParams& p) {
  using K = SectionKind;
  const std::size_t n = s.size();
  std::vector<bool> has(n, false);
  std::vector<SectionLabel> label(n, {K::Groove, 0.0f});
  const auto set = [&](std::size_t i, K kind, float conf) {
    has[i] = true;
    label[i] = {kind, conf};
  };
  const auto is = [&](std::size_t i, K kind) { return has[i] && label[i].kind == kind; };
  if (n == 0) return label;

  const float lf = static_cast<float>(phrase_bars);
  std::vector<float> energy(n), low(n);
  float max_e = 0.0f, max_low = 0.0f, max_low_onset = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    energy[i] = s[i].energy;
    low[i] = s[i].means.low_level;
    if (s[i].energy > max_e) max_e = s[i].energy;
    if (s[i].means.low_level > max_low) max_low = s[i].means.low_level;
    if (s[i].means.low_onset_mean > max_low_onset) max_low_onset = s[i].means.low_onset_mean;
  }
  const float med_e = maxc(median_of(energy), 0.0001f);
  const float med_low = maxc(median_of(low), 0.0001f);
  const std::uint32_t min_bars = std::max<std::uint32_t>(phrase_bars / 2, 2);
  const float two_slope = p.slope_threshold + p.slope_threshold;

  // Edge sections.
  if (n > 1) {
    if (s[0].bars < min_bars) set(0, K::Trim, 0.9f);
    if (s[n - 1].bars < min_bars) set(n - 1, K::Trim, 0.9f);
  }
  if (!has[0]) set(0, K::Intro, 0.6f + 0.3f * clampf(s[0].slope / two_slope, 0.0f, 1.0f));
  if (n >= 2 && !has[n - 1]) set(n - 1, K::Outro, s[n - 1].slope < 0.0f ? 0.85f : 0.55f);
  if (n >= 2 && p.extend_outro) {
    std::size_t f = n - 1;
    // Walks back from the end while sections stay below 80 % of the peak and are not much quieter
    // than their successor. For energies 1.0, 0.7, 0.5, 0.4 it reaches section 1. As 0.7 exceeds
    // 1.05 * 0.4, the energy really falls, and sections 1 to 3 become the outro, replacing a trim
    // at the end as well.
    for (std::size_t k = n - 2; k >= 1; --k) {
      if (!(energy[k] < 0.8f * max_e && energy[k] >= 0.7f * energy[k + 1])) break;
      f = k;
    }
    if (energy[f] > 1.05f * energy[n - 1]) {
      for (std::size_t i = f; i < n; ++i) set(i, K::Outro, 0.65f);
    }
  }

  // Rules on one section and its neighbours.
  const auto quiet = [&](std::size_t i) {
    return low[i] < p.quiet_low_fraction * med_low && energy[i] < p.quiet_energy_fraction * med_e;
  };
  const auto bassless = [&](std::size_t i) {
    return low[i] < p.bassless_low_fraction * med_low &&
           s[i].means.low_onset_mean < p.bassless_low_onset_fraction * max_low_onset;
  };
  if (n >= 3) {
    // Runs from left to right because the drop rule reads the label just given to the previous
    // section. The drop test comes first, so a loud section after a lull is not taken for a
    // buildup when it also rises.
    for (std::size_t i = 1; i + 1 < n; ++i) {
      if (has[i]) continue;
      const bool after_lull = is(i - 1, K::Break) || is(i - 1, K::Breakdown) || is(i - 1, K::Buildup);
      const float drop_thr = p.drop_energy_ratio * maxc(energy[i - 1], 0.0001f);
      if (after_lull && energy[i] > drop_thr &&
          (!p.drop_head_check || s[i].head_energy > drop_thr) &&
          low[i] > p.drop_low_fraction * max_low) {
        set(i, K::Drop,
            0.5f + 0.4f * clampf(2.0f * (energy[i] / energy[i - 1] - p.drop_energy_ratio), 0.0f, 1.0f));
      } else if (s[i].slope > p.slope_threshold && s[i].bars <= 4 * phrase_bars && !quiet(i) &&
                 energy[i + 1] > p.buildup_next_energy_ratio * maxc(energy[i], 0.0001f)) {
        set(i, K::Buildup, 0.5f + 0.3f * clampf(s[i].slope / two_slope, 0.0f, 1.0f));
      } else if (quiet(i) || (bassless(i) && energy[i] < p.bassless_energy_fraction * med_e)) {
        set(i, s[i].bars < 2 * phrase_bars ? K::Break : K::Breakdown,
            0.5f + 0.3f * clampf(1.0f - energy[i] / (p.quiet_energy_fraction * med_e), 0.0f, 1.0f));
      }
    }
  }

  std::vector<std::size_t> unlabelled;
  for (std::size_t i = 0; i < n; ++i) {
    if (!has[i]) unlabelled.push_back(i);
  }
  // The whole block, with the filling between drops and the late outro, runs just when the rules
  // above left some section open.
  if (!unlabelled.empty()) {
    // Clusters of alike sections.
    UnionFind uf(n);
    for (std::size_t a = 0; a < unlabelled.size(); ++a) {
      for (std::size_t b = a + 1; b < unlabelled.size(); ++b) {
        const std::size_t u = unlabelled[a], v = unlabelled[b];
        // One alike pair is enough to join two groups, so sections can share a cluster through a
        // chain of others without being alike themselves.
        if (cosine_similarity(s[u].z_means, s[v].z_means) >= p.cluster_similarity &&
            uf.find(u) != uf.find(v)) {
          uf.attach(uf.find(u), uf.find(v));
        }
      }
    }
    const std::vector<SectionCluster> clusters = clusters_of(unlabelled, s, uf);

    // The drop group: the loudest repeated, bass-heavy cluster that dominates the others.
    const SectionCluster* drop_group = nullptr;
    if (const SectionCluster* top = loudest_repeated(clusters)) {
      float other = 0.0f;
      bool any_other = false;
      for (const SectionCluster& c : clusters) {
        // The address identifies the top cluster, which works because the pointer refers into this
        // same vector. Clusters with a single section do not count as rivals.
        if (&c == top || c.count < 2) continue;
        if (!any_other || c.mean() > other) other = c.mean();
        any_other = true;
      }
      if (top->mean() >= p.drop_group_energy_ratio * med_e &&
          top->low_ratio() >= p.drop_group_low_ratio &&
          (!any_other || top->mean() >= p.drop_group_dominance * other)) {
        drop_group = top;
      }
    }
    float drop_mean = 0.0f;
    if (drop_group != nullptr) {
      drop_mean = drop_group->mean();
      std::size_t earliest = n;
      for (const std::size_t u : unlabelled) {
        if (uf.find(u) == drop_group->root) {
          set(u, K::Drop, 0.72f);
          earliest = std::min(earliest, u);
        }
      }
      // When the first drop would follow an intro with hardly any low onsets directly, that
      // section is taken as the buildup instead.
      if (p.drop_entry_check && p.buildup_before_drop && earliest != 0 && earliest < n &&
          is(earliest - 1, K::Intro) &&
          s[earliest - 1].means.low_onset_mean <= p.intro_low_onset_fraction * max_low_onset) {
        set(earliest, K::Buildup, 0.6f);
      }
    }

    // The second group: more drops when loud and bass-heavy enough, else the choruses.
    std::vector<std::size_t> rest;
    for (const std::size_t u : unlabelled) {
      if (!has[u]) rest.push_back(u);
    }
    // Grouped again with the same union-find, so the roots still match those of the first round.
    // The drop group is gone from the list, as its members are labelled by now.
    const std::vector<SectionCluster> second = clusters_of(rest, s, uf);
    bool have_chorus = false;
    std::size_t chorus_root = 0;
    if (const SectionCluster* top = loudest_repeated(second)) {
      const float mean = top->mean();
      const bool more_drops =
          drop_group != nullptr &&
          (top->low_sum / static_cast<float>(top->count)) / maxc(mean, 0.0001f) >=
              p.drop_group_low_ratio &&
          mean >= p.second_drop_energy_ratio * drop_mean;
      if (more_drops) {
        for (const std::size_t u : rest) {
          if (uf.find(u) == top->root) set(u, K::Drop, 0.7f);
        }
      } else {
        have_chorus = true;
        chorus_root = top->root;
      }
    } else if (!rest.empty()) {
      std::size_t loudest = rest[0];
      for (const std::size_t u : rest) {
        if (energy[u] > energy[loudest]) loudest = u;
      }
      if (energy[loudest] > 0.0f) {
        have_chorus = true;
        // No cluster in the rest has two members here, so the loudest section is its own root and
        // its index can stand for the cluster.
        chorus_root = loudest;
      }
    }

    for (const std::size_t u : unlabelled) {
      if (has[u]) continue;
      if (have_chorus && uf.find(u) == chorus_root) {
        set(u, K::Chorus, 0.7f);
        continue;
      }
      // Compared with every section that entered the clustering, the drops and choruses included.
      // Starting at 0 makes negative similarities count as no likeness.
      float max_sim = 0.0f;
      for (const std::size_t v : unlabelled) {
        if (v == u) continue;
        const float c = cosine_similarity(s[u].z_means, s[v].z_means);
        if (c > max_sim) max_sim = c;
      }
      if (max_sim < p.bridge_similarity && s[u].bars <= 4 * phrase_bars) {
        set(u, K::Bridge, 0.5f);
      } else if (s[u].means.low_onset_mean > p.verse_low_onset_fraction * max_low_onset) {
        set(u, K::Verse, 0.6f);
      } else {
        set(u, K::Instrumental, 0.5f);
      }
    }

    // Pre- and post-chorus around the choruses.
    if (is(0, K::Chorus) && n > 1 && is(1, K::Verse) && static_cast<float>(s[1].bars) < lf &&
        s[1].means.high_ratio < s[0].means.high_ratio) {
      set(1, K::PostChorus, 0.55f);
    }
    // Refines verses next to a chorus: a short rising one before it becomes a pre-chorus, and one
    // shorter than a phrase with a smaller share of highs after it a post-chorus.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (!is(i + 1, K::Chorus)) continue;
      if (is(i, K::Verse) && s[i].bars <= 2 * phrase_bars && s[i].slope > p.slope_threshold) {
        set(i, K::PreChorus, 0.55f);
      }
      if (i + 2 < n && is(i + 2, K::Verse) && s[i + 2].bars < phrase_bars &&
          s[i + 2].means.high_ratio < s[i + 1].means.high_ratio) {
        set(i + 2, K::PostChorus, 0.55f);
      }
    }

    if (p.fill_between_drops && drop_group != nullptr && n >= 3) {
      for (std::size_t i = 0; i + 2 < n; ++i) {
        if (is(i, K::Drop) && is(i + 2, K::Drop) && !is(i + 1, K::Intro) &&
            !is(i + 1, K::Outro) && !is(i + 1, K::Drop)) {
          set(i + 1, energy[i + 1] >= 0.95f * drop_mean ? K::Drop : K::Breakdown, 0.62f);
        }
      }
    }

    // A long loud section just before a short tail becomes the outro.
    if (p.late_outro && n > 1) {
      float total = 0.0f;
      std::size_t stop = 0;
      // Steps back over the outro and very short sections to the first substantial one, or to
      // where the bars passed, its own included, exceed the allowed tail. A stop of 0 means that
      // nothing was found, since the loop ends before section 0.
      for (std::size_t k = n - 1; k >= 1; --k) {
        total += static_cast<float>(s[k].bars);
        if ((!is(k, K::Outro) && s[k].bars >= min_bars) || total > p.outro_tail_bars) {
          stop = k;
          break;
        }
      }
      if (stop != 0 && !is(stop, K::Outro) && !is(stop, K::Drop) &&
          energy[stop] >= p.late_outro_energy_fraction * max_e &&
          static_cast<float>(s[stop].bars) >= p.late_outro_min_bars &&
          static_cast<float>(s[stop].bars) <= p.late_outro_max_bars) {
        set(stop, K::Outro, 0.6f);
      }
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (has[i]) continue;
    set(i, s[i].means.low_onset_mean > p.verse_low_onset_fraction * max_low_onset ? K::Groove
                                                                                  : K::Instrumental,
        0.45f);
  }
  return label;
}

// Returns an empty result for fewer than 8 bars or a duration that is not positive, NaN included.
// The steps after this rely on that minimum: a quarter of the bars is then at least 2, enough for
// the contrast window.
StructureResult analyze_structure(std::span<const float> db, const OnsetEnvelopes& envelopes,
                                  const BandFrames& bands, float duration,
                                  const StructureParams& params) {
  StructureResult out;
  const std::size_t count = db.size();
  if (!(duration > 0.0f) || count < 8) return out;

  const std::vector<BarFeatures> bars = compute_bar_features(db, envelopes, bands, duration);
  std::vector<float> profile(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The accent of a bar is its onset strength plus half the jump in energy from the bar before.
    // Bar 0 has no predecessor and uses its own energy, as if silence came first.
    profile[i] = i == 0 ? bars[0].onset_mean + bars[0].energy() * 0.5f
                        : bars[i].onset_mean + std::fabs(bars[i].energy() - bars[i - 1].energy()) * 0.5f;
  }
  const PhraseChoice phrase = choose_phrase_length(profile);
  for (std::size_t d = phrase.offset; d < count; d += phrase.length) out.phrase_starts.push_back(db[d]);
  out.phrase_bars = phrase.length;

  const ZScores z = zscore_bar_features(bars);
  const std::size_t k = std::max<std::size_t>(std::min<std::size_t>(count / 2, phrase.length), 1);
  const std::size_t window = std::min<std::size_t>(
      std::max<std::uint32_t>(whole_part(params.contrast_window_bars), 2), count / 4);
  // The novelty pairs lie within 2k of each other, the contrast pairs within 2 windows.
  const BandedSimilarity sim(z, std::max(2 * k, 2 * window));
  const std::vector<float> novelty = novelty_zscores(sim, count, k);
  const std::vector<std::uint32_t> cuts = find_section_boundaries(novelty, bars, sim, phrase, params);

  std::vector<BarSegment> segments;
  std::uint32_t start = 0;
  for (const std::uint32_t b : cuts) {
    if (start < b) segments.push_back({start, b});
    start = b;
  }
  if (start < count) segments.push_back({start, static_cast<std::uint32_t>(count)});

  const std::vector<SectionStats> stats = compute_section_stats(segments, bars, z, phrase.length);
  const std::vector<SectionLabel> labels = label_sections(stats, phrase.length, params);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const BarSegment& seg = segments[i];
    // The sections cover the track without gaps: the first starts at time 0 even if its downbeat
    // is later, matching bar_of, which assigns earlier frames to bar 0, and the last one runs to
    // the duration.
    out.sections.push_back({seg.start_bar == 0 ? 0.0f : db[seg.start_bar],
                            seg.end_bar < count ? db[seg.end_bar] : duration,
                            labels[i].confidence, labels[i].kind});
  }
  return out;
}

}  // namespace sonalith
