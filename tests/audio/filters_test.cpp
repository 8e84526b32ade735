/*
 * Checks biquad coefficients, their frequency response and their sample-by-sample use against
 * independent arithmetic, then the delay line's rounding and clamping and the state of a new
 * shimmer. Design cases pass a requested setting to Biquad::make and the setting it should settle
 * on to cookbook(), and compare the normalised coefficients. magnitude_db judges designs by their
 * gain at one frequency, which would show a mistake that both copies of the formulas shared. The
 * tests keep no state between them.
 */
#include "audio/filters.h"

#include <cmath>
#include <complex>
#include <limits>

#include <gtest/gtest.h>

namespace morva::audio {
namespace {

// The Audio EQ Cookbook written out again in long double, with the shelf alpha in its general
// slope form (S = 1) so a slip in either copy shows.
struct Ref {
  // Not yet normalised: the caller divides the other five by a0 before comparing. The order
  // matters, because cookbook() fills the struct by position.
  long double b0, b1, b2, a0, a1, a2;
};
Ref cookbook(BiquadKind kind, long double f0, long double Q, long double dB, long double Fs) {
  const long double pi = 3.141592653589793238462643383279502884L;
  // Dividing by 40 makes A the square root of the linear gain, since the peaking and shelf
  // formulas apply it twice: 6 dB gives A = 1.4125 and a gain of A * A = 1.995.
  const long double A = std::pow(10.0L, dB / 40.0L);
  const long double w0 = 2.0L * pi * f0 / Fs;
  const long double cw = std::cos(w0), sw = std::sin(w0);
  const long double alpha = sw / (2.0L * Q);
  const long double S = 1.0L;
  // With S = 1 the first term vanishes and alpha_shelf is sw / 2 * sqrt(2), whatever Q is. That is
  // why the shelf rows can name any reference Q.
  const long double alpha_shelf = sw / 2.0L * std::sqrt((A + 1.0L / A) * (1.0L / S - 1.0L) + 2.0L);
  const long double sa = 2.0L * std::sqrt(A) * alpha_shelf;
  switch (kind) {
    case BiquadKind::Lowpass: return {(1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    case BiquadKind::Highpass: return {(1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    case BiquadKind::Peaking: return {1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A};
    case BiquadKind::Allpass: return {1 - alpha, -2 * cw, 1 + alpha, 1 + alpha, -2 * cw, 1 - alpha};
    case BiquadKind::LowShelf:
      return {A * ((A + 1) - (A - 1) * cw + sa), 2 * A * ((A - 1) - (A + 1) * cw), A * ((A + 1) - (A - 1) * cw - sa),
              (A + 1) + (A - 1) * cw + sa, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - sa};
    case BiquadKind::HighShelf:
      return {A * ((A + 1) + (A - 1) * cw + sa), -2 * A * ((A - 1) + (A + 1) * cw), A * ((A + 1) + (A - 1) * cw - sa),
              (A + 1) - (A - 1) * cw + sa, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - sa};
  }
  // Reached only by a kind the switch does not list. Its a0 of 0 makes the ratios NaN, which fail
  // EXPECT_NEAR instead of passing unnoticed.
  return {};
}

double magnitude_db(const Coefs& c, double f, double fs) {
  // z is the one-sample delay, z^-1 in the usual notation, hence the negative angle. The leading
  // 1.0 in the denominator below is a0 after normalisation.
  const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / fs);
  const std::complex<double> h = (c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z);
  return 20 * std::log10(std::abs(h));
}

TEST(BiquadDesign, MatchesCookbookTable) {
  struct Case {
    BiquadKind kind;
    double f, q, db;           // as requested
    double ref_f, ref_q, ref_db;  // what the design must use
  };
  const double sr = 48000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // From the row with frequency 0 on, the request holds a value the design has to replace or
  // ignore. For example, 30000 Hz at a rate of 48000 must be designed as 24000 * 0.999999 =
  // 23999.976 Hz, and 60 dB as 40 dB.
  const Case cases[] = {
      {BiquadKind::Lowpass, 1000, 0.707, 0, 1000, 0.707, 0},
      {BiquadKind::Highpass, 200, 0.5, 0, 200, 0.5, 0},
      {BiquadKind::Peaking, 1000, 1, 6, 1000, 1, 6},
      {BiquadKind::Peaking, 350, 1, -36, 350, 1, -36},
      {BiquadKind::LowShelf, 200, 1, -12, 200, 1, -12},
      {BiquadKind::HighShelf, 8000, 1, 4, 8000, 1, 4},
      {BiquadKind::Allpass, 630, 0.5, 0, 630, 0.5, 0},
      {BiquadKind::Lowpass, 0, 0.7, 0, 1e-6, 0.7, 0},                  // frequency floor
      {BiquadKind::Lowpass, 30000, 0.7, 0, 0.5 * sr * 0.999999, 0.7, 0},  // below Nyquist
      {BiquadKind::Lowpass, nan, 0.7, 0, sr / 4, 0.7, 0},               // NaN: a quarter of the rate
      {BiquadKind::Peaking, 1000, 1, 60, 1000, 1, 40},                  // gain limited to ±40 dB
      {BiquadKind::Peaking, 1000, 1, nan, 1000, 1, 0},
      {BiquadKind::Peaking, 1000, 0, 6, 1000, 1e-6, 6},                 // Q floor
      {BiquadKind::Lowpass, 1000, -3, 0, 1000, 1e-6, 0},
      {BiquadKind::Highpass, 1000, nan, 0, 1000, 1e-6, 0},
      {BiquadKind::LowShelf, 100, nan, -18, 100, 1, -18},               // shelves ignore Q
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " f=" << c.f << " q=" << c.q << " db=" << c.db);
    Biquad b = Biquad::make(c.kind, c.f, c.q, c.db, sr);
    const Ref r = cookbook(c.kind, c.ref_f, c.ref_q, c.ref_db, sr);
    EXPECT_NEAR(b.c.b0, static_cast<double>(r.b0 / r.a0), 1e-9);
    EXPECT_NEAR(b.c.b1, static_cast<double>(r.b1 / r.a0), 1e-9);
    EXPECT_NEAR(b.c.b2, static_cast<double>(r.b2 / r.a0), 1e-9);
    EXPECT_NEAR(b.c.a1, static_cast<double>(r.a1 / r.a0), 1e-9);
    EXPECT_NEAR(b.c.a2, static_cast<double>(r.a2 / r.a0), 1e-9);
    // NaN is unequal to itself, so a plain comparison would reject a correctly stored NaN; both
    // sides are tested for it instead. A limit applied to the stored field, and not just to the
    // coefficients, would fail here.
    EXPECT_TRUE(b.freq == c.f || (std::isnan(b.freq) && std::isnan(c.f)));  // stored as requested
    EXPECT_TRUE(b.gain_db == c.db || (std::isnan(b.gain_db) && std::isnan(c.db)));
  }
}

TEST(BiquadDesign, ResponsesAtTheirAnchors) {
  const double sr = 48000;
  // The tolerances follow the shape of each curve. A peaking filter has its full gain exactly at
  // the centre and an allpass is flat at any frequency, so these two are tight. The lowpass and
  // the shelves only approach their plateau, so they are measured far from the corner with more
  // room.
  EXPECT_NEAR(magnitude_db(Biquad::design(BiquadKind::Lowpass, 1000, 0.7071, 0, sr), 10, sr), 0, 0.01);
  EXPECT_NEAR(magnitude_db(Biquad::design(BiquadKind::Peaking, 1000, 1, 6, sr), 1000, sr), 6, 1e-6);
  EXPECT_NEAR(magnitude_db(Biquad::design(BiquadKind::LowShelf, 200, 1, -12, sr), 1, sr), -12, 0.01);
  EXPECT_NEAR(magnitude_db(Biquad::design(BiquadKind::HighShelf, 3000, 1, 5, sr), 23000, sr), 5, 0.05);
  EXPECT_NEAR(magnitude_db(Biquad::design(BiquadKind::Allpass, 630, 0.5, 0, sr), 5000, sr), 0, 1e-9);
}

TEST(BiquadProcess, DirectFormOneAndSeparateChannels) {
  Biquad b = Biquad::make(BiquadKind::Lowpass, 2000, 0.7, 0, 48000);
  // An impulse, so the outputs are the filter's impulse response and can be worked out by hand.
  float left[4] = {1, 0, 0, 0};
  b.process(0, left, 4);
  // y0 = b0; y1 = b1 - a1*b0 (in double, rounded to float per sample).
  const float y0 = static_cast<float>(b.c.b0 * 1.0);
  EXPECT_EQ(left[0], y0);
  // The feedback term uses y0 after its rounding to float, as the filter's memory holds floats.
  // Feeding back the unrounded double could differ in the last bit, and this comparison is exact.
  EXPECT_EQ(left[1], static_cast<float>(b.c.b1 * 1.0 - b.c.a1 * y0));
  EXPECT_EQ(b.state[1], (std::array<float, 4>{0, 0, 0, 0}));  // right memory untouched
  EXPECT_EQ(b.state[0][0], 0.0f);                              // x1 = last input
  EXPECT_EQ(b.state[0][2], left[3]);                           // y1 = last output
}

TEST(DelayLine, DelayArithmetic) {
  DelayLine line(21600, 48000);
  // 0.5 s at 48000 is 24000 samples, more than the 21600 the line holds, so the delay is cut to
  // the longest one allowed.
  line.set_delay(0.5);
  EXPECT_EQ(line.delay, 21598);  // the length minus 2
  line.set_delay(-1);
  EXPECT_EQ(line.delay, 0);
  line.set_delay(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(line.delay, 0);

  DelayLine d(1000, 48000);
  d.set_delay(100.0 / 48000);
  // Reading comes before writing in each step. The value written at step 0 is therefore 100
  // samples old only after the loop has made all 100 writes, and each read inside the loop still
  // finds silence.
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(d.read_interpolated(), 0.0f) << k;
    d.write(static_cast<float>(k + 1));
  }
  EXPECT_FLOAT_EQ(d.read_interpolated(), 1.0f);  // 100 samples ago

  // At a rate of 1 seconds and samples are the same number, so 2.5 lands halfway between two
  // stored samples: (9 + 8) / 2 = 8.5.
  DelayLine e(64, 1);
  e.set_delay(2.5);
  for (int k = 1; k <= 10; ++k) e.write(static_cast<float>(k));
  // Written 2 steps ago: 9, 3 steps ago: 8 (the read happens before the write of this step).
  EXPECT_FLOAT_EQ(e.read_interpolated(), 8.5f);

  DelayLine z(8, 1);
  z.set_delay(0);
  // Eight writes fill the line of 8 and bring the write position back to the first value. A delay
  // of 0 thus acts as a delay of the whole length, not as a pass-through.
  for (int k = 1; k <= 8; ++k) z.write(static_cast<float>(k));
  EXPECT_EQ(z.read_interpolated(), 1.0f);  // delay 0: the sample about to be overwritten
}

TEST(Shimmer, MadeAtOctaveUp) {
  ShimmerState s = ShimmerState::make(true);
  // Ratio 1 with pitch 2 reads the content at its own speed and sounds it at twice the frequency.
  EXPECT_EQ(s.vocoder->ratio(), 1.0f);
  EXPECT_EQ(s.vocoder->pitch(), 2.0f);
  EXPECT_EQ(s.ring.size(), FX_SHIMMER_RING);
  EXPECT_EQ(s.slot, 0u);
  EXPECT_TRUE(s.enabled);
}

}  // namespace
}  // namespace morva::audio
