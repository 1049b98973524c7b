// Adapted profile: the pixel boxes of neighbouring spots summed with the
// weight 1 / distance, so that near neighbours count more than far ones.
// Every step is single precision except the square root.
#include "nbrsum/nbrsum.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "arraykit/scalar.hpp"
#include "host/host.h"
#include "nbrsum/nbrsum.hpp"

static_assert(FLT_EVAL_METHOD == 0, "every float step must round to float");

namespace spot::nbrsum {
namespace {

// The divisor of a neighbour's box: the distance of (x, y) from (x0, y0),
// the square root taken in double and narrowed, but never below the float
// nearest 0.1, so that no box weighs more than about 10.
float distance_divisor(float x, float y, float x0, float y0) {
  const float dx = x - x0, dy = y - y0;
  const float s = spot::arraykit::sqr(dx) + spot::arraykit::sqr(dy);
  const double d = std::sqrt(static_cast<double>(s));
  return spot::arraykit::fmax(static_cast<float>(d), static_cast<float>(0.1));
}

} // namespace

void add_neighbours(float *profile, const Neighbours &nb, float x0, float y0) {
  if (nb.nx <= 0 || nb.ny <= 0) return;
  // 64-bit, so that the offset of a late box in a large stack cannot wrap.
  const std::int64_t box = std::int64_t{nb.nx} * nb.ny;
  for (int i = 1; i < nb.n; ++i) {
    const float h = distance_divisor(nb.x[i], nb.y[i], x0, y0);
    const int *pixels = nb.boxes + i * box;
    // Each element receives one sum per box, boxes in order.
    for (std::int64_t m = 0; m < box; ++m)
      profile[m] = profile[m] + static_cast<float>(pixels[m]) / h;
  }
}

} // namespace spot::nbrsum

int profile(int, void *argv[]) {
  using spot::host::array;
  using spot::host::scalar;
  const spot::nbrsum::Neighbours nb{array<const int>(argv[2]), array<const float>(argv[3]),
                               array<const float>(argv[4]), scalar<int>(argv[0]),
                               scalar<int>(argv[7]), scalar<int>(argv[8])};
  spot::nbrsum::add_neighbours(array<float>(argv[1]), nb, scalar<float>(argv[5]),
                          scalar<float>(argv[6]));
  return 0;
}
