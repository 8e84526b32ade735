#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "alloc_counter.h"
#include "audio/debug_log.h"
#include "audio/render_main.h"
#include "audio/render_pass.h"
#include "engine_driver.h"
#include "graph_helpers.h"

namespace morva::audio {
namespace {

using test::EngineDriver;
using test::node_as;
using test::output_of;
using test::simple_spec;
using test::source_json;

// source s (a ramp) -> gain g -> master -> mix:out
WireGraphSpec ramp_chain(bool playing = true) {
  return simple_spec("[" + source_json("s", "b", 0, playing) + R"(,{"kind":"gain","id":"g","gain":1}])",
                     R"([["s","g"],["g","master"],["master","mix:out"]])");
}

class DebugLines {
 public:
  DebugLines() {
    flush_debug_lines();
    set_debug_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~DebugLines() { set_debug_sink({}); }
  std::vector<std::string>& take() {
    flush_debug_lines();
    return lines;
  }
  std::vector<std::string> lines;
};

TEST(RenderMain, OperationSplitsTheBlockAtItsFrame) {
  for (int ops_at_100 : {1, 2}) {
    SCOPED_TRACE(ops_at_100);
    EngineDriver e;
    e.apply(ramp_chain(), {{"b", test::ramp_pcm(48000)}});
    e.block(256);
    const double p0 = node_as<SourceNode>(e.live(), "s").position;
    e.schedule_at_frame(100, SetParam{"g", "gain", 0.5});
    if (ops_at_100 == 2) e.schedule_at_frame(100, SetParam{"g", "gain", 0.0});
    auto out = e.block(256);
    const float gain_after = ops_at_100 == 2 ? 0.0f : 0.5f;
    for (std::size_t i = 0; i < 256; ++i) {
      const float expect = static_cast<float>(p0 + static_cast<double>(i) + 1) / 48000.0f * (i < 100 ? 1.0f : gain_after);
      ASSERT_NEAR(out[2 * i], expect, 1e-6) << i;
    }
    EXPECT_EQ(e.live().block_frames, 156u);  // the second pass
  }
}

// A click train: a 5 ms square burst every `beat` seconds from `beat` on, on one channel.
std::shared_ptr<const DecodedPcm> clicks(double beat, double seconds, int channel) {
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = 48000;
  pcm->channels.assign(2, std::vector<float>(static_cast<std::size_t>(seconds * 48000)));
  for (double t = beat; t + 0.006 < seconds; t += beat)
    for (int i = 0; i < 240; ++i) pcm->channels[channel][static_cast<std::size_t>(t * 48000) + i] = (i / 24) % 2 ? 0.5f : -0.5f;
  return pcm;
}

std::vector<double> beat_lines(double beat, double seconds) {
  std::vector<double> g;
  for (double t = beat; t < seconds; t += beat) g.push_back(t);
  return g;
}

// Onset times (s) per channel: a sample above 0.1 after 50 ms of quiet.
std::array<std::vector<double>, 2> render_onsets(EngineDriver& e, double seconds) {
  std::array<std::vector<double>, 2> onsets;
  std::array<std::size_t, 2> quiet{2400, 2400};
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 48000); i += 256) {
    auto out = e.block(256);
    for (std::size_t f = 0; f < 256; ++f)
      for (int ch = 0; ch < 2; ++ch) {
        if (std::fabs(out[2 * f + ch]) > 0.1f) {
          if (quiet[ch] >= 2400) onsets[ch].push_back(static_cast<double>(i + f) / 48000);
          quiet[ch] = 0;
        } else {
          ++quiet[ch];
        }
      }
  }
  return onsets;
}

// Over the next four seconds, every click of the right channel within 0.5 ms of one on the left.
void expect_clicks_together(EngineDriver& e) {
  const auto onsets = render_onsets(e, 4);
  ASSERT_GE(onsets[1].size(), 6u);
  for (double t : onsets[1]) {
    double best = 1;
    for (double u : onsets[0]) best = std::min(best, std::fabs(t - u));
    EXPECT_LT(best, 0.0005) << t;
  }
}

// A follower at 124 BPM aligned to a lead at 128 BPM clicks with it, with and without key lock,
// also when a second alignment comes while the first one's jump is still fading, when the
// follower starts in the block of its tempo change and alignment, when the graph is rebuilt
// while the jump fades, and when key lock switches on or off while it fades.
TEST(RenderMain, AlignedClickTrainsSoundTogether) {
  struct Case {
    double pitch;
    int blocks_after_rate;    // between the rate change and the alignment
    int second_after_blocks;  // 0: one alignment only
    bool starts_with_rate = false;  // the follower stands until its tempo change
    double offset = 1.3;            // where the follower stands, in seconds
    bool built_at_rate = false;     // the graph already gives the follower its tempo
    int rebuilt_after = -1;         // frames after the alignment when the same graph is applied again
    int switched_after = -1;        // frames after the alignment when key lock switches over
  };
  const double rate = 128.0 / 124;
  for (const Case c : {Case{1, 10, 0}, Case{rate, 10, 0}, Case{1, 10, 1}, Case{rate, 10, 1}, Case{1, 10, 3}, Case{1, 0, 0},
                       Case{1, 0, 1}, Case{rate, 0, 1}, Case{1, 2, 1}, Case{1, 0, 0, true}, Case{rate, 0, 0, true},
                       Case{1, 0, 1, true}, Case{1, 3, 0, true}, Case{1, 0, 0, true, 0.2}, Case{1, 0, 0, true, 0},
                       Case{1, 0, 0, true, 0, true}, Case{1, 0, 0, true, 1.3, true},
                       Case{.pitch = 1, .blocks_after_rate = 10, .second_after_blocks = 0, .rebuilt_after = 64},
                       Case{.pitch = rate, .blocks_after_rate = 10, .second_after_blocks = 0, .rebuilt_after = 64},
                       Case{.pitch = 1, .blocks_after_rate = 10, .second_after_blocks = 0, .rebuilt_after = 128},
                       Case{.pitch = 1, .blocks_after_rate = 10, .second_after_blocks = 0, .switched_after = 50},
                       Case{.pitch = 1, .blocks_after_rate = 10, .second_after_blocks = 0, .switched_after = 128},
                       Case{.pitch = 1, .blocks_after_rate = 10, .second_after_blocks = 0, .switched_after = 200},
                       Case{.pitch = rate, .blocks_after_rate = 10, .second_after_blocks = 0, .switched_after = 50},
                       Case{.pitch = rate, .blocks_after_rate = 10, .second_after_blocks = 0, .switched_after = 200}}) {
    SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << ", after rate " << c.blocks_after_rate << ", second after "
                                    << c.second_after_blocks << ", starts with rate " << c.starts_with_rate
                                    << ", offset " << c.offset << ", built at rate " << c.built_at_rate
                                    << ", rebuilt after " << c.rebuilt_after << ", switched after " << c.switched_after);
    EngineDriver e;
    const BufferMap buffers{{"ba", clicks(60.0 / 128, 20, 0)}, {"bb", clicks(60.0 / 124, 20, 1)}};
    auto graph = [&](double b_rate, double b_pitch) {
      return simple_spec("[" + source_json("a", "ba", 0, true) + "," +
                             source_json("b", "bb", c.offset, !c.starts_with_rate, b_rate, b_pitch) + "]",
                         R"([["a","master"],["b","master"],["master","mix:out"]])");
    };
    e.apply(graph(c.built_at_rate ? rate : 1, 1), buffers);
    for (int k = 0; k < 100; ++k) e.block(256);
    if (c.starts_with_rate) e.schedule_at_frame(0, SetPlaying{"b", true});
    e.schedule_at_frame(0, SetParam{"b", "rate", rate});
    e.schedule_at_frame(0, SetParam{"b", "pitch", c.pitch});
    for (int k = 0; k < c.blocks_after_rate; ++k) e.block(256);
    const AlignGrid align{"b", "a", beat_lines(60.0 / 124, 20), beat_lines(60.0 / 128, 20)};
    e.schedule_at_frame(0, align);
    if (c.second_after_blocks > 0) {
      for (int k = 0; k < c.second_after_blocks; ++k) e.block(256);
      e.schedule_at_frame(0, align);
    }
    // Key lock goes the other way: a pitch equal to the rate plays plain.
    if (c.switched_after >= 0) e.schedule_at_frame(c.switched_after, SetParam{"b", "pitch", c.pitch == 1 ? rate : 1});
    if (c.rebuilt_after >= 0) {
      e.block(static_cast<std::size_t>(c.rebuilt_after));
      e.apply(graph(rate, c.pitch), buffers);
    }
    for (int k = 0; k < 20; ++k) e.block(256);
    expect_clicks_together(e);
  }
}

