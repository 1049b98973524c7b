#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "arraykit/arraykit.h"
#include "arraykit/testing/arrays.hpp"

namespace {

using spot::arraykit::testing::make;
using spot::arraykit::testing::make_float;
using spot::arraykit::testing::printed;
using spot::arraykit::testing::Rows;
using spot::arraykit::testing::take;

const char kRule[] = "___________________\n";

TEST(Builders, FillByTheirRule) {
  EXPECT_EQ(take(Indgen1(4)), (Rows{{0, 1, 2, 3}}));
  EXPECT_EQ(take(Indgen1(0)), (Rows{{}})); // one empty row
  EXPECT_EQ(take(Indgen2(3, 2)), (Rows{{0, 1, 2}, {3, 4, 5}}));
  EXPECT_EQ(take(Indgen2(1, 4)), (Rows{{0}, {1}, {2}, {3}}));
  EXPECT_EQ(take(Indgen2(2, 0)), Rows{});
  EXPECT_EQ(take(Replicate(7, 3)), (Rows{{7, 7, 7}}));
  EXPECT_EQ(take(Replicate(-3, 2)), take(CreateArray(2, 1)));
  EXPECT_EQ(Replicate(5, -1).defined, 0); // a negative size makes nothing
}

TEST(FixInt, NarrowsToFloatThenTruncatesAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int expected;
  } cases[] = {
      {3 - 1e-7, 3}, // rounds up to 3.0f first
      {-(3 - 1e-7), -3},
      {3 - 1e-6, 2},
      {-2.7, -2},
      {-0.5, 0},
      {16777217.0, 16777216}, // 2^24 + 1 is not a float
      {2147483520.0, 2147483520}, // the largest float below 2^31
      {-2147483648.0, INT_MIN},   // exactly a float
      {2147483647.0, INT_MAX},    // rounds to 2^31, beyond the range
      {-2147483904.0, INT_MIN},
      {1e10, INT_MAX},
      {-1e10, INT_MIN},
      {1e300, INT_MAX}, // infinite as a float
      {inf, INT_MAX},
      {-inf, INT_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto &c : cases) EXPECT_EQ(FixInt(c.value), c.expected) << c.value;
}

TEST(CopyArray, CopiesTheWindowAndLeavesCellsOutsideTheSourceAtMinusThree) {
  const struct {
    int x0, x1, y0, y1;
    Rows expected;
  } cases[] = {
      {1, 3, 0, 2, {{1, 2}, {5, 6}}},
      {0, 4, 0, 3, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}},
      {2, 2, 0, 3, {{}, {}, {}}}, // x0 == x1: three empty rows
      {1, 3, 1, 1, {}},
      {-1, 2, 2, 4, {{-3, 8, 9}, {-3, -3, -3}}}, // hangs over the left and bottom
      {3, 6, -1, 1, {{-3, -3, -3}, {3, -3, -3}}},
      {5, 7, -2, -1, {{-3, -3}}}, // wholly outside
  };
  const Array source = Indgen2(4, 3); // element (x, y) holds 4y + x
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x0 << ".." << c.x1 << ", y " << c.y0 << ".."
                                    << c.y1);
    Rows result;
    EXPECT_EQ(printed([&] { result = take(CopyArray(source, c.x0, c.x1, c.y0, c.y1)); }), "");
    EXPECT_EQ(result, c.expected);
  }
  // A reversed window has a negative size: no record, nothing read.
  EXPECT_EQ(CopyArray(source, 3, 1, 0, 1).defined, 0);
  Delete(source);
}

TEST(CopyArray, UndefinedSourceIsReportedAndGivesMinusThree) {
  Rows result;
  EXPECT_EQ(printed([&] { result = take(CopyArray(Array{}, 1, 3, 0, 2)); }),
            "Error copying an empty array: CopyArray()\n");
  EXPECT_EQ(result, (Rows{{-3, -3}, {-3, -3}}));
}

TEST(Conversions, RoundTripAndSaturate) {
  const Rows ints = {{0, 1, -1, 16777216, -16777216}, {16777217, -16777217, INT_MAX, INT_MIN, 7}};
  const Array source = make(ints);
  FArray f = CreateFArray(5, 2);
  ConvertToFloat(source, f);
  EXPECT_EQ(f.data[1][0], 16777216.0f); // rounded to nearest, ties to even
  EXPECT_EQ(f.data[1][1], -16777216.0f);
  EXPECT_EQ(f.data[1][2], 2147483648.0f);
  Array back = CreateArray(5, 2);
  ConvertToArray(f, back);
  // Magnitudes up to 2^24 come back; INT_MAX went up to 2^31 and saturates back.
  EXPECT_EQ(take(back), (Rows{{0, 1, -1, 16777216, -16777216},
                              {16777216, -16777216, INT_MAX, INT_MIN, 7}}));

  const float inf = std::numeric_limits<float>::infinity();
  const FArray odd = make_float(spot::arraykit::testing::FRows{
      {2.9f, -2.7f, -0.5f, 3e9f, -3e9f, 2147483520.0f},
      {inf, -inf, std::numeric_limits<float>::quiet_NaN(), -2147483648.0f, 1e-30f, -1.0f}});
  Array truncated = CreateArray(6, 2);
  ConvertToArray(odd, truncated);
  EXPECT_EQ(take(truncated), (Rows{{2, -2, 0, INT_MAX, INT_MIN, 2147483520},
                                   {INT_MAX, INT_MIN, 0, INT_MIN, 0, -1}}));
  Delete(source);
  FDelete(f);
  FDelete(odd);
}

TEST(Print, FormatsEveryRowAndFlushes) {
  const struct {
    Rows rows;
    int xsize, ysize; // used when rows is empty
    const char *expected;
  } cases[] = {
      {{{1, 2}, {3, 4}}, 0, 0, "1\t2\t\n3\t4\t\n"},
      {{{-3, 0, 2147483647}}, 0, 0, "-3\t0\t2147483647\t\n"},
      {{}, 3, 0, ""},   // no rows: the rule line only
      {{}, 0, 2, "\n\n"}, // two empty rows
  };
  for (const auto &c : cases) {
    const Array a = c.rows.empty() ? CreateArray(c.xsize, c.ysize) : make(c.rows);
    EXPECT_EQ(printed([&] { PrintArray(a); }), std::string(kRule) + c.expected);
    Delete(a);
  }
  const FArray f = make_float(spot::arraykit::testing::FRows{{1.5f, -0.25f}, {0.1f, 1e7f}});
  EXPECT_EQ(printed([&] { PrintFArray(f); }),
            std::string(kRule) + "1.500000\t-0.250000\t\n0.100000\t10000000.000000\t\n");
  FDelete(f);
}

TEST(Print, UndefinedRecordPrintsOnlyTheErrorLine) {
  const char error[] = "Error: attempt to print an undefined array\n";
  int *row = nullptr;
  EXPECT_EQ(printed([] { PrintArray(Array{}); }), error);
  EXPECT_EQ(printed([&] { PrintArray(Array{&row, 1, 1, 0}); }), error); // rows not touched
  EXPECT_EQ(printed([] { PrintFArray(FArray{}); }), error);
}

} // namespace
