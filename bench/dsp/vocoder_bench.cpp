// Stereo key lock and the 2048-point transform against public references, in one run:
//   - StereoPeakLockStream vs Rubber Band (R2 engine, real-time mode) and SoundTouch on 60 s of a
//     48 kHz music-like stereo signal, at tempo ratios 0.8 / 1.25 and pitch +/- 2 semitones;
//   - sonalith::Fft<float> vs FFTW (single precision, measured plan), 2048 points forward+inverse.
// Prints the real-time factor of each case and the CPU-time ratios ours / theirs, and before them a
// quality table of ours beside Rubber Band R2 and R3 (aligned) and SoundTouch: pitch error
// of a tone, the tone's SNR, click-time error against the reported content position, click smear,
// and the level of out-of-phase stereo (L = -R, and R = L delayed 0.5 ms at 1 kHz).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <numeric>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sonalith/fft.h"
#include "sonalith/vocoder.h"

namespace {

// Produces two kinds of figures from the same engines. The quality part renders test signals
// through one function type, so every engine gets identical input and the same measuring code, and
// prints its table at once. The speed part registers one benchmark per engine and case; each
// stores its input seconds as a counter, and the reporter collects the results by name and prints
// the ratios after the last run. The registered names and the reporter's lookups must therefore
// stay in step. The 60 s signal is built once and shared, so main builds it before any timing
// starts.
constexpr double kRate = 48000.0;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kBlock = 512;
constexpr double kPi = 3.14159265358979323846;

// Harmonic tones (a chord that changes every two seconds, with attack/decay envelopes) plus
// noisy percussive clicks on the beat and the off-beat, panned a little differently per side.
struct Music {
  std::vector<float> left, right;
};
// Built on the first call and kept for the life of the process: 60 s at 48 kHz is 2880000 samples
// per side. Callers may hold spans and pointers into it.
const Music& music() {
  static const Music m = [] {
    const std::size_t n = kSeconds * static_cast<std::size_t>(kRate);
    Music out{std::vector<float>(n), std::vector<float>(n)};
    const double chords[4][3] = {{220.0, 277.2, 329.6}, {196.0, 246.9, 293.7},
                                 {174.6, 220.0, 261.6}, {164.8, 207.7, 246.9}};
    // A fixed seed gives the same noise in every run, so timings of different runs cover the same
    // samples.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double beat = 0.5;  // 120 BPM
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // Each chord lasts 2 s and the four repeat every 8 s: at t = 5 the index is 2.
      const auto& chord = chords[static_cast<std::size_t>(t / 2.0) % 4];
      const double in_bar = std::fmod(t, 2.0);
      // Rises to full level in 20 ms (0.02 * 50 = 1) and decays over the rest of the 2 s chord.
      const double env = std::min(1.0, in_bar * 50.0) * std::exp(-in_bar * 1.2);
      double l = 0.0, r = 0.0;
      for (std::size_t v = 0; v < 3; ++v) {
        for (int h = 1; h <= 6; ++h) {
          const double s = env * 0.08 / h * std::sin(2.0 * kPi * chord[v] * h * t + v + h);
          // The lowest note gets 0.6 on the left and 1.0 on the right, the middle one 0.8 on both,
          // and the highest 1.0 and 0.6, so the sides differ and the stereo handling has real work
          // to do.
          l += s * (0.6 + 0.2 * v);
          r += s * (1.0 - 0.2 * v);
        }
      }
      const double since_beat = std::fmod(t, beat);
      // Shifted by half a beat, so it passes zero at 0.25 s, 0.75 s and so on, between the kicks.
      const double since_off = std::fmod(t + beat / 2.0, beat);
      const double kick = std::exp(-since_beat * 40.0) * std::sin(2.0 * kPi * 60.0 * since_beat);
      const double hat = std::exp(-since_off * 120.0) * noise(rng);
      l += 0.4 * kick + 0.15 * hat;
      r += 0.4 * kick + 0.1 * hat;
      out.left[i] = static_cast<float>(l);
      out.right[i] = static_cast<float>(r);
    }
    return out;
  }();
  return m;
}

