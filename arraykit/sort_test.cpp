#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "arraykit/arraykit.h"
#include "arraykit/sort.hpp"
#include "arraykit/testing/arrays.hpp"
#include "host/testing/random_seed.hpp"

namespace {

using spot::arraykit::SortPair;
using spot::arraykit::testing::make;
using spot::arraykit::testing::printed;
using spot::arraykit::testing::Rows;
using spot::arraykit::testing::take;

// The quicksort as written down: first pair as pivot, a hole moved by two
// scans, recursion on the left part and the loop on the right.
void transcribed_sort(std::vector<SortPair> &pairs, int lo, int hi) {
  while (lo < hi) {
    SortPair p = pairs[lo];
    int i = lo;
    int j = hi;
    while (i < j) {
      while (j > i && pairs[j].value > p.value) j = j - 1;
      pairs[i] = pairs[j];
      while (i < j && pairs[i].value <= p.value) i = i + 1;
      pairs[j] = pairs[i];
    }
    pairs[i] = p;
    transcribed_sort(pairs, lo, i - 1);
    lo = i + 1;
  }
}

std::vector<int> transcribed_index_sort(const Rows &rows) {
  std::vector<SortPair> pairs;
  for (const auto &row : rows)
    for (int v : row) pairs.push_back({v, int(pairs.size())});
  transcribed_sort(pairs, 0, int(pairs.size()) - 1);
  std::vector<int> indices;
  for (const SortPair &p : pairs) indices.push_back(p.index);
  return indices;
}

TEST(IndSort, EqualValuesComeOutInTheFixedOrder) {
  const struct {
    Rows values;
    std::vector<int> expected;
  } cases[] = {
      {{{3, 1, 3, 2, 3, 1}}, {1, 5, 3, 4, 2, 0}},
      {{{5, 5, 1}}, {2, 1, 0}},
      {{{0, 1, 0, 1}}, {2, 0, 3, 1}}, // not in the order of their indices
      {{{7, 7, 7, 7}}, {1, 2, 3, 0}},
      {{{4, 1}, {3, 2}}, {1, 3, 2, 0}}, // row-major indices
      {{{INT_MAX}, {INT_MIN}, {0}}, {1, 2, 0}},
      {{{9}}, {0}},
      {{}, {}},
      {{{}, {}}, {}},
  };
  for (const auto &c : cases) {
    const Array a = make(c.values);
    EXPECT_EQ(take(IndSort(a)), Rows{c.expected});
    Delete(a);
  }
}

TEST(IndSort, UndefinedArrayIsReported) {
  int *row = nullptr;
  const struct {
    Array array;
    Rows expected;
  } cases[] = {
      {Array{&row, 3, 2, 0}, {{-3, -3, -3, -3, -3, -3}}},
      {Array{}, {{}}},
  };
  for (const auto &c : cases) {
    Rows result;
    EXPECT_EQ(printed([&] { result = take(IndSort(c.array)); }),
              "Error: you're trying to sort an empty array !\n");
    EXPECT_EQ(result, c.expected);
  }
}

TEST(IndSortPairs, SortsOnlyTheGivenRange) {
  std::vector<SortPair> pairs = {{9, 0}, {3, 1}, {1, 2}, {3, 3}, {2, 4}, {0, 5}};
  EXPECT_EQ(spot::arraykit::_ind_sort(pairs.data(), 1, 4), pairs.data());
  const std::vector<std::pair<int, int>> expected = {{9, 0}, {1, 2}, {2, 4},
                                                     {3, 3}, {3, 1}, {0, 5}};
  for (std::size_t k = 0; k < pairs.size(); ++k)
    EXPECT_EQ(std::pair(pairs[k].value, pairs[k].index), expected[k]) << k;
  // hi <= lo does nothing and touches nothing.
  EXPECT_EQ(spot::arraykit::_ind_sort(nullptr, 0, -1), nullptr);
  EXPECT_EQ(spot::arraykit::_ind_sort(nullptr, 5, 5), nullptr);
  EXPECT_EQ(spot::arraykit::_ind_sort(nullptr, 4, 2), nullptr);
}

// Many duplicates, runs and extreme values, in arrays of every shape.
TEST(IndSort, MatchesTheTranscribedQuicksortOnRandomArrays) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  const int ranges[] = {1, 2, 3, 8, 100, INT_MAX};
  for (int round = 0; round < 300; ++round) {
    const int xsize = std::uniform_int_distribution(0, 70)(rng);
    const int ysize = std::uniform_int_distribution(0, 40)(rng);
    const int range = ranges[round % std::size(ranges)];
    std::uniform_int_distribution<int> value(range == INT_MAX ? INT_MIN : -range / 2,
                                             range == INT_MAX ? INT_MAX : range - range / 2 - 1);
    std::vector<int> flat(std::size_t(xsize) * ysize);
    for (int &v : flat) v = value(rng);
    switch (round % 5) { // some ordered input as well
    case 3: std::sort(flat.begin(), flat.end()); break;
    case 4: std::sort(flat.begin(), flat.end(), std::greater<>()); break;
    }
    Rows rows(ysize);
    for (int y = 0; y < ysize; ++y)
      rows[y].assign(flat.begin() + y * xsize, flat.begin() + (y + 1) * xsize);

    const Array a = make(rows);
    const Rows got = take(IndSort(a));
    Delete(a);
    const std::vector<int> expected = transcribed_index_sort(rows);
    ASSERT_EQ(got, Rows{expected}) << xsize << " x " << ysize << ", range " << range;
    for (std::size_t k = 1; k < expected.size(); ++k)
      ASSERT_LE(flat[expected[k - 1]], flat[expected[k]]);
  }
}

