#include "audio/host/pcm_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <soxr.h>

#include <sonalith/numeric.h>
#include <sonalith/vocoder.h>

#include "morva/shell/huge_pages.h"
#include "morva/shell/json.h"
#include "audio/render_pass.h"

namespace morva::audio::host {

std::string buffer_key(const std::string& buffer_id, const std::optional<std::string>& path) {
  return path ? *path : "upload:" + buffer_id;
}

void reserve_samples(std::vector<float>& samples, std::size_t frames) {
  samples.reserve(frames);
  const std::size_t bytes = samples.capacity() * sizeof(float);
  if (bytes >= 4 * shell::kHugePageBytes) shell::advise_huge_pages(samples.data(), bytes);
}

void zero_non_finite(std::span<float> samples) {
  // On the bits and four samples at a time, without a branch: a float is non-finite exactly when
  // its exponent bits are all set. (A track's worth of samples passes here as it enters.)
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  constexpr Lanes kExponent = {0x7f800000u, 0x7f800000u, 0x7f800000u, 0x7f800000u};
  std::size_t i = 0;
  for (; i + 4 <= samples.size(); i += 4) {
    Lanes bits;
    std::memcpy(&bits, samples.data() + i, sizeof bits);
    bits &= ~((bits & kExponent) == kExponent);  // the comparison's lanes are all ones or zero
    std::memcpy(samples.data() + i, &bits, sizeof bits);
  }
  for (; i < samples.size(); ++i)
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
}

void each_channel_second_apart(std::size_t n, const std::function<void(std::size_t)>& each) {
  std::exception_ptr second_threw;
  std::thread helper;
  if (n >= 2) {
    try {
      helper = std::thread([&] {
        try {
          each(1);
        } catch (...) {
          second_threw = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  try {
    for (std::size_t c = 0; c < n; ++c)
      if (c != 1 || !helper.joinable()) each(c);
  } catch (...) {
    if (helper.joinable()) helper.join();
    throw;
  }
  if (helper.joinable()) helper.join();
  if (second_threw) std::rethrow_exception(second_threw);
}

bool usable_rate(double rate) { return std::isfinite(rate) && rate >= kMinSampleRate; }

namespace {

// The resampler takes a track in pieces of this many frames: handed a whole track at once, its
// filter stages pass every intermediate buffer through main memory, about 13 times slower (six
// minutes of one channel: 1.6 s against 0.12 s), for the same output bit for bit.
constexpr std::size_t kResampleChunkFrames = std::size_t{1} << 16;

struct SoxrDelete {
  void operator()(soxr_t r) const { soxr_delete(r); }
};

// One channel through libsoxr's linear-phase high-quality filter (20-bit, passband to 91 % of the
// lower Nyquist), which is aligned in time: output frame j sits at input position j × s / t, as
// the positions of the engine's grids assume. The output is exactly `frames` long; whatever the
// filter yields short of that at the very end holds its last sample.
Result<bool> resample_channel(const std::vector<float>& x, double s, double t, std::vector<float>& y,
                              std::size_t frames) {
  reserve_samples(y, frames);
  y.resize(frames);
  if (x.empty()) {
    std::fill(y.begin(), y.end(), 0.0f);
    return true;
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t e = nullptr;
  std::unique_ptr<soxr, SoxrDelete> r(soxr_create(s, t, 1, &e, &io, &q, nullptr));
  if (e || !r) return Error{std::string("resampler: ") + (e ? e : "cannot be created")};
  std::size_t read = 0, done = 0;
  while (done < frames) {
    // Past the input, a null input tells the filter to give out what it still holds.
    const bool flushing = read == x.size();
    const std::size_t take = flushing ? 0 : std::min(kResampleChunkFrames, x.size() - read);
    std::size_t used = 0, made = 0;
    if ((e = soxr_process(r.get(), flushing ? nullptr : x.data() + read, take, &used, y.data() + done, frames - done,
                          &made)))
      return Error{std::string("resampler: ") + e};
    read += used;
    done += made;
    if (used == 0 && made == 0) break;
  }
  const float hold = done ? y[done - 1] : x.back();
  std::fill(y.begin() + static_cast<std::ptrdiff_t>(done), y.end(), hold);
  return true;
}

}  // namespace

Result<std::shared_ptr<const DecodedPcm>> resample_pcm(const std::shared_ptr<const DecodedPcm>& source, double t) {
  const DecodedPcm& src = *source;
  const double s = src.sample_rate;
  if (!usable_rate(s)) return Error{"sample rate " + shell::format_float(s) + " is not a usable rate"};
  if (!usable_rate(t)) return Error{"target rate " + shell::format_float(t) + " is not a usable rate"};
  if (std::fabs(s - t) < 0.5) return source;
  auto out = std::make_shared<DecodedPcm>();
  // The length rule keeps every position and grid where the page expects it.
  const double m_real = sonalith::round_half_away(static_cast<double>(src.frames()) * (t / s));
  const std::size_t m = std::max<std::size_t>(1, static_cast<std::size_t>(m_real));
  out->sample_rate = t;
  out->channels.resize(src.channels.size());
  // The filter is most of a track's load time: two channels run at once. Channels 0, 2, 3, …
  // run in turn and stop at the first that fails; that failure is the answer before channel 1's.
  std::vector<Result<bool>> done(src.channels.size(), Result<bool>(true));
  each_channel_second_apart(src.channels.size(), [&](std::size_t c) {
    if (c >= 2 && !done[c == 2 ? 0 : c - 1]) return;
    done[c] = resample_channel(src.channels[c], s, t, out->channels[c], m);
  });
  for (std::size_t c = 0; c < done.size(); ++c)
    if (c != 1 && !done[c]) return Error{done[c].error()};
  if (done.size() >= 2 && !done[1]) return Error{done[1].error()};
  return std::shared_ptr<const DecodedPcm>(std::move(out));
}

namespace {

void erase_key(WorkerState& st, const std::string& key) {
  for (auto it = st.pcm_cache.begin(); it != st.pcm_cache.end();) {
    if (it->first.first == key) it = st.pcm_cache.erase(it);
    else ++it;
  }
}

}  // namespace

void cache_insert(WorkerState& st, const std::string& key, std::uint32_t rk, std::shared_ptr<const DecodedPcm> pcm,
                  const std::set<std::string>& also_keep) {
  erase_key(st, key);
  st.pcm_cache[{key, rk}] = std::move(pcm);
  std::erase(st.pcm_recency, key);
  st.pcm_recency.push_back(key);
  if (st.pcm_recency.size() <= kCacheKeys) return;
  std::set<std::string> in_use = also_keep;
  for (const auto& [id, handed] : st.handed)
    if (handed.buffer_key) in_use.insert(*handed.buffer_key);
  in_use.insert(key);
  for (auto it = st.pcm_recency.begin(); it != st.pcm_recency.end() && st.pcm_recency.size() > kCacheKeys;) {
    if (in_use.count(*it)) {
      ++it;
      continue;
    }
    erase_key(st, *it);
    it = st.pcm_recency.erase(it);
  }
}

std::shared_ptr<const DecodedPcm> cache_lookup(const WorkerState& st, const std::string& key, std::uint32_t rk) {
  auto it = st.pcm_cache.find({key, rk});
  return it == st.pcm_cache.end() ? nullptr : it->second;
}

std::shared_ptr<const DecodedPcm> cached_at_other_rate(const WorkerState& st, const std::string& key,
                                                       std::uint32_t rk) {
  for (const auto& [k, v] : st.pcm_cache)
    if (k.first == key && k.second != rk) return v;
  return nullptr;
}

bool cached_at_any_rate(const WorkerState& st, const std::string& key) {
  for (const auto& [k, v] : st.pcm_cache)
    if (k.first == key) return true;
  return false;
}

std::unique_ptr<sonalith::StereoPeakLockStream> spare_vocoder_for(const DecodedPcm& pcm) {
  return sonalith::StereoPeakLockStream::create(pcm.sample_rate, 1.0, 1.0, 0.0).stream;
}

void install_pcm_into_source(SourceNode& s, const std::shared_ptr<const DecodedPcm>& pcm) {
  s.vocoder.reset();
  // Key lock that starts later takes this one, so the render thread never builds a vocoder.
  s.spare_vocoder = spare_vocoder_for(*pcm);
  reset_source_for_pcm(s, pcm);
}

namespace {
template <class Match>
void install_where(RenderGraph* g, const std::shared_ptr<const DecodedPcm>& pcm, Match match) {
  if (!g) return;
  for (RenderNode& node : g->nodes) {
    auto* s = std::get_if<SourceNode>(&node);
    if (s && !s->pcm && match(*s)) install_pcm_into_source(*s, pcm);
  }
}
}  // namespace

void install_pcm_by_path(RenderGraph* g, const std::string& path, const std::shared_ptr<const DecodedPcm>& pcm) {
  install_where(g, pcm, [&](const SourceNode& s) { return s.buffer_key && *s.buffer_key == path; });
}

void install_pcm_by_upload_id(RenderGraph* g, const std::string& id, const std::shared_ptr<const DecodedPcm>& pcm) {
  install_where(g, pcm, [&](const SourceNode& s) { return s.buffer && *s.buffer == id; });
}

void hand_over_pcm_locked(EngineContext& ctx, InstallPcm::Match match, const std::string& key,
                          const std::shared_ptr<const DecodedPcm>& pcm) {
  InstallPcm m{match, key, pcm, {}, {}};
  for (const auto& [id, handed] : ctx.worker.handed) {
    const bool wants = match == InstallPcm::Match::BufferKey ? handed.buffer_key == key : handed.state.buffer == key;
    if (wants && !handed.state.pcm) m.spares.push_back(spare_vocoder_for(*pcm));
  }
  if (m.spares.empty()) return;
  m.released.reserve(2 * m.spares.size());
  ctx.handover.push(std::move(m));
}

}  // namespace morva::audio::host
