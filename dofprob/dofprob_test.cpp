#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dofprob/dofprob.h"
#include "dofprob/dofprob.hpp"
#include "dofprob/testing/reference.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/random_seed.hpp"

using namespace spot::dofprob::testing;

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();

// The probability as the host receives it.
float host_dofprob(float chi2, float dof) {
  float p = 12345.0f; // overwritten on every call
  spot::host::call(ext_dofprob, chi2, dof, p);
  return p;
}

// Against the exact distribution function (to 12 digits).  The series'
// terms are floats: a few float ulps off in general, and a long series
// gathers its rounding errors.
TEST(ChiSquare, MatchesTheDistributionThroughTheHostEntry) {
  const struct {
    float chi2, dof;
    double expected, tolerance;
    const char *path;
  } cases[] = {
      {1.0f, 1.0f, 0.682689492137, 1e-6, "series, x = 0.5 < a + 1"},
      {2.0f, 2.0f, 0.632120558829, 1e-6, "series: 1 - 1/e"},
      {0.5f, 3.0f, 0.081108588345, 1e-6, "series, lower tail"},
      {3.84f, 1.0f, 0.949956478751, 1e-6, "fraction, x = 1.92 >= 1.5"},
      {18.307f, 10.0f, 0.949999410909, 1e-6, "fraction"},
      {12.0f, 10.0f, 0.714943499683, 1e-6, "fraction, x exactly on a + 1"},
      {50.0f, 40.0f, 0.866425165914, 1e-6, "fraction"},
      {2e5f, 200002.0f, 0.499158956901, 2e-5, "series of 2000 terms, x = 1e5"},
      {1e30f, 3.0f, 1.0, 0.0, "fraction, far tail"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_NEAR(host_dofprob(c.chi2, c.dof), c.expected, c.tolerance);
  }
}

TEST(ChiSquare, EdgeValues) {
  const struct {
    float chi2, dof, expected;
    const char *why;
  } cases[] = {
      {0.0f, 5.0f, 0.0f, "no statistic"},
      {-4.0f, 5.0f, 0.0f, "negative statistic"},
      {-4.0f, kNan, 0.0f, "the statistic is looked at first"},
      {0.0f, 0.0f, 0.0f, "no statistic, no degrees of freedom"},
      {3.0f, 0.0f, -1.0f, "no degrees of freedom"},
      {3.0f, -2.0f, -1.0f, "negative degrees of freedom"},
      {100002.0f, 100000.0f, -1.0f, "fraction unsettled after 100 steps"},
      {1.0f, 2e-39f, -1.0f, "series unsettled: 1/a overflows the float term"},
      {kNan, 4.0f, -1.0f, "NaN statistic runs the fraction out"},
      {4.0f, kNan, -1.0f, "NaN degrees of freedom run the fraction out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(host_dofprob(c.chi2, c.dof)),
              std::bit_cast<std::uint32_t>(c.expected));
  }
}

// x < a + 1 takes the series, x >= a + 1 (and NaN) the fraction; at the
// switch point the two agree to the series' accuracy.
TEST(IncompleteGamma, BranchesMeetAtAPlusOne) {
  for (double a : {0.5, 1.0, 5.0, 37.5, 100.0}) {
    SCOPED_TRACE(a);
    const double at = a + 1.0;
    const double below = std::nextafter(at, 0.0);
    EXPECT_EQ(igamma_pdf(a, below), g_series(below, a));
    EXPECT_EQ(igamma_pdf(a, at), 1.0 - g_fract(at, a));
    EXPECT_NEAR(g_series(at, a), 1.0 - g_fract(at, a), 2e-6);
  }
  EXPECT_EQ(igamma_pdf(kNan, 1.0), -1.0);
}

TEST(IncompleteGamma, SeriesTermCount) {
  const struct {
    double x;
    int terms;
  } cases[] = {
      {0.0, 1000},       {50.0 * 1001 - 1, 1000}, {50.0 * 1001, 1001},
      {1e5, 2000},       {-1e300, 1000},          {1e300, INT_MAX},
      {50.0 * INT_MAX, INT_MAX}, {std::numeric_limits<double>::quiet_NaN(), 1000},
  };
  for (const auto &c : cases) EXPECT_EQ(spot::dofprob::series_terms(c.x), c.terms) << c.x;
}

TEST(IncompleteGamma, FailureIsMinusOneAtEveryLevel) {
  // With a = 1e-39 the running term starts as the float infinity.
  EXPECT_EQ(g_series(0.5, 1e-39), -1.0);
  EXPECT_EQ(igamma_pdf(1e-39, 0.5), -1.0);
  // x = 1e5, a = 1e5 + 1 needs about 1350 terms: the limit grows with x.
  EXPECT_GT(g_series(1e5, 1e5 + 1), 0.0);
  EXPECT_EQ(g_fract(50001.0, 50000.0), -1.0);
  EXPECT_EQ(igamma_pdf(50000.0, 50001.0), -1.0); // not 1 - (-1)
  EXPECT_EQ(dofprob(100002.0, 100000.0), -1.0);
}

TEST(IncompleteGamma, LogGammaIsLanczosAccurate) {
  EXPECT_NEAR(gammaln(1.0), 0.0, 1e-10);
  EXPECT_NEAR(gammaln(2.0), 0.0, 1e-10);
  for (double x : {0.01, 0.5, 1.5, 3.0, 10.0, 57.25, 1000.0, 1e5}) {
    const double exact = std::lgamma(x);
    EXPECT_NEAR(gammaln(x), exact, 3e-10 + 1e-15 * std::fabs(exact)) << x;
  }
}

// Every delivered probability is compared, as a float and as the double
// beneath it, with the plain transcription kept in testing/reference.hpp;
// so is the benchmark's bound, the same steps without the term array.
void expect_same_bits(const std::vector<std::pair<float, float>> &pairs) {
  for (const auto &[chi2, dof] : pairs) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(dofprob(chi2, dof)),
              std::bit_cast<std::uint64_t>(literal::dofprob(chi2, dof)))
        << "chi2 " << chi2 << ", dof " << dof;
    using literal::g_series_without_array;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(literal::dofprob<g_series_without_array>(chi2, dof)),
              std::bit_cast<std::uint64_t>(literal::dofprob(chi2, dof)))
        << "chi2 " << chi2 << ", dof " << dof;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(host_dofprob(chi2, dof)),
              std::bit_cast<std::uint32_t>(literal::ext_dofprob(chi2, dof)))
        << "chi2 " << chi2 << ", dof " << dof;
  }
}

