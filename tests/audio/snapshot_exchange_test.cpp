// The snapshot hand-over between the main render callback and the telemetry thread: the reader
// sees whole snapshots only, never an older one after a newer, nothing from before an
// invalidate, and slots reshaped for a new graph without the writer allocating.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "alloc_counter.h"
#include "audio/snapshot_exchange.h"
#include "graph_helpers.h"

namespace morva::audio {
namespace {

std::unique_ptr<RenderGraph> graph_with_sources(const std::vector<std::string>& ids) {
  std::string nodes = "[";
  for (std::size_t k = 0; k < ids.size(); ++k) nodes += (k ? "," : "") + test::source_json(ids[k], "b", 0, false);
  return build_graph(test::simple_spec(nodes + "]", "[]"), {}, nullptr, 48000);
}

TEST(SnapshotExchange, ReaderSeesWholeSnapshotsInOrderWhileTheWriterRuns) {
  SnapshotExchange x;
  auto g = graph_with_sources({"a:source", "b:source", "c:source"});
  constexpr int kBlocks = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 1; k <= kBlocks; ++k) {
      TelemetrySnapshot& s = x.slot_for(*g);
      for (auto& e : s.entries) e.position = k;
      s.block_clock = k;
      x.publish(true);
    }
    done = true;
  });
  double last = 0;
  std::size_t reads = 0;
  TelemetrySnapshot out;
  while (!done || reads == 0) {
    if (!x.read(out)) continue;
    ++reads;
    ASSERT_EQ(out.entries.size(), 3u);
    for (const auto& e : out.entries) ASSERT_EQ(e.position, out.block_clock);  // never torn
    ASSERT_GE(out.block_clock, last);                                         // never older
    last = out.block_clock;
  }
  writer.join();
  ASSERT_TRUE(x.read(out));
  EXPECT_EQ(out.block_clock, kBlocks);  // the last publish is what stays
  EXPECT_EQ(out.entries[2].source_id, "c:source");
}

TEST(SnapshotExchange, NewGraphsReshapeSlotsWithoutAllocatingAndInvalidateHidesThePast) {
  SnapshotExchange x;
  TelemetrySnapshot out;
  EXPECT_FALSE(x.read(out));  // nothing published yet
  auto first = graph_with_sources({"a:source"});
  auto second = graph_with_sources({"x:source", "y:source"});
  {
    morva::test::AllocationCounter counter;
    for (int k = 0; k < 4; ++k) {
      x.slot_for(*first).block_clock = k;
      x.publish(true);
    }
    for (int k = 0; k < 4; ++k) {
      x.slot_for(*second).block_clock = 10 + k;
      x.publish(true);
    }
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(counter.frees(), 0u);
  }
  ASSERT_TRUE(x.read(out));
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_EQ(out.entries[0].source_id, "x:source");
  EXPECT_EQ(out.block_clock, 13);
  x.publish(false);  // no live graph
  EXPECT_FALSE(x.read(out));
  x.slot_for(*second).block_clock = 20;
  x.publish(true);
  x.invalidate();  // the engine closed: what was published before is not shown
  EXPECT_FALSE(x.read(out));
  x.slot_for(*second).block_clock = 21;
  x.publish(true);
  ASSERT_TRUE(x.read(out));
  EXPECT_EQ(out.block_clock, 21);
}

}  // namespace
}  // namespace morva::audio
