// Apply's sorting of buffers: warm, uploaded, to be resampled, to be decoded, to be uploaded.
#include <gtest/gtest.h>

#include "audio/host/execute.h"
#include "audio/host/worker_replies.h"
#include "audio/host/pcm_cache.h"
#include "audio/render_graph.h"
#include "host_fixture.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;
using morva::test::eventually;
using morva::test::virtual_device;

namespace {

WireGraphSpec deck_spec(std::vector<WireBuffer> buffers) {
  WireGraphSpec spec;
  spec.buffers = std::move(buffers);
  for (std::size_t i = 0; i < spec.buffers.size(); ++i) {
    SourceSpec s;
    s.id = "deck-" + std::to_string(i) + ":source";
    s.buffer = spec.buffers[i].id;
    spec.nodes.emplace_back(s);
    spec.edges.emplace_back(s.id, "master");
  }
  spec.edges.emplace_back("master", "mix:out");
  spec.master.id = "master";
  spec.outputs.push_back({"mix:out", "Desk", {0, 1}});
  return spec;
}

std::shared_ptr<const DecodedPcm> pcm_at(double rate, std::size_t frames) {
  auto p = std::make_shared<DecodedPcm>();
  p->channels = {std::vector<float>(frames, 0.5f), std::vector<float>(frames, 0.5f)};
  p->sample_rate = rate;
  return p;
}

// The audio a source of the live graph plays after one block of the device (the test's thread
// stands in for the render thread).
std::shared_ptr<const DecodedPcm> source_pcm(pcmio::VirtualHost& virt, AudioEngine& e, const std::string& id) {
  virt.tick(16);
  auto& g = e.ctx->render.live;
  RenderNode* node = g ? find_node(*g, id) : nullptr;
  if (!node) return nullptr;
  return std::get<SourceNode>(*node).pcm;
}

TEST(Apply, SortsBuffersByWhatIsAtHand) {
  pcmio::VirtualHost virt({virtual_device("Desk")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  {
    std::lock_guard lock(engine->ctx->worker_mutex);
    WorkerState& st = engine->ctx->worker;
    cache_insert(st, "/warm.flac", rate_key(48000), pcm_at(48000, 480));
    cache_insert(st, "/other-rate.flac", rate_key(44100), pcm_at(44100, 441));
    st.uploaded["up"] = pcm_at(44100, 441);
  }
  auto reply = apply_spec(engine, deck_spec({{"w", "/warm.flac", false},
                                             {"r", "/other-rate.flac", true},
                                             {"c", "/cold-upload.flac", true},
                                             {"up", std::nullopt, false},
                                             {"w", "/warm.flac", false}}));
  EXPECT_EQ(reply_json(reply).dump(), R"({"failedBuffers":[],"warmBuffers":["w","w"]})");
  EXPECT_EQ(source_pcm(virt, *engine, "deck-0:source")->frames(), 480u);
  // The upload without a path is in the buffer map at once, re-cached at the engine rate.
  auto up = source_pcm(virt, *engine, "deck-3:source");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->sample_rate, 48000);
  EXPECT_EQ(up->frames(), 480u);
  // Cached only at another rate: a resample job brings it to the sources without another apply.
  ASSERT_TRUE(eventually([&] { return source_pcm(virt, *engine, "deck-1:source") != nullptr; }));
  EXPECT_EQ(source_pcm(virt, *engine, "deck-1:source")->frames(), 480u);
  // Marked upload and cached nowhere: neither decoded nor resampled; it waits for its samples.
  EXPECT_EQ(source_pcm(virt, *engine, "deck-2:source"), nullptr);
  std::lock_guard lock(engine->ctx->worker_mutex);
  EXPECT_TRUE(engine->ctx->worker.priming.empty());
  EXPECT_FALSE(engine->ctx->closed);
  EXPECT_EQ(engine->ctx->worker.last_outputs.size(), 1u);
}

TEST(Apply, AfterCloseBuildsWithoutAPreviousGraph) {
  pcmio::VirtualHost virt({virtual_device("Desk")});
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  apply_spec(engine, deck_spec({{"a", std::nullopt, true}}));
  close_engine(*engine);
  EXPECT_TRUE(engine->ctx->closed);
  EXPECT_FALSE(engine->ctx->handover.peek_pending());
  EXPECT_EQ(virt.open_streams("Desk"), 0u);
  apply_spec(engine, deck_spec({{"a", std::nullopt, true}}));
  EXPECT_FALSE(engine->ctx->closed);
  EXPECT_TRUE(engine->ctx->handover.peek_pending());
  EXPECT_EQ(virt.open_streams("Desk"), 1u);
}

}  // namespace
