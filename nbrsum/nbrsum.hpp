// The adapted-profile sum behind the profile entry point, for the entry
// point and the tests.
#pragma once

namespace spot::nbrsum {

// n boxes of nx * ny pixels, one after another, first index fastest, with
// the position of each box's spot.  Entry 0 is never read.
struct Neighbours {
  const int *boxes;
  const float *x;
  const float *y;
  int n;
  int nx, ny;
};

// Adds box i / max(|(x[i], y[i]) - (x0, y0)|, 0.1) to profile[nx * ny] for
// i = 1 .. n-1, in that order.
void add_neighbours(float *profile, const Neighbours &nb, float x0, float y0);

} // namespace spot::nbrsum
