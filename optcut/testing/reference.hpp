// For the cutoff tests and benchmark: a plain, literal transcription of the
// documented steps, which the library must match bit for bit, and random
// spot profiles of the kind the host passes.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "arraykit/arraykit.h"
#include "arraykit/scalar.hpp"
#include "optcut/optcut.hpp"

namespace spot::optcut::testing {

namespace literal {

// Profile values must stay below 2.147483648 in magnitude: beyond that the
// truncation overflows, which the library settles in its own way.
inline spot::optcut::Choice optcut(const float *profile, float M, int n, float B, float Z, float gB,
                             float gS, int xsize, int ysize) {
  float pmax = 0.0;
  float sigmin = pow(10.0, 10.0);
  float best = 0.0;
  FArray P = CreateFArray(xsize, ysize);
  int k = 0;
  for (int j = 0; j < ysize; j++) {
    for (int i = 0; i < xsize; i++) {
      P.data[j][i] = (int)(profile[k] * 1e9) * 1e-9;
      if (profile[k] > pmax) pmax = profile[k];
      k++;
    }
  }
  FArray V = CreateFArray(xsize, ysize);
  for (int j = 0; j < ysize; j++)
    for (int i = 0; i < xsize; i++)
      V.data[j][i] = ((gS * (P.data[j][i] / pmax)) * (M - B)) + (gB * (B - Z));
  float sig[21];
  for (int L = 0; L <= 20; L++) {
    double t = (pmax * L) / 100.0;
    float S1 = 0.0, S2 = 0.0, S3 = 0.0;
    for (int j = 0; j < ysize; j++) {
      for (int i = 0; i < xsize; i++) {
        if (P.data[j][i] >= t) {
          S1 = S1 + P.data[j][i];
          S3 = S3 + sqr(P.data[j][i]) * V.data[j][i];
          S2 = S2 + sqr(P.data[j][i]);
        }
      }
    }
    sig[L] = S3 / sqr(S2) + (((gB / n) * (B - Z)) * sqr(S1)) / sqr(S2);
    if (L >= 3 && sig[L - 2] < sig[L - 1] && sig[L - 1] < sig[L]) break;
    if (sig[L] <= sigmin) {
      best = L;
      sigmin = sig[L];
    }
  }
  float result = spot::arraykit::fmax(best, 0.1);
  FDelete(P);
  FDelete(V);
  return {sigmin, result};
}

} // namespace literal

namespace spots {

// One call's worth of host arguments.
struct Spot {
  std::vector<float> profile;
  int xsize, ysize;
  spot::optcut::SpotModel model;
};

// A spot as the host sees it: an elliptical Gaussian peak of M - B counts
// near the middle of the box on a background of B counts, with counting
// noise; the background is subtracted and the result scaled to a peak of
// about 1 or to a sum of 1.  Now and then, when `may_round`, the values are
// rounded to a few decimals, so that levels tie.
inline Spot make(int xsize, int ysize, std::mt19937 &rng, bool may_round = true) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto between = [&](float lo, float hi) { return lo + (hi - lo) * unit(rng); };
  Spot s{std::vector<float>(static_cast<std::size_t>(xsize) * ysize), xsize, ysize, {}};
  const float background = between(5.0f, 300.0f);
  const float peak = background + std::exp(between(std::log(20.0f), std::log(50000.0f)));
  s.model = {peak,
             static_cast<int>(between(20.0f, 2000.0f)),
             background,
             background * between(0.0f, 0.6f),
             between(0.8f, 2.5f),
             between(0.8f, 2.5f)};
  const float cx = (xsize - 1) / 2.0f + between(-1.5f, 1.5f);
  const float cy = (ysize - 1) / 2.0f + between(-1.5f, 1.5f);
  const float sx = between(0.6f, std::max(0.8f, xsize / 4.0f));
  const float sy = between(0.6f, std::max(0.8f, ysize / 4.0f));
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  float top = 0.0f, sum = 0.0f;
  for (int j = 0; j < ysize; ++j) {
    for (int i = 0; i < xsize; ++i) {
      const float u = (i - cx) / sx, v = (j - cy) / sy;
      const float signal = (peak - background) * std::exp(-0.5f * (u * u + v * v));
      const float counts = signal + std::sqrt(signal + background) * gauss(rng);
      s.profile[static_cast<std::size_t>(j) * xsize + i] = counts;
      top = std::max(top, counts);
      sum += counts;
    }
  }
  const float scale = unit(rng) < 0.5f || !(sum > 0.0f) ? top : sum;
  const float decimals =
      may_round && unit(rng) < 0.2f ? std::pow(10.0f, std::floor(between(1.0f, 4.0f))) : 0.0f;
  for (float &value : s.profile) {
    value = scale > 0.0f ? value / scale : value * 1e-6f;
    if (decimals > 0.0f) value = std::round(value * decimals) / decimals;
    value = std::clamp(value, -2.0f, 2.0f); // within the truncation's range
  }
  return s;
}

} // namespace spots

} // namespace spot::optcut::testing
