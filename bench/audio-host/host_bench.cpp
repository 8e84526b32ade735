// Audio host benchmarks, each against a reference in the same run:
//  1. decoding plus resampling a 6-minute stereo 44.1 kHz MP3 and FLAC to 48 kHz, against
//     `ffmpeg -i F -f f32le -ar 48000 -` (goal: ours / ffmpeg <= 1.0);
//  2. command latency from dispatch to the operation scheduled for "now" (p50, p99), through the
//     dispatcher, the task runtime, the worker's ordering and back;
//  3. peak memory of a 6-minute upload, against the track's own f32 size (goal <= 3x);
//  4. resampling quality, 44.1 to 48 kHz tones against the exact sine: level error and everything
//     that is not the tone, ours beside ffmpeg's swr and soxr resamplers (goal: within 0.1 dB,
//     the rest at least 90 dB below, up to 18 kHz);
//  5. on a JACK dummy server of its own: `audio_latency` while the telemetry runs (p50, p99;
//     goal p99 <= 5 ms), and ten kill -9 / restart cycles of the server: time from the server
//     answering again to the stream being back (goal < 1 s each), with the process's threads,
//     descriptors and resident memory before and after (goal: no growth).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pcmio/virtual.h>

#include "audio/host/commands.h"
#include "audio/host/decode.h"
#include "audio/host/engine.h"
#include "audio/host/execute.h"
#include "audio/host/pcm_cache.h"
#include "audio/host/worker.h"
#include "audio/host/host_state.h"
#include "dispatch.h"
#include "morva/shell/mock_runtime.h"
#include "app_fixture.h"
#include "jackd_fixture.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;
using Clock = std::chrono::steady_clock;