// A quantised jump of a synced follower to a later beat of its own keeps it with the lead, also
// when the beat it was to wait for has passed by the time the jump comes.
TEST(RenderMain, QuantisedJumpKeepsTheFollowerWithTheLead) {
  const double rate = 128.0 / 124, beat = 60.0 / 124;
  for (double pitch : {rate, 1.0})
    for (double late : {-0.1, 0.004, 0.03}) {  // seconds the follower is past its due beat
      SCOPED_TRACE(testing::Message() << "pitch " << pitch << ", late " << late);
      EngineDriver e;
      e.apply(simple_spec("[" + source_json("a", "ba", 0, true) + "," + source_json("b", "bb", 1.3, true, rate, pitch) + "]",
                          R"([["a","master"],["b","master"],["master","mix:out"]])"),
              {{"ba", clicks(60.0 / 128, 20, 0)}, {"bb", clicks(beat, 20, 1)}});
      for (int k = 0; k < 50; ++k) e.block(256);
      e.schedule_at_frame(0, AlignGrid{"b", "a", beat_lines(beat, 20), beat_lines(60.0 / 128, 20)});
      for (int k = 0; k < 40; ++k) e.block(256);
      // The jump comes when the follower is `late` past a beat at least one beat ahead.
      const double at = node_as<SourceNode>(e.live(), "b").position / 48000;
      const double due = (std::ceil(at / beat) + 1) * beat;
      e.schedule_at_frame(std::round((due + late - at) / rate * 48000), SeekAtBeat{"b", due + 16 * beat, due, beat, std::nullopt});
      for (int k = 0; k < 40; ++k) e.block(256);
      expect_clicks_together(e);
    }
}

