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

#include "arraykit/arraykit.h"
#include "arraykit/scalar.hpp"
#include "host/host.h"
#include "optcut/optcut.hpp"

static_assert(FLT_EVAL_METHOD == 0, "every float step must round to float");

namespace spot::optcut {
namespace {

constexpr int kLevels = 20;                 // levels 0..20, in percent of the maximum
constexpr float kNoMinimum = 1e10f;         // 10^10, exact as a float
static_assert(static_cast<double>(kNoMinimum) == 1e10);

using spot::arraykit::sqr;

// The best level, reported as the float nearest 0.1 when it is level 0.
Choice finish(float sigma2_min, float best) {
  return {sigma2_min, spot::arraykit::fmax(best, static_cast<float>(0.1))};
}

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

// Sums over the pixels whose value is at or above a level's threshold, in
// pixel order: S1 = sum p, S2 = sum p^2, S3 = sum p^2 V.
struct Sums {
  float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
};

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

// The smallest float at or above t: a float value reaches t exactly when it
// reaches this bound, which the comparison can then make in float.  A NaN
// stays NaN, so that nothing reaches it.
float float_bound(double t) {
  const float f = static_cast<float>(t);
  return static_cast<double>(f) < t ? std::nextafter(f, INFINITY) : f;
}

// Levels whose sums one pass over the pixels gathers, one vector lane each.
// Each sum is a chain of additions that must run in pixel order; lanes side
// by side keep the order within each level.  A scan that stops early has
// summed up to kGroup - 1 levels in vain.
constexpr int kGroup = 4;
typedef float Lanes __attribute__((vector_size(kGroup * sizeof(float))));
static_assert(kGroup == 4, "group_sums spells out four lanes");

struct GroupSums {
  Lanes s1{}, s2{}, s3{};
  Sums level(int k) const { return {s1[k], s2[k], s3[k]}; }
};

// The sums of the levels first .. first + kGroup - 1.  A pixel below a
// threshold adds +0.0 there rather than being skipped: that leaves the sum
// as it is, since a sum that starts at +0.0 is never -0.0.
GroupSums group_sums(FArray p, FArray v, float pmax, int first) {
  Lanes threshold;
  for (int k = 0; k < kGroup; ++k) threshold[k] = float_bound(level_threshold(pmax, first + k));
  const Lanes skip{};
  GroupSums s;
  for (int j = 0; j < p.ysize; ++j) {
    const float *pr = p.data[j], *vr = v.data[j];
    for (int i = 0; i < p.xsize; ++i) {
      // s holds each level's sums over the pixels before (i, j) that reach it
      const float value = pr[i], square = sqr(value), weighted = square * vr[i];
      const auto in = Lanes{value, value, value, value} >= threshold;
      s.s1 += in ? Lanes{value, value, value, value} : skip;
      s.s3 += in ? Lanes{weighted, weighted, weighted, weighted} : skip;
      s.s2 += in ? Lanes{square, square, square, square} : skip;
    }
  }
  return s;
}

Choice scan_levels(FArray p, FArray v, float pmax, const SpotModel &m) {
  float sigma2_min = kNoMinimum, best = 0.0f;
  float two_back = 0.0f, one_back = 0.0f; // sigma^2 of levels L-2 and L-1
  for (int first = 0; first <= kLevels; first += kGroup) {
    const GroupSums sums = group_sums(p, v, pmax, first);
    for (int k = 0; k < kGroup && first + k <= kLevels; ++k) {
      const int level = first + k;
      const float sigma2 = fit_variance(sums.level(k), m);
      // Risen at two levels in a row: past the minimum, stop without this level.
      if (level >= 3 && two_back < one_back && one_back < sigma2) return finish(sigma2_min, best);
      // NaN never wins, and on a tie the higher level does.
      if (sigma2 <= sigma2_min) {
        best = static_cast<float>(level);
        sigma2_min = sigma2;
      }
      two_back = one_back;
      one_back = sigma2;
    }
  }
  return finish(sigma2_min, best);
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

} // namespace spot::optcut

int optcut(int, void *argv[]) {
  using spot::host::scalar;
  const spot::optcut::SpotModel model{scalar<float>(argv[1]), scalar<int>(argv[2]),
                                scalar<float>(argv[3]), scalar<float>(argv[4]),
                                scalar<float>(argv[5]), scalar<float>(argv[6])};
  const spot::optcut::Choice choice = spot::optcut::optimal_cutoff(
      spot::host::array<const float>(argv[0]), scalar<int>(argv[8]), scalar<int>(argv[9]), model);
  scalar<float>(argv[10]) = choice.cutoff;
  if (scalar<int>(argv[7]) != 0) {
    std::printf("Minimum sigma^2 [counts], Optimal cutoff [%%]:\t%f\t%f\n",
                static_cast<double>(choice.sigma2_min), static_cast<double>(choice.cutoff));
    std::fflush(stdout);
  }
  return 0;
}
