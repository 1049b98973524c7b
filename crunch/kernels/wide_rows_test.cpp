// The wide lanes against the images their differences came from: every row
// but the first decoded as the decoder decodes it (its first pixel given),
// with one WideRows for the whole image, which takes the row above from the
// columns it kept, and with a new one for every row, which transposes it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crunch/kernels/kernels.hpp"
#include "crunch/testing/guard.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/kernels/wide_rows.hpp"
#include "host/testing/random_seed.hpp"

namespace {

using Pixels = std::vector<std::int16_t>;
using spot::crunch::WideRows;
using spot::crunch::testing::random_pixels;

using spot::crunch::testing::kSentinel;

// The kernels this processor runs that have wide lanes.
std::vector<spot::crunch::Kernel> wide_kernels_here() {
  std::vector<spot::crunch::Kernel> kernels;
  for (const spot::crunch::Kernel &kernel : spot::crunch::kernels_here())
    if (kernel.wide_lanes) kernels.push_back(kernel);
  return kernels;
}

// The image decoded from its differences, row 0 and the first pixel of
// every row copied, the rest of each row through wide (or a new WideRows
// for each row when wide is null).
Pixels decode_rows(const Pixels &image, int x, int y, const spot::crunch::Kernel &kernel,
                   WideRows *wide) {
  const std::vector<std::int32_t> values = spot::crunch::testing::differences(image, x, y);
  const Pixels d(values.begin(), values.end());
  Pixels out(image.size(), kSentinel);
  std::copy_n(image.begin(), x, out.begin());
  const auto n = static_cast<std::size_t>(x - 1);
  for (int r = 1; r < y; ++r) {
    const std::size_t first = static_cast<std::size_t>(r) * x;
    out[first] = image[first];
    std::int16_t *row = out.data() + first + 1;
    WideRows own(n, kernel);
    EXPECT_TRUE((wide ? *wide : own).decode(row, row - x, d.data() + first + 1, n)) << "row " << r;
  }
  return out;
}

// Widths put lanes of one pixel, of a few with pixels past the lanes, and
// of many; noise makes the guessed lanes wrong through their last pixel
// (lanes repaired in several rounds), values about 0 make neighbour sums
// negative (truncated, not floored), values near the ends of the range
// make pixels wrap.
TEST(WideRows, DecodeTheirImages) {
  if (wide_kernels_here().empty()) GTEST_SKIP() << "no wide lanes on this processor";
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  struct Case {
    std::string name;
    int x, y;
    Pixels image;
  };
  const Case cases[] = {
      {"detector", 3000, 5, spot::crunch::testing::detector_image(3000, 5, 3, rng())},
      {"noise, 8 lanes of 1", 10, 40, random_pixels(10 * 40, -32768, 32767, rng())},
      {"noise, lanes of 1", 34, 40, random_pixels(34 * 40, -32768, 32767, rng())},
      {"noise, lanes of 2 and more", 96, 20, random_pixels(96 * 20, -32768, 32767, rng())},
      {"noise, lanes of 20", 642, 8, random_pixels(642 * 8, -32768, 32767, rng())},
      {"about 0", 601, 8, random_pixels(601 * 8, -5, 5, rng())},
      {"near the top", 701, 8, random_pixels(701 * 8, 32700, 32767, rng())},
  };
  for (const spot::crunch::Kernel &kernel : wide_kernels_here())
    for (const Case &c : cases) {
      if (static_cast<unsigned>(c.x - 1) < kernel.wide_lanes) continue; // the four lanes' stretch
      SCOPED_TRACE(c.name + ", " + kernel.name);
      WideRows wide(static_cast<std::size_t>(c.x - 1), kernel);
      ASSERT_TRUE(wide);
      EXPECT_EQ(decode_rows(c.image, c.x, c.y, kernel, &wide), c.image);
      EXPECT_EQ(decode_rows(c.image, c.x, c.y, kernel, nullptr), c.image);
    }
}

// Stretches shorter than the lanes, or longer than the room made, are left
// to the four lanes: nothing is written.
TEST(WideRows, DeclinesStretchesOutsideItsRoom) {
  if (wide_kernels_here().empty()) GTEST_SKIP() << "no wide lanes on this processor";
  const Pixels above(200, 1), d(200, 1);
  for (const spot::crunch::Kernel &kernel : wide_kernels_here()) {
    const unsigned lanes = kernel.wide_lanes;
    WideRows wide(128, kernel);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{lanes - 1}, std::size_t{129}}) {
      Pixels row(200, kSentinel);
      EXPECT_FALSE(wide.decode(row.data() + 1, above.data() + 1, d.data(), n)) << n << " of " << lanes;
      EXPECT_EQ(row, Pixels(200, kSentinel)) << n << " of " << lanes;
    }
  }
}

} // namespace