using Rng = std::mt19937;

// Three minima, which the first passes take off one by one, then a pair
// whose value may or may not occur in the strictly ordered run after it.
int one_then_run(int k, int n, Rng &rng, int step) {
  if (k < 3) return INT_MIN + k;
  if (k > 3) return step * k;
  return step * std::uniform_int_distribution(6, 2 * n + 8)(rng) / 2;
}

// Inputs of every shape the sort treats apart: value k of n, drawn with rng.
// Constant runs, masks and ordered input make the first-element pivot an
// extreme of its range, near-ordered ones only now and then; one pair before
// a strictly ordered run is what sorted and reversed input come down to.
struct Shape {
  const char *name;
  int (*value)(int k, int n, Rng &rng);
};
const Shape kShapes[] = {
    {"random", [](int, int, Rng &rng) { return int(rng()); }},
    {"few distinct", [](int, int, Rng &rng) { return int(rng() % 5); }},
    {"constant", [](int, int, Rng &) { return 42; }},
    {"mask", [](int, int, Rng &rng) { return int(rng() & 1); }},
    {"sparse mask", [](int, int, Rng &rng) { return int(rng() % 64 == 0); }},
    {"extremes", [](int, int, Rng &rng) { return rng() % 3 ? rng() % 2 ? INT_MAX : 0 : INT_MIN; }},
    {"ascending", [](int k, int, Rng &) { return k; }},
    {"descending", [](int k, int, Rng &) { return -k; }},
    {"ascending pairs", [](int k, int, Rng &) { return k / 2; }},
    {"descending runs", [](int k, int, Rng &) { return -(k / 7); }},
    {"organ pipe", [](int k, int n, Rng &) { return k < n / 2 ? k : n - k; }},
    {"sawtooth", [](int k, int, Rng &) { return k % 37; }},
    {"near ascending", [](int k, int n, Rng &rng) { return rng() % 50 ? k : int(rng() % n); }},
    {"near descending", [](int k, int n, Rng &rng) { return rng() % 50 ? -k : -int(rng() % n); }},
    {"minima, one, ascending", [](int k, int n, Rng &rng) { return one_then_run(k, n, rng, 2); }},
    {"minima, one, descending", [](int k, int n, Rng &rng) { return one_then_run(k, n, rng, -2); }},
};

std::vector<SortPair> pairs_of(const std::vector<int> &values) {
  std::vector<SortPair> pairs;
  for (int v : values) pairs.push_back({v, int(pairs.size())});
  return pairs;
}

