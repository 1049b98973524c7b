// The toolkit's float fmax called by its C name, as native code calls it.
// This file cannot see <cmath>, whose double fmax shares the name.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "arraykit/fmax.h"

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
bool is_nan(float x) { return x != x; }

TEST(Fmax, TieAndNanRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fmax(-3.0f, -5.0f), -3.0f);
  EXPECT_EQ(fmax(-5.0f, -3.0f), -3.0f);
  EXPECT_EQ(bits(fmax(0.0f, -0.0f)), bits(-0.0f)); // a tie gives the second
  EXPECT_EQ(fmax(nan, -1.0f), -1.0f);
  EXPECT_TRUE(is_nan(fmax(-1.0f, nan)));
  // The double 0.1 is narrowed by the prototype and then ties with the float 0.1.
  EXPECT_EQ(fmax(0.1, 0.1f), 0.1f);
}

} // namespace
