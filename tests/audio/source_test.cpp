#include <cmath>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "audio/apply_timed_op.h"
#include "audio/render_pass.h"
#include "engine_driver.h"
#include "graph_helpers.h"

namespace morva::audio {
namespace {

using test::node_as;
using test::output_of;

struct SourceBench {
  explicit SourceBench(std::shared_ptr<const DecodedPcm> pcm, double rate = 1, double pitch = 1) {
    graph.ended.reserve(4);
    src.id = "s";
    src.pcm = std::move(pcm);
    src.rate = rate;
    src.pitch = pitch;
    src.playing = true;
    src.spare_vocoder = std::move(sonalith::StereoPeakLockStream::create(48000, 1, 1, 0).stream);
  }
  StereoBuffer pass(std::size_t n) {
    StereoBuffer out;
    resize_stereo(out, n);
    graph.ended.clear();
    render_source(src, out, n, 48000, graph);
    return out;
  }
  RenderGraph graph;
  SourceNode src;
};

TEST(SourcePlayback, EndOfBufferMidPass) {
  SourceBench b(test::ramp_pcm(100));
  b.src.position = 90;
  StereoBuffer out = b.pass(32);
  EXPECT_FLOAT_EQ(out.left[9], 1.0f);  // the last frame
  for (std::size_t i = 10; i < 32; ++i) ASSERT_EQ(out.left[i], 0.0f) << i;
  EXPECT_FALSE(b.src.playing);
  EXPECT_EQ(b.src.position, 0);
  ASSERT_EQ(b.graph.ended.size(), 1u);
  EXPECT_EQ(*b.graph.ended[0], "s");
  b.src.playing = true;  // resumed without a seek: no second report
  b.src.position = 95;
  b.pass(32);
  EXPECT_TRUE(b.graph.ended.empty());
}

TEST(SourcePlayback, InterpolationAndLoops) {
  SourceBench b(test::ramp_pcm(100), 0.5, 0.5);
  b.src.position = 10;
  StereoBuffer out = b.pass(4);
  EXPECT_FLOAT_EQ(out.left[0], 11.0f / 100);
  EXPECT_FLOAT_EQ(out.left[1], 11.5f / 100);
  EXPECT_FLOAT_EQ(out.right[1], -11.5f / 100);
  EXPECT_DOUBLE_EQ(b.src.position, 12);

  SourceBench l(test::ramp_pcm(48000));  // 1 s at 48 kHz; loop 0.5 s … 5 s is cut to the buffer
  l.src.loop = LoopRegion{0.5, 5};
  l.src.position = 47990;
  for (int k = 0; k < 100; ++k) l.pass(480);
  EXPECT_TRUE(l.src.playing);
  EXPECT_GE(l.src.position, 24000);
  EXPECT_LT(l.src.position, 48000);
  EXPECT_TRUE(l.graph.ended.empty());
}

TEST(SourcePlayback, KeyLockOnlyWhenPitchDiffersFromRate) {
  SourceBench follows(test::sine_pcm(48000, 440), 1.08, 1.08);
  follows.pass(256);
  EXPECT_FALSE(follows.src.vocoder);
  SourceBench locked(test::sine_pcm(48000, 440), 1.08, 1.0);
  locked.pass(256);
  ASSERT_TRUE(locked.src.vocoder);
  EXPECT_FALSE(locked.src.spare_vocoder);  // the build-time vocoder was taken, none made
  EXPECT_NEAR(locked.src.position, 256 * 1.08, 1.0);
}

// A pitch beyond what the interface's laws produce is clamped, from the graph and from SetParam:
// unbounded, one key-locked source at pitch 100 costs twice a block's time budget.
TEST(SourcePlayback, PitchIsClampedToTheInterfacesRange) {
  BufferMap buffers{{"b", test::sine_pcm(48000, 440)}};
  for (double pitch : {4.0, 100.0, 1000.0, 1e300}) {
    auto g = build_graph(test::simple_spec("[" + test::source_json("s", "b", 0, true, 1, pitch) + "]", "[]",
                                           R"([{"id":"b","path":null}])"),
                         buffers, nullptr, 48000);
    SourceNode& src = node_as<SourceNode>(*g, "s");
    EXPECT_EQ(src.pitch, kMaxSourcePitch) << pitch;
    ASSERT_TRUE(src.vocoder) << pitch;
    EXPECT_EQ(src.vocoder_pitch, 4.0f) << pitch;
    apply_render_op(*g, SetParam{"s", "pitch", pitch * 10});
    EXPECT_EQ(src.pitch, kMaxSourcePitch) << pitch;
  }
  auto g = build_graph(test::simple_spec("[" + test::source_json("s", "b", 0, true, 1, 3.5) + "]", "[]",
                                         R"([{"id":"b","path":null}])"),
                       buffers, nullptr, 48000);
  EXPECT_EQ(node_as<SourceNode>(*g, "s").pitch, 3.5);  // within the range: untouched
  apply_render_op(*g, SetParam{"s", "pitch", 0.25});
  EXPECT_EQ(node_as<SourceNode>(*g, "s").pitch, 0.25);
}

double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += s[i] * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The largest step of a -6 dBFS 440 Hz sine played through changes of key lock, 128 frames a pass:
// the second difference of the output (a plain sine gives -56 dBFS) stays below -40 dBFS. Each
// step of `script` sets the rate and pitch, then plays that many passes. The first passes (the
// vocoder a source starts with) are not measured: starting to play is no switch.
double largest_switch_step(double rate, double pitch, const std::vector<std::tuple<double, double, int>>& script) {
  SourceBench b(test::sine_pcm(48000 * 4, 440, 48000, 0.5f), rate, pitch);
  std::vector<float> out;
  for (const auto& [r, p, passes] : script) {
    b.src.rate = r;
    b.src.pitch = p;
    for (int i = 0; i < passes; ++i) {
      StereoBuffer block = b.pass(128);
      out.insert(out.end(), block.left.begin(), block.left.end());
    }
  }
  double worst = 0;
  for (std::size_t i = 4096; i < out.size(); ++i)
    worst = std::max(worst, std::fabs(double(out[i]) - 2.0 * out[i - 1] + out[i - 2]));
  return 20 * std::log10(worst);
}

TEST(SourcePlayback, KeyLockSwitchesWithoutAClick) {
  // Key lock on and off at 5 % faster: plain playback follows the rate with its pitch.
  EXPECT_LT(largest_switch_step(1.05, 1.05, {{1.05, 1.05, 40}, {1.05, 1.0, 60}, {1.05, 1.05, 40}}), -40.0);
  // Key lock on, the tempo passing through 0 % (rate = pitch: plain playback for a moment).
  EXPECT_LT(largest_switch_step(1.02, 1.0, {{1.02, 1.0, 60}, {1.0, 1.0, 6}, {0.98, 1.0, 60}}), -40.0);
  // Off and on again quickly, before the vocoder has warmed up.
  EXPECT_LT(largest_switch_step(1.05, 1.0, {{1.05, 1.0, 60}, {1.05, 1.05, 2}, {1.05, 1.0, 2}, {1.05, 1.05, 40}}), -40.0);
}

// A pass longer than the vocoder can look ahead still produces sound to its end.
TEST(SourcePlayback, LongKeyLockedPassIsSplit) {
  SourceBench b(test::sine_pcm(96000, 440, 48000, 0.5f), 1.0, 2.0);
  StereoBuffer warm = b.pass(4096);
  StereoBuffer out = b.pass(8192);
  const double head = rms(out.left, 1000, 3000);
  const double tail = rms(out.left, 6500, 8192);
  EXPECT_GT(head, 0.2);
  EXPECT_GT(tail, 0.5 * head);
}

TEST(SourceSeek, MovesFadesAndRetargets) {
  struct Case {
    const char* name;
    bool playing, key_lock;
    double from, target;
    int outcome;
  };
  const Case cases[] = {
      {"stopped moves at once", false, false, 1000, 40000, 0},
      {"under one frame moves", true, false, 1000, 1000.5, 0},
      {"large jump fades", true, false, 1000, 40000, 1},
      {"key lock moves within 2048", true, true, 1000, 3000, 0},
      {"key lock fades beyond 2048", true, true, 1000, 40000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceBench b(test::ramp_pcm(48000), c.key_lock ? 1.0 : 1.0, c.key_lock ? 1.5 : 1.0);
    b.src.playing = c.playing;
    b.src.position = c.from;
    if (c.key_lock) {
      b.pass(64);  // makes the vocoder
      b.src.position = c.from;
      b.src.vocoder->seek(static_cast<float>(c.from));
    }
    EXPECT_EQ(seek_source(b.src, c.target), c.outcome);
    EXPECT_EQ(b.src.position, c.target);
    EXPECT_EQ(b.src.fade == FadeState::Out, c.outcome == 1);
  }
}

TEST(SourceSeek, FadeOutJumpThenFadeIn) {
  SourceBench b(test::ramp_pcm(48000));
  b.src.position = 1000;
  ASSERT_EQ(seek_source(b.src, 30000), 1);
  EXPECT_EQ(seek_source(b.src, 20000), 2);  // a second seek during the fade-out retargets it
  StereoBuffer out = b.pass(200);
  // Frames 0…127 fade the old material out; after the fade-out the rest of the pass is silent.
  EXPECT_FLOAT_EQ(out.left[0], 1001.0f / 48000);
  EXPECT_NEAR(out.left[64], 1065.0f / 48000 * 0.5f, 1e-6);
  for (std::size_t i = 128; i < 200; ++i) ASSERT_EQ(out.left[i], 0.0f);
  EXPECT_EQ(b.src.fade, FadeState::In);
  EXPECT_EQ(b.src.fade_remaining, 256u);
  // The new material starts as far in as the old one moved during the fade-out.
  EXPECT_DOUBLE_EQ(b.src.position, 20000 + 200);
  out = b.pass(256);
  EXPECT_EQ(out.left[0], 0.0f);                                  // fade-in from 0
  EXPECT_NEAR(out.left[128], 20329.0f / 48000 * 0.5f, 1e-6);      // halfway
  EXPECT_EQ(b.src.fade, FadeState::None);
}

TEST(SourceSeek, DeferredSeekLandsInPhase) {
  struct Case {
    double landing;
    std::optional<double> loop_end;
    double expect;
  };
  const Case cases[] = {{20.1, std::nullopt, 10.1}, {20.4, std::nullopt, 9.9}, {20.1, 9.95, 10.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.landing);
    SourceNode s;
    s.playing = false;  // a stopped source moves at once, so the target is visible
    s.deferred = c.loop_end ? DeferredState::ArmedWithLoopEnd : DeferredState::Armed;
    s.deferred_offset = 10;
    s.deferred_cell = 0.5;
    s.deferred_landing = c.landing;
    if (c.loop_end) s.deferred_loop_end = *c.loop_end;
    EXPECT_EQ(land_deferred_seek(s, c.landing, 1000), 0);
    EXPECT_NEAR(s.position, c.expect, 1e-9);
    EXPECT_EQ(s.deferred, DeferredState::None);
  }
}

TEST(SourceSeek, DeferredSeekLandsAtItsFrameDuringPlayback) {
  SourceBench b(test::ramp_pcm(48000));
  b.src.position = 1000;
  b.src.deferred = DeferredState::Armed;
  b.src.deferred_offset = 24000;
  b.src.deferred_landing = 1010;
  b.src.deferred_cell = 0;
  StereoBuffer out = b.pass(64);
  EXPECT_FLOAT_EQ(out.left[9], 1010.0f / 48000);
  EXPECT_EQ(b.src.fade, FadeState::Out);  // the jump is large: it fades from frame 10
  EXPECT_FLOAT_EQ(out.left[10], 1011.0f / 48000);
  EXPECT_LT(out.left[20], 1021.0f / 48000);
}

TEST(SourceSeek, KeyLockedDeferredSeekLands) {
  SourceBench b(test::sine_pcm(96000, 440), 1.0, 1.5);
  b.pass(256);
  b.src.deferred = DeferredState::Armed;
  b.src.deferred_offset = 60000;
  b.src.deferred_landing = 1000;
  b.src.deferred_cell = 0;
  for (int k = 0; k < 6; ++k) b.pass(256);
  EXPECT_EQ(b.src.deferred, DeferredState::None);
  EXPECT_GT(b.src.position, 60000);  // jumped (through a fade) and playing on from the target
  EXPECT_LT(b.src.position, 61000);
  EXPECT_TRUE(b.src.playing);
}

TEST(SourceLiveInput, PreRollThenCapturedFrames) {
  StereoRing ring(48000, 48000);
  std::vector<float> half(2000);
  for (std::size_t k = 0; k < half.size(); ++k) half[k] = static_cast<float>(k + 1);
  ring.push(half.data(), half.size());
  float l[8], r[8];
  read_input_ring(ring, l, 8, r, 8);
  EXPECT_EQ(l[0], 0.0f);  // fewer than 2048 samples ever held: pre-roll
  EXPECT_EQ(ring.available(), 2000u);
  ring.push(half.data(), 48);
  read_input_ring(ring, l, 8, r, 8);
  EXPECT_EQ(l[0], 1.0f);
  EXPECT_EQ(r[0], 2.0f);
  EXPECT_TRUE(ring.pre_roll_done);
  ring.drain();
  read_input_ring(ring, l, 8, r, 8);
  EXPECT_EQ(ring.underruns.load(), 8u);
}

// Capture ring feeding two consumers in one pass: both see the same frames, read once.
TEST(SourceLiveInput, OneReadPerPassForEveryConsumer) {
  test::EngineDriver e;
  auto spec = test::simple_spec(
      R"([{"kind":"source","id":"live","input":"in","offset":0,"playing":false,"rate":1,"pitch":1},
          {"kind":"gain","id":"g1","gain":1},{"kind":"gain","id":"g2","gain":1}])",
      R"([["in","g1"],["in","g2"],["live","master"],["master","mix:out"]])");
  e.apply(spec);
  e.block(16);
  auto ring = std::make_shared<StereoRing>(48000, 48000);
  attach_capture_rings(e.live(), {{"in", ring}});
  node_as<SourceNode>(e.live(), "live").live_ring = ring;
  std::vector<float> samples(4096);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k);
  ring->push(samples.data(), samples.size());
  e.block(16);
  EXPECT_EQ(ring->available(), 4096u - 32u);
  auto& g = e.live();
  EXPECT_EQ(output_of(g, "g1").left, output_of(g, "g2").left);
  EXPECT_EQ(output_of(g, "g1").left, output_of(g, "live").left);
  EXPECT_EQ(output_of(g, "g2").left[1], 2.0f);
}