TEST(RenderMain, ApplyBetweenBlocksSwapsBeforeTheOperations) {
  EngineDriver e;
  e.apply(ramp_chain(false), {{"b", test::ramp_pcm(48000)}});
  e.block(128);
  // A new graph with a changed buffer id starts stopped; the operation must reach it.
  e.apply(simple_spec("[" + source_json("s", "b2", 0, false) + R"(,{"kind":"gain","id":"g","gain":1}])",
                      R"([["s","g"],["g","master"],["master","mix:out"]])"),
          {{"b2", test::ramp_pcm(48000)}});
  e.schedule_at_frame(0, SetPlaying{"s", true});
  auto out = e.block(128);
  EXPECT_FLOAT_EQ(out[0], 1.0f / 48000);
  EXPECT_EQ(node_as<SourceNode>(e.live(), "s").buffer.value(), "b2");
  EXPECT_TRUE(node_as<SourceNode>(e.live(), "s").playing);
}

// Two applies before one swap: the second takes its sources over from the pending graph, not
// from the live one.
TEST(RenderMain, SecondApplyTakesOverFromThePendingGraph) {
  auto pcm = test::ramp_pcm(480000);  // 10 s
  auto chain = [](const std::string& buffer, double offset) {
    return simple_spec("[" + source_json("s", buffer, offset, true) + R"(,{"kind":"gain","id":"g","gain":1}])",
                       R"([["s","g"],["g","master"],["master","mix:out"]])");
  };
  EngineDriver e;
  e.apply(chain("a", 1), {{"a", pcm}});
  e.block(256);  // live: s on buffer "a" at 1 s + 256 frames
  e.apply(chain("b", 5), {{"b", pcm}});  // another buffer: starts from its offset
  e.apply(chain("b", 9), {{"b", pcm}});  // same buffer as the pending source: keeps 5 s
  ASSERT_TRUE(e.pending());
  EXPECT_DOUBLE_EQ(node_as<SourceNode>(*e.pending(), "s").position, 5 * 48000.0);
  auto out = e.block(4);
  EXPECT_FLOAT_EQ(out[0], static_cast<float>(5 * 48000 + 1) / 480000.0f);
}

TEST(RenderMain, NoGraphIsSilentAndOperationsWait) {
  EngineDriver e;
  e.schedule_at_frame(10, SetPlaying{"s", true});
  auto out = e.block(256);
  for (float x : out) ASSERT_EQ(x, 0.0f);
  EXPECT_FALSE(e.ctx->snapshots.latest());
  EXPECT_EQ(e.ctx->render.schedule.size(), 1u);
  e.block(256);
  e.apply(ramp_chain(false), {{"b", test::ramp_pcm(48000)}});
  out = e.block(256);
  EXPECT_FLOAT_EQ(out[0], 1.0f / 48000);  // the late operation landed on frame 0
  EXPECT_TRUE(e.ctx->render.schedule.empty());
  EXPECT_TRUE(e.ctx->snapshots.latest());
}

TEST(RenderMain, OperationOrderAndBlockEdges) {
  EngineDriver e;
  e.apply(ramp_chain(), {{"b", test::ramp_pcm(48000)}});
  e.block(64);
  DebugLines lines;
  // Same time: applied in the order scheduled (the last gain wins).
  e.schedule_at_frame(10, SetParam{"g", "gain", 0.25});
  e.schedule_at_frame(10, SetParam{"g", "gain", 0.75});
  // Due exactly at the block end: waits for the next block.
  e.schedule_at_frame(64, SetParam{"g", "gain", 0.0});
  e.block(64);
  EXPECT_EQ(node_as<GainNode>(e.live(), "g").gain, 0.75);
  auto& l = lines.take();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[morva:dbg] op applied: SetParam { node_id: \"g\", param: \"gain\", value: 0.25 } "
                  "(at 0.0015, block_start 0.0013, frame 10/64)");
  e.block(64);
  EXPECT_EQ(node_as<GainNode>(e.live(), "g").gain, 0.0);
}

TEST(RenderMain, DebugLineEvery750thCall) {
  EngineDriver e;
  reset_render_call_counters();
  DebugLines lines;
  for (int k = 0; k < 751; ++k) e.block(16);
  auto& l = lines.take();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[morva:dbg] render_main bus=mix:out frames=16 graph=false pending=false queue=0 clock=0.0000");
  EXPECT_EQ(l[1].rfind("[morva:dbg] render_main bus=mix:out frames=16 graph=false", 0), 0u);
}

