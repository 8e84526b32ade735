// The render graph: everything the main render callback renders, built whole from a graph
// specification by `build_graph` (off the audio thread) and then changed in place only by the
// render callback (passes, operations, analysis).
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <sonalith/fft.h>
#include <sonalith/vocoder.h>

#include "audio/filters.h"
#include "audio/graph_spec.h"
#include "audio/pcm.h"
#include "audio/timed_op.h"

namespace morva::audio {

// Pass buffers are reserved for passes of this many frames when a graph is built, so the render
// callback resizes them without allocating up to this length.
constexpr std::size_t kReservedPassFrames = 4096;
// A deck analyser's mono history, which is also its spectrum's transform size.
constexpr std::size_t kAnalyserHistoryFrames = 4096;
// The capture rings one pass reads (a graph has few input anchors; more are read once each).
constexpr std::size_t kMaxPassRingReads = 16;

// The highest source pitch: the interface's laws reach 4 (a doubled rate shifted up an octave).
// A key-locked source's vocoder work grows with the pitch, so a higher one would overrun the
// block's time budget; it is clamped here.
constexpr double kMaxSourcePitch = 4;
inline double bounded_pitch(double pitch) { return pitch > kMaxSourcePitch ? kMaxSourcePitch : pitch; }

// Where a node or a capture anchor sits in its graph. Ids are resolved to slots when the graph is
// built, so a pass walks vectors and never looks an id up.
using Slot = std::uint32_t;
inline constexpr Slot kNoSlot = std::numeric_limits<Slot>::max();

struct StereoBuffer {
  std::vector<float> left;
  std::vector<float> right;

  std::size_t size() const { return left.size(); }
  void reserve(std::size_t n) {
    left.reserve(n);
    right.reserve(n);
  }
};

void resize_stereo(StereoBuffer& b, std::size_t n);
void copy_stereo(StereoBuffer& dst, const StereoBuffer& src);
void add_stereo(StereoBuffer& dst, const StereoBuffer& src);
void scale_stereo(StereoBuffer& b, float gain);
void zero_stereo(StereoBuffer& b);
float rms_level(const StereoBuffer& b);
float rms_channel(const std::vector<float>& samples);

// The recent mono signal of one analysed node and its spectrum state. Shared by reference count.
struct AnalyserHistory {
  explicit AnalyserHistory(double sample_rate);

  std::vector<std::complex<double>> fft_work;  // kAnalyserHistoryFrames
  std::shared_ptr<const sonalith::Fft<double>> fft_plan;
  std::array<float, kAnalyserHistoryFrames> ring{};
  std::size_t write_pos = 0;
  std::size_t filled = 0;
  std::vector<double> smoothed;  // kAnalyserHistoryFrames / 2
  double sample_rate;
};

enum class FadeState { None, Out, In };
enum class DeferredState { None, Armed, ArmedWithLoopEnd };
// A key-lock switch during playback. Unknown: no pass has played yet (starting playback is no
// switch). Warming: key lock is on, but the vocoder, seeked to the content, runs unheard beside
// plain playback until its cold start is behind it. FadingIn / FadingOut: the two paths crossfade.
enum class KeyLockSwitch { Unknown, None, Warming, FadingIn, FadingOut };

struct SourceNode {
  std::string id;
  std::optional<std::string> buffer;
  std::optional<std::string> input;
  std::optional<std::string> buffer_key;
  std::optional<LoopRegion> loop;
  std::shared_ptr<const DecodedPcm> pcm;
  std::shared_ptr<StereoRing> live_ring;
  double sample_rate = 48000;
  double position = 0;
  double rate = 1;
  double pitch = 1;
  bool playing = false;
  bool ended_reported = false;
  bool resync = true;
  // The hand-over message that installed `pcm`, when one did (render thread only).
  std::optional<std::uint64_t> pcm_message;

  // Key lock. `vocoder` is in use; `spare_vocoder` is made at build time for a source with PCM
  // and no vocoder, so key lock that starts later (a rate or pitch change) needs no allocation
  // on the audio thread.
  std::unique_ptr<sonalith::StereoPeakLockStream> vocoder;
  float vocoder_ratio = 1;
  float vocoder_pitch = 1;
  std::unique_ptr<sonalith::StereoPeakLockStream> spare_vocoder;
  // Render thread only: the path the last pass played (key-locked or plain) and the switch
  // between them in progress.
  bool key_locked = false;
  KeyLockSwitch key_lock_switch = KeyLockSwitch::Unknown;
  std::uint32_t switch_remaining = 0;

