#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "host/testing/host_call.hpp"
#include "host/testing/random_seed.hpp"
#include "host/testing/stdout.hpp"
#include "optcut/optcut.hpp"
#include "optcut/optcut.h"
#include "optcut/testing/reference.hpp"

using namespace spot::optcut::testing;

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// A call as the host makes it; what it printed goes to `line`.
float host_optcut(std::vector<float> profile, int xsize, int ysize, spot::optcut::SpotModel m,
                  int print, std::string *line = nullptr) {
  float result = -99.0f; // written on every call
  const std::string out = spot::host::flushed_output_of([&] {
    spot::host::call(optcut, profile, m.peak, m.background_pixels, m.background, m.zero,
               m.background_factor, m.signal_factor, print, xsize, ysize, result);
  });
  if (line) *line = out;
  return result;
}

// M, n, B, Z, gB, gS.
constexpr spot::optcut::SpotModel kPlain{110.0f, 10, 10.0f, 0.0f, 1.0f, 1.0f};
// gB / n is negligible: sigma^2 is S3 / S2^2 alone.
constexpr int kManyPixels = std::numeric_limits<int>::max();

// An 11 x 11 profile whose sigma^2 only falls at level 19.  The peak's
// variance is negative (M < B) and the 100 values of 0.19 carry most of S2:
// each small value that drops out raises sigma^2; at level 19 the 0.19s drop
// out (0.19 truncates below 0.19) and sigma^2 falls to -0.05, where level
// 20 ties it and wins.  Negative values never pass.
std::vector<float> falls_at_level_19(std::vector<float> small) {
  std::vector<float> p = {1.0f};
  p.insert(p.end(), small.begin(), small.end());
  p.insert(p.end(), 100, 0.19f);
  p.resize(121, -0.5f);
  return p;
}
constexpr spot::optcut::SpotModel kNegativePeakVariance{8.95f, kManyPixels, 10.0f, 9.0f, 1.0f, 1.0f};