TEST(RenderMain, TelemetryEntries) {
  EngineDriver e;
  auto spec = simple_spec("[" + source_json("metered", "b", 0, true) + "," + source_json("bare", "b", 0.5, false) +
                              R"(,{"kind":"analyser","id":"m"}])",
                          R"([["metered","m"],["m","master"],["master","mix:out"]])");
  e.apply(spec, {{"b", test::sine_pcm(48000, 1000)}});
  e.block(256);
  e.block(256);
  const TelemetrySnapshot* snap = e.ctx->snapshots.latest();
  ASSERT_TRUE(snap);
  // The second block started when the first had played: its time, not the time of the reading.
  EXPECT_NEAR(snap->block_clock, 256.0 / 48000, 1e-9);
  ASSERT_EQ(snap->entries.size(), 2u);
  EXPECT_EQ(snap->entries[0].source_id, "metered");
  EXPECT_NEAR(snap->entries[0].position, 512.0 / 48000, 1e-12);
  EXPECT_NEAR(snap->entries[0].level, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(snap->entries[1].level, 0.0f);  // no meter
  EXPECT_DOUBLE_EQ(snap->entries[1].position, 0.5);
  EXPECT_NEAR(snap->master_level, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NE(snap->scope_l[511], 0.0f);
}

TEST(RenderMain, GraphWithoutTheRenderersBusIsSilent) {
  EngineDriver e;
  e.apply(simple_spec("[" + source_json("s", "b", 0, true) + "]", R"([["s","master"]])"), {{"b", test::ramp_pcm(4800)}});
  auto out = e.block(64);
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST(RenderPass, EdgesIntoOneNodeAreSummedAndUnfedNodesAreSilent) {
  EngineDriver e;
  auto spec = simple_spec("[" + source_json("a", "b", 0, true) + "," + source_json("c", "b", 0, true) +
                              R"(,{"kind":"gain","id":"sum","gain":1},{"kind":"eq","id":"unfed","bands":3,"low":6,"loMid":0,"mid":0,"hiMid":0,"high":0},
                              {"kind":"analyser","id":"meter"}])",
                          R"([["a","sum"],["c","sum"],["sum","master"],["unfed","meter"],["master","mix:out"]])");
  e.apply(spec, {{"b", test::ramp_pcm(4800)}});
  auto out = e.block(32);
  EXPECT_FLOAT_EQ(out[2 * 5], 2 * 6.0f / 4800);
  for (float x : output_of(e.live(), "unfed").left) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(node_as<AnalyserNode>(e.live(), "meter").level, 0.0f);
}

TEST(RenderPass, LoopSetLaterTakesHoldAndWraps) {
  EngineDriver e;
  e.apply(ramp_chain(), {{"b", test::ramp_pcm(48000)}});
  e.block(64);
  e.schedule_at_frame(0, SetLoop{"s", LoopRegion{100.0 / 48000, 132.0 / 48000}});
  auto out = e.block(128);
  EXPECT_FLOAT_EQ(out[2 * 35], 100.0f / 48000);  // frame 35 reads frame 99, the last before the loop start
  EXPECT_FLOAT_EQ(out[2 * 67], 132.0f / 48000);  // the last frame of the loop
  EXPECT_FLOAT_EQ(out[2 * 68], 101.0f / 48000);  // wrapped to the start
  e.schedule_at_frame(0, SetLoop{"s", std::nullopt});
  e.block(64);
  EXPECT_TRUE(node_as<SourceNode>(e.live(), "s").resync);
}

TEST(WriteBusToDevice, ChannelCountsAndPairs) {
  const float left[2] = {0.5f, 0.25f};
  const float right[2] = {-0.5f, 0.75f};
  struct Case {
    std::size_t channels, l, r;
    std::vector<float> expect;  // two frames
  };
  const Case cases[] = {
      {0, 0, 1, {}},
      {1, 0, 1, {0.0f, 0.5f}},
      {1, 3, 3, {0.0f, 0.5f}},
      {2, 0, 1, {0.5f, -0.5f, 0.25f, 0.75f}},
      {2, 1, 0, {-0.5f, 0.5f, 0.75f, 0.25f}},
      {2, 1, 1, {0.0f, 0.0f, 0.0f, 0.5f}},
      {2, 0, 5, {0.5f, 0.0f, 0.25f, 0.0f}},
      {6, 2, 3, {0, 0, 0.5f, -0.5f, 0, 0, 0, 0, 0.25f, 0.75f, 0, 0}},
      {6, 4, 4, {0, 0, 0, 0, 0.0f, 0, 0, 0, 0, 0, 0.5f, 0}},
      {6, 6, 7, std::vector<float>(12, 0.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.l << "/" << c.r);
    std::vector<float> device(2 * c.channels, 9.0f);
    write_bus_to_device(device.data(), device.size(), c.channels, left, right, c.l, c.r);
    EXPECT_EQ(device, c.expect);
  }
}

TEST(RenderMain, RendererUsesTheRecordedChannelPair) {
  EngineDriver e(48000, 4);
  e.apply(ramp_chain(), {{"b", test::ramp_pcm(48000)}});
  e.device_pair = {3, 2};
  auto out = e.block(8);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[2], -1.0f / 48000);
  EXPECT_FLOAT_EQ(out[3], 1.0f / 48000);
}

// Secondary buses: the render pass pushes, the consumer plays.
WireGraphSpec cue_spec() {
  return simple_spec("[" + source_json("s", "b", 0, true) + "]", R"([["s","master"],["master","mix:out"],["s","cue"]])",
                     "[]", R"([{"id":"mix:out","device":"default"},{"id":"cue","device":"other"}])");
}

TEST(SecondaryBus, EqualRatesTakeExactlyTheBlock) {
  EngineDriver e;
  auto ring = std::make_shared<StereoRing>(48000, 48000);
  e.ctx->bus_rings.publish({{"cue", ring}});
  e.apply(cue_spec(), {{"b", test::ramp_pcm(48000)}});
  e.block(512);
  e.block(512);
  ASSERT_EQ(ring->available(), 2048u);
  RingConsumer consumer("cue", e.ctx, 2);
  std::vector<float> out(512);
  consumer(out.data(), out.size());
  EXPECT_FLOAT_EQ(out[0], 1.0f / 48000);
  EXPECT_FLOAT_EQ(out[1], -1.0f / 48000);
  consumer(out.data(), out.size());
  EXPECT_EQ(ring->available(), 1024u);  // two calls of 256 frames took 1024 samples
  EXPECT_FLOAT_EQ(out[0], 257.0f / 48000);
}

// Reconciliation republishes the ring table while the graph stays: each pass pushes to the ring
// the table holds now (another, none, the first again), never to one an older table held.
TEST(SecondaryBus, ARepublishedTableTakesEffectWithoutANewGraph) {
  EngineDriver e;
  auto first = std::make_shared<StereoRing>(48000, 48000);
  auto second = std::make_shared<StereoRing>(48000, 48000);
  e.ctx->bus_rings.publish({{"cue", first}});
  e.apply(cue_spec(), {{"b", test::ramp_pcm(48000)}});
  struct Step {
    std::shared_ptr<StereoRing> published;  // null: a table without the bus
    std::size_t first_after, second_after;
  };
  const Step steps[] = {{first, 128, 0}, {second, 128, 128}, {nullptr, 128, 128}, {first, 256, 128}};
  for (const Step& s : steps) {
    BusRingTable::Map table;
    if (s.published) table.emplace("cue", s.published);
    e.ctx->bus_rings.publish(std::move(table));
    e.block(64);
    EXPECT_EQ(first->available(), s.first_after);
    EXPECT_EQ(second->available(), s.second_after);
  }
}

TEST(SecondaryBus, DebugLineWithTheFillEvery750thCall) {
  EngineDriver e;
  auto ring = std::make_shared<StereoRing>(48000, 48000);
  std::vector<float> samples(1000, 0.5f);
  ring->push(samples.data(), samples.size());
  e.ctx->bus_rings.publish({{"cue", ring}});
  reset_render_call_counters();
  DebugLines lines;
  RingConsumer consumer("cue", e.ctx, 2);
  std::vector<float> out(2 * 64);
  for (int k = 0; k < 751; ++k) consumer(out.data(), out.size());
  auto& l = lines.take();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[morva:dbg] render_ring_consumer bus=cue frames=64 fill=1000/4096");
  EXPECT_EQ(l[1], "[morva:dbg] render_ring_consumer bus=cue frames=64 fill=0/4096");
}

TEST(SecondaryBus, DifferentRatesInterpolate) {
  EngineDriver e;
  auto ring = std::make_shared<StereoRing>(44100, 48000);
  ASSERT_TRUE(ring->resample);
  e.ctx->bus_rings.publish({{"cue", ring}});
  std::vector<float> frames;
  for (int k = 0; k < 1000; ++k) frames.insert(frames.end(), {static_cast<float>(k), -static_cast<float>(k)});
  ring->push(frames.data(), frames.size());
  RingConsumer consumer("cue", e.ctx, 2);
  std::vector<float> out(2 * 256);
  consumer(out.data(), out.size());
  EXPECT_NEAR(ring->read_position, 256 * 0.91875, 1e-9);
  EXPECT_LT(ring->frames_taken, 256u);
  // Queue frame k holds k: output frame i interpolates to its read position 0.91875 i.
  for (int i = 0; i < 256; ++i) {
    ASSERT_NEAR(out[2 * i], i * 0.91875, 1e-3) << i;
    ASSERT_NEAR(out[2 * i + 1], -i * 0.91875, 1e-3) << i;
  }
}

TEST(SecondaryBus, SameChannelGetsTheMixAndMissingRingIsSilent) {
  EngineDriver e;
  auto ring = std::make_shared<StereoRing>(48000, 48000);
  const float two[4] = {0.5f, 0.25f, 1.0f, 0.0f};
  ring->push(two, 4);
  e.ctx->bus_rings.publish({{"cue", ring}});
  RingConsumer consumer("cue", e.ctx, 2, std::make_shared<DevicePair>(1, 1));
  std::vector<float> out(4, 9.0f);
  consumer(out.data(), out.size());
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.375f, 0.0f, 0.5f}));
  RingConsumer nobody("nobus", e.ctx, 2);
  std::vector<float> silent(8, 9.0f);
  nobody(silent.data(), silent.size());
  EXPECT_EQ(silent, std::vector<float>(8, 0.0f));
}

