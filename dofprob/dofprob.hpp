// What the chi-square library keeps to itself but its tests look at.
#pragma once

namespace spot::dofprob {

// The series' term limit for the point x: x / 50 truncated toward
// zero and clamped to the int range (a NaN counts as 0), but at least 1000.
int series_terms(double x);

} // namespace spot::dofprob