// The ratio is a duration and not a speed: 0.8 turns 60 s into 48 s, which is tempo 1.25. Engines
// that take a tempo are therefore given 1 / ratio.
struct Case {
  const char* name;
  double ratio;  // output duration / content duration
  double pitch;  // transposition multiplier
};
// The names become part of the benchmark names and are the keys the reporter looks up. The pitch
// values are 2^(2/12) and its inverse.
const Case kCases[] = {
    {"ratio0.8", 0.8, 1.0},
    {"ratio1.25", 1.25, 1.0},
    {"pitch+2st", 1.0, 1.122462048309373},
    {"pitch-2st", 1.0, 0.8908987181403393},
};

// The reporter reads in_s by this name to work out the real-time factor; out_s only appears in the
// console output.
void set_audio(benchmark::State& state, double input_seconds, double output_seconds) {
  state.counters["in_s"] = input_seconds;
  state.counters["out_s"] = output_seconds;
}

// Asks for output blocks until the stream has played all the content, so the number of blocks
// follows from the ratio: about 4500 blocks of 512 at ratio 0.8. Every block overwrites the last
// one, as only the time matters.
void BM_Ours(benchmark::State& state, Case c) {
  const auto& m = music();
  const std::span<const float> channels[2] = {m.left, m.right};
  const double length = static_cast<double>(m.left.size());
  std::vector<float> left(kBlock), right(kBlock);
  std::size_t produced = 0;
  for (auto _ : state) {
    // A new stream is made for each iteration, because the last one has reached the end of the
    // content; its creation is kept out of the time.
    state.PauseTiming();
    auto made = sonalith::StereoPeakLockStream::create(kRate, 1.0 / c.ratio, c.pitch, 0.0);
    produced = 0;
    state.ResumeTiming();
    while (made.stream->content_pos() < length) {
      made.stream->process(channels, std::nullopt, left.data(), right.data(), 0, kBlock);
      produced += kBlock;
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  set_audio(state, length / kRate, static_cast<double>(produced) / kRate);
}

void BM_RubberBandR2(benchmark::State& state, Case c) {
  using RubberBand::RubberBandStretcher;
  const auto& m = music();
  const std::size_t n = m.left.size();
  std::vector<float> out_l(8192), out_r(8192);
  std::size_t produced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RubberBandStretcher stretcher(static_cast<std::size_t>(kRate), 2,
                                  RubberBandStretcher::OptionProcessRealTime |
                                      RubberBandStretcher::OptionEngineFaster,
                                  c.ratio, c.pitch);
    // Must come before the first process call, and no later call may pass more frames than this.
    stretcher.setMaxProcessSize(kBlock);
    produced = 0;
    state.ResumeTiming();
    for (std::size_t at = 0; at < n; at += kBlock) {
      const std::size_t count = std::min(kBlock, n - at);
      const float* in[2] = {m.left.data() + at, m.right.data() + at};
      // The last argument marks the final block, so the library also gives out what it still
      // holds.
      stretcher.process(in, count, at + count >= n);
      int available;
      // Drained after each input block so that output does not pile up inside the library. At most
      // 8192 frames are taken at a time, the size of the buffers; available gives 0 or a negative
      // value when there is nothing more.
      while ((available = stretcher.available()) > 0) {
        float* out[2] = {out_l.data(), out_r.data()};
        produced += stretcher.retrieve(
            out, std::min<std::size_t>(static_cast<std::size_t>(available), out_l.size()));
      }
    }
    benchmark::DoNotOptimize(out_l.data());
  }
  set_audio(state, static_cast<double>(n) / kRate, static_cast<double>(produced) / kRate);
}

void BM_SoundTouch(benchmark::State& state, Case c) {
  const auto& m = music();
  const std::size_t n = m.left.size();
  std::vector<float> interleaved(2 * kBlock), out(2 * 8192);
  std::size_t produced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    soundtouch::SoundTouch st;
    st.setSampleRate(static_cast<unsigned>(kRate));
    st.setChannels(2);
    st.setTempo(1.0 / c.ratio);
    st.setPitch(c.pitch);
    produced = 0;
    state.ResumeTiming();
    for (std::size_t at = 0; at < n; at += kBlock) {
      const std::size_t count = std::min(kBlock, n - at);
      // SoundTouch takes interleaved samples, so this loop is part of its timed cost.
      for (std::size_t i = 0; i < count; ++i) {
        interleaved[2 * i] = m.left[at + i];
        interleaved[2 * i + 1] = m.right[at + i];
      }
      st.putSamples(interleaved.data(), static_cast<unsigned>(count));
      unsigned got;
      while ((got = st.receiveSamples(out.data(), 8192)) > 0) produced += got;
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_audio(state, static_cast<double>(n) / kRate, static_cast<double>(produced) / kRate);
}

// ---- quality ---------------------------------------------------------------------------------

// Output of one engine, and the content position each output sample plays.
struct Rendered {
  std::vector<float> left, right;
  std::vector<double> pos;
};
using Engine = Rendered (*)(const std::vector<float>&, const std::vector<float>&, double ratio, double pitch,
                            std::size_t out_frames);

// Renders in blocks of 128 frames, the block size that callback_spread also uses.
Rendered render_ours(const std::vector<float>& l, const std::vector<float>& r, double ratio, double pitch,
                     std::size_t frames) {
  auto made = sonalith::StereoPeakLockStream::create(kRate, 1.0 / ratio, pitch, 0.0);
  const std::span<const float> ch[2] = {l, r};
  Rendered out{std::vector<float>(frames), std::vector<float>(frames), std::vector<double>(frames)};
  for (std::size_t at = 0; at < frames; at += 128) {
    const std::size_t b = std::min<std::size_t>(128, frames - at);
    const double c = made.stream->content_pos();
    // The position is read before the block is processed and carried on by 1 / made.ratio per
    // sample: at a ratio of 2, sample 64 of a block lies 32 content frames after its start.
    for (std::size_t i = 0; i < b; ++i) out.pos[at + i] = c + static_cast<double>(i) / double(made.ratio);
    made.stream->process(ch, std::nullopt, out.left.data(), out.right.data(), at, b);
  }
  return out;
}

// Rubber Band in real-time mode (its offline mode, studied in chunks, gave broken R2 output here),
// fed its preferred start pad of silence with its start delay dropped, so output is aligned.
Rendered render_rubberband(const std::vector<float>& l, const std::vector<float>& r, double ratio, double pitch,
                           std::size_t frames, RubberBand::RubberBandStretcher::Options engine) {
  using RubberBand::RubberBandStretcher;
  RubberBandStretcher rb(static_cast<std::size_t>(kRate), 2, RubberBandStretcher::OptionProcessRealTime | engine,
                         ratio, pitch);
  const std::size_t n = l.size(), chunk = 512;
  rb.setMaxProcessSize(chunk);
  const std::size_t pad = rb.getPreferredStartPad();
  // Counted in output frames, whereas the pad above is counted in input frames; take uses it up
  // before it stores anything.
  std::size_t drop = rb.getStartDelay();
  std::vector<float> zeros(chunk, 0.0f);
  // The pad is fed in pieces because no call may exceed the 512 frames declared above.
  for (std::size_t done = 0; done < pad; done += chunk) {
    const float* in[2] = {zeros.data(), zeros.data()};
    rb.process(in, std::min(chunk, pad - done), false);
  }
  Rendered out{std::vector<float>(frames), std::vector<float>(frames), std::vector<double>(frames)};
  std::vector<float> sink_l(1 << 16), sink_r(1 << 16);
  std::size_t got = 0;
  // Empties the library after each chunk. The first frames use up the start delay, the next ones
  // fill out, and once out is full the rest is retrieved and thrown away. If the library gives too
  // few frames, the tail of out stays zero.
  auto take = [&] {
    int a;
    while ((a = rb.available()) > 0) {
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(a), sink_l.size());
      float* o[2] = {sink_l.data(), sink_r.data()};
      const std::size_t taken = rb.retrieve(o, k);
      for (std::size_t i = 0; i < taken && got < frames; ++i) {
        if (drop > 0) {
          --drop;
          continue;
        }
        out.left[got] = sink_l[i];
        out.right[got] = sink_r[i];
        ++got;
      }
    }
  };
  for (std::size_t at = 0; at < n; at += chunk) {
    const float* in[2] = {l.data() + at, r.data() + at};
    rb.process(in, std::min(chunk, n - at), at + chunk >= n);
    take();
  }
  take();
  // With the delay removed, output and content start together, so the position is a straight line:
  // at ratio 1.25, output frame 12500 plays content frame 10000.
  for (std::size_t i = 0; i < frames; ++i) out.pos[i] = static_cast<double>(i) / ratio;
  return out;
}
// R2 is the library's "faster" engine. With its default crisp transients in real-time mode it
// resets phases on steady tones here (Rubber Band 3.1.2: a 440 Hz tone comes out beating, 18
// cents off at tempo 0.5), so it appears twice: as it comes, and with smooth transients.
Rendered render_r2(const std::vector<float>& l, const std::vector<float>& r, double ratio, double pitch, std::size_t f) {
  return render_rubberband(l, r, ratio, pitch, f, RubberBand::RubberBandStretcher::OptionEngineFaster);
}
Rendered render_r2_smooth(const std::vector<float>& l, const std::vector<float>& r, double ratio, double pitch,
                          std::size_t f) {
  return render_rubberband(l, r, ratio, pitch, f,
                           RubberBand::RubberBandStretcher::OptionEngineFaster |
                               RubberBand::RubberBandStretcher::OptionTransientsSmooth);
}
Rendered render_r3(const std::vector<float>& l, const std::vector<float>& r, double ratio, double pitch, std::size_t f) {
  return render_rubberband(l, r, ratio, pitch, f, RubberBand::RubberBandStretcher::OptionEngineFiner);
}

Rendered render_soundtouch(const std::vector<float>& l, const std::vector<float>& r, double ratio, double pitch,
                           std::size_t frames) {
  soundtouch::SoundTouch st;
  st.setSampleRate(static_cast<unsigned>(kRate));
  st.setChannels(2);
  st.setTempo(1.0 / ratio);
  st.setPitch(pitch);
  // Its output starts after its initial buffering: that many output samples are dropped.
  const int latency = st.getSetting(SETTING_INITIAL_LATENCY);
  std::vector<float> inter(2 * l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    inter[2 * i] = l[i];
    inter[2 * i + 1] = r[i];
  }
  st.putSamples(inter.data(), static_cast<unsigned>(l.size()));
  // Pushes out the samples still held inside; without it the end of the signal would be missing.
  st.flush();
  // Room for the wanted frames, the latency dropped below and some spare, times two for the
  // interleaved sides.
  std::vector<float> all(2 * (frames + static_cast<std::size_t>(latency) + 8192));
  std::size_t got = 0;
  unsigned k;
  while (got < all.size() / 2 && (k = st.receiveSamples(all.data() + 2 * got, static_cast<unsigned>(all.size() / 2 - got))) > 0)
    got += k;
  Rendered out{std::vector<float>(frames), std::vector<float>(frames), std::vector<double>(frames)};
  const auto skip = static_cast<std::size_t>(std::max(latency, 0));
  // Stops early when fewer frames came out than were asked for, which leaves zeros at the end.
  for (std::size_t i = 0; i < frames && skip + i < got; ++i) {
    out.left[i] = all[2 * (skip + i)];
    out.right[i] = all[2 * (skip + i) + 1];
  }
  for (std::size_t i = 0; i < frames; ++i) out.pos[i] = static_cast<double>(i) / ratio;
  return out;
}

// The default amplitude of 0.5 is also the reference level that quality_table divides by, so the
// two must change together.
std::vector<float> tone(std::size_t n, double hz, double amp = 0.5) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * kPi * hz * i / kRate));
  return x;
}

