/*
 * Tests the profile entry point as the host calls it: each case builds a stack of 2 x 2 boxes
 * behind a decoy entry 0, calls profile about (3, 4), and compares with exact equality, since
 * every step is single precision.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/testing/host_call.hpp"
#include "nbrsum/nbrsum.h"

namespace {

// A 2 x 2 box per stack entry.  Entry 0 holds values that would show if
// it were ever read.
struct Stack {
  std::vector<int> boxes;
  std::vector<float> x, y;
  int n() const { return static_cast<int>(x.size()); }
};

Stack stack_of(std::vector<std::vector<int>> boxes, std::vector<std::pair<float, float>> at) {
  // Entry 0 is filled in first, so the caller's box i becomes stack entry i + 1 and n counts entry
  // 0 as well.
  Stack s{{1000, 1000, 1000, 1000}, {-7.0f}, {-7.0f}};
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    s.boxes.insert(s.boxes.end(), boxes[i].begin(), boxes[i].end());
    s.x.push_back(at[i].first);
    s.y.push_back(at[i].second);
  }
  return s;
}

// profile() as the host calls it, about the reference position (3, 4).
std::vector<float> host_profile(HostEntry *entry, Stack s, std::vector<float> adapted,
                                int nx = 2, int ny = 2) {
  int n = s.n();
  float x0 = 3.0f, y0 = 4.0f;
  spot::host::call(entry, n, adapted, s.boxes, s.x, s.y, x0, y0, nx, ny);
  return adapted;
}

// The last value is beyond the range of integers a float holds exactly, so the expected sums
// convert it the same way profile does.
const std::vector<int> kBox = {2, 4, -6, 16777217};

TEST(Profile, EachBoxIsDividedByItsDistanceFloored) {
  const struct {
    float x, y;
    float divisor;
    const char *why;
  } cases[] = {
      {5.0f, 4.0f, 2.0f, "distance 2 adds half"},
      {6.0f, 8.0f, 5.0f, "a 3-4-5 triangle"},
      {3.0f, 4.0f, 0.1f, "at the reference position: the float nearest 0.1"},
      {3.05f, 4.0f, 0.1f, "closer than 0.1"},
      {3.0f, 4.25f, 0.25f, "just beyond the floor"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<float> got = host_profile(profile, stack_of({kBox}, {{c.x, c.y}}), {1, 1, 1, 1});
    for (std::size_t m = 0; m < kBox.size(); ++m) // 16777217 is 16777216 as a float
      EXPECT_EQ(got[m], 1.0f + static_cast<float>(kBox[m]) / c.divisor) << m;
  }
}

TEST(Profile, SumsOverEntriesOneToNMinusOne) {
  const Stack two = stack_of({{2, 4, 6, 8}, {10, 10, -10, 0}}, {{5.0f, 4.0f}, {3.0f, -1.0f}});
  const std::vector<float> start = {0.5f, 0.0f, -1.0f, 3.0f};
  // box 1 at distance 2 adds half, box 2 at distance 5 a fifth.
  const std::vector<float> once = {3.5f, 4.0f, 0.0f, 7.0f};
  EXPECT_EQ(host_profile(profile, two, start), once);
  // Element 0 traced: 3.5 + 2 / 2 + 10 / 5 = 6.5; element 2: 0 + 6 / 2 - 10 / 5 = 1.
  EXPECT_EQ(host_profile(profile, two, once), (std::vector<float>{6.5f, 8.0f, 1.0f, 11.0f}))
      << "a second call adds again";
  EXPECT_EQ(host_profile(profile, stack_of({}, {}), start), start) << "n = 1: only entry 0";
  Stack none = two;
  // n is taken from x.size(), so clearing x alone gives n = 0 while the boxes stay in place.
  none.x.clear(); // n = 0
  EXPECT_EQ(host_profile(profile, none, start), start);
  // An nx or ny of 0 makes add_neighbours return before touching any box.
  EXPECT_EQ(host_profile(profile, two, start, 0, 2), start) << "nx = 0";
  EXPECT_EQ(host_profile(profile, two, start, 2, 0), start) << "ny = 0";
}

} // namespace
