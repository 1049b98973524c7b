// For the chi-square tests and benchmark: a plain, literal transcription of
// the documented steps (the whole term array filled before the series loop),
// which the library must match bit for bit, the same steps with the series'
// running term in a float of its own and no term array (the bound the
// library's speed is measured against), and a realistic mix of inputs.
#pragma once

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "arraykit/arraykit.h"

namespace spot::dofprob::testing {

namespace literal {

inline double gammaln(double xx) {
  static const double cof[6] = {76.18009173,  -86.50532033,  24.01409822,
                                -1.231739516, 0.00120858003, -5.36382e-06};
  double x = xx - 1.0;
  double tmp = x + 5.5;
  tmp = tmp - (x + 0.5) * log(tmp);
  double ser = 1.0;
  for (int j = 0; j <= 5; j++) {
    x = x + 1.0;
    ser = ser + cof[j] / x;
  }
  return -tmp + log(2.50662827465 * ser);
}

inline double g_series(double x, double a) {
  double gln = gammaln(a);
  int n = max2((int)(x / 50.0), 1000);
  FArray t = CreateFArray(n, 1);
  for (int i = 0; i < n; i++) {
    t.data[0][i] = 1.0 / (i + a);
    if (i > 0) t.data[0][i] = x * t.data[0][i];
  }
  double sum = 1.0 / a;
  double result = -1.0;
  for (int i = 1; i < n; i++) {
    t.data[0][0] = t.data[0][0] * t.data[0][i];
    double del = t.data[0][0];
    sum = sum + del;
    if (fabs(del) < fabs(sum) * 3e-07) {
      result = sum * exp((-x + a * log(x)) - gln);
      break;
    }
  }
  FDelete(t);
  return result;
}

// The series of g_series with each factor used as it is formed: no array.
inline double g_series_without_array(double x, double a) {
  double gln = gammaln(a);
  int n = max2((int)(x / 50.0), 1000);
  float term = 1.0 / a;
  double sum = 1.0 / a;
  for (int i = 1; i < n; i++) {
    float factor = 1.0 / (i + a);
    factor = x * factor;
    term = term * factor;
    double del = term;
    sum = sum + del;
    if (fabs(del) < fabs(sum) * 3e-07) return sum * exp((-x + a * log(x)) - gln);
  }
  return -1.0;
}

inline double g_fract(double x, double a) {
  double gln = gammaln(a);
  double gold = 0.0, fac = 1.0, b1 = 1.0, b0 = 0.0, a0 = 1.0, a1 = x;
  for (int n = 1; n <= 100; n++) {
    double an = n;
    double ana = an - a;
    a0 = (a1 + a0 * ana) * fac;
    b0 = (b1 + b0 * ana) * fac;
    double anf = an * fac;
    a1 = x * a0 + anf * a1;
    b1 = x * b0 + anf * b1;
    if (a1 != 0.0) {
      fac = 1.0 / a1;
      double g = b1 * fac;
      if (fabs((g - gold) / g) < 3e-07) return exp((-x + a * log(x)) - gln) * g;
      gold = g;
    }
  }
  return -1.0;
}

template <double (*Series)(double, double) = g_series>
inline double igamma_pdf(double a, double x) {
  if (x < a + 1.0) return Series(x, a);
  double q = g_fract(x, a);
  if (q == -1.0) return -1.0;
  return 1.0 - q;
}

// Only for positive degrees of freedom: what the library returns below that
// is its own decision.
template <double (*Series)(double, double) = g_series>
inline double dofprob(double chi2, double dof) {
  if (chi2 <= 0.0) return 0.0;
  return igamma_pdf<Series>(dof / 2.0, chi2 / 2.0);
}

template <double (*Series)(double, double) = g_series>
inline float ext_dofprob(float chi2, float dof) {
  return (float)dofprob<Series>(chi2, dof);
}

} // namespace literal

namespace chi2_inputs {

// (statistic, degrees of freedom) pairs as a refinement program asks for
// them: 1 to 200 degrees of freedom, mostly whole; the statistic spread
// around them, with a tenth in either tail.
inline std::vector<std::pair<float, float>> realistic(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> whole(1, 200);
  std::uniform_real_distribution<float> fractional(0.5f, 200.0f);
  std::lognormal_distribution<float> spread(0.0f, 0.3f);
  std::uniform_real_distribution<float> low(0.0f, 0.3f), high(1.8f, 6.0f), unit(0.0f, 1.0f);
  std::vector<std::pair<float, float>> pairs;
  pairs.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const float dof = unit(rng) < 0.9f ? static_cast<float>(whole(rng)) : fractional(rng);
    const float tail = unit(rng);
    const float factor = tail < 0.1f ? low(rng) : tail < 0.2f ? high(rng) : spread(rng);
    pairs.emplace_back(dof * factor, dof);
  }
  return pairs;
}

} // namespace chi2_inputs

} // namespace spot::dofprob::testing