// Frequency, level and SNR of the tone in y[from, to) near `hz` (the frequency refined by a fine
// search around it).
struct ToneFit {
  double hz, amp, snr_db;
};
// Tries 241 frequencies from 30 cents below hz to 30 above in steps of 0.25 and keeps the one with
// the largest amplitude. An error is thus known to a quarter of a cent, and one beyond 30 cents
// cannot be reported in full: around 440 Hz the search ends at 447.69 Hz.
ToneFit fit(const std::vector<float>& y, std::size_t from, std::size_t to, double hz) {
  // Gives the amplitude of y at frequency f and leaves its sine and cosine parts in a and b. The
  // sum of the two squares does not depend on phase, so an engine's delay does not change the
  // result.
  auto project = [&](double f, double& a, double& b) {
    double s = 0, c = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double w = 2 * kPi * f * i / kRate;
      s += y[i] * std::sin(w);
      c += y[i] * std::cos(w);
    }
    a = 2 * s / double(to - from);
    b = 2 * c / double(to - from);
    return std::hypot(a, b);
  };
  double best = hz, a, b, top = 0;
  for (double cents = -30; cents <= 30; cents += 0.25) {
    const double f = hz * std::pow(2.0, cents / 1200.0);
    const double m = project(f, a, b);
    if (m > top) top = m, best = f;
  }
  // Needed again because a and b still hold the parts of the last frequency tried, not of the best
  // one.
  project(best, a, b);
  double rest = 0, sig = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2 * kPi * best * i / kRate;
    const double t = a * std::sin(w) + b * std::cos(w);
    rest += (y[i] - t) * (y[i] - t);
    sig += t * t;
  }
  return {best, std::hypot(a, b), 10 * std::log10(sig / std::max(rest, 1e-30))};
}

