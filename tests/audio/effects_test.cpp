#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "audio/apply_timed_op.h"
#include "audio/render_pass.h"
#include "graph_helpers.h"

namespace morva::audio {
namespace {

// One effect "fx" beside a source "deck" whose grid it can follow.
std::unique_ptr<RenderGraph> effect_graph(const std::string& effect_json) {
  return build_graph(test::spec_from(R"({"buffers":[],"nodes":[)"
                                     R"({"kind":"source","id":"deck","offset":0,"playing":false,"rate":1,"pitch":1},)" +
                                     effect_json +
                                     R"(],"edges":[],"master":{"id":"master","gain":1},"outputs":[]})"),
                     {}, nullptr, 48000);
}

std::string effect(const std::string& kind, const std::string& extra) {
  return R"({"kind":"effect","id":"fx",)" + (kind.empty() ? std::string() : R"("effect":")" + kind + R"(",)") +
         R"("level":1,"time":0.5,"feedback":0,"toneHz":1e9,"freeze":false)" + extra + "}";
}

StereoBuffer ones(std::size_t n) {
  StereoBuffer b;
  b.left.assign(n, 1.0f);
  b.right.assign(n, 1.0f);
  return b;
}

StereoBuffer impulse(std::size_t n) {
  StereoBuffer b;
  resize_stereo(b, n);
  b.left[0] = b.right[0] = 1.0f;
  return b;
}

// Stutter at its fallback 120 BPM: one beat is 24000 frames; cells of 0.25 beat are 6000 frames
// and a gate time of 0.125 beat keeps the first 3000 frames of a cell open.
TEST(Stutter, GateTable) {
  struct Case {
    const char* name;
    std::int64_t repeat;
    bool hold;
    std::vector<bool> open_cells;  // is the first half of cell k open
  };
  const Case cases[] = {
      {"repeat 0 is silent", 0, false, {false, false, false, false}},
      {"repeat 1 silences every second cell", 1, false, {true, false, true, false}},
      {"repeat 3 silences every fourth cell", 3, false, {true, true, true, false}},
      {"repeat -1 is silent and safe", -1, false, {false, false, false, false}},
      {"a huge repeat keeps every cell", INT64_MAX, false, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = effect_graph(effect("stutter", R"(,"sub":0.25)"));
    EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
    fx.stutter->time = 0.125;
    fx.stutter->repeat = c.repeat;
    fx.stutter->hold = c.hold;
    StereoBuffer out = ones(24000);
    render_effect(fx, out, 24000, {});
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(out.left[k * 6000 + 100] == 1.0f, c.open_cells[k]) << "cell " << k;
      EXPECT_EQ(out.left[k * 6000 + 4000], 0.0f) << "second half of cell " << k;
    }
    EXPECT_EQ(fx.stutter->clock, 24000u);
  }
}

// A grid names its source by id; setting it resolves the id to the source's slot once, so the
// passes match tempo sources by slot.
TEST(Stutter, SettingAGridResolvesTheSourceItFollows) {
  auto g = effect_graph(effect("stutter", R"(,"sub":0.25)"));
  struct Case {
    const char* name;
    std::optional<GridRef> grid;
    Slot follows;
  };
  const Case cases[] = {
      {"a source of the graph", GridRef{120, "deck", 0, 0}, node_slot(*g, "deck")},
      {"an id the graph lacks", GridRef{120, "nowhere", 0, 0}, kNoSlot},
      {"no grid", std::nullopt, kNoSlot},
  };
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply_render_op(*g, SetGrid{"fx", GridRef{120, "deck", 0, 0}});
    apply_render_op(*g, SetGrid{"fx", c.grid});
    EXPECT_EQ(fx.followed_source, c.follows);
  }
  ASSERT_NE(node_slot(*g, "deck"), kNoSlot);
}

TEST(Stutter, HoldFreezesTheGateAndGridFollowsTheSource) {
  auto g = effect_graph(effect("stutter", R"(,"sub":0.25,"repeat":1)"));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  fx.stutter->time = 0.125;
  StereoBuffer out = ones(100);
  render_effect(fx, out, 100, {});
  ASSERT_TRUE(fx.stutter->gate);
  fx.stutter->hold = true;
  out = ones(24000);
  render_effect(fx, out, 24000, {});
  for (float x : out.left) ASSERT_EQ(x, 1.0f);  // held open through the silent cells

  // With a tempo source 0.35 s into its buffer at 120 BPM: beat 0.7, in cell 2 (kept with
  // repeat 1) but past its open 0.125 beat; at 0.26 s (beat 0.52) the gate is open.
  fx.stutter->hold = false;
  apply_render_op(*g, SetGrid{"fx", GridRef{120, "deck", 0, 0}});
  std::vector<TempoSource> table{TempoSource{node_slot(*g, "deck"), 0.35, 1.0}};
  out = ones(10);
  render_effect(fx, out, 10, table);
  EXPECT_EQ(out.left[0], 0.0f);
  table[0].position_seconds = 0.26;  // beat 0.52: open
  out = ones(10);
  render_effect(fx, out, 10, table);
  EXPECT_EQ(out.left[0], 1.0f);
}

TEST(Effects, NoKindIsSilent) {
  auto g = effect_graph(effect("", ""));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  StereoBuffer out = ones(64);
  render_effect(fx, out, 64, {});
  for (float x : out.left) ASSERT_EQ(x, 0.0f);
}

TEST(Effects, EchoRepeatsAfterItsDelay) {
  auto g = effect_graph(effect("echo", ""));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  apply_render_op(*g, SetParam{"fx", "time", 0.01});
  apply_render_op(*g, SetParam{"fx", "feedback", 0.5});
  apply_render_op(*g, SetParam{"fx", "level", 0.5});
  StereoBuffer out = impulse(1000);
  render_effect(fx, out, 1000, {});
  EXPECT_EQ(out.left[0], 0.0f);
  EXPECT_NEAR(out.left[480], 0.5f, 0.02f); 
  EXPECT_NEAR(out.left[960], 0.25f, 0.02f);  // fed back at 0.5
  // The send closed: what is in the line keeps repeating, new input is not heard.
  apply_render_op(*g, SetParam{"fx", "sendGate", 0});
  StereoBuffer more = ones(1000);
  render_effect(fx, more, 1000, {});
  EXPECT_NEAR(more.left[440], 0.125f, 0.02f);  // the third repeat, at 1440
  EXPECT_NEAR(more.left[100], 0.0f, 1e-3);
}

TEST(Effects, EchoWithTimeZeroRepeatsALineLengthLater) {
  auto g = effect_graph(effect("echo", ""));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  apply_render_op(*g, SetParam{"fx", "time", 0});
  StereoBuffer out = impulse(72001);
  render_effect(fx, out, 72001, {});
  EXPECT_NEAR(out.left[72000], 1.0f, 0.02f);
  EXPECT_NEAR(out.left[1], 0.0f, 1e-6);
}

TEST(Effects, ChorusAtTheDelayFloor) {
  auto g = effect_graph(effect("chorus", ""));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  apply_render_op(*g, SetParam{"fx", "time", 0});
  StereoBuffer out = impulse(100);
  render_effect(fx, out, 100, {});
  EXPECT_DOUBLE_EQ(fx.chorus->lines[0].delay, 24);  // 0.0005 s
  EXPECT_NEAR(out.left[24], 1.0f, 0.02f);
}

TEST(Effects, ShimmerWarmsUpThenSkipsSilentChunks) {
  auto g = effect_graph(effect("reverb", R"(,"shimmer":true)"));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  apply_render_op(*g, SetParam{"fx", "freeze", 1});  // the reverb hears nothing: silent output
  StereoBuffer out = ones(4224);
  render_effect(fx, out, 4224, {});
  const std::uint64_t frames_after_warmup = fx.reverb->shimmer[0].vocoder->frame();
  EXPECT_GT(frames_after_warmup, 0u);  // the warm-up runs the vocoder whatever the level
  EXPECT_EQ(fx.reverb->shimmer[0].slot, 4224u);
  out = ones(1280);
  render_effect(fx, out, 1280, {});
  EXPECT_EQ(fx.reverb->shimmer[0].vocoder->frame(), frames_after_warmup);
  // Enabled later, the shimmer seeks back into the ring's recent content.
  apply_render_op(*g, SetParam{"fx", "shimmer", 0});
  EXPECT_FALSE(fx.reverb->shimmer[0].enabled);
  apply_render_op(*g, SetParam{"fx", "shimmer", 1});
  EXPECT_TRUE(fx.reverb->shimmer[1].enabled);
}

// Tone, a gated stretch far longer than the shimmer ring, tone again: the veil must come back
// (before, the vocoder stood at the old content and read only overwritten history: silence).
TEST(Effects, ShimmerReturnsAfterALongGatedStretch) {
  constexpr std::size_t kRate = 48000, kBlock = 512;
  const std::size_t tone = kRate / 2, gap = 2 * kRate, back = kRate;
  std::vector<float> input(tone + gap + back, 0.0f);
  for (std::size_t i = 0; i < input.size(); ++i)
    if (i < tone || i >= tone + gap) input[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kRate));
  auto render = [&](bool shimmer) {
    auto g = effect_graph(R"({"kind":"effect","id":"fx","effect":"reverb","level":1,"time":0.5,"feedback":0,)"
                          R"("toneHz":18000,"freeze":false,"shimmer":)" +
                          std::string(shimmer ? "true}" : "false}"));
    EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
    std::vector<float> out;
    bool reanchored_in_gap = false;
    for (std::size_t at = 0; at < input.size(); at += kBlock) {
      StereoBuffer b;
      b.left.assign(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
      b.right = b.left;
      const double before = shimmer ? fx.reverb->shimmer[0].vocoder->content_pos() : 0;
      render_effect(fx, b, kBlock, {});
      if (shimmer && at > tone + kRate && at + kBlock < tone + gap && fx.reverb->shimmer[0].vocoder->content_pos() != before)
        reanchored_in_gap = true;
      out.insert(out.end(), b.left.begin(), b.left.end());
    }
    EXPECT_FALSE(reanchored_in_gap) << "the gate keeps the vocoder idle on silence";
    return out;
  };
  const std::vector<float> with = render(true), without = render(false);
  auto veil_energy = [&](std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += (with[i] - without[i]) * (with[i] - without[i]);
    return e / static_cast<double>(to - from);
  };
  const double first = veil_energy(tone / 2, tone);
  const double returned = veil_energy(tone + gap + back / 2, tone + gap + back);
  EXPECT_GT(first, 1e-4);
  EXPECT_GT(returned, 0.5 * first);
}

TEST(Effects, ReverbTailFromAnImpulse) {
  auto g = effect_graph(effect("reverb", ""));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  apply_render_op(*g, SetParam{"fx", "feedback", 0.8});
  StereoBuffer out = impulse(48000);
  render_effect(fx, out, 48000, {});
  double energy = 0;
  for (float x : out.left) energy += x * x;
  EXPECT_GT(energy, 0.01);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_NEAR(out.left[i], 0.0f, 1e-3);  // combs are 0.2 s and longer
}

}  // namespace
}  // namespace morva::audio

namespace morva::audio {
namespace {

TEST(Chorus, SyncedLfoCompletesACyclePerTwoBeats) {
  auto g = effect_graph(effect("chorus", R"(,"lfoBeats":2,"lfoAmp":0.002,"lfoRate":3)"));
  EffectNode& fx = test::node_as<EffectNode>(*g, "fx");
  apply_render_op(*g, SetGrid{"fx", GridRef{120, "deck", 0, 0}});
  const std::vector<TempoSource> table{TempoSource{node_slot(*g, "deck"), 0.0, 1.0}};
  StereoBuffer out = ones(24001);
  render_effect(fx, out, 24001, table);
  EXPECT_NEAR(fx.chorus->phase[0], M_PI, 1e-9);  // half a cycle after one beat (0.5 s)
  EXPECT_NEAR(fx.chorus->phase[1], M_PI, 1e-9);
  // Without the tempo source the LFO runs free at lfoRate.
  out = ones(100);
  const double before = fx.chorus->phase[0];
  render_effect(fx, out, 100, {});
  EXPECT_NEAR(fx.chorus->phase[0] - before, 100 * 3 * 2 * M_PI / 48000, 1e-9);
}

}  // namespace
}  // namespace morva::audio
