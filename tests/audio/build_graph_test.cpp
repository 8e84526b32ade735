/*
 * Builds render graphs from JSON specifications and checks what comes out: processing order,
 * repeated ids and edges, the sizes of the audio parts, meters, and what a source keeps from the
 * graph before it. Each test gives build_graph a specification, a map from buffer id to decoded
 * PCM, an old graph or null, and an engine rate of 48000, then looks nodes up by id. The order and
 * the inputs refer to slots, which ids_of turns back into ids for comparison. Nothing is rendered,
 * so positions and flags are read as the build left them.
 */
#include <gtest/gtest.h>

#include "audio/render_graph.h"
#include "graph_helpers.h"

namespace morva::audio {
namespace {

using test::ids_of;
using test::meter_of;
using test::node_as;
using test::simple_spec;
using test::source_json;

// Builds without PCM and without an old graph, so the order depends on the nodes and edges alone.
std::vector<std::string> order_of(const WireGraphSpec& spec) {
  auto g = build_graph(spec, {}, nullptr, 48000);
  return ids_of(*g, g->order);
}

// In the cycle case only x and y can be sorted. c1 and c2 wait for each other, after waits for c2
// and master for after, so these four are appended instead of being lost.
TEST(BuildGraph, ProcessingOrder) {
  // A chain comes out in chain order whatever the specification order.
  EXPECT_EQ(order_of(simple_spec(R"([{"kind":"gain","id":"g","gain":1},)" + source_json("s", "b", 0, false) + "]",
                                 R"([["s","g"],["g","master"],["master","mix:out"]])")),
            (std::vector<std::string>{"s", "g", "master"}));
  // A master that nothing feeds comes last.
  EXPECT_EQ(order_of(simple_spec(R"([{"kind":"gain","id":"a","gain":1},{"kind":"gain","id":"b","gain":1}])",
                                 R"([["a","b"]])")),
            (std::vector<std::string>{"a", "b", "master"}));
  // A cycle between two gains: the sorted nodes first, then the cycle and what depends on it in
  // specification order.
  EXPECT_EQ(order_of(simple_spec(R"([{"kind":"gain","id":"x","gain":1},{"kind":"gain","id":"c1","gain":1},
                                   {"kind":"gain","id":"c2","gain":1},{"kind":"gain","id":"after","gain":1},
                                   {"kind":"gain","id":"y","gain":1}])",
                                 R"([["c1","c2"],["c2","c1"],["c2","after"],["x","y"],["after","master"]])")),
            (std::vector<std::string>{"x", "y", "c1", "c2", "after", "master"}));
}

TEST(BuildGraph, RepeatedIdsAndEdges) {
  auto g = build_graph(simple_spec(R"([{"kind":"gain","id":"g","gain":1},{"kind":"gain","id":"g","gain":3},
                                       {"kind":"gain","id":"master","gain":9}])",
                                   R"([["a","g"],["b","g"],["g","mix:out"],["nowhere","nothing"]])"),
                       {}, nullptr, 48000);
  EXPECT_EQ(node_as<GainNode>(*g, "g").gain, 3);                 // the later node
  EXPECT_TRUE(std::holds_alternative<MasterNode>(*find_node(*g, "master")));  // the master replaces it
  // a and b are not nodes in the specification, yet they hold slots because they feed one that is.
  // The inputs keep the order of the edges.
  EXPECT_EQ(ids_of(*g, g->inputs.at(node_slot(*g, "g"))), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(g->buses.size(), 1u);
  EXPECT_EQ(ids_of(*g, g->buses[0].inputs), (std::vector<std::string>{"g"}));
  // An edge into an id that is no node or bus feeds nothing: its origin gets no slot.
  EXPECT_EQ(slot_of(*g, "nothing"), kNoSlot);
  EXPECT_EQ(slot_of(*g, "nowhere"), kNoSlot);
  EXPECT_EQ(g->order.size(), g->nodes.size());
}