  FadeState fade = FadeState::None;
  std::uint32_t fade_remaining = 0;
  std::uint32_t fade_length = 0;
  double fade_from = 0;
  double old_position = 0;
  std::optional<double> pending_jump;

  DeferredState deferred = DeferredState::None;
  double deferred_loop_end = 0;
  double deferred_offset = 0;
  double deferred_landing = 0;
  double deferred_cell = 0;

  // An alignment to another source that came while this source or that one had no audio yet: the
  // phase of an empty buffer means nothing, so it is redone once both have their audio (render
  // thread only).
  std::unique_ptr<ScheduledOp> waiting_alignment;
};

struct GainNode {
  double gain = 1;
};

struct EqBand {
  std::string name;
  double frequency = 0;
  Biquad biquad;
};

struct EqNode {
  std::vector<EqBand> bands;
};

struct FilterNode {
  Biquad biquad;
};

struct AnalyserNode {
  float level = 0, level_l = 0, level_r = 0;
};

struct MasterNode {
  double gain = 1;
  float level = 0, level_l = 0, level_r = 0;
};

struct EchoFx {
  std::array<DelayLine, 2> lines;
  Biquad tone;
  double feedback = 0;
};

struct ReverbFx {
  std::array<Comb, 8> combs;
  std::array<ShimmerState, 2> shimmer;
  std::array<Biquad, 4> allpass_left;
  std::array<Biquad, 4> allpass_right;
  Biquad tone;
  double input_gain = 1;
};

struct ChorusFx {
  std::array<DelayLine, 2> lines;
  std::optional<GridRef> grid;
  Biquad tone;
  std::array<double, 2> phase{0, 0};
  double lfo_rate = 0, base_left = 0, base_right = 0, lfo_amp = 0, lfo_beats = 0;
  std::array<double, 2> feedback{0, 0};
  double sample_rate = 48000;
  bool wide = false;
};

struct StutterFx {
  std::optional<GridRef> grid;
  Biquad tone;
  double sub = 0, time = 0;
  std::int64_t repeat = 0;
  std::uint64_t clock = 0;
  double sample_rate = 48000;
  bool filter = false, gate = false, hold = false;
};

struct EffectNode {
  double level = 0;
  double send_gate = 1;
  // The source whose grid the effect follows, resolved whenever the grid is set.
  Slot followed_source = kNoSlot;
  std::unique_ptr<EchoFx> echo;
  std::unique_ptr<ReverbFx> reverb;
  std::unique_ptr<ChorusFx> chorus;
  std::unique_ptr<StutterFx> stutter;
};

using RenderNode = std::variant<SourceNode, GainNode, EqNode, FilterNode, AnalyserNode, MasterNode, EffectNode>;

// A deck's analyser and the history its spectrum reads.
struct AnalyserLink {
  std::string label;  // the deck label of the source
  Slot source = kNoSlot;
  Slot analyser = kNoSlot;
  std::shared_ptr<AnalyserHistory> history;
};

// One entry of the tempo-source table of a pass: a playing source that an effect follows.
struct TempoSource {
  Slot source = kNoSlot;
  double position_seconds = 0;
  double rate = 1;
};

// An output bus: the nodes it sums and the sum of the pass.
struct OutputBus {
  std::string id;
  std::vector<Slot> inputs;
  StereoBuffer out;
  // Render thread only: the ring that carries this bus to its own stream, or none, as the
  // bus-ring table of generation `RenderGraph::bus_rings_generation` has it.
  StereoRing* ring = nullptr;
};

struct RenderGraph {
  // Slots: node k is slot k; after the nodes come the edge origins that are no node (capture
  // anchors). Every slot has an id and an output buffer; an anchor's capture ring is attached
  // before the graph is handed over.
  std::vector<RenderNode> nodes;
  std::vector<std::string> slot_ids;
  std::vector<StereoBuffer> slot_out;
  std::vector<std::shared_ptr<StereoRing>> slot_rings;
  // What feeds each node, by node.
  std::vector<std::vector<Slot>> inputs;
  // Ids to slots, for what names a node from outside a pass: timed operations, the take-over.
  std::unordered_map<std::string, Slot> slot_of;
  std::vector<Slot> order;
  Slot master = kNoSlot;
  std::vector<Slot> sources;  // in specification order
  std::vector<Slot> meters;   // each source's analyser, or kNoSlot
  std::vector<OutputBus> buses;
  // Render thread only: the bus-ring table the buses' rings were taken from (0: none yet), so a
  // pass looks rings up by id only when reconciliation has published another table.
  std::uint64_t bus_rings_generation = 0;
  std::vector<AnalyserLink> analysers;      // by deck label, in byte order
  std::vector<std::size_t> spectrum_decks;  // the live-input decks' analysers, as snapshots list their spectra
  StereoBuffer scratch;
  std::vector<const std::string*> ended;  // ids of the sources that ended in this pass
  std::size_t block_frames = 0;
  std::array<float, kScopeFrames> scope_mono{};
  std::array<float, kScopeFrames> scope_left{};
  std::array<float, kScopeFrames> scope_right{};
  std::size_t scope_pos = 0;
  std::array<double, kMasterSpectrumBands> spectrum_smooth{};