// Clicks every quarter second over a quiet chord: the largest distance (ms) between where a click
// sounds (the energy centroid of the output's first difference) and where the reported position
// puts it, and the click's spread (energy standard deviation, ms).
std::pair<double, double> click_figures(Engine engine, double ratio, double pitch) {
  // 6 s of signal with a click every 12000 samples, a quarter of a second.
  const std::size_t n = static_cast<std::size_t>(kRate) * 6, every = 12000;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.05 * std::sin(2 * kPi * 220.0 * i / kRate) + 0.05 * std::sin(2 * kPi * 330.0 * i / kRate));
  for (std::size_t c = every; c < n; c += every) x[c] += 0.8f;
  // Half a second of content is left unplayed at the end, so an engine is not asked for output
  // past its input: 264000 of the 288000 frames, times the ratio.
  const std::size_t frames = static_cast<std::size_t>(double(n - 2 * every) * ratio);
  const Rendered out = engine(x, x, ratio, pitch, frames);
  double worst = 0, smear = 0;
  int clicks = 0;
  // Skips the first click, where engines are still starting up, and stops half a second before the
  // end: clicks 24000 to 252000, 20 in all.
  for (std::size_t click = 2 * every; click + 2 * every < n; click += every) {
    // The search needs positions in rising order and finds the first output sample at or past the
    // click. At ratio 2 with linear positions, click 24000 is expected at output 48000.
    const auto it = std::lower_bound(out.pos.begin(), out.pos.end(), double(click));
    if (it == out.pos.end()) break;
    const std::size_t expect = static_cast<std::size_t>(it - out.pos.begin());
    // 25 ms on each side. Clicks are at least 6000 output samples apart even at ratio 0.5, so a
    // window holds only one.
    const std::size_t reach = 1200;
    // The extra 1 is for the first difference, which reads the sample before the window.
    if (expect < reach + 1 || expect + reach >= frames) continue;
    double e = 0, et = 0, et2 = 0;
    for (std::size_t i = expect - reach; i < expect + reach; ++i) {
      // The difference between neighbours favours the abrupt click over the slow chord, so the
      // energy sums follow the click.
      const double d = out.left[i] - out.left[i - 1];
      const double t = double(i) - double(expect);
      e += d * d;
      et += d * d * t;
      et2 += d * d * t * t;
    }
    const double mean = et / e;
    // The centroid is in samples from the expected place: 48 of them make 1 ms. The sign is
    // dropped, so early and late clicks count alike.
    worst = std::max(worst, std::fabs(mean) / kRate * 1000);
    // Rounding can push the variance just below zero, which would make the root NaN, so it is held
    // at 0.
    smear += std::sqrt(std::max(et2 / e - mean * mean, 0.0)) / kRate * 1000;
    ++clicks;
  }
  return {worst, clicks ? smear / clicks : 0.0};
}