TEST(BuildGraph, PartsAndSizes) {
  auto g = build_graph(test::spec_from(R"({"buffers":[],"nodes":[
      {"kind":"eq","id":"e4","bands":4,"low":1,"loMid":2,"mid":3,"hiMid":4,"high":5},
      {"kind":"eq","id":"e3","bands":3,"low":1,"loMid":2,"mid":3,"hiMid":4,"high":5},
      {"kind":"effect","id":"rv","effect":"reverb","level":1,"time":0.5,"feedback":0.5,"toneHz":1000,"freeze":true},
      {"kind":"effect","id":"ec","effect":"echo","level":1,"time":0.25,"feedback":0.5,"toneHz":1000,"freeze":false},
      {"kind":"effect","id":"ch","effect":"chorus","level":1,"time":0.012,"feedback":0.35,"toneHz":1000,"freeze":false,"wide":true},
      {"kind":"effect","id":"none","level":1,"time":0,"feedback":0,"toneHz":1000,"freeze":false}],
    "edges":[],"master":{"id":"master","gain":1},"outputs":[]})"),
                       {}, nullptr, 48000);
  // With four bands the middle ones are loMid and hiMid, and the mid value is left out; with three
  // bands mid is the only middle one. The gains 1 to 5 are all different so that a mix-up shows.
  const auto& e4 = node_as<EqNode>(*g, "e4").bands;
  ASSERT_EQ(e4.size(), 4u);
  EXPECT_EQ(e4[1].name, "loMid");
  EXPECT_EQ(e4[2].biquad.gain_db, 4);  // hiMid, not mid
  EXPECT_EQ(e4[3].frequency, 3000);
  const auto& e3 = node_as<EqNode>(*g, "e3").bands;
  ASSERT_EQ(e3.size(), 3u);
  EXPECT_EQ(e3[1].name, "mid");
  EXPECT_EQ(e3[1].biquad.gain_db, 3);
  auto& rv = *node_as<EffectNode>(*g, "rv").reverb;
  // The line holds 21600 samples, 0.45 s at 48000, which is less than the 0.5 s the specification
  // asks for, so this comb shows the limit.
  EXPECT_EQ(rv.combs[6].delay[0].buf.size(), 21600u);
  EXPECT_EQ(rv.combs[6].delay[0].delay, 21598);  // 24000 asked, the line gives its length minus 2
  EXPECT_EQ(rv.input_gain, 0);                     // frozen
  EXPECT_EQ(rv.combs[0].damp.freq, 18000);         // damping default
  auto& ec = *node_as<EffectNode>(*g, "ec").echo;
  // 72000 samples are 1.5 s at 48000, and the echo time of 0.25 s becomes a delay of 12000 samples
  // in that line.
  EXPECT_EQ(ec.lines[0].buf.size(), 72000u);
  EXPECT_EQ(ec.lines[1].delay, 12000);
  auto& ch = *node_as<EffectNode>(*g, "ch").chorus;
  EXPECT_EQ(ch.lines[0].buf.size(), 2400u);
  // With wide set, the right side starts from 0.015 s, 1.25 times the 0.012 s in the
  // specification.
  EXPECT_DOUBLE_EQ(ch.base_right, 0.012 * 1.25);
  // This node names no effect, so the build succeeds and leaves each of the four parts empty.
  const auto& none = node_as<EffectNode>(*g, "none");
  EXPECT_FALSE(none.echo || none.reverb || none.chorus || none.stutter);
}

TEST(BuildGraph, MetersAndDeckLabels) {
  auto g = build_graph(
      simple_spec("[" + source_json("deck-1:source", "b1", 0, false) + "," + source_json("deck-1", "b2", 0, false) + "," +
                      source_json("lonely", "b3", 0, false) +
                      R"(,{"kind":"gain","id":"g","gain":1},{"kind":"analyser","id":"m1"},{"kind":"analyser","id":"m2"}])",
                  R"([["deck-1:source","g"],["g","m1"],["m1","m2"],["deck-1","m2"]])"),
      {}, nullptr, 48000);
  // The meter is the first analyser downstream: the path runs through g to m1, and m2 behind it is
  // not taken.
  EXPECT_EQ(meter_of(*g, "deck-1:source"), "m1");
  EXPECT_EQ(meter_of(*g, "deck-1"), "m2");
  // A source that reaches no analyser has an empty meter id and gets no entry in the list checked
  // next.
  EXPECT_EQ(meter_of(*g, "lonely"), "");
  ASSERT_EQ(g->analysers.size(), 1u);  // both sources share the label "deck-1": the later owns it
  EXPECT_EQ(g->analysers[0].label, "deck-1");
  EXPECT_EQ(g->slot_ids[g->analysers[0].source], "deck-1");
  EXPECT_EQ(g->analysers[0].history->filled, 0u);
  // The ":source" ending is cut off even if nothing remains, while a plain "source" without the
  // colon is kept whole.
  EXPECT_EQ(deck_label(":source"), "");
  EXPECT_EQ(deck_label("source"), "source");
}