namespace {

// Measures decoding, resampling, the command path, upload memory and recovery from a killed
// server, and prints figures for a reader to judge: no goal is checked in code. The benches share
// a steady-clock stopwatch and a reader of the process's own memory counters, and those that need
// files work in a scratch directory that main makes and removes. Decoding and resampling call the
// library directly and run ffmpeg as a child process on the same material, while the command
// benches go through the application's dispatch. The memory bench runs first, because its figures
// belong to the whole process.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Goes through the shell and waits for the command to end, so timing this call covers a whole
// child process, start-up included. Callers put paths in single quotes because the shell splits
// and expands the line.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Keeps the fastest run, not the mean, since other load on the machine can only add time. With n
// of 0 the starting 1e9 would come back.
double best_of(int n, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

// Reads one counter of this process, in kB. The field must carry its colon: for the line "VmRSS:
// 51200 kB" atol gets the text after the colon, skips the blanks, stops at the unit and gives
// 51200. A field that is not found gives 0.
long rss_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

void decode_bench(const std::filesystem::path& dir) {
  std::printf("decode + resample to 48 kHz, 6-minute stereo 44.1 kHz track (best of 3)\n");
  const std::string src = (dir / "src.wav").string();
  run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=360:sample_rate=44100' "
      "-f lavfi -i 'anoisesrc=duration=360:sample_rate=44100:amplitude=0.1' -filter_complex amix=inputs=2 -ac 2 '" +
      src + "'");
  // Both tracks are encoded from the one WAV, so the two rows differ by codec and not by content.
  for (const char* ext : {"mp3", "flac"}) {
    const std::string f = (dir / (std::string("track.") + ext)).string();
    run("ffmpeg -nostdin -loglevel error -y -i '" + src + "' '" + f + "'");
    // Printed as a check that the work was done in full: 360 s at 48 kHz is 17280000 frames, apart
    // from any padding the codec adds.
    std::size_t frames = 0;
    const double ours = best_of(3, [&] {
      auto d = decode_file(f);
      auto r = resample_pcm(std::make_shared<const DecodedPcm>(std::move(d.value())), 48000);
      frames = r.value()->frames();
    });
    // The samples end in /dev/null, so the reference pays for no disk write.
    const double ref = best_of(3, [&] {
      run("ffmpeg -nostdin -loglevel error -threads 1 -i '" + f + "' -f f32le -ar 48000 - > /dev/null");
    });
    std::printf("  %-4s ours %.3f s  ffmpeg %.3f s  ratio %.2f  (%zu frames out)\n", ext, ours, ref, ours / ref, frames);
  }
}

struct ToneFit {
  // 0 is an exact level; a fitted amplitude of 0.495 against 0.5 gives -0.087.
  double level_db;  // fitted level against the input's
  double rest_db;   // everything else, below the tone
};

// Fits the tone at its own frequency away from the edges and measures what is left.
ToneFit fit_tone(const std::vector<float>& y, double hz, double rate, double amp) {
  const double w = 2 * M_PI * hz / rate;
  // Drops a tenth at each end, where the resampler's filter runs into silence. For the 96000
  // samples of a 2 s tone this keeps 9600 up to 86400.
  const std::size_t lo = y.size() / 10, hi = y.size() - y.size() / 10;
  double sc = 0, cc = 0;
  for (std::size_t j = lo; j < hi; ++j) {
    // Projecting on both a sine and a cosine makes the phase irrelevant: a delay in the resampler
    // moves weight between the two sums and leaves their hypot unchanged.
    sc += y[j] * std::sin(w * static_cast<double>(j));
    cc += y[j] * std::cos(w * static_cast<double>(j));
  }
  // A sine of amplitude A sums to A * n / 2 against itself, hence the factor 2 / n. The 76800
  // samples kept of a 2 s tone hold 1600 whole periods at 1 kHz, so the sine and cosine sums do
  // not leak into each other.
  const double n = static_cast<double>(hi - lo), a = 2 * sc / n, b = 2 * cc / n;
  double rest = 0, tone = 0;
  for (std::size_t j = lo; j < hi; ++j) {
    const double fit = a * std::sin(w * static_cast<double>(j)) + b * std::cos(w * static_cast<double>(j));
    rest += (y[j] - fit) * (y[j] - fit);
    tone += fit * fit;
  }
  // The level compares amplitudes (20 log) and the rest compares energies (10 log). The 1e-30
  // floor avoids a division by zero when the fit is exact.
  return {20 * std::log10(std::hypot(a, b) / amp), 10 * std::log10(tone / std::max(rest, 1e-30))};
}

std::vector<float> ffmpeg_resample(const std::filesystem::path& dir, const std::vector<float>& x, const char* filter) {
  const auto in = dir / "tone.f32", out = dir / "out.f32";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffmpeg opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(x.data()),
                                            static_cast<std::streamsize>(x.size() * 4));
  // Raw f32 has no header, so the input's rate and channel count must be given here; the output
  // rate comes from the filter. The -y lets each call overwrite the files of the one before.
  run("ffmpeg -nostdin -loglevel error -y -f f32le -ar 44100 -ac 1 -i '" + in.string() + "' -af '" + filter +
      "' -f f32le '" + out.string() + "'");
  std::ifstream f(out, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
  // Whole floats only: a trailing part of fewer than 4 bytes is dropped.
  std::vector<float> y(bytes.size() / 4);
  std::memcpy(y.data(), bytes.data(), y.size() * 4);
  return y;
}

void resample_bench(const std::filesystem::path& dir) {
  std::printf("resampling 44.1 -> 48 kHz, a 0.5 amplitude tone against the exact sine: level error dB / rest below the tone dB\n");
  std::printf("  %-7s %-20s %-20s %-20s\n", "tone", "ours", "ffmpeg swr", "ffmpeg soxr");
  // The 19 kHz row lies past the goal's 18 kHz limit and shows how each filter rolls off towards
  // the source's 22.05 kHz half rate.
  for (double hz : {1000.0, 10000.0, 15000.0, 18000.0, 19000.0}) {
    std::vector<float> x(44100 * 2);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 44100.0));
    auto src = std::make_shared<DecodedPcm>();
    // Copies the tone, since the two ffmpeg runs below still need x.
    src->channels = {x};
    src->sample_rate = 44100;
    const ToneFit ours = fit_tone(resample_pcm(src, 48000).value()->channels[0], hz, 48000, 0.5);
    const ToneFit swr = fit_tone(ffmpeg_resample(dir, x, "aresample=48000"), hz, 48000, 0.5);
    const ToneFit soxr = fit_tone(ffmpeg_resample(dir, x, "aresample=48000:resampler=soxr"), hz, 48000, 0.5);
    std::printf("  %5.0f Hz %+8.3f / %6.1f    %+8.3f / %6.1f    %+8.3f / %6.1f\n", hz, ours.level_db, ours.rest_db,
                swr.level_db, swr.rest_db, soxr.level_db, soxr.rest_db);
  }
}

