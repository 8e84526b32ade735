// One render pass over the live graph, and the pieces of it that other parts call: the source
// step, the effect step, the device write and the capture-ring reader.
//
// Everything here runs on the main render callback's thread.
// Realtime-safe: yes (no allocation while passes stay within kReservedPassFrames).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "audio/engine_state.h"
#include "audio/render_graph.h"

namespace morva::audio {

// What one render callback's block renders into: its device buffer, the bus it plays, and where
// the pass's events go.
struct RenderPassTarget {
  float* device;
  std::size_t device_len;  // samples
  std::size_t channels;
  const std::string& own_bus;
  double sample_rate;
  EventList& events;
  std::size_t left_index, right_index;  // the device channels the bus's left and right go to
};

// Renders frames [first, first + n) of the block: the nodes in order, the buses, the scope and
// analyser histories, the own bus into the device buffer and the other buses into their rings.
void render_graph(EngineContext& ctx, const RenderPassTarget& target, RenderGraph& graph, std::size_t first,
                  std::size_t n);

// Writes `samples` interleaved device samples (a whole number of frames of `channels`) from the
// bus's left and right channels, routed to device channels l and r.
void write_bus_to_device(float* device, std::size_t samples, std::size_t channels, const float* left,
                         const float* right, std::size_t l, std::size_t r);

// A source that waited for audio takes `pcm` (the caller has given it a spare vocoder): the
// playhead stays within the audio and key lock and fades start afresh. Realtime-safe: yes.
void reset_source_for_pcm(SourceNode& src, const std::shared_ptr<const DecodedPcm>& pcm);

// Source rendering.
void render_source(SourceNode& src, StereoBuffer& out, std::size_t n, double engine_rate, RenderGraph& graph);
int seek_source(SourceNode& src, double target);
// A jump that nobody has heard yet lands at once, without the fade seek_source started.
void land_without_fade(SourceNode& src);
int land_deferred_seek(SourceNode& src, double landing, double duration);
std::optional<std::pair<double, double>> resolve_loop_region(const SourceNode& src);
void resync_source_vocoder(SourceNode& src);
std::pair<double, double> source_position(const SourceNode& src);
bool key_lock_active(const SourceNode& src);
// Fills left/right from a capture ring (pre-roll, direct or interpolating read). Takes the
// ring's lock.
void read_input_ring(StereoRing& ring, float* left, std::size_t nl, float* right, std::size_t nr);
// The resampling read shared by capture rings and bus rings (lock held by the caller).
// `count_underruns` is false for bus rings.
void read_ring_interpolated(StereoRing& ring, float* left, float* right, std::size_t n, bool count_underruns);

// Effect rendering.
void render_effect(EffectNode& node, StereoBuffer& out, std::size_t n, const std::vector<TempoSource>& tempo);

// Analysis at the end of a block: scope, master spectrum, deck spectra into `snap`.
void analyse_graph(RenderGraph& graph, TelemetrySnapshot& snap);
// The level mapping of both spectra.
std::uint8_t spectrum_byte(double magnitude);

}  // namespace morva::audio
