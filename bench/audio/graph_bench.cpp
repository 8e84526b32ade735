// The render graph of a four-deck mix against its real-time budget.
//
// First: every deck key-locked at +2 semitones (3-band EQ, filter, analyser, cue send), a reverb
// with shimmer and an echo; blocks of 128 and 256 frames at 48 kHz; per-block p50/p99/max as a
// fraction of the block's budget and the mean load of one core.
// Second: the same graph without key lock and shimmer, 10 s rendered by us and by the Web Audio
// reference (node-web-audio-api, bench/audio/node); prints our time / theirs.
// Third: the Google Benchmark cases of one block.
//
//   graph_bench                 all three parts
//   graph_bench --blocks N [plain]   render N blocks of 128 frames and stop (for callgrind.sh);
//                                    `plain`: without key lock and shimmer
//   graph_bench --browser-mix        the browser benchmark's mix (web/bench/webaudio.mjs): decks at
//                                    rate 1.25, a stutter in place of the echo; one JSON line with
//                                    the mean per 128-frame block and the p99 of 4-block windows
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/debug_log.h"
#include "audio/engine_state.h"
#include "audio/graph_spec.h"
#include "audio/render_graph.h"
#include "audio/render_main.h"
#include "audio/retire.h"

namespace {

using namespace morva::audio;

constexpr double kRate = 48000;

std::shared_ptr<const DecodedPcm> deck_pcm(int deck) {
  auto pcm = std::make_shared<DecodedPcm>();
  pcm->sample_rate = kRate;
  const std::size_t frames = 30 * static_cast<std::size_t>(kRate);
  pcm->channels.assign(2, std::vector<float>(frames));
  std::uint32_t seed = 12345u + static_cast<std::uint32_t>(deck);
  for (int c = 0; c < 2; ++c)
    for (std::size_t k = 0; k < frames; ++k) {
      seed = seed * 1103515245u + 12345u;
      const double noise = (seed / 4294967296.0 - 0.5) * 0.05;
      const double t = static_cast<double>(k) / kRate;
      pcm->channels[c][k] = static_cast<float>(0.3 * std::sin(2 * M_PI * (110 * (deck + 1)) * t) +
                                               0.2 * std::sin(2 * M_PI * 1375 * t + c) + noise);
    }
  return pcm;
}

std::string mix_spec(bool key_lock, bool shimmer, double rate, bool stutter) {
  const double pitch = key_lock ? std::pow(2.0, 2.0 / 12) : 1.0;
  std::string nodes, edges, buffers;
  for (int d = 1; d <= 4; ++d) {
    const std::string n = "deck-" + std::to_string(d);
    buffers += std::string(d > 1 ? "," : "") + R"({"id":")" + n + R"(:buffer","upload":true})";
    nodes += R"({"kind":"source","id":")" + n + R"(:source","buffer":")" + n +
             R"(:buffer","offset":0,"playing":false,"rate":)" + std::to_string(rate) + R"(,"pitch":)" + std::to_string(pitch) +
             R"(,"loop":{"start":0,"end":30}},)";
    nodes += R"({"kind":"gain","id":")" + n + R"(:gain","gain":1},)";
    nodes += R"({"kind":"eq","id":")" + n + R"(:eq","bands":3,"low":-3,"loMid":0,"mid":2,"hiMid":0,"high":1},)";
    nodes += R"({"kind":"filter","id":")" + n + R"(:filter","type":"lowpass","frequency":9000,"q":0.5,"gain":0},)";
    nodes += R"({"kind":"analyser","id":")" + n + R"(:meter"},)";
    nodes += R"({"kind":"gain","id":")" + n + R"(:volume","gain":0.8},)";
    edges += R"([")" + n + R"(:source",")" + n + R"(:gain"],[")" + n + R"(:gain",")" + n + R"(:eq"],)";
    edges += R"([")" + n + R"(:eq",")" + n + R"(:filter"],[")" + n + R"(:filter",")" + n + R"(:meter"],)";
    edges += R"([")" + n + R"(:meter",")" + n + R"(:volume"],[")" + n + R"(:volume","master"],)";
    edges += R"([")" + n + R"(:volume","fx1"],[")" + n + R"(:volume","fx2"],[")" + n + R"(:meter","monitor:cue"],)";
  }
  nodes += R"({"kind":"effect","id":"fx1","effect":"reverb","level":0.5,"time":0.3,"feedback":0.7,"toneHz":12000,)"
           R"("dampingHz":9000,"freeze":false,"shimmer":)" +
           std::string(shimmer ? "true" : "false") + "},";
  nodes += stutter ? R"({"kind":"effect","id":"fx2","effect":"stutter","level":0.5,"time":0.125,"feedback":0,"toneHz":12000,"freeze":false,"sub":0.25,"repeat":3},)"
                   : R"({"kind":"effect","id":"fx2","effect":"echo","level":0.5,"time":0.25,"feedback":0.5,"toneHz":12000,"freeze":false},)";
  nodes += R"({"kind":"gain","id":"monitor:cue","gain":1},{"kind":"gain","id":"monitor:vol","gain":0})";
  edges += R"(["fx1","master"],["fx2","master"],["monitor:cue","monitor:vol"],["master","mix:out"],["monitor:vol","monitor"])";
  return R"({"buffers":[)" + buffers + R"(],"nodes":[)" + nodes + R"(],"edges":[)" + edges +
         R"(],"master":{"kind":"gain","id":"master","gain":0.8},"outputs":[{"id":"mix:out","device":"default"},)"
         R"({"id":"monitor","device":"other","channels":{"left":0,"right":1}}]})";
}