TEST(RenderOps, PlayingSeekAndAlignment) {
  RenderGraph g;
  g.ended.reserve(2);
  auto pcm = test::ramp_pcm(48000);
  auto add = [&](const std::string& id) {
    SourceNode s;
    s.id = id;
    s.pcm = pcm;
    add_node(g, id, std::move(s));
  };
  add("a");
  add("r");
  SourceNode& a = node_as<SourceNode>(g, "a");
  SourceNode& r = node_as<SourceNode>(g, "r");

  a.position = 48000;  // stopped at the end: starting plays from 0
  apply_render_op(g, SetPlaying{"a", true});
  EXPECT_EQ(a.position, 0);
  apply_render_op(g, SetPlaying{"a", false});
  a.position = 100;
  apply_render_op(g, SetPlaying{"a", true});
  EXPECT_EQ(a.position, 100);
  apply_render_op(g, SetPlaying{"a", false});

  apply_render_op(g, Seek{"a", 5});
  EXPECT_EQ(a.position, 48000);  // clamped to the buffer
  apply_render_op(g, Seek{"a", -1});
  EXPECT_EQ(a.position, 0);
  apply_render_op(g, SeekRel{"a", 0.25});
  EXPECT_EQ(a.position, 12000);

  // Phase alignment with cells of 0.5 s: target a quarter cell ahead moves back a quarter.
  a.position = 0.125 * 48000 + 0.5 * 48000;
  r.position = 0.5 * 48000;
  apply_render_op(g, AlignPhase{"a", "r", 0, 0.5, 0, 0.5, 0});
  EXPECT_NEAR(a.position, 0.5 * 48000, 1e-6);
  a.position = 0.3 * 48000 + 0.5 * 48000;  // 0.6 cell ahead: forward by 0.4 cell
  apply_render_op(g, AlignPhase{"a", "r", 0, 0.5, 0, 0.5, 0});
  EXPECT_NEAR(a.position, 1.0 * 48000, 1e-6);
  apply_render_op(g, AlignPhase{"a", "r", 0, 0, 0, 0.5, 0});  // no cell: ignored
  EXPECT_NEAR(a.position, 1.0 * 48000, 1e-6);

  // Grid alignment whose landing would be negative tries the following beats.
  a.position = 0;
  r.position = 0.1 * 48000;
  a.rate = r.rate = 1;
  apply_render_op(g, AlignGrid{"a", "r", {0.0, 0.2, 0.4}, {0.5}});
  EXPECT_NEAR(a.position, 0.0 * 48000, 1e-6);  // 0.4 - 0.4 = 0
  apply_render_op(g, AlignGrid{"a", "r", {0.0, 0.1}, {0.9}});
  EXPECT_EQ(a.position, 0);  // nothing helps: clamped to 0
  apply_render_op(g, AlignGrid{"a", "r", {}, {0.9}});  // empty grid: ignored
}

