#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "arraykit/arraykit.h"

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(Records, CreateFillsEveryElementWithMinusThree) {
  Array a = CreateArray(3, 2);
  ASSERT_EQ(a.defined, 1);
  EXPECT_EQ(a.xsize, 3);
  EXPECT_EQ(a.ysize, 2);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.data[j][i], -3);
  Delete(a);

  FArray f = CreateFArray(2, 3);
  ASSERT_EQ(f.defined, 1);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 2; ++i) EXPECT_EQ(f.data[j][i], -3.0f);
  FDelete(f);
}

TEST(Records, EmptySizesAreDefined) {
  FArray none = CreateFArray(0, 0);
  EXPECT_EQ(none.defined, 1);
  EXPECT_NE(none.data, nullptr);
  FDelete(none);
  Array rows = CreateArray(0, 2); // two empty rows
  EXPECT_EQ(rows.defined, 1);
  Delete(rows);
}

TEST(Records, NegativeSizesGiveAnUndefinedRecord) {
  for (auto [x, y] : {std::pair{-1, 2}, {2, -1}, {-4, -4}}) {
    Array a = CreateArray(x, y);
    EXPECT_EQ(a.defined, 0);
    EXPECT_EQ(a.data, nullptr);
    Delete(a); // releases nothing
    FArray f = CreateFArray(x, y);
    EXPECT_EQ(f.defined, 0);
    FDelete(f);
  }
}

// With 64-bit pointers the request runs in a child whose address space is
// capped, so that the rows run out part way (sanitizer allocators reserve
// more than the cap, so those builds skip it, and so does qemu-user, which
// accepts the cap but does not apply it).  With 32-bit pointers a single row
// of INT_MAX ints is already beyond the address space.
TEST(RecordsDeathTest, StorageThatCannotBeObtainedGivesAnUndefinedRecord) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators ignore the address-space cap";
#else
  constexpr bool wide = sizeof(void *) == 8;
  if (wide && *SPOT_EMULATOR) GTEST_SKIP() << "the emulator ignores the address-space cap";
  auto create_beyond_memory = [] {
    if (wide) {
      const rlimit cap = {256u << 20, 256u << 20};
      setrlimit(RLIMIT_AS, &cap);
    }
    const int xsize = wide ? 1 << 20 : std::numeric_limits<int>::max();
    const int ysize = wide ? 512 : 1; // 2 GiB in 4 MiB rows
    Array a = CreateArray(xsize, ysize);
    FArray f = CreateFArray(xsize, ysize);
    std::exit(a.defined == 0 && a.data == nullptr && f.defined == 0 ? 0 : 1);
  };
  EXPECT_EXIT(create_beyond_memory(), testing::ExitedWithCode(0), "");
#endif
}

// A copy of a live record, marked undefined: releasing it must leave the
// rows it shares alone (the heap holds as much as before).
TEST(Records, DeleteOfAnUndefinedRecordReleasesNothing) {
  Array live = CreateArray(4, 3);
  FArray flive = CreateFArray(4, 3);
  Array copy = live;
  FArray fcopy = flive;
  copy.defined = fcopy.defined = 0;
  const std::size_t held = mallinfo2().uordblks;
  Delete(copy);
  FDelete(fcopy);
  FDelete(FArray{});
  EXPECT_EQ(mallinfo2().uordblks, held);
  live.data[2][3] = 7;
  flive.data[2][3] = 7.0f;
  EXPECT_EQ(live.data[2][3] + flive.data[2][3], 14.0f);
  Delete(live);
  FDelete(flive);
}

TEST(Scalars, IntegerHelpers) {
  EXPECT_EQ(max2(-3, -5), -3);
  EXPECT_EQ(min2(-3, -5), -5);
  EXPECT_EQ(min4(4, -1, 7, 2), -1);
  EXPECT_EQ(min4(1, 2, 3, -9), -9);
}

TEST(Scalars, FloatMinimumTieAndNanRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fmin2(nan, -1.0f), -1.0f);
  EXPECT_TRUE(std::isnan(fmin2(-1.0f, nan)));
  EXPECT_EQ(bits(fmin2(-0.0f, 0.0f)), bits(0.0f));
  EXPECT_EQ(fmin4(3.0f, nan, 2.0f, 5.0f), 2.0f);
}

TEST(Scalars, SquareIsSinglePrecision) {
  EXPECT_EQ(sqr(1e20f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(sqr(-3.0f), 9.0f);
  EXPECT_EQ(sqr(16777217.0), 16777216.0f * 16777216.0f);
}

} // namespace
