/*
 * Checks the JSON readers for graph specs, loop regions and grid references, both for what they
 * accept and for the exact text of their errors. Inline specs pin down defaults and field order,
 * while fixture files cover the error table, the positional array forms and larger graphs. The
 * interface's graphs go one step further: each is built and rendered through EngineDriver, so a
 * spec that reads well but cannot be played also fails.
 */
#include "audio/graph_spec.h"

#include <cmath>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_driver.h"

namespace morva::audio {
namespace {

// The stream is not checked, so a file that cannot be opened comes back as an empty string and the
// failure appears in whatever parses it.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(MORVA_GRAPH_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every case of the shared table: the text reads, or fails with exactly the given message.
TEST(GraphSpecReader, CasesTable) {
  auto cases = nlohmann::json::parse(read_fixture("reader_cases.json"));
  // Without this a shortened or empty table would pass, since the loop below would have little or
  // nothing to check.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto r = read_graph_spec_json(c["text"].get<std::string>());
    if (c["error"].is_null()) {
      // error() is asked for only when the read failed; the streamed message is guarded by the
      // same test as the expectation.
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    } else {
      // ASSERT, not EXPECT: the next line needs a failed result to take the error from. It also
      // ends the test at the first case that reads when it should not.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c["error"].get<std::string>());
    }
  }
}

TEST(GraphSpecReader, DefaultsOfOptionalFields) {
  // The effect gives just its required fields and the source names neither buffer, input nor loop,
  // so the values checked below come from the reader. The output likewise has no channel pair and
  // must get 0 and 1.
  auto r = read_graph_spec_json(R"({"buffers":[{"id":"b"}],"nodes":[
      {"kind":"effect","id":"fx","level":1,"time":0.5,"feedback":0.1,"toneHz":1000,"freeze":false},
      {"kind":"source","id":"s","offset":0,"playing":false,"rate":1,"pitch":1}],
    "edges":[],"master":{"id":"m","gain":1},"outputs":[{"id":"mix:out","device":"default"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->inputs.empty());
  ASSERT_EQ(r->buffers.size(), 1u);
  EXPECT_FALSE(r->buffers[0].path.has_value());
  EXPECT_FALSE(r->buffers[0].upload);
  EXPECT_EQ(r->outputs[0].channels.left, 0);
  EXPECT_EQ(r->outputs[0].channels.right, 1);
  const auto& e = std::get<EffectSpec>(r->nodes[0]);
  EXPECT_FALSE(e.effect.has_value());
  EXPECT_EQ(e.damping_hz, 18000);
  EXPECT_TRUE(e.send_gate);
  EXPECT_EQ(e.lfo_rate, 0);
  EXPECT_EQ(e.lfo_amp, 0);
  EXPECT_EQ(e.lfo_beats, 0);
  EXPECT_FALSE(e.wide);
  EXPECT_EQ(e.sub, 0);
  EXPECT_EQ(e.repeat, 0u);
  EXPECT_FALSE(e.filter);
  EXPECT_FALSE(e.shimmer);
  EXPECT_EQ(e.tone_type, FilterType::Lowpass);
  const auto& s = std::get<SourceSpec>(r->nodes[1]);
  EXPECT_FALSE(s.buffer || s.input || s.loop);
}

TEST(GraphSpecReader, KindPositionDoesNotMatter) {
  auto a = read_graph_spec_json(
      R"({"buffers":[],"nodes":[{"kind":"gain","id":"g","gain":2}],"edges":[],"master":{"id":"m","gain":1},"outputs":[]})");
  // Here the kind comes last, so the reader meets id and gain before it can know which node type
  // they belong to.
  auto b = read_graph_spec_json(
      R"({"buffers":[],"nodes":[{"id":"g","gain":2,"kind":"gain"}],"edges":[],"master":{"id":"m","gain":1},"outputs":[]})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(std::get<GainSpec>(a->nodes[0]).gain, 2);
  EXPECT_EQ(std::get<GainSpec>(b->nodes[0]).gain, 2);
  EXPECT_EQ(std::get<GainSpec>(b->nodes[0]).id, "g");
}

TEST(GraphSpecReader, ArrayFormsFixture) {
  // The indices below follow the order of entries in the fixture. Moving a node there makes
  // std::get throw for the wrong type, or checks another entry of the same type.
  auto r = read_graph_spec_json(read_fixture("array_forms.json"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->buffers[1].path.value(), "/x.wav");
  EXPECT_FALSE(r->buffers[1].upload);
  const auto& s1 = std::get<SourceSpec>(r->nodes[0]);
  EXPECT_EQ(s1.offset, 1.5);
  EXPECT_TRUE(s1.playing);
  const auto& s2 = std::get<SourceSpec>(r->nodes[1]);
  EXPECT_EQ(s2.input.value(), "deck-2:in");
  ASSERT_TRUE(s2.loop.has_value());
  EXPECT_EQ(s2.loop->end, 2);
  const auto& eq = std::get<EqSpec>(r->nodes[3]);
  EXPECT_EQ(eq.bands, 4);
  EXPECT_EQ(eq.hi_mid, 4);
  EXPECT_EQ(std::get<FilterSpec>(r->nodes[4]).type, FilterType::Highpass);
  const auto& echo = std::get<EffectSpec>(r->nodes[6]);
  EXPECT_EQ(echo.effect, EffectKind::Echo);
  EXPECT_TRUE(echo.send_gate);  // left off the end of the array
  const auto& st = std::get<EffectSpec>(r->nodes[7]);
  EXPECT_EQ(st.repeat, 3u);
  EXPECT_EQ(st.tone_type, FilterType::Highpass);
  EXPECT_EQ(r->master.gain, 0.8);
  EXPECT_EQ(r->outputs[1].channels.right, 1);
}

TEST(GraphSpecReader, OneDeckFixtureReads) {
  auto r = read_graph_spec_json(read_fixture("one_deck.json"));
  ASSERT_TRUE(r.ok()) << r.error();
  // These counts describe the fixture and have to change together with it.
  EXPECT_EQ(r->nodes.size(), 11u);
  EXPECT_EQ(r->edges.size(), 15u);
  EXPECT_EQ(r->master.id, "master");
}

// The graphs the interface builds (written by its own tests) read without error.
TEST(GraphSpecReader, InterfaceFixturesRead) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(MORVA_WEB_FIXTURES))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // directory_iterator gives no fixed order; sorting makes failures appear in the same sequence on
  // each run.
  std::sort(files.begin(), files.end());
  // Guards against a folder that lost its fixtures, for which the loop would pass with nothing
  // read.
  ASSERT_GE(files.size(), 4u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    auto r = read_graph_spec_json(ss.str());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->nodes.empty());
    EXPECT_FALSE(r->outputs.empty());
    // Each builds into a graph that orders every node and renders finite samples.
    test::EngineDriver engine;
    // No buffers are passed, so this tests the graph's structure and its processing without any
    // decoded audio.
    engine.apply(*r);
    // The blocks must come before live() is used: apply() only hands the graph over, and the first
    // block makes it the live one.
    for (int k = 0; k < 3; ++k)
      for (float x : engine.block(256)) ASSERT_TRUE(std::isfinite(x));
    // A node left out of the processing order would make the two counts differ.
    EXPECT_EQ(engine.live().order.size(), engine.live().nodes.size());
  }
}

TEST(GraphSpecReader, LoopAndGridRecords) {
  // Two layers are checked here: the result says whether the text could be read, the optional
  // inside it whether there is a loop. "null" is a successful read of no loop, not an error.
  auto loop = read_loop_region_json("null");
  ASSERT_TRUE(loop.ok());
  EXPECT_FALSE(loop->has_value());
  loop = read_loop_region_json("[1, 2]");
  ASSERT_TRUE(loop.ok());
  // The first dereference opens the result, the second the optional region.
  EXPECT_EQ((*loop)->end, 2);
  loop = read_loop_region_json(R"({"start": 1})");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), "missing field `end`");

  auto grid = read_grid_ref_json(R"({"bpm": 128, "sourceId": "deck-1:source"})");
  ASSERT_TRUE(grid.ok()) << grid.error();
  EXPECT_EQ((*grid)->anchor_time, 0);
  EXPECT_EQ((*grid)->anchor_beat, 0);
  // One element is too few because the source id is required too. The two-element form further
  // down is accepted, as the anchor time and beat may be left off the end, although the message
  // names the full count of 4.
  grid = read_grid_ref_json(R"([128])");
  ASSERT_FALSE(grid.ok());
  EXPECT_EQ(grid.error(), "invalid length 1, expected struct GridRef with 4 elements");
  grid = read_grid_ref_json(R"([128, "s"])");
  EXPECT_TRUE(grid.ok());
}

}  // namespace
}  // namespace morva::audio