void quality_table() {
  // Runs in parallel with names, so an engine must be added at the same place in both lists.
  const Engine engines[] = {render_ours, render_r2, render_r2_smooth, render_r3, render_soundtouch};
  const char* names[] = {"ours", "RB R2", "RB R2 smth", "RB R3", "SoundTouch"};
  constexpr std::size_t kEngines = std::size(engines);
  struct QCase {
    const char* name;
    double ratio, pitch;
  } cases[] = {{"tempo 0.5", 2.0, 1.0},      {"tempo 0.8", 1.25, 1.0},    {"tempo 1.25", 0.8, 1.0},
               {"tempo 2.0", 0.5, 1.0},      {"+12 st", 1.0, 2.0},        {"-12 st", 1.0, 0.5},
               {"+2 st x1.1", 1.0 / 1.1, 1.122462048309373}};
  std::printf("\nKey-lock quality (48 kHz; ours at 128-frame blocks, Rubber Band real-time with its start delay removed, SoundTouch with its latency removed)\n");
  std::printf("cents/SNR: 440 Hz tone; lo SNR: 110 Hz tone; click: worst click-time error vs the reported position; anti/delay: level of\n"
              "L = -R at 440 Hz and of R = L delayed 0.5 ms at 1 kHz; close: worst pitch error of 440 Hz left beside 452 Hz right\n");
  std::printf("%-12s %-10s %8s %8s %8s %9s %9s %8s %8s %8s\n", "case", "engine", "cents", "SNR dB", "lo SNR", "click ms",
              "smear ms", "anti dB", "delay dB", "close c");
  const std::size_t n = static_cast<std::size_t>(kRate) * 4;
  const auto t440 = tone(n, 440.0), t1k = tone(n, 1000.0), t110 = tone(n, 110.0), t452 = tone(n, 452.0);
  std::vector<float> anti(n), delayed(n);
  for (std::size_t i = 0; i < n; ++i) {
    anti[i] = -t440[i];
    // 24 samples are 0.5 ms, which is half a period at 1 kHz, so the right side is the left turned
    // upside down once the tone has begun.
    delayed[i] = i >= 24 ? t1k[i - 24] : 0.0f;
  }
  for (const auto& c : cases) {
    for (std::size_t e = 0; e < kEngines; ++e) {
      // Only 90 % of the full output is asked for, so the input does not run out: 345600 frames at
      // ratio 2.
      const std::size_t frames = static_cast<std::size_t>(double(n) * c.ratio * 0.9);
      // Fits the middle half only, which keeps start-up and end effects out of the figures.
      const std::size_t from = frames / 4, to = frames * 3 / 4;
      const Rendered mono = engines[e](t440, t440, c.ratio, c.pitch, frames);
      const ToneFit f = fit(mono.left, from, to, 440.0 * c.pitch);
      const double cents = 1200 * std::log2(f.hz / (440.0 * c.pitch));
      const ToneFit lo = fit(engines[e](t110, t110, c.ratio, c.pitch, frames).left, from, to, 110.0 * c.pitch);
      const auto [click, smear] = click_figures(engines[e], c.ratio, c.pitch);
      const Rendered a = engines[e](t440, anti, c.ratio, c.pitch, frames);
      const Rendered d = engines[e](t1k, delayed, c.ratio, c.pitch, frames);
      // 452 Hz lies about 47 cents above 440 Hz, outside the 30-cent search of fit, so the search
      // for one side's tone does not reach the other's frequency.
      const Rendered close = engines[e](t440, t452, c.ratio, c.pitch, frames);
      // Measured on the right side, the one that differs from the left: 0 dB means the level is
      // kept, and a right side that comes out at 0.05 instead of 0.5 reads -20 dB.
      const double anti_db = 20 * std::log10(fit(a.right, from, to, 440.0 * c.pitch).amp / 0.5);
      const double delay_db = 20 * std::log10(fit(d.right, from, to, 1000.0 * c.pitch).amp / 0.5);
      const double close_l = 1200 * std::log2(fit(close.left, from, to, 440.0 * c.pitch).hz / (440.0 * c.pitch));
      const double close_r = 1200 * std::log2(fit(close.right, from, to, 452.0 * c.pitch).hz / (452.0 * c.pitch));
      // Keeps the worse of the two sides together with its sign, so the table shows whether it was
      // sharp or flat.
      const double close_c = std::fabs(close_l) > std::fabs(close_r) ? close_l : close_r;
      std::printf("%-12s %-10s %+8.2f %8.1f %8.1f %9.2f %9.2f %+8.2f %+8.2f %+8.2f\n", c.name, names[e], cents, f.snr_db,
                  lo.snr_db, click, smear, anti_db, delay_db, close_c);
    }
  }
  std::printf("\n");
}