  // Render-thread scratch, sized at build time.
  std::vector<TempoSource> tempo_sources;  // capacity: one per effect node
  std::vector<float> interleave;           // capacity: 2 * kReservedPassFrames
  std::vector<std::complex<double>> master_fft;  // kScopeFrames
  // Telemetry snapshots shaped for this graph (ids and labels filled in), one for each slot of
  // the snapshot exchange, so the render callback reshapes a slot by swapping storage instead of
  // allocating. `generation` tells the graphs apart; the spares used are render thread only.
  std::array<TelemetrySnapshot, 3> snapshot_spares;
  std::size_t snapshot_spares_used = 0;
  std::uint64_t generation = 0;
  // The hand-over messages pushed before this graph was published (set when it is published).
  std::uint64_t handover_seq = 0;
};

// Adds a node, or replaces the node of the same id in place. Every node comes before the first
// anchor. Realtime-safe: no.
Slot add_node(RenderGraph& graph, const std::string& id, RenderNode node);
// The slot of an id, or kNoSlot. Realtime-safe: yes (a hash lookup: for operations, not passes).
Slot slot_of(const RenderGraph& graph, const std::string& id);
// The slot of a node's id, or kNoSlot (for an anchor's id too). Realtime-safe: yes.
Slot node_slot(const RenderGraph& graph, const std::string& id);
// The node of an id, or none. Realtime-safe: yes.
RenderNode* find_node(RenderGraph& graph, const std::string& id);
// The output of a slot's id for this pass, or none.
StereoBuffer* slot_output(RenderGraph& graph, const std::string& id);

// The capture rings of the engine, by anchor id, go to the slots and the live-input sources that
// read them. Realtime-safe: no.
void attach_capture_rings(RenderGraph& graph,
                          const std::unordered_map<std::string, std::shared_ptr<StereoRing>>& rings);

// Deck label of a source id: the id without a trailing ":source" (ids of at least 7 bytes).
std::string deck_label(const std::string& source_id);

// Position taken over from the graph being replaced.
struct TakenOverSource {
  std::optional<std::string> buffer;
  std::shared_ptr<const DecodedPcm> pcm;
  double position = 0;
  bool playing = false;
  bool ended_reported = false;
};
using TakeOver = std::unordered_map<std::string, TakenOverSource>;

// What a new graph takes over from `previous`. Realtime-safe: no.
TakeOver capture_take_over(const RenderGraph* previous);

using BufferMap = std::unordered_map<std::string, std::shared_ptr<const DecodedPcm>>;

// Builds a new render graph. Allocates everything the graph will use. Realtime-safe: no.
std::unique_ptr<RenderGraph> build_graph(const WireGraphSpec& spec, const BufferMap& buffers,
                                         const TakeOver& take_over, double sample_rate);
// The same reading a previous graph the caller owns.
std::unique_ptr<RenderGraph> build_graph(const WireGraphSpec& spec, const BufferMap& buffers,
                                         const RenderGraph* previous, double sample_rate);

// The graph being replaced kept rendering while the new one was built: the sources the new graph
// took over get the audio a later message installed in `previous`, and the playhead, playing
// state and ended flag `previous` has now (a key-locked source's vocoder is re-seeked to the
// playhead). What the new graph lets go of moves to `previous`, so nothing is freed here.
// Render thread, at the take-over. Realtime-safe: yes.
void refresh_take_over(RenderGraph& graph, RenderGraph* previous);

// Delay-line lengths at a sample rate.
std::size_t echo_line_length(double sample_rate);
std::size_t chorus_line_length(double sample_rate);
std::size_t reverb_line_length(double sample_rate);

extern const std::array<double, 8> kReverbLeftScale;
extern const std::array<double, 8> kReverbRightScale;

}  // namespace morva::audio