// The decks start a quarter of a vocoder hop apart (114 frames), as decks started by hand do,
// rather than all on one frame; the engine clock is driven by the rendered frames.
struct Mix {
  Mix(bool key_lock, bool shimmer, double rate = 1.0, bool stutter = false)
      : clock(std::make_shared<ManualMonotonic>()), ctx(std::make_shared<EngineContext>(clock)) {
    static const BufferMap buffers = [] {
      BufferMap m;
      for (int d = 1; d <= 4; ++d) m["deck-" + std::to_string(d) + ":buffer"] = deck_pcm(d);
      return m;
    }();
    auto spec = read_graph_spec_json(mix_spec(key_lock, shimmer, rate, stutter));
    if (!spec.ok()) {
      std::fprintf(stderr, "bench spec: %s\n", spec.error().c_str());
      std::exit(1);
    }
    ctx->bus_rings.publish({{"monitor", std::make_shared<StereoRing>(kRate, kRate)}});
    hand_over_graph(*ctx, build_graph(*spec, buffers, nullptr, kRate));
    for (int d = 0; d < 4; ++d)
      schedule_op(*ctx, When::at(d * 114 / kRate), SetPlaying{"deck-" + std::to_string(d + 1) + ":source", true});
  }
  void block(std::vector<float>& out) {
    render_main(*ctx, "mix:out", 2, kRate, out.data(), out.size());
    clock->advance_ns(static_cast<std::uint64_t>(static_cast<double>(out.size() / 2) / kRate * 1e9));
  }
  std::shared_ptr<ManualMonotonic> clock;
  std::shared_ptr<EngineContext> ctx;
};

struct Stats {
  double p50, p99, max, mean;
  double p99_window;  // p99 over windows of 4 blocks (one device callback of 4 x frames)
};

Stats measure(std::size_t frames, double seconds, double rate = 1.0, bool stutter = false) {
  Mix mix(true, true, rate, stutter);
  std::vector<float> out(2 * frames);
  for (int k = 0; k < 200; ++k) mix.block(out);  // past the shimmer's warm-up
  const std::size_t blocks = static_cast<std::size_t>(seconds * kRate / static_cast<double>(frames));
  std::vector<double> t(blocks);
  const double budget = static_cast<double>(frames) / kRate;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto s = std::chrono::steady_clock::now();
    mix.block(out);
    t[b] = std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count() / budget;
  }
  double sum = 0;
  for (double x : t) sum += x;
  std::vector<double> windows(blocks / 4);
  for (std::size_t w = 0; w < windows.size(); ++w) windows[w] = (t[4 * w] + t[4 * w + 1] + t[4 * w + 2] + t[4 * w + 3]) / 4;
  std::sort(windows.begin(), windows.end());
  std::vector<double> sorted = t;
  std::sort(sorted.begin(), sorted.end());
  return {sorted[sorted.size() / 2], sorted[static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size()))],
          sorted.back(), sum / static_cast<double>(blocks),
          windows[static_cast<std::size_t>(0.99 * static_cast<double>(windows.size()))]};
}