// Four key-locked decks rendered block by block at 128 frames, as the render callback does: the
// cost of each block against its real-time budget (128 / 48000 s). A vocoder frame lands in every
// fourth block, so the p99 block is what the device sees.
void callback_spread() {
  // 6000 blocks of 128 frames are 16 s of audio.
  constexpr std::size_t kDecks = 4, kFrames = 128, kBlocks = 6000;
  const auto& m = music();
  const std::span<const float> channels[2] = {m.left, m.right};
  std::vector<std::unique_ptr<sonalith::StereoPeakLockStream>> decks;
  const double rates[kDecks] = {1.03, 0.97, 1.06, 0.94};
  for (std::size_t d = 0; d < kDecks; ++d)
    decks.push_back(sonalith::StereoPeakLockStream::create(kRate, rates[d], 1.0, 48000.0 * d).stream);
  std::vector<float> left(kFrames), right(kFrames);
  std::vector<double> cost(kBlocks);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const auto t0 = std::chrono::steady_clock::now();
    // All four decks fall within one measurement, because a callback has to finish them all within
    // the same budget.
    for (auto& deck : decks) deck->process(channels, std::nullopt, left.data(), right.data(), 0, kFrames);
    cost[b] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(left.data());
  }
  // Sorted for the percentiles, after which the order in time is gone. The p99 is entry 5940 of
  // 6000; a block of 0.4 ms against the budget of 2.67 ms reads 15.0 %.
  std::sort(cost.begin(), cost.end());
  const double budget = static_cast<double>(kFrames) / kRate;
  std::printf("Four key-locked decks, 128-frame blocks (%zu blocks): share of the block's budget (%.2f ms)\n", kBlocks,
              budget * 1e3);
  std::printf("  p50 %.1f %%  p99 %.1f %%  max %.1f %%  mean %.1f %%\n\n", 100 * cost[kBlocks / 2] / budget,
              100 * cost[kBlocks * 99 / 100] / budget, 100 * cost.back() / budget,
              100 * std::accumulate(cost.begin(), cost.end(), 0.0) / kBlocks / budget);
}