TEST(RenderOps, ParametersAndGrids) {
  auto e = build_graph(test::spec_from(R"({"buffers":[],"nodes":[
      {"kind":"filter","id":"f","type":"lowpass","frequency":1000,"q":0.5,"gain":0},
      {"kind":"gain","id":"g","gain":1},
      {"kind":"effect","id":"st","effect":"stutter","level":1,"time":0.5,"feedback":0,"toneHz":1000,"freeze":false,"repeat":2}],
    "edges":[],"master":{"id":"master","gain":1},"outputs":[]})"),
                       {}, nullptr, 48000);
  RenderGraph& g = *e;
  apply_render_op(g, SetParam{"master", "gain", 0.5});
  EXPECT_EQ(node_as<MasterNode>(g, "master").gain, 0.5);
  apply_render_op(g, SetParam{"g", "rate", 3});  // not a gain parameter
  EXPECT_EQ(node_as<GainNode>(g, "g").gain, 1);
  FilterNode& f = node_as<FilterNode>(g, "f");
  f.biquad.state[0] = {1, 2, 3, 4};
  const Coefs before = f.biquad.c;
  apply_render_op(g, SetParam{"f", "frequency", 1000 + 1e-10});
  EXPECT_EQ(f.biquad.c.b0, before.b0);  // within 1e-9: untouched
  apply_render_op(g, SetParam{"f", "frequency", 2000});
  EXPECT_NE(f.biquad.c.b0, before.b0);
  EXPECT_EQ(f.biquad.state[0][0], 1.0f);  // redesigned without clearing its memory
  StutterFx& st = *node_as<EffectNode>(g, "st").stutter;
  apply_render_op(g, SetParam{"st", "repeat", -1.7});
  EXPECT_EQ(st.repeat, -1);
  apply_render_op(g, SetParam{"st", "repeat", 1e300});
  EXPECT_EQ(st.repeat, INT64_MAX);
  apply_render_op(g, SetParam{"st", "repeat", std::nan("")});
  EXPECT_EQ(st.repeat, 0);
  st.clock = 999;
  apply_render_op(g, SetGrid{"st", GridRef{128, "s", 0, 0}});
  EXPECT_EQ(st.clock, 999u);
  apply_render_op(g, SetGrid{"st", std::nullopt});
  EXPECT_EQ(st.clock, 0u);
  EXPECT_FALSE(st.grid.has_value());
}

TEST(RenderOps, DebugForm) {
  char text[256];
  format_render_op(SetLoop{"deck-1:source", LoopRegion{1, 2.5}}, text, sizeof text);
  EXPECT_STREQ(text, "SetLoop { source_id: \"deck-1:source\", region: Some(LoopRegion { start: 1.0, end: 2.5 }) }");
  format_render_op(SeekAtBeat{"s", 0.1, 2, 0.5, std::nullopt}, text, sizeof text);
  EXPECT_STREQ(text, "SeekAtBeat { source_id: \"s\", offset: 0.1, beat: 2.0, cell: 0.5, loop_end: None }");
  format_render_op(AlignGrid{"a", "b", {1, 1.5}, {}}, text, sizeof text);
  EXPECT_STREQ(text, "AlignGrid { target_id: \"a\", ref_id: \"b\", target_grid: [1.0, 1.5], ref_grid: [] }");
}

}  // namespace
}  // namespace morva::audio
