// Decoded audio at the engine rate: the buffer key, the band-limited resampler, the small
// cache of decoded buffers (four keys, most recent last) and filling the sources of a render graph
// that wait for audio.
//
// Everything that takes a `WorkerState&` expects the worker lock held. Realtime-safe: no.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/engine_state.h"
#include "audio/pcm.h"
#include "audio/render_graph.h"
#include "audio/result.h"

namespace morva::audio::host {

constexpr std::size_t kCacheKeys = 4;
// Rates below this are refused: from such a rate the resampler would make an absurdly long buffer.
constexpr double kMinSampleRate = 1000.0;

// The path, or "upload:" + the buffer id.
std::string buffer_key(const std::string& buffer_id, const std::optional<std::string>& path);

// Reserves room for `frames` samples and asks the kernel to back a large reservation with huge
// pages, which makes filling a whole decoded track several times cheaper in page faults.
void reserve_samples(std::vector<float>& samples, std::size_t frames);

// Non-finite samples become 0 where audio enters the engine: one NaN would otherwise spread
// through every filter, effect and vocoder that reads it.
void zero_non_finite(std::span<float> samples);

// Runs `each(c)` for every channel c < n, channel 1 on a thread of its own beside the others (in
// turn after them when no thread can be had): a channel's work is mostly its own fresh pages or
// its own filter, which a second core takes on. What channel 1 throws is thrown here, after the join.
void each_channel_second_apart(std::size_t n, const std::function<void(std::size_t)>& each);

// A usable source or target rate: finite and at least kMinSampleRate.
bool usable_rate(double rate);

// Band-limited resampling to `target_rate`, round(frames × target / source) frames long and aligned
// in time with the source. Within 0.5 Hz the result is the source itself, at its own rate: a
// six-minute track is 138 MB of samples, and a copy of them would only double what the cache
// holds. An error when either rate is unusable.
Result<std::shared_ptr<const DecodedPcm>> resample_pcm(const std::shared_ptr<const DecodedPcm>& source,
                                                       double target_rate);

// Inserts under (key, rate key), replacing the key's entry at any other rate; then evicts the
// oldest keys beyond four — except keys that a source of the graph handed over last plays, or that
// `also_keep` names (the graph being built), which stay.
void cache_insert(WorkerState& state, const std::string& key, std::uint32_t rk, std::shared_ptr<const DecodedPcm> pcm,
                  const std::set<std::string>& also_keep = {});
std::shared_ptr<const DecodedPcm> cache_lookup(const WorkerState& state, const std::string& key, std::uint32_t rk);
// The key's entry at a rate key other than `rk`, or none.
std::shared_ptr<const DecodedPcm> cached_at_other_rate(const WorkerState& state, const std::string& key,
                                                       std::uint32_t rk);
bool cached_at_any_rate(const WorkerState& state, const std::string& key);

// A spare vocoder for a source that plays `pcm`, so key lock that starts later allocates nothing.
std::unique_ptr<sonalith::StereoPeakLockStream> spare_vocoder_for(const DecodedPcm& pcm);

// Installs into the sources of a graph the worker still owns (not yet handed over).
void install_pcm_into_source(SourceNode& source, const std::shared_ptr<const DecodedPcm>& pcm);
void install_pcm_by_path(RenderGraph* graph, const std::string& path, const std::shared_ptr<const DecodedPcm>& pcm);
void install_pcm_by_upload_id(RenderGraph* graph, const std::string& buffer_id,
                              const std::shared_ptr<const DecodedPcm>& pcm);
// Hands `pcm` to the render thread for the sources of the handed-over graph that play `key` (a
// buffer key, or an upload's buffer id), each with a spare vocoder. Worker lock held.
void hand_over_pcm_locked(EngineContext& ctx, InstallPcm::Match match, const std::string& key,
                          const std::shared_ptr<const DecodedPcm>& pcm);

}  // namespace morva::audio::host
