// Choice of the profile-fitting cutoff.  For each level L = 0..20 % of the
// profile's maximum, the pixels at or above the level are fitted with the
// profile and the variance of the fitted intensity is estimated; the level
// with the smallest variance wins.  Users compare the chosen level to the
// last bit, so every step keeps single precision and its order of operations.
#include "optcut/optcut.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>

#define ARRAYKIT_NO_FMAX // <cmath> brings the double fmax
#include "arraykit/arraykit.h"
#include "arraykit/scalar.hpp"
#include "host/host.h"
#include "optcut/cutoff.hpp"

static_assert(FLT_EVAL_METHOD == 0, "every float step must round to float");

namespace cutoff {
namespace {

constexpr int kLevels = 20;                 // levels 0..20, in percent of the maximum
constexpr float kNoMinimum = 1e10f;         // 10^10, exact as a float
static_assert(static_cast<double>(kNoMinimum) == 1e10);

using arraykit::sqr;

// Copies the truncated profile into p and returns the largest raw value
// (0.0 when none is positive).
float truncate_profile(const float *profile, FArray p) {
  float pmax = 0.0f;
  for (int j = 0; j < p.ysize; ++j) {
    for (int i = 0; i < p.xsize; ++i) {
      const float raw = *profile++;
      p.data[j][i] = truncate_to_nano(raw);
      if (raw > pmax) pmax = raw;
    }
  }
  return pmax;
}

// V = signal part + background part: the profile scaled so that pmax stands
// for M - B counts above the background, times gS, plus gB (B - Z).
void fill_variance(FArray p, float pmax, const SpotModel &m, FArray v) {
  const float background_part = m.background_factor * (m.background - m.zero);
  const float peak_counts = m.peak - m.background;
  for (int j = 0; j < p.ysize; ++j)
    for (int i = 0; i < p.xsize; ++i)
      v.data[j][i] = ((m.signal_factor * (p.data[j][i] / pmax)) * peak_counts) + background_part;
}

// Sums over the pixels whose value is at or above the threshold, in pixel
// order: S1 = sum p, S2 = sum p^2, S3 = sum p^2 V.
struct Sums {
  float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
};

Sums level_sums(FArray p, FArray v, double threshold) {
  Sums s;
  for (int j = 0; j < p.ysize; ++j) {
    const float *pr = p.data[j], *vr = v.data[j];
    for (int i = 0; i < p.xsize; ++i) {
      // s holds the sums over the pixels before (i, j) that reach the threshold
      if (static_cast<double>(pr[i]) >= threshold) { // false for NaN
        s.s1 += pr[i];
        s.s3 += sqr(pr[i]) * vr[i];
        s.s2 += sqr(pr[i]);
      }
    }
  }
  return s;
}

// Variance of the fitted intensity: the pixels' own counts, S3 / S2^2, plus
// the background estimate averaged over n pixels, gB/n (B - Z) S1^2 / S2^2.
float fit_variance(const Sums &s, const SpotModel &m) {
  const float per_pixel = (m.background_factor / static_cast<float>(m.background_pixels)) *
                          (m.background - m.zero);
  return s.s3 / sqr(s.s2) + (per_pixel * sqr(s.s1)) / sqr(s.s2);
}

// The threshold of level L: pmax * L in float, then divided by 100 in double.
double level_threshold(float pmax, int level) {
  return static_cast<double>(pmax * static_cast<float>(level)) / 100.0;
}

Choice scan_levels(FArray p, FArray v, float pmax, const SpotModel &m) {
  float sigma2_min = kNoMinimum, best = 0.0f;
  float two_back = 0.0f, one_back = 0.0f; // sigma^2 of levels L-2 and L-1
  for (int level = 0; level <= kLevels; ++level) {
    const float sigma2 = fit_variance(level_sums(p, v, level_threshold(pmax, level)), m);
    // Risen at two levels in a row: past the minimum, stop without this level.
    if (level >= 3 && two_back < one_back && one_back < sigma2) break;
    // NaN never wins, and on a tie the higher level does.
    if (sigma2 <= sigma2_min) {
      best = static_cast<float>(level);
      sigma2_min = sigma2;
    }
    two_back = one_back;
    one_back = sigma2;
  }
  return {sigma2_min, arraykit::fmax(best, static_cast<float>(0.1))};
}

} // namespace

// value * 1e9 truncated to a 32-bit integer, times 1e-9, in double, then
// narrowed.  Magnitudes of 2.147483648 and more would overflow the integer:
// it is clamped to the int32 range.  NaN keeps nothing.
float truncate_to_nano(float value) {
  const double scaled = static_cast<double>(value) * 1e9;
  std::int32_t kept = 0;
  if (scaled >= INT32_MAX)
    kept = INT32_MAX;
  else if (scaled <= INT32_MIN)
    kept = INT32_MIN;
  else if (scaled == scaled)
    kept = static_cast<std::int32_t>(scaled);
  return static_cast<float>(kept * 1e-9);
}

Choice optimal_cutoff(const float *profile, int xsize, int ysize, const SpotModel &model) {
  FArray p = CreateFArray(xsize, ysize);
  const float pmax = truncate_profile(profile, p);
  FArray v = CreateFArray(xsize, ysize);
  fill_variance(p, pmax, model, v);
  const Choice choice = scan_levels(p, v, pmax, model);
  FDelete(p);
  FDelete(v);
  return choice;
}

} // namespace cutoff

int optcut(int, void *argv[]) {
  using host::scalar;
  const cutoff::SpotModel model{scalar<float>(argv[1]), scalar<int>(argv[2]),
                                scalar<float>(argv[3]), scalar<float>(argv[4]),
                                scalar<float>(argv[5]), scalar<float>(argv[6])};
  const cutoff::Choice choice = cutoff::optimal_cutoff(
      host::array<const float>(argv[0]), scalar<int>(argv[8]), scalar<int>(argv[9]), model);
  scalar<float>(argv[10]) = choice.cutoff;
  if (scalar<int>(argv[7]) != 0) {
    std::printf("Minimum sigma^2 [counts], Optimal cutoff [%%]:\t%f\t%f\n",
                static_cast<double>(choice.sigma2_min), static_cast<double>(choice.cutoff));
    std::fflush(stdout);
  }
  return 0;
}