// Thousands of tables of up to 1500 pairs, every shape, sorted whole or in
// part.  Long enough for lopsided passes to switch to the skipping scans and
// their tree.
TEST(IndSortPairs, MatchTheTranscribedQuicksortOnEveryShape) {
  const spot::host::RandomSeed seed;
  Rng rng(seed);
  for (int round = 0; round < 3000; ++round) {
    const Shape &shape = kShapes[round % std::size(kShapes)];
    const int n = std::uniform_int_distribution(0, 1500)(rng);
    std::vector<int> values(n);
    for (int k = 0; k < n; ++k) values[k] = shape.value(k, n, rng);
    // A third of the tables are sorted between a margin on either side.
    int lo = 0, hi = n - 1;
    if (round % 3 == 0 && n > 8) {
      lo = std::uniform_int_distribution(0, n / 4)(rng);
      hi = n - 1 - std::uniform_int_distribution(0, n / 4)(rng);
    }
    std::vector<SortPair> got = pairs_of(values), expected = got;
    spot::arraykit::_ind_sort(got.data(), lo, hi);
    transcribed_sort(expected, lo, hi);
    for (int k = 0; k < n; ++k)
      ASSERT_EQ(std::pair(got[k].index, got[k].value),
                std::pair(expected[k].index, expected[k].value))
          << shape.name << ", " << n << " pairs sorted from " << lo << " to " << hi << ", at " << k;
  }
}

// A million pairs whose order is known without the transcription, which
// would take hours on most of them.
TEST(IndSort, LargeDegenerateInputsGiveTheKnownOrder) {
  const int n = 1000000, one = 123456;
  const struct {
    const char *name;
    int (*value)(int k);
    int (*index)(int k); // the index that ends up at position k
  } cases[] = {
      // Every pass moves the last pair to the front and the pivot to the end.
      {"constant", [](int) { return 7; }, [](int k) { return (k + 1) % n; }},
      // The first pass swaps the first zero with the last one, the one with
      // the last zero but one; two constant runs are left.
      {"mask with a single one", [](int k) { return int(k == one); },
       [](int k) {
         if (k == n - 2) return 0;
         if (k == n - 1) return one;
         const int from = k + 1; // the zeros' rotation, the two swapped zeros in place
         return from == one ? n - 2 : from == n - 2 ? n - 1 : from;
       }},
      {"ascending", [](int k) { return k; }, [](int k) { return k; }},
      {"descending", [](int k) { return -k; }, [](int k) { return n - 1 - k; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Array a = CreateArray(1000, n / 1000);
    for (int k = 0; k < n; ++k) a.data[k / 1000][k % 1000] = c.value(k);
    const Rows got = take(IndSort(a));
    Delete(a);
    std::vector<int> expected(n);
    for (int k = 0; k < n; ++k) expected[k] = c.index(k);
    ASSERT_EQ(got.size(), 1u);
    const auto wrong = std::mismatch(got[0].begin(), got[0].end(), expected.begin()).first;
    EXPECT_EQ(wrong - got[0].begin(), n) << "the first wrong index";
  }
}

// Runs fn on a thread whose whole stack is `bytes`.
template <class F> void on_small_stack(std::size_t bytes, F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void *f) -> void * {
    (*static_cast<F *>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Equal values and descending input partition as unevenly as possible; the
// sort must still run in a small stack (a host's worker thread).
TEST(IndSort, DegenerateInputFitsA256KiBStack) {
  const int n = 100000;
  Array equal = Replicate(5, n);
  Array descending = Indgen1(n / 4);
  for (int k = 0; k < n / 4; ++k) descending.data[0][k] = -k;
  Array equal_sorted{}, descending_sorted{};
  on_small_stack(256 << 10, [&] {
    equal_sorted = IndSort(equal);
    descending_sorted = IndSort(descending);
  });
  // Every pass moves the last of the run to the front and the pivot to the end.
  std::vector<int> expected(n);
  for (int k = 0; k < n; ++k) expected[k] = (k + 1) % n;
  EXPECT_EQ(take(equal_sorted), Rows{expected});
  const Rows descending_rows = take(descending_sorted);
  ASSERT_EQ(descending_rows.size(), 1u);
  for (int k = 0; k < n / 4; ++k) ASSERT_EQ(descending_rows[0][k], n / 4 - 1 - k);
  Delete(equal);
  Delete(descending);
}

} // namespace