TEST(StereoRingRecord, TrimAndResampleFlag) {
  EXPECT_FALSE(StereoRing(48000, 47999.6).resample);
  EXPECT_TRUE(StereoRing(48000, 47999.5).resample);
  StereoRing ring(48000, 48000);
  std::vector<float> samples(5000);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k);
  ring.push(samples.data(), samples.size());
  ASSERT_EQ(ring.available(), 4096u);
  float first = 0;
  ring.pop(&first, 1);
  EXPECT_EQ(first, 904.0f);  // the newest 4096, starting on a left sample
  DecodedPcm none;
  EXPECT_EQ(none.frames(), 0u);
}

// A writer whose reader stopped fills the ring and drops what finds no room; the reader that
// comes back takes the newest 4096 of what the ring held, and then what follows in order.
TEST(StereoRingRecord, FullRingKeepsTheNewestAcrossTheWrap) {
  StereoRing ring(48000, 48000);
  std::vector<float> block(2000);
  float next = 0;
  for (int b = 0; b < 40; ++b) {
    for (float& x : block) x = next++;
    ring.push(block.data(), block.size());
  }
  EXPECT_EQ(ring.fill(), StereoRing::kRoom);
  ASSERT_EQ(ring.available(), StereoRing::kBound);
  std::vector<float> got(StereoRing::kBound);
  ASSERT_EQ(ring.pop(got.data(), got.size()), got.size());
  for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], StereoRing::kRoom - StereoRing::kBound + k) << k;
  EXPECT_EQ(ring.available(), 0u);
  // Past the wrap of the storage, the samples come out as they went in.
  for (int b = 0; b < 3; ++b) {
    for (float& x : block) x = next++;
    ring.push(block.data(), block.size());
    ASSERT_EQ(ring.pop(got.data(), got.size()), block.size());
    ASSERT_TRUE(std::equal(block.begin(), block.end(), got.begin())) << b;
  }
}

