// The cutoff optimiser behind the optcut entry point, for the entry point,
// the tests and the benchmark.
#pragma once

namespace spot::optcut {

// The spot's statistics, as the host passes them.
struct SpotModel {
  float peak;              // M, peak level
  int background_pixels;   // n, pixels the background was estimated from
  float background;        // B, background level
  float zero;              // Z, zero level
  float background_factor; // gB, background variance factor
  float signal_factor;     // gS, signal variance factor
};

struct Choice {
  float sigma2_min; // smallest variance of the levels scanned, 1e10 if none was finite
  float cutoff;     // its level in percent; the float nearest 0.1 for level 0
};

// Scans the cutoff levels 0..20 % of the profile's maximum and picks the one
// whose profile fit has the smallest variance.  profile holds xsize * ysize
// values, first index fastest.
Choice optimal_cutoff(const float *profile, int xsize, int ysize, const SpotModel &model);

// A profile value kept to nine decimals, moved toward zero.
float truncate_to_nano(float value);

} // namespace spot::optcut