// The fixed seed hands both transforms the same 2048 values.
std::vector<std::complex<float>> fft_input() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<std::complex<float>> x(2048);
  for (auto& v : x) v = {d(rng), d(rng)};
  return x;
}

void BM_FftOurs2048(benchmark::State& state) {
  const auto plan = sonalith::Fft<float>::plan(2048);
  auto x = fft_input();
  for (auto _ : state) {
    plan->forward(x.data());
    plan->inverse(x.data());
    // The same scaling loop as in the FFTW case, so both sides are timed on equal work.
    for (auto& v : x) v *= 1.0f / 2048.0f;
    benchmark::DoNotOptimize(x.data());
  }
}

void BM_FftFftw2048(benchmark::State& state) {
  auto x = fft_input();
  // fftwf_malloc returns memory aligned for FFTW's SIMD code, which a plain vector does not
  // promise.
  auto* buf = reinterpret_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * 2048));
  const fftwf_plan fwd = fftwf_plan_dft_1d(2048, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
  const fftwf_plan inv = fftwf_plan_dft_1d(2048, buf, buf, FFTW_BACKWARD, FFTW_MEASURE);
  // Must follow the planning: FFTW_MEASURE runs trial transforms in the buffer and overwrites what
  // it holds.
  std::copy(x.begin(), x.end(), reinterpret_cast<std::complex<float>*>(buf));
  for (auto _ : state) {
    fftwf_execute(fwd);
    fftwf_execute(inv);
    auto* v = reinterpret_cast<std::complex<float>*>(buf);
    // FFTW does not normalise, so a forward and inverse pair multiplies by 2048. Without this step
    // the values would overflow a float within a dozen iterations.
    for (std::size_t i = 0; i < 2048; ++i) v[i] *= 1.0f / 2048.0f;
    benchmark::DoNotOptimize(buf);
  }
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(buf);
}