TEST(BuildGraph, TakeOverTable) {
  auto pcm_a = test::ramp_pcm(48000);              // 1 s
  // Both buffers last one second, so a playhead at 12000 of 48000, a quarter of the way, must land
  // on 24000 of 96000.
  auto pcm_a_copy = test::ramp_pcm(96000, 96000);  // same buffer decoded again at another rate
  struct Case {
    const char* name;
    std::shared_ptr<const DecodedPcm> old_pcm, new_pcm;
    std::string new_buffer;
    double spec_offset;
    bool spec_playing;
    double expect_position;
    bool expect_playing;
  };
  // A kept playhead ignores the specification: the first row asks for 0.9 s and stopped, but stays
  // at 12000 and playing. Where the specification counts, its offset is scaled by the rate, so 0.5
  // s gives 24000 and 0.25 s gives 12000, and its playing flag is used as well.
  const Case cases[] = {
      {"same pcm keeps the playhead", pcm_a, pcm_a, "b", 0.9, false, 12000, true},
      {"other pcm object scales by rate", pcm_a, pcm_a_copy, "b", 0, false, 24000, true},
      {"pcm dropped converts to engine frames", pcm_a, nullptr, "b", 0, false, 12000, true},
      {"no pcm on either side", nullptr, nullptr, "b", 0.5, false, 0, true},
      {"only the new one has pcm: from the spec", nullptr, pcm_a, "b", 0.5, false, 24000, false},
      {"changed buffer id: from the spec", pcm_a, pcm_a, "c", 0.25, true, 12000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferMap old_map, new_map;
    if (c.old_pcm) old_map["b"] = c.old_pcm;
    if (c.new_pcm) new_map[c.new_buffer] = c.new_pcm;
    auto old = build_graph(simple_spec("[" + source_json("s", "b", 0, true) + "]", "[]"), old_map, nullptr, 48000);
    // Moves the playhead by hand, as if the old graph had already played a quarter of a second.
    // Without PCM it stays at 0.
    node_as<SourceNode>(*old, "s").position = c.old_pcm ? 12000 : 0;
    auto fresh = build_graph(simple_spec("[" + source_json("s", c.new_buffer, c.spec_offset, c.spec_playing) + "]", "[]"),
                             new_map, old.get(), 48000);
    const SourceNode& s = node_as<SourceNode>(*fresh, "s");
    EXPECT_DOUBLE_EQ(s.position, c.expect_position);
    EXPECT_EQ(s.playing, c.expect_playing);
  }
}

TEST(BuildGraph, OffsetsOfNewSources) {
  BufferMap map{{"b", test::ramp_pcm(48000)}};
  auto g = build_graph(simple_spec("[" + source_json("past-playing", "b", 5, true) + "," +
                                       source_json("past-stopped", "b", 5, false) + "," +
                                       source_json("no-pcm", "missing", 0.5, true) + "]",
                                   "[]"),
                       map, nullptr, 48000);
  // Five seconds lie beyond the one-second buffer. A playing source then begins at 0, while a
  // stopped one rests at the end, 48000.
  EXPECT_EQ(node_as<SourceNode>(*g, "past-playing").position, 0);
  EXPECT_EQ(node_as<SourceNode>(*g, "past-stopped").position, 48000);
  // An offset cannot be placed without PCM, so the position is 0, but the key still names the
  // buffer that is wanted.
  EXPECT_EQ(node_as<SourceNode>(*g, "no-pcm").position, 0);
  EXPECT_EQ(node_as<SourceNode>(*g, "no-pcm").buffer_key.value(), "upload:missing");
}

TEST(BuildGraph, KeyLockMakesAVocoderAtBuild) {
  BufferMap map{{"b", test::ramp_pcm(48000)}};
  auto g = build_graph(simple_spec("[" + source_json("locked", "b", 0, true, 1.08, 1) + "," +
                                       source_json("follows", "b", 0, true, 1.08, 1.08) + "]",
                                   "[]"),
                       map, nullptr, 48000);
  // The two sources differ only in the last argument. 1.08 against 1 needs the vocoder at once;
  // 1.08 against 1.08 runs without it and asks for a resync.
  const SourceNode& locked = node_as<SourceNode>(*g, "locked");
  EXPECT_TRUE(locked.vocoder);
  EXPECT_FALSE(locked.resync);
  const SourceNode& follows = node_as<SourceNode>(*g, "follows");
  EXPECT_FALSE(follows.vocoder);
  EXPECT_TRUE(follows.spare_vocoder);  // ready for key lock without allocating later
  EXPECT_TRUE(follows.resync);
}

}  // namespace
}  // namespace morva::audio
