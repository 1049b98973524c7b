// Regularised incomplete gamma function and the chi-square probability built
// on it: a power series below the branch point a + 1, a continued fraction
// above it, ln Gamma by Lanczos' approximation.  Users compare the delivered
// probabilities to the last bit, so every step below keeps its precision and
// its order of operations.
#include "dofprob/dofprob.h"

#include <cfloat>
#include <climits>
#include <cmath>

#include "arraykit/scalar.hpp"
#include "dofprob/dofprob.hpp"
#include "host/host.h"

static_assert(FLT_EVAL_METHOD == 0, "float and double steps must round to their own type");

namespace {

constexpr double kTolerance = 3e-07;   // relative size of the last term or step
constexpr int kLeastTerms = 1000;      // least term limit of the series
constexpr double kTermsPerX = 50.0;    // the limit grows by one term per 50 of x
constexpr int kFractionSteps = 100;    // step limit of the continued fraction
constexpr double kFailed = -1.0;       // never a probability

// x^a e^-x / Gamma(a), the factor that series and fraction share, formed
// only once either has converged.
double prefactor(double x, double a) {
  return std::exp((-x + a * std::log(x)) - gammaln(a));
}

// The series factor x / (a + i) for i >= 1: the reciprocal rounded to float,
// then the product with x rounded to float again.
float series_factor(double x, double a, int i) {
  const float reciprocal = static_cast<float>(1.0 / (i + a));
  return static_cast<float>(x * reciprocal);
}

// Sums the series 1/a + 1/a * x/(a+1) + ... in double, the running term in
// float.  Returns sum * x^a e^-x / Gamma(a) once a term drops below 3e-7 of
// the sum, or -1.0 after the n - 1 terms that follow the first.
double series_sum(double x, double a, int n) {
  float running = static_cast<float>(1.0 / a);
  double sum = 1.0 / a; // the first term in full, not its float
  for (int i = 1; i < n; ++i) {
    // running = (float)(1/a) * factor(1) * ... * factor(i-1), each product in float
    running *= series_factor(x, a, i);
    const double del = running;
    sum += del;
    if (std::fabs(del) < std::fabs(sum) * kTolerance) return sum * prefactor(x, a);
  }
  return kFailed;
}

} // namespace

namespace spot::dofprob {

int series_terms(double x) {
  const double count = x / kTermsPerX;
  int truncated = 0;
  if (count >= INT_MAX)
    truncated = INT_MAX;
  else if (count <= INT_MIN)
    truncated = INT_MIN;
  else if (count == count)
    truncated = static_cast<int>(count);
  return spot::arraykit::max2(truncated, kLeastTerms);
}

} // namespace spot::dofprob

// ln Gamma(xx) for xx > 0, by Lanczos' approximation with six coefficients
// (gamma = 5): Gamma(xx) = sqrt(2 pi) (xx + 4.5)^(xx - 0.5) e^-(xx + 4.5)
// * (1 + sum_j cof[j] / (xx + j)).  Relative error of Gamma below 2e-10 over
// the whole range; not exact at the integers (gammaln(1) and gammaln(2) come
// out within 1e-10 of zero).  xx <= 0 gives an infinite or NaN result.
double gammaln(double xx) {
  static constexpr double cof[6] = {76.18009173,  -86.50532033,  24.01409822,
                                    -1.231739516, 0.00120858003, -5.36382e-06};
  double x = xx - 1.0;
  double tmp = x + 5.5;
  tmp -= (x + 0.5) * std::log(tmp);
  double ser = 1.0;
  for (double c : cof) {
    x += 1.0;
    ser += c / x; // c / (xx + j)
  }
  return -tmp + std::log(2.50662827465 * ser); // sqrt(2 pi) to 12 digits, as fitted
}

// P(a, x) by the power series x^a e^-x / Gamma(a) * sum_i x^i / (a (a+1) ...
// (a+i)), meant for 0 < x < a + 1, where it converges quickly.  The terms
// are formed in float, so the result is good to about 3e-7 relative.  Each
// factor is used once, as it is formed, so no term is kept; -1.0 when
// max(x / 50, 1000) terms do not settle.
double g_series(double x, double a) {
  return series_sum(x, a, spot::dofprob::series_terms(x));
}

// Q(a, x) = 1 - P(a, x) by the continued fraction
//   x^a e^-x / Gamma(a) * 1/(x + (1-a)/(1 + 1/(x + (2-a)/(1 + 2/(x + ...
// evaluated by the recurrences of its numerators (a0, a1) and denominators
// (b0, b1), renormalised by 1/a1 at every step; meant for x >= a + 1, where
// it converges quickly.  Converged when two successive approximants differ
// by less than 3e-7 relative; -1.0 after 100 steps without that, and so for
// a NaN argument.
double g_fract(double x, double a) {
  double gold = 0.0, fac = 1.0;
  double b1 = 1.0, b0 = 0.0, a0 = 1.0, a1 = x;
  for (int n = 1; n <= kFractionSteps; ++n) {
    const double an = n;
    const double ana = an - a;
    a0 = (a1 + a0 * ana) * fac;
    b0 = (b1 + b0 * ana) * fac;
    const double anf = an * fac;
    a1 = x * a0 + anf * a1;
    b1 = x * b0 + anf * b1;
    if (a1 != 0.0) { // a zero numerator leaves the scale and the last approximant
      fac = 1.0 / a1;
      const double g = b1 * fac;
      if (std::fabs((g - gold) / g) < kTolerance) return prefactor(x, a) * g;
      gold = g;
    }
  }
  return kFailed;
}

// P(a, x): the series converges quickly below a + 1, the fraction above it.
// A NaN argument takes the fraction and fails there.  A failed fraction stays
// -1.0 rather than turning into 2.0.
double igamma_pdf(double a, double x) {
  if (x < a + 1.0) return g_series(x, a);
  const double q = g_fract(x, a);
  return q == kFailed ? kFailed : 1.0 - q;
}

// The probability that a chi-square variable with dof degrees of freedom
// does not exceed chi2: P(dof / 2, chi2 / 2).  A statistic of zero or below
// costs nothing; without a positive number of degrees of freedom there is no
// distribution (ln Gamma and the series would divide by zero), hence -1.0.
double dofprob(double chi2, double dof) {
  if (chi2 <= 0.0) return 0.0;
  if (dof <= 0.0) return kFailed;
  return igamma_pdf(dof / 2.0, chi2 / 2.0);
}

namespace {

// The probability as the host receives it: float in, double steps, float out.
float float_dofprob(float chi2, float dof) { return static_cast<float>(dofprob(chi2, dof)); }

} // namespace

int ext_dofprob(int, void *argv[]) {
  spot::host::scalar<float>(argv[2]) =
      float_dofprob(spot::host::scalar<float>(argv[0]), spot::host::scalar<float>(argv[1]));
  return 0;
}

void dofprob_array(const float *chi2, const float *dof, float *p, size_t count) {
  for (size_t i = 0; i < count; ++i)
    p[i] = float_dofprob(chi2[i], dof[i]);
}