// The array entry gives, element by element, the float the host entry gives:
// random pairs of both kinds, the edges, and the results written over an
// input array.
TEST(ChiSquareArray, EachElementIsTheHostEntrysFloat) {
  const spot::host::RandomSeed seed;
  auto pairs = chi2_inputs::realistic(3000, seed);
  std::mt19937 rng(seed + 2);
  std::uniform_real_distribution<float> log_dof(-3.0f, 5.5f);
  for (int k = 0; k < 1000; ++k) {
    const float dof = std::pow(10.0f, log_dof(rng));
    pairs.emplace_back(dof * std::uniform_real_distribution<float>(0.0f, 2.0f)(rng), dof);
  }
  for (const auto &edge : std::vector<std::pair<float, float>>{
           {0.0f, 5.0f}, {-4.0f, kNan}, {3.0f, 0.0f}, {3.0f, -2.0f}, {100002.0f, 100000.0f},
           {1.0f, 2e-39f}, {kNan, 4.0f}, {4.0f, kNan}, {1e30f, 3.0f}})
    pairs.push_back(edge);
  std::vector<float> chi2, dof;
  for (const auto &[c, d] : pairs) {
    chi2.push_back(c);
    dof.push_back(d);
  }
  std::vector<float> p(pairs.size(), 12345.0f);
  dofprob_array(chi2.data(), dof.data(), p.data(), p.size());
  std::vector<float> in_place = chi2;
  dofprob_array(in_place.data(), dof.data(), in_place.data(), in_place.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto host = std::bit_cast<std::uint32_t>(host_dofprob(chi2[i], dof[i]));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(p[i]), host) << "chi2 " << chi2[i] << ", dof " << dof[i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(in_place[i]), host) << "in place, element " << i;
  }
  dofprob_array(nullptr, nullptr, nullptr, 0);
}

TEST(ChiSquareRandom, RealisticPairsMatchTheLiteralStepsBitForBit) {
  const spot::host::RandomSeed seed;
  expect_same_bits(chi2_inputs::realistic(4000, seed));
}

// Far from the usual range too: tiny and huge degrees of freedom, where the
// series fails or needs more than 1000 terms.
TEST(ChiSquareRandom, WideRangeMatchesTheLiteralStepsBitForBit) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<float> log_dof(-3.0f, 5.5f);
  std::lognormal_distribution<float> spread(0.0f, 0.6f);
  std::vector<std::pair<float, float>> pairs;
  for (int k = 0; k < 1500; ++k) {
    const float dof = std::pow(10.0f, log_dof(rng));
    pairs.emplace_back(dof * spread(rng), dof);
  }
  expect_same_bits(pairs);
}

} // namespace