TEST(StereoRingRecord, EmptyRecords) {
  DecodedPcm none;
  EXPECT_EQ(none.frames(), 0u);
}

TEST(RateKey, RoundsAndClamps) {
  EXPECT_EQ(rate_key(48000), 48000000u);
  EXPECT_EQ(rate_key(44100.0005), 44100001u);
  EXPECT_EQ(rate_key(-5), 0u);
  EXPECT_EQ(rate_key(1e12), 4294967295u);
  EXPECT_EQ(rate_key(std::nan("")), 0u);
}

TEST(Schedule, SameTimeKeepsInsertionOrder) {
  EngineDriver e;
  schedule_op(*e.ctx, When::at(1.0), SetParam{"a", "gain", 1});
  schedule_op(*e.ctx, When::at(0.5), SetParam{"b", "gain", 1});
  schedule_op(*e.ctx, When::at(1.0), SetParam{"c", "gain", 1});
  e.block(1);  // the render thread takes the operations into its schedule
  const auto& s = e.ctx->render.schedule;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(std::get<SetParam>(s[0]->op).node_id, "b");
  EXPECT_EQ(std::get<SetParam>(s[1]->op).node_id, "a");
  EXPECT_EQ(std::get<SetParam>(s[2]->op).node_id, "c");
}

// The worker, the main callback, a secondary callback and a capture writer at the same time: the
// locks keep every record consistent (run under ThreadSanitizer to check the discipline).
TEST(Concurrency, WorkerCallbacksAndCaptureTogether) {
  EngineDriver e;
  auto cue = std::make_shared<StereoRing>(48000, 48000);
  e.ctx->bus_rings.publish({{"cue", cue}});
  const BufferMap buffers{{"b", test::ramp_pcm(48000)}};
  e.apply(cue_spec(), buffers);
  std::atomic<bool> stop{false};
  auto cue_pair = std::make_shared<DevicePair>();
  std::thread consumer([&] {
    RingConsumer c("cue", e.ctx, 2, cue_pair);
    std::vector<float> out(512);
    while (!stop.load()) c(out.data(), out.size());
  });
  std::thread worker([&] {
    for (int k = 0; k < 20; ++k) {
      e.apply(cue_spec(), buffers);
      schedule_op(*e.ctx, When::immediately(), Seek{"s", 0.1 * k});
      cue_pair->set(static_cast<std::size_t>(k % 2), 1);
      (void)e.ctx->events.take_all();
    }
  });
  std::vector<float> out(512);
  for (int k = 0; k < 300; ++k) e.block_into(out);
  worker.join();
  stop.store(true);
  consumer.join();
  for (int k = 0; k < 2; ++k) e.block_into(out);
  EXPECT_TRUE(e.ctx->render.schedule.empty());
  EXPECT_FALSE(e.pending());
}

// The callbacks allocate and free nothing: a graph with every node kind, key lock, a live
// input, a secondary bus, operations, a swap and a source that ends.
TEST(RealTime, CallbacksNeitherAllocateNorFree) {
  EngineDriver e;
  auto capture = std::make_shared<StereoRing>(44100, 48000);
  auto cue = std::make_shared<StereoRing>(48000, 44100);
  e.ctx->bus_rings.publish({{"cue", cue}});
  auto spec = test::spec_from(R"({"buffers":[{"id":"b","path":"/a.wav"}],"nodes":[
    {"kind":"source","id":"deck-1:source","buffer":"b","offset":0,"playing":true,"rate":1.05,"pitch":1.1225},
    {"kind":"source","id":"deck-2:source","buffer":"b","offset":0.9,"playing":true,"rate":1,"pitch":1},
    {"kind":"source","id":"deck-3:source","input":"deck-3:in","offset":0,"playing":false,"rate":1,"pitch":1},
    {"kind":"eq","id":"eq","bands":3,"low":-3,"loMid":0,"mid":2,"hiMid":0,"high":1},
    {"kind":"filter","id":"flt","type":"lowpass","frequency":9000,"q":0.5,"gain":0},
    {"kind":"analyser","id":"deck-1:meter"},{"kind":"analyser","id":"deck-3:meter"},
    {"kind":"effect","id":"fx1","effect":"reverb","level":0.5,"time":0.3,"feedback":0.7,"toneHz":12000,"freeze":false,"shimmer":true},
    {"kind":"effect","id":"fx2","effect":"echo","level":0.5,"time":0.2,"feedback":0.5,"toneHz":12000,"freeze":false},
    {"kind":"effect","id":"fx3","effect":"stutter","level":1,"time":0.5,"feedback":0,"toneHz":12000,"freeze":false,"sub":0.25,"repeat":3},
    {"kind":"effect","id":"fx4","effect":"chorus","level":1,"time":0.012,"feedback":0.35,"toneHz":12000,"freeze":false,"lfoBeats":0.5}],
   "edges":[["deck-1:source","eq"],["eq","flt"],["flt","deck-1:meter"],["deck-1:meter","master"],["deck-1:meter","fx1"],
    ["deck-2:source","fx2"],["deck-2:source","fx3"],["deck-3:in","fx4"],["deck-3:source","deck-3:meter"],
    ["fx1","master"],["fx2","master"],["fx3","master"],["fx4","master"],["master","mix:out"],["deck-1:meter","cue"]],
   "master":{"id":"master","gain":1},
   "outputs":[{"id":"mix:out","device":"default"},{"id":"cue","device":"x"}]})");
  BufferMap buffers{{"b", test::sine_pcm(48000, 440)}};
  e.apply(spec, buffers);
  e.block(256);
  attach_capture_rings(e.live(), {{"deck-3:in", capture}});
  node_as<SourceNode>(e.live(), "deck-3:source").live_ring = capture;
  std::vector<float> captured(2 * 4096, 0.25f);
  RingConsumer consumer("cue", e.ctx, 2);
  std::vector<float> device(2 * 256);
  std::vector<float> main_out(2 * 256);
  reset_render_call_counters();
  for (int k = 0; k < 40; ++k) {
    capture->push(captured.data(), 2 * 256);
    if (k == 5) e.schedule_at_frame(100, SetParam{"fx3", "repeat", -1});
    if (k == 6) e.schedule_at_frame(30, Seek{"deck-1:source", 0.5});
    if (k == 7) e.schedule_at_frame(0, SetParam{"deck-2:source", "pitch", 1.2});  // key lock starts
    if (k == 8) e.schedule_at_frame(10, SetGrid{"fx4", GridRef{120, "deck-2:source", 0, 0}});
    if (k == 9) e.schedule_at_frame(10, SeekAtBeat{"deck-1:source", 0.1, 0.6, 0.5, std::nullopt});
    if (k == 20) e.apply(spec, buffers);  // swapped in by the next block
    morva::test::AllocationCounter counter;
    e.block_into(main_out);
    consumer(device.data(), device.size());
    ASSERT_EQ(counter.allocations(), 0u) << "block " << k;
    ASSERT_EQ(counter.frees(), 0u) << "block " << k;
  }
  EXPECT_FALSE(e.ctx->events.take_all().empty());  // deck-2 reached its end
}

}  // namespace
}  // namespace morva::audio