TEST(Optcut, ScanThroughTheHostEntryWithThePrintedLine) {
  const struct {
    const char *why;
    std::vector<float> profile;
    int xsize, ysize;
    spot::optcut::SpotModel model;
    const char *line; // after the fixed text and a tab
  } cases[] = {
      {"zeros: every sigma^2 NaN", std::vector<float>(9, 0.0f), 3, 3, kPlain,
       "10000000000.000000\t0.100000"},
      {"no columns", {}, 0, 4, kPlain, "10000000000.000000\t0.100000"},
      {"no rows", {}, 4, 0, kPlain, "10000000000.000000\t0.100000"},
      {"n = 0: every sigma^2 infinite", {1.0f, 0.5f, 0.25f, 0.0f}, 2, 2,
       {110.0f, 0, 10.0f, 0.0f, 1.0f, 1.0f}, "10000000000.000000\t0.100000"},
      // V = 1 * (100) + 1 * 10; sigma^2 = 110 / 0.25 + (0.1 * 10) * 0.25 / 0.0625
      {"single pixel: the same at every level, the last wins", {0.5f}, 1, 1, kPlain,
       "444.000000\t20.000000"},
      // S1 = 3, S2 = 1.5, S3 = 165: 165 / 2.25 + 9 / 2.25
      {"equal values", std::vector<float>(6, 0.5f), 3, 2, kPlain, "77.333336\t20.000000"},
      // V = 10 (gS = 0): sigma^2 = 10 / S2 rises as 0.005, 0.015 and 0.025
      // drop out; 10 / 1.000875 at level 0.
      {"sigma^2 rising from level 0 stops at level 3", {1.0f, 0.025f, 0.015f, 0.005f}, 4, 1,
       {100.0f, kManyPixels, 10.0f, 0.0f, 1.0f, 0.0f}, "9.991259\t0.100000"},
      {"rising at levels 1, 2, 3: the stop hides level 19",
       falls_at_level_19({0.005f, 0.015f, 0.025f}), 11, 11, kNegativePeakVariance,
       "0.133614\t0.100000"},
      {"level 1 ties level 2, then a rise: no stop", falls_at_level_19({0.025f}), 11, 11,
       kNegativePeakVariance, "-0.050000\t20.000000"},
      // 0.01 lies below the double threshold 0.01 of level 1: sigma^2 rises
      // there, instead of tying with level 0 and winning.
      {"0.01 is left out at level 1", {1.0f, 0.01f}, 2, 1,
       {100.0f, kManyPixels, 10.0f, 0.0f, 1.0f, 0.0f}, "9.999001\t0.100000"},
      // pmax * 0 is NaN, pmax * L infinite: no threshold is ever reached.
      {"an infinite maximum", {std::numeric_limits<float>::infinity(), 0.5f}, 2, 1, kPlain,
       "10000000000.000000\t0.100000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    std::string line;
    const float cutoff = host_optcut(c.profile, c.xsize, c.ysize, c.model, 1, &line);
    EXPECT_EQ(line, std::string("Minimum sigma^2 [counts], Optimal cutoff [%]:\t") + c.line + "\n");
    EXPECT_EQ(std::to_string(cutoff), std::string(c.line).substr(std::string(c.line).find('\t') + 1));
    EXPECT_EQ(host_optcut(c.profile, c.xsize, c.ysize, c.model, 0, &line), cutoff);
    EXPECT_EQ(line, "") << "printed without the flag";
  }
}

TEST(Optcut, LevelZeroIsReportedAsTheFloatNearestOneTenth) {
  const float cutoff = host_optcut(std::vector<float>(4, 0.0f), 2, 2, kPlain, 0);
  EXPECT_EQ(bits(cutoff), bits(0.1f));
}

// Nine decimals, toward zero; the scaled integer saturates instead of
// overflowing.
TEST(Optcut, TruncationKeepsNineDecimalsTowardZero) {
  const struct {
    float value, kept;
  } cases[] = {
      {1.0f, 1.0f},
      {0.5f, 0.5f},
      {0.1f, static_cast<float>(100000001 * 1e-9)}, // 0.1f is 0.100000001490116
      {0.01f, static_cast<float>(9999999 * 1e-9)},  // 0.01f is 0.00999999977648258
      {-0.01f, static_cast<float>(-9999999 * 1e-9)},
      {4e-10f, 0.0f},
      {2.1f, static_cast<float>(2099999904 * 1e-9)},
      {5.0f, static_cast<float>(2147483647 * 1e-9)},
      {-5.0f, static_cast<float>(-2147483648.0 * 1e-9)},
      {std::numeric_limits<float>::infinity(), static_cast<float>(2147483647 * 1e-9)},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bits(spot::optcut::truncate_to_nano(c.value)), bits(c.kept)) << c.value;
}

// Thousands of spot profiles of every size up to 41 x 41: the chosen level
// and the minimum variance equal the literal steps' to the bit.
TEST(OptcutRandom, SpotsMatchTheLiteralStepsBitForBit) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> side(1, 41);
  int chosen[21] = {};
  for (int k = 0; k < 3000; ++k) {
    const int xsize = side(rng), ysize = k % 4 ? xsize : side(rng);
    spots::Spot s = spots::make(xsize, ysize, rng);
    const spot::optcut::SpotModel &m = s.model;
    const spot::optcut::Choice got = spot::optcut::optimal_cutoff(s.profile.data(), xsize, ysize, m);
    const spot::optcut::Choice want =
        literal::optcut(s.profile.data(), m.peak, m.background_pixels, m.background, m.zero,
                        m.background_factor, m.signal_factor, xsize, ysize);
    ASSERT_EQ(bits(got.sigma2_min), bits(want.sigma2_min)) << "spot " << k;
    ASSERT_EQ(bits(got.cutoff), bits(want.cutoff)) << "spot " << k;
    if (k % 10 == 0) {
      ASSERT_EQ(bits(host_optcut(s.profile, xsize, ysize, m, 0)), bits(got.cutoff));
    }
    ++chosen[static_cast<int>(got.cutoff)];
  }
  // The spots must exercise the scan, not pile up on one answer.
  int levels_seen = 0;
  for (int n : chosen) levels_seen += n > 0;
  EXPECT_GE(levels_seen, 10);
}