// Console output plus a summary of ratios once every case has run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Skips the mean, median and similar rows that repetitions add, which are not runs of their
      // own.
      if (run.run_type != Run::RT_Iteration) continue;
      Entry e;
      // The adjusted time is per iteration and in the run's own unit; dividing by the multiplier
      // turns it into seconds, so 1200 ms becomes 1.2. This lets millisecond and nanosecond cases
      // share one table.
      e.cpu_s = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      // The transform cases set no such counter and keep 0, which is never used for them.
      if (auto it = run.counters.find("in_s"); it != run.counters.end()) e.in_s = it->second;
      entries_[run.benchmark_name()] = e;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nStereo key lock, 60 s of 48 kHz music-like stereo (real-time factor = input "
                "seconds / CPU seconds)\n");
    std::printf("%-12s %10s %10s %10s %14s %14s\n", "case", "ours", "RB R2", "SoundTouch",
                "ours/RB R2", "ours/SoundTouch");
    for (const auto& c : kCases) {
      const auto ours = find("Ours/", c.name), rb = find("RubberBandR2/", c.name),
                 st = find("SoundTouch/", c.name);
      // A benchmark filter on the command line can leave engines out, and a row needs all three.
      if (!ours || !rb || !st) continue;
      // 60 s of input in 1.2 s of CPU time prints as 50.0x. The last two columns divide CPU times,
      // so there a value below 1 means ours is the faster.
      std::printf("%-12s %9.1fx %9.1fx %9.1fx %13.2fx %13.2fx\n", c.name,
                  ours->in_s / ours->cpu_s, rb->in_s / rb->cpu_s, st->in_s / st->cpu_s,
                  ours->cpu_s / rb->cpu_s, ours->cpu_s / st->cpu_s);
    }
    const auto ours = entries_.find("BM_FftOurs2048"), fftw = entries_.find("BM_FftFftw2048");
    if (ours != entries_.end() && fftw != entries_.end()) {
      std::printf("\n2048-point f32 FFT forward+inverse: ours %.0f ns, FFTW %.0f ns, ours/FFTW "
                  "%.2fx\n",
                  ours->second.cpu_s * 1e9, fftw->second.cpu_s * 1e9,
                  ours->second.cpu_s / fftw->second.cpu_s);
    }
  }

 private:
  struct Entry {
    double cpu_s = 0.0;
    double in_s = 0.0;
  };
  // Builds the same name that main registers, for example BM_Ours/ratio0.8; a null result means
  // that case did not run.
  const Entry* find(const std::string& prefix, const std::string& name) const {
    const auto it = entries_.find("BM_" + prefix + name);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::map<std::string, Entry> entries_;
};

}  // namespace

int main(int argc, char** argv) {
  // This table and the callback figures are printed before the command line is read, so benchmark
  // flags do not affect them.
  quality_table();
  music();  // build the signal before any timing
  callback_spread();
  for (const auto& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_Ours/") + c.name).c_str(), BM_Ours, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_RubberBandR2/") + c.name).c_str(),
                                 BM_RubberBandR2, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_SoundTouch/") + c.name).c_str(), BM_SoundTouch,
                                 c)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_FftOurs2048", BM_FftOurs2048);
  benchmark::RegisterBenchmark("BM_FftFftw2048", BM_FftFftw2048);
  benchmark::Initialize(&argc, argv);
  // Passed to the run in place of the default console reporter, whose output it keeps and extends
  // with the summary.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