namespace morva::audio {
namespace {

std::unique_ptr<sonalith::StereoPeakLockStream> spare_for(const DecodedPcm& pcm) {
  return sonalith::StereoPeakLockStream::create(pcm.sample_rate, 1.0, 1.0, 0.0).stream;
}

void push_install(EngineDriver& e, const std::shared_ptr<const DecodedPcm>& pcm, const std::string& buffer = "b") {
  InstallPcm m{InstallPcm::Match::BufferId, buffer, pcm, {}, {}};
  m.spares.push_back(spare_for(*pcm));
  m.released.reserve(2);
  std::lock_guard lock(e.ctx->worker_mutex);
  e.ctx->handover.push(std::move(m));
}

// Audio pushed after a graph was handed over belongs to that graph: the callback takes the new
// graph before it applies the message, even when both wait for the same block.
TEST(RenderHandover, AudioPushedAfterAHandOverReachesTheNewGraph) {
  EngineDriver e;
  e.apply(ramp_chain(), {});  // s waits for its audio
  e.block(16);
  e.apply(ramp_chain(), {});
  auto pcm = test::ramp_pcm(48000);
  push_install(e, pcm);
  e.block(16);
  EXPECT_EQ(node_as<SourceNode>(e.live(), "s").pcm, pcm);
  EXPECT_NE(node_as<SourceNode>(e.live(), "s").spare_vocoder, nullptr);
}

// The take-over moves audio over from the graph it replaces only when a message the new graph's
// build could not have seen installed it, the new source still waits, and both play one key.
TEST(RenderHandover, TakeOverCarriesAudioInstalledAfterTheBuild) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> installed_by;
    std::uint64_t new_graph_seq;
    bool new_has_audio;
    const char* new_key;
    bool carried;
  };
  const Case cases[] = {
      {"installed after the build", 5, 3, false, "upload:b", true},
      {"installed by the last message the build saw", 2, 3, false, "upload:b", false},
      {"audio from the old graph's own build", std::nullopt, 3, false, "upload:b", false},
      {"the new source has audio", 5, 3, true, "upload:b", false},
      {"another key", 5, 3, false, "/other.wav", false},
  };
  auto old_pcm = test::ramp_pcm(480), own_pcm = test::ramp_pcm(960);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderGraph before, next;
    SourceNode o;
    o.id = "s";
    o.buffer = "b";
    o.buffer_key = "upload:b";
    o.pcm = old_pcm;
    o.spare_vocoder = spare_for(*old_pcm);
    o.pcm_message = c.installed_by;
    add_node(before, "s", std::move(o));
    SourceNode n;
    n.id = "s";
    n.buffer = "b";
    n.buffer_key = c.new_key;
    if (c.new_has_audio) n.pcm = own_pcm;
    add_node(next, "s", std::move(n));
    next.handover_seq = c.new_graph_seq;
    morva::test::AllocationCounter counter;
    refresh_take_over(next, &before);
    EXPECT_EQ(counter.allocations() + counter.frees(), 0u);
    const auto& got = node_as<SourceNode>(next, "s");
    EXPECT_EQ(got.pcm == old_pcm, c.carried);
    EXPECT_EQ(got.spare_vocoder != nullptr, c.carried);
  }
}