// Below 2.147483647 in magnitude, where the truncation keeps every value,
// scaling a profile scales every variance by 1 / scale^2 and leaves the
// chosen level as it was: only two levels whose variances tie to the
// rounding of float sums may trade places.  (Beyond it the truncation clamps
// the large values and the profile loses its shape; far below it the
// variances reach the starting minimum 1e10: callers normalise it first.)
TEST(OptcutRandom, TheChosenLevelDoesNotDependOnTheProfilesScale) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed + 2);
  std::uniform_int_distribution<int> side(5, 41);
  for (int k = 0; k < 300; ++k) {
    const int xsize = side(rng);
    spots::Spot s = spots::make(xsize, xsize, rng, false); // values exactly on a level tie too
    float largest = 0.0f;
    for (float v : s.profile) largest = std::max(largest, std::fabs(v));
    for (float &v : s.profile) v /= largest;
    const spot::optcut::Choice normalised =
        spot::optcut::optimal_cutoff(s.profile.data(), xsize, xsize, s.model);
    for (float scale : {2.147f, 2.0f, 1.3f, 0.7f, 0.25f, 0.1f}) {
      std::vector<float> scaled = s.profile;
      for (float &v : scaled) v *= scale;
      const spot::optcut::Choice got =
          spot::optcut::optimal_cutoff(scaled.data(), xsize, xsize, s.model);
      if (got.cutoff == normalised.cutoff) continue;
      const double sigma2 = static_cast<double>(got.sigma2_min) * scale * scale;
      EXPECT_NEAR(sigma2, normalised.sigma2_min, 1e-5 * normalised.sigma2_min)
          << "spot " << k << " scaled by " << scale << ": level " << got.cutoff << " instead of "
          << normalised.cutoff;
    }
  }
}

// Small boxes of arbitrary values and statistics far outside any spot:
// zero, negative, huge and infinite variances, ties, n <= 0.
TEST(OptcutRandom, WildInputsMatchTheLiteralStepsBitForBit) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed + 1);
  std::uniform_int_distribution<int> side(0, 9), pick(0, 7);
  std::uniform_real_distribution<float> value(-2.1f, 2.1f);
  const float scalars[] = {0.0f, 1.0f, -3.5f, 250.0f, 1e-30f, 1e30f, -1e30f, 7.25f};
  const int counts[] = {0, 1, -5, 100, 1 << 30, 3, 17, 2};
  for (int k = 0; k < 3000; ++k) {
    const int xsize = side(rng), ysize = side(rng);
    std::vector<float> profile(static_cast<std::size_t>(xsize) * ysize);
    for (float &p : profile) p = pick(rng) == 0 ? scalars[pick(rng) % 3] : value(rng);
    const spot::optcut::SpotModel m{scalars[pick(rng)], counts[pick(rng)], scalars[pick(rng)],
                              scalars[pick(rng)], scalars[pick(rng)], scalars[pick(rng)]};
    const spot::optcut::Choice got = spot::optcut::optimal_cutoff(profile.data(), xsize, ysize, m);
    const spot::optcut::Choice want =
        literal::optcut(profile.data(), m.peak, m.background_pixels, m.background, m.zero,
                        m.background_factor, m.signal_factor, xsize, ysize);
    ASSERT_EQ(bits(got.sigma2_min), bits(want.sigma2_min)) << "case " << k;
    ASSERT_EQ(bits(got.cutoff), bits(want.cutoff)) << "case " << k;
  }
}

} // namespace