void latency_bench() {
  pcmio::VirtualHost virt;
  shell::Builder b;
  b.manage_new<AudioHostState>();
  b.invoke_handler([](shell::Invocation& inv, shell::App& app) { return dispatch(inv, app, audio_commands()); });
  auto runtime = std::make_unique<shell::MockRuntime>();
  // The owning pointer is moved into build on the next line, but invoke_and_wait still needs the
  // runtime, so a plain pointer is kept.
  auto* rt = runtime.get();
  auto app = std::move(*b.build(shell::AppContext{}, std::move(runtime)));
  // Set before the first command is sent, so that the commands find the virtual host here and need
  // no sound device.
  app->state<AudioHostState>()->environment =
      std::make_shared<HostEnvironment>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  std::vector<double> us;
  for (int i = 1; i <= 3000; ++i) {
    const std::string args = "{\"seq\":" + std::to_string(i) + ",\"sourceId\":\"deck-1:source\",\"playing\":true,\"when\":\"now\"}";
    const auto t = Clock::now();
    shell::invoke_and_wait(*app, *rt, "audio_set_playing", args);
    // The first 100 calls are warm-up. The 2900 that are kept put p50 at index 1450 and p99 at
    // index 2871 of the sorted times.
    if (i > 100) us.push_back(seconds_since(t) * 1e6);
  }
  std::sort(us.begin(), us.end());
  std::printf("command latency, audio_set_playing \"now\" from dispatch to its reply after scheduling (%zu runs)\n",
              us.size());
  std::printf("  p50 %.1f us  p99 %.1f us\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  // Reference: the same dispatch path for a command that never reaches the worker.
  std::vector<double> ref;
  for (int i = 0; i < 2000; ++i) {
    const auto t = Clock::now();
    shell::invoke_and_wait(*app, *rt, "audio_set_playing", "{}");
    ref.push_back(seconds_since(t) * 1e6);
  }
  std::sort(ref.begin(), ref.end());
  std::printf("  reference (argument error, no worker): p50 %.1f us  p99 %.1f us\n", ref[ref.size() / 2],
              ref[ref.size() * 99 / 100]);
}

void memory_bench() {
  pcmio::VirtualHost virt;
  auto engine = std::make_shared<AudioEngine>(HostEnvironment{virt.host(), std::make_shared<SystemMonotonic>(), false});
  const std::size_t frames = 44100 * 360;
  // 15876000 frames of two 4-byte samples are 127.0 MB, the unit for the ratios below: a peak
  // 254000 kB above the base prints as +254.0 MB and 2.00x.
  const double track_mb = 2.0 * frames * 4 / 1e6;
  {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  }
  // Read after the engine exists and before the body does, so the engine's own memory is left out
  // and the uploaded body is counted.
  const long base = rss_kb("VmRSS:");
  auto body = std::make_shared<shell::Bytes>(2 * frames * 4);
  for (std::size_t i = 0; i < body->size(); i += 4096) (*body)[i] = 1;  // touch the pages
  UploadPcmCommand up{"deck-1:buffer", std::string("/music/track.flac"), 44100, 2, {{body->data(), body->size(), body}}};
  // From here the body is held through the command, not through this local pointer.
  body.reset();
  auto r = upload_pcm(engine, up);
  const long peak = rss_kb("VmHWM:");
  const long after = rss_kb("VmRSS:");
  std::printf("peak memory of a 6-minute stereo 44.1 kHz upload (%s)\n", r.ok() ? "ok" : r.error().c_str());
  std::printf("  track f32 %.1f MB  peak +%.1f MB (%.2fx)  kept +%.1f MB (%.2fx)\n", track_mb, (peak - base) / 1e3,
              (peak - base) / 1e3 / track_mb, (after - base) / 1e3, (after - base) / 1e3 / track_mb);
}

// Counts directory entries, or gives 0 when the directory cannot be opened. For /proc/self/fd the
// count includes the descriptor that the listing itself uses, which cancels out when two counts
// are compared.
std::size_t entries_in(const char* dir) {
  std::error_code ec;
  const auto it = std::filesystem::directory_iterator(dir, ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
}

void jack_bench() {
  using morva::test::OwnJackd;
  using shell::Json;
  if (!OwnJackd::available()) {
    std::printf("JACK: jackd is not installed, skipped\n");
    return;
  }
  OwnJackd jackd;
  if (!jackd.start()) {
    std::printf("JACK: the dummy server did not start, skipped\n");
    return;
  }
  morva::test::HostApp app(std::make_shared<HostEnvironment>(system_environment()));
  // One counter numbers every command of this bench, including those sent by the rate lambda, so
  // the sequence keeps rising whoever sends.
  int seq = 1;
  app.call("audio_start", {{"seq", seq++}});
  Json spec = Json::parse(R"({
    "nodes": [{"kind": "source", "id": "deck-1:source", "buffer": "deck-1:buffer", "input": null, "offset": 0,
               "playing": false, "rate": 1, "pitch": 1, "loop": null},
              {"kind": "analyser", "id": "deck-1:meter"}],
    "edges": [["deck-1:source", "deck-1:meter"], ["deck-1:meter", "master"], ["master", "mix:out"]],
    "master": {"kind": "gain", "id": "master", "gain": 1},
    "outputs": [{"id": "mix:out", "device": "system", "channels": {"left": 0, "right": 1}}],
    "inputs": [],
    "buffers": [{"id": "deck-1:buffer", "path": null, "upload": true}]
  })");
  app.call("audio_apply", {{"seq", seq++}, {"spec", spec}});
  // The sample rate serves as the stream's state: 48000 means it is open, and null is what the
  // loop below waits for after the server is killed.
  auto rate = [&] { return Json::parse(app.call("audio_latency", {{"seq", seq++}}).json_text)["sampleRate"]; };
  // Polls until done returns true and gives the seconds that took, or -1 past the limit. The 5 ms
  // sleep and the time of the call itself set the resolution.
  auto wait_for = [&](auto done, double limit_s) {
    const auto t = Clock::now();
    while (!done()) {
      if (seconds_since(t) > limit_s) return -1.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seconds_since(t);
  };
  if (wait_for([&] { return rate() == 48000.0; }, 20) < 0) {
    std::printf("JACK: the engine's stream did not open, skipped\n");
    return;
  }

  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    const auto t = Clock::now();
    app.call("audio_latency", {{"seq", seq++}});
    ms.push_back(seconds_since(t) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("audio_latency on JACK with the telemetry running (%zu calls)\n", ms.size());
  std::printf("  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());

  struct Census {
    std::size_t threads, fds;
    long rss_kb;
  };
  auto census = [] { return Census{entries_in("/proc/self/task"), entries_in("/proc/self/fd"), rss_kb("VmRSS:")}; };
  std::printf("ten kill -9 / restart cycles of the JACK server: stream back after the server answers\n");
  // One cycle first, so what the first reopen creates once (the client library's state) is not
  // counted as growth.
  std::vector<Census> seen;
  for (int cycle = 0; cycle <= 10; ++cycle) {
    // Taken after the uncounted cycle 0, so ten full cycles lie between this census and the last
    // one.
    if (cycle == 1) seen.push_back(census());
    jackd.stop(/*crash=*/true);
    // The loss must be seen before the server restarts; otherwise the wait below could find the
    // old stream's 48000 and report a recovery that took no time.
    wait_for([&] { return rate().is_null(); }, 10);
    if (!jackd.start()) {
      std::printf("  cycle %d: the server did not come back\n", cycle);
      return;
    }
    // The clock starts once start has returned, so the server's own start-up is not part of the
    // figure.
    const double back = wait_for([&] { return rate() == 48000.0; }, 30);
    if (cycle > 0) std::printf("  cycle %2d: %s%.0f ms\n", cycle, back < 0 ? "not back after 30 s, " : "", back * 1e3);
  }
  const Census after = census();
  std::printf("  threads %zu -> %zu, descriptors %zu -> %zu, resident %.1f -> %.1f MB\n", seen[0].threads, after.threads,
              seen[0].fds, after.fds, seen[0].rss_kb / 1e3, after.rss_kb / 1e3);
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morva-host-bench-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX in place, which is why the template is a mutable
  // string.
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  memory_bench();
  decode_bench(dir);
  resample_bench(dir);
  latency_bench();
  jack_bench();
  std::filesystem::remove_all(dir);
  return 0;
}
