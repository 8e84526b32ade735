// The engine's real stream callbacks (the main render callback and a secondary bus's ring
// consumer, driven by the virtual devices) beside everything else that touches the engine, all
// running flat out: telemetry ticks, applies, uploads and stream reconciliation (the secondary
// bus comes and goes, so bus rings are made, published and dropped). The main callback must not
// allocate or free; none of the callbacks takes a lock (the bus-ring table and the rings are
// read without one), so there is no wait to measure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "audio/host/execute.h"
#include "audio/host/reconcile.h"
#include "audio/host/telemetry.h"
#include "audio/render_main.h"
#include "audio/retire.h"
#include "host_fixture.h"

using morva::test::in_pieces;
using morva::test::virtual_device;

namespace {

morva::audio::WireGraphSpec two_deck_spec(bool with_cue) {
  using namespace morva::audio;
  WireGraphSpec spec;
  for (int d = 1; d <= 2; ++d) {
    const std::string deck = "deck-" + std::to_string(d);
    spec.buffers.push_back({deck + ":buffer", std::nullopt, false});
    SourceSpec s;
    s.id = deck + ":source";
    s.buffer = deck + ":buffer";
    s.playing = true;
    s.rate = 1;
    s.pitch = d == 2 ? 1.06 : 1;  // the second deck key-locked
    spec.nodes.emplace_back(s);
    spec.nodes.emplace_back(AnalyserSpec{deck + ":meter"});
    spec.edges.emplace_back(s.id, deck + ":meter");
    spec.edges.emplace_back(deck + ":meter", "master");
  }
  spec.master.id = "master";
  spec.edges.emplace_back("master", "mix:out");
  spec.outputs.push_back({"mix:out", "Desk", {0, 1}});
  if (with_cue) {
    spec.edges.emplace_back("deck-1:meter", "cue:out");
    spec.outputs.push_back({"cue:out", "Cue", {0, 1}});
  }
  return spec;
}

morva::shell::Bytes planar(std::size_t frames) {
  morva::shell::Bytes body(frames * 2 * 4);
  const float v = 0.25f;
  for (std::size_t i = 0; i < frames * 2; ++i) std::memcpy(body.data() + 4 * i, &v, 4);
  return body;
}

TEST(StreamCallbacks, RenderBesideTelemetryAppliesUploadsAndReconciliation) {
  using namespace morva::audio;
  using namespace morva::audio::host;
  pcmio::VirtualHost virt({virtual_device("Desk"), virtual_device("Cue")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  apply_spec(engine, two_deck_spec(false));
  for (int d = 1; d <= 2; ++d) {
    UploadPcmCommand up{"deck-" + std::to_string(d) + ":buffer", std::nullopt, 48000, 2, in_pieces(planar(48000))};
    ASSERT_TRUE(upload_pcm(engine, up).ok());
  }
  virt.tick("Desk", 256);  // the graph takes over

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> applies{0}, uploads{0}, ticks{0};
  std::thread worker([&] {
    for (std::uint64_t k = 0; !stop; ++k) {
      apply_spec(engine, two_deck_spec(k % 2 == 1));  // reconciles the cue bus in and out
      ++applies;
      UploadPcmCommand up{"deck-1:buffer", std::nullopt, 44100, 2, in_pieces(planar(4410))};
      if (upload_pcm(engine, up).ok()) ++uploads;
    }
  });
  // The cue bus's stream is opened and closed by the applies; the virtual device lets go of a
  // closed stream on the ticking thread, so its blocks run on a thread of their own here.
  std::thread cue([&] {
    while (!stop) virt.tick("Cue", 256);
  });
  std::thread telemetry([&] {
    TelemetryCounters counters;
    counters.open_ticks = 1;
    while (!stop) {
      telemetry_tick(engine, nullptr, counters);
      ++ticks;
    }
  });
  std::size_t blocks = 0, allocations = 0, frees = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    morva::test::AllocationCounter counter;
    virt.tick("Desk", 256);
    allocations += counter.allocations();
    frees += counter.frees();
    ++blocks;
  }
  stop = true;
  worker.join();
  cue.join();
  telemetry.join();
  std::cout << "stream callbacks beside the worker and telemetry: " << blocks << " blocks, " << applies << " applies, "
            << uploads << " uploads, " << ticks << " telemetry ticks\n";
  EXPECT_GT(applies.load(), 2u);
  EXPECT_GT(uploads.load(), 2u);
  EXPECT_GT(ticks.load(), 2u);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  free_retired_now();
}

}  // namespace
