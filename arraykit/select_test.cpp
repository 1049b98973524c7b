/*
 * Tests for the selection functions on int arrays. Each test builds its inputs with make, calls
 * one function, compares the Rows that take gives for the result with the expected table, then
 * deletes the inputs. The last test also captures the one line printed on each refusal and checks
 * the record returned with it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "arraykit/arraykit.h"
#include "arraykit/testing/arrays.hpp"

namespace {

using spot::arraykit::testing::make;
using spot::arraykit::testing::printed;
using spot::arraykit::testing::Rows;
using spot::arraykit::testing::take;

TEST(Where, ListsNonZeroElementsRowMajor) {
  const struct {
    Rows array;
    Rows expected;
  } cases[] = {
      {{{0, 5, 0}, {0, 0, -1}}, {{1, 5}}},
      {{{INT_MIN}, {0}, {INT_MAX}, {1}}, {{0, 2, 3}}},
      {{{0, 0}, {0, 0}}, {{}}}, // a defined, empty list
      {{}, {{}}},
  };
  for (const auto &c : cases) {
    const Array a = make(c.array);
    // Starting at -99 makes a Where that never stores the count fail the check below. In the first
    // case the non-zero elements sit at row-major indices 1 (5) and 5 (-1), so the count is 2.
    int count = -99;
    EXPECT_EQ(take(Where(a, &count)), c.expected);
    EXPECT_EQ(count, int(c.expected[0].size()));
    Delete(a);
  }
}

TEST(Masks, MarkElementsAgainstOneValue) {
  const Array a = make({{-1, 0, 1}, {INT_MIN, INT_MAX, 0}});
  EXPECT_EQ(take(ArrayGT(a, 0)), (Rows{{0, 0, 1}, {0, 1, 0}}));
  EXPECT_EQ(take(ArrayEQ(a, 0)), (Rows{{0, 1, 0}, {0, 0, 1}}));
  // Every element except INT_MIN itself is strictly greater than INT_MIN, so only row 1, column 0
  // is 0.
  EXPECT_EQ(take(ArrayGT(a, INT_MIN)), (Rows{{1, 1, 1}, {0, 1, 1}}));
  EXPECT_EQ(take(ArrayEQ(a, INT_MIN)), (Rows{{0, 0, 0}, {1, 0, 0}}));
  Delete(a);
}

TEST(CopyArrayFromArrayInd, GathersByRowMajorIndex) {
  const Array source = make({{10, 20, 30}, {40, 50, 60}});
  const struct {
    Rows indices;
    Rows expected;
  } cases[] = {
      {{{5, 0, 4}}, {{60, 10, 50}}},
      {{{2, 1}, {9, 9}}, {{30, 20}}}, // only row 0 of the list is read
      {{{-1, 6, 3, INT_MIN, INT_MAX}}, {{-3, -3, 40, -3, -3}}}, // outside the source
  };
  // The source holds 6 elements, so -1, 6, INT_MIN and INT_MAX fall outside [0, 6) and keep the -3
  // preset of the fresh result; index 3 gives row 1, column 0, which is 40.
  for (const auto &c : cases) {
    const Array indices = make(c.indices);
    EXPECT_EQ(take(CopyArrayFromArrayInd(source, indices)), c.expected);
    Delete(indices);
  }
  Delete(source);
}

TEST(Wheresub, SplitsIndicesIntoColumnAndRow) {
  const struct {
    Rows indices;
    int width;
    Rows expected; // (column, row) per index
  } cases[] = {
      {{{0, 4, 7}}, 3, {{0, 0}, {1, 1}, {1, 2}}},
      {{{7, -3, -8, 0}}, 5, {{2, 1}, {-3, 0}, {-3, -1}, {0, 0}}}, // truncated toward zero
      {{{INT_MIN, INT_MAX}}, 1, {{0, INT_MIN}, {0, INT_MAX}}},
  };
  // The shape has no rows because Wheresub reads only its xsize. Traced with width 5: -8 % 5 is
  // -3, and (-8 + 3) / 5 is -1.
  for (const auto &c : cases) {
    const Array indices = make(c.indices), shape = CreateArray(c.width, 0);
    EXPECT_EQ(take(Wheresub(indices, shape)), c.expected);
    Delete(indices);
    Delete(shape);
  }
  // An index list of width 0 gives CreateArray(2, 0), a defined result with xsize 2 and no rows.
  const Array none = CreateArray(0, 1), shape = CreateArray(4, 1);
  const Array r = Wheresub(none, shape);
  EXPECT_EQ(r.xsize, 2);
  EXPECT_EQ(take(r), Rows{}); // no rows
  Delete(none);
  Delete(shape);
}

// Every refusal prints one line and still returns a new, defined record.
TEST(Selection, UndefinedInputsAreReportedWithTheirResult) {
  int *row = nullptr;
  // The sizes still matter: mask creates a 2 by 3 record of -3 before it tests defined, which is
  // why ArrayGT and ArrayEQ expect Rows(3, {-3, -3}).
  const Array undefined{&row, 2, 3, 0}; // sizes but no storage: never touched
  const Array list = make({{1, 0, 2}});
  const Array zero_width = CreateArray(0, 2);
  // With defined set to 1 this record gets past the first tests and is refused only by Wheresub's
  // w <= 0 check.
  const Array negative_width{nullptr, -4, 0, 1}; // only xsize and defined are read
  int count = 42;
  const char *const where = "Error executing Where() on an empty array\n";
  const char *const gt = "Error executing ArrayGT() on an empty array\n";
  const char *const eq = "Error executing ArrayEQ() on an empty array\n";
  const char *const gather = "Error executing CopyArrayFromArrayInd() on empty arrays\n";
  const char *const wheresub = "An error occured executing Wheresub: xsize = 0\n";
  const struct {
    const char *name;
    std::function<Array()> call;
    const char *message;
    Rows expected;
  } cases[] = {
      {"Where", [&] { return Where(undefined, &count); }, where, {{-3}}},
      {"ArrayGT", [&] { return ArrayGT(undefined, 0); }, gt, Rows(3, {-3, -3})},
      {"ArrayGT zeros", [] { return ArrayGT(Array{}, 0); }, gt, {}},
      {"ArrayEQ", [&] { return ArrayEQ(undefined, 0); }, eq, Rows(3, {-3, -3})},
      {"ArrayEQ zeros", [] { return ArrayEQ(Array{}, 0); }, eq, {}},
      {"gather source", [&] { return CopyArrayFromArrayInd(undefined, list); }, gather,
       {{-3, -3, -3}}},
      {"gather indices", [&] { return CopyArrayFromArrayInd(list, Array{}); }, gather, {{}}},
      {"Wheresub indices", [&] { return Wheresub(Array{}, list); }, wheresub, {{0, 0}}},
      {"Wheresub shape", [&] { return Wheresub(list, undefined); }, wheresub, {{0, 0}}},
      {"Wheresub width 0", [&] { return Wheresub(list, zero_width); }, wheresub, {{0, 0}}},
      {"Wheresub width < 0", [&] { return Wheresub(list, negative_width); }, wheresub, {{0, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rows result;
    EXPECT_EQ(printed([&] { result = take(c.call()); }), c.message);
    EXPECT_EQ(result, c.expected);
  }
  // The count is checked after all the cases, so it shows that the refused Where call left it at
  // 42.
  EXPECT_EQ(count, 42); // Where stores no count when it refuses
  Delete(list);
  Delete(zero_width);
}

} // namespace