double ours_plain(double seconds) {
  Mix mix(false, false);
  std::vector<float> out(2 * 128);
  const std::size_t blocks = static_cast<std::size_t>(seconds * kRate / 128);
  const auto s = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < blocks; ++b) mix.block(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
}

// The reference's wall time for the same seconds, or a negative value when it cannot run.
double theirs_plain(double seconds) {
  const std::filesystem::path dir = MORVA_BENCH_NODE_DIR;
  // scripts/bench.sh installs the reference (npm ci in bench/audio/node) before the run.
  if (!std::filesystem::exists(dir / "node_modules" / "node-web-audio-api")) return -1;
  const std::string cmd = "node '" + (dir / "render.mjs").string() + "' " + std::to_string(seconds) + " 48000";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512] = {0};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  double value = -1;
  if (got) std::sscanf(line, "{\"seconds\":%lf", &value);
  return value;
}

void BM_Block(benchmark::State& state) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  Mix mix(state.range(1) != 0, state.range(1) != 0);
  std::vector<float> out(2 * frames);
  for (int k = 0; k < 200; ++k) mix.block(out);
  for (auto _ : state) {
    mix.block(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["budget_fraction"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(frames) / kRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Block)->Args({128, 1})->Args({256, 1})->Args({128, 0})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  start_retire_thread();
  // The render callback's debug lines are not figures: the benchmark's output holds figures only.
  set_debug_sink([](std::string_view) {});
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--blocks") == 0) {
    const bool plain = argc == 4 && std::strcmp(argv[3], "plain") == 0;
    Mix mix(!plain, !plain);
    std::vector<float> out(2 * 128);
    const long n = std::atol(argv[2]);
    for (long b = 0; b < n; ++b) mix.block(out);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--browser-mix") == 0) {
    const Stats s = measure(128, 20, 1.25, true);
    std::printf("{\"meanUs\":%.1f,\"meanOfBudget\":%.4f,\"p99OfBudget\":%.4f}\n", s.mean * 128 / kRate * 1e6, s.mean,
                s.p99_window);
    return 0;
  }
  std::printf("graph_bench: 4 decks key-locked at +2 semitones, 3-band EQ, filter, analyser, cue send; "
              "reverb with shimmer, echo; 48 kHz\n");
  for (std::size_t frames : {128u, 256u}) {
    const Stats s = measure(frames, 20);
    std::printf("  %3zu frames: p50 %.3f  p99 %.3f  max %.3f of the block budget; mean load %.1f %% of one core%s\n",
                frames, s.p50, s.p99, s.max, 100 * s.mean,
                frames == 128 ? (s.mean < 0.2 && s.p99 < 0.5 ? "  (goal met)" : "  (goal: mean < 20 %, p99 < 0.5)")
                              : "");
  }
  // Best of three runs on each side, so a busy machine disturbs the ratio as little as it can.
  const double seconds = 10;
  double ours = 1e9, theirs = 1e9;
  for (int run = 0; run < 3; ++run) {
    ours = std::min(ours, ours_plain(seconds));
    const double t = theirs_plain(seconds);
    theirs = t > 0 ? std::min(theirs, t) : -1;
    if (t <= 0) break;
  }
  if (theirs > 0)
    std::printf("  without key lock and shimmer, %.0f s of audio: ours %.3f s, node-web-audio-api %.3f s, "
                "ours/theirs %.2f (goal <= 1.0)\n",
                seconds, ours, theirs, ours / theirs);
  else
    std::printf("  without key lock and shimmer, %.0f s of audio: ours %.3f s; reference not available\n", seconds, ours);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