// An alignment sent before the follower's audio (or the lead's) is on the engine waits for it:
// once both have their audio the follower clicks with the lead, also when the graph was rebuilt
// in between and when the follower plays key-locked.
TEST(RenderMain, AlignmentWaitsForTheAudio) {
  struct Case {
    const char* name;
    double pitch;
    std::vector<std::string> installs;  // the buffers that come after the alignment, in order
    bool rebuilt = false;               // the same graph is applied again before they come
  };
  const double rate = 128.0 / 124;
  const Case cases[] = {
      {"the follower's audio comes later", rate, {"bb"}},
      {"key-locked, the follower's audio comes later", 1, {"bb"}},
      {"the lead's audio, then the follower's", rate, {"ba", "bb"}},
      {"the follower's audio, then the lead's", rate, {"bb", "ba"}},
      {"rebuilt before the follower's audio comes", 1, {"bb"}, true},
  };
  const std::map<std::string, std::shared_ptr<const DecodedPcm>> audio{{"ba", clicks(60.0 / 128, 20, 0)},
                                                                       {"bb", clicks(60.0 / 124, 20, 1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDriver e;
    BufferMap at_build(audio.begin(), audio.end());
    for (const std::string& b : c.installs) at_build.erase(b);
    const WireGraphSpec spec = simple_spec(
        "[" + source_json("a", "ba", 0, true) + "," + source_json("b", "bb", 1.3, true, rate, c.pitch) + "]",
        R"([["a","master"],["b","master"],["master","mix:out"]])");
    e.apply(spec, at_build);
    for (int k = 0; k < 50; ++k) e.block(256);
    e.schedule_at_frame(0, AlignGrid{"b", "a", beat_lines(60.0 / 124, 20), beat_lines(60.0 / 128, 20)});
    for (int k = 0; k < 10; ++k) e.block(256);
    if (c.rebuilt) {
      e.apply(spec, at_build);
      e.block(256);
    }
    for (const std::string& b : c.installs) {
      push_install(e, audio.at(b), b);
      for (int k = 0; k < 7; ++k) e.block(256);
    }
    for (int k = 0; k < 20; ++k) e.block(256);
    expect_clicks_together(e);
  }
}

}  // namespace
}  // namespace morva::audio

namespace morva::audio {
namespace {

// Two tones, so a gap, a fade or a jump in the stretched output shows as a difference.
std::shared_ptr<const DecodedPcm> tones(double seconds) {
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = 48000;
  const auto n = static_cast<std::size_t>(seconds * 48000);
  pcm->channels.assign(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000;
    pcm->channels[0][i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t));
    pcm->channels[1][i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 330 * t));
  }
  return pcm;
}

// A deck's graph applied again (another deck count rebuilds every chain) plays on as if nothing
// happened: the same samples as an engine that kept its graph, key-locked or not, also while key
// lock is switching on or off or a jump is fading out when the new graph comes.
TEST(RenderMain, RebuiltGraphPlaysOnAsTheOldOne) {
  struct Case {
    const char* name;
    double rate, pitch;
    std::optional<double> pitch_before_rebuild;  // set a few blocks before the rebuild
    int blocks_after_change = 0;
    int frames_into_jump = -1;  // a jump starts this many frames before the rebuild
  };
  const Case cases[] = {
      {"key-locked at a faster tempo", 1.06, 1, std::nullopt},
      {"key-locked, transposed", 1, 1.122, std::nullopt},
      {"plain at a faster tempo", 1.06, 1.06, std::nullopt},
      {"key lock switching on", 1.06, 1.06, 1.0, 2},
      {"key lock fading in", 1.06, 1.06, 1.0, 5},
      {"key lock switching off", 1.06, 1, 1.06, 1},
      {"key-locked, a jump fading out", 1.06, 1, std::nullopt, 0, 64},
      {"plain, a jump fading out", 1.06, 1.06, std::nullopt, 0, 64},
  };
  const BufferMap buffers{{"b", tones(6)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double pitch_after = c.pitch_before_rebuild.value_or(c.pitch);
    auto spec = [&](double pitch) {
      return simple_spec("[" + source_json("s", "b", 1.0, true, c.rate, pitch) + "]", R"([["s","master"],["master","mix:out"]])");
    };
    EngineDriver kept, rebuilt;
    for (EngineDriver* e : {&kept, &rebuilt}) {
      e->apply(spec(c.pitch), buffers);
      for (int k = 0; k < 40; ++k) e->block(256);
      if (c.pitch_before_rebuild) e->schedule_at_frame(0, SetParam{"s", "pitch", *c.pitch_before_rebuild});
      for (int k = 0; k < c.blocks_after_change; ++k) e->block(256);
      if (c.frames_into_jump >= 0) {
        e->schedule_at_frame(0, Seek{"s", 3.0});
        e->block(static_cast<std::size_t>(c.frames_into_jump));
      }
    }
    rebuilt.apply(spec(pitch_after), buffers);
    float worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 40 * 256; i += 256) {
      const auto a = kept.block(256), b = rebuilt.block(256);
      for (std::size_t f = 0; f < a.size(); ++f)
        if (std::fabs(a[f] - b[f]) > worst) {
          worst = std::fabs(a[f] - b[f]);
          at = i + f / 2;
        }
    }
    EXPECT_LT(worst, 1e-4) << "at frame " << at << " after the rebuild";
  }
}

}  // namespace
}  // namespace morva::audio
