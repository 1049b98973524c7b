#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "arraykit/arraykit.h"
#include "arraykit/testing/arrays.hpp"
#include "host/testing/random_seed.hpp"

namespace {

using spot::arraykit::testing::make;
using spot::arraykit::testing::printed;
using spot::arraykit::testing::Rows;
using spot::arraykit::testing::take;

TEST(Products, WorkedExamples) {
  const Array a = make({{1, 2}, {3, 4}}), b = make({{5, 6}, {7, 8}});
  EXPECT_EQ(take(MultiplyArray(a, b)), (Rows{{19, 22}, {43, 50}}));
  EXPECT_EQ(take(DieseArray(a, b)), (Rows{{26, 38}, {30, 44}}));
  const Array wide = make({{1, 2, 3}, {4, 5, 6}}), tall = make({{1, 0}, {0, 1}, {1, 1}});
  EXPECT_EQ(take(MultiplyArray(wide, tall)), (Rows{{4, 5}, {10, 11}}));
  // Column x of wide against column y of a: 3 wide, 2 high.
  EXPECT_EQ(take(DieseArray(wide, a)), (Rows{{13, 17, 21}, {18, 24, 30}}));
  for (Array r : {a, b, wide, tall}) Delete(r);
}

// Element (x, y) of a record as a 64-bit value, for the reference sums.
std::int64_t at(const Rows &r, int x, int y) { return r[y][x]; }

// The products by their definitions, summed in 64 bits and cut to 32.
Rows naive_multiply(const Rows &a, int ax, const Rows &b, int bx) {
  const int ay = int(a.size()), by = int(b.size()), terms = std::min(ax, by);
  Rows r(ay, std::vector<int>(bx));
  for (int y = 0; y < ay; ++y)
    for (int x = 0; x < bx; ++x) {
      std::uint64_t sum = 0;
      for (int k = 0; k < terms; ++k) sum += std::uint64_t(at(a, k, y) * at(b, x, k));
      r[y][x] = int(std::uint32_t(sum));
    }
  return r;
}

Rows naive_diese(const Rows &a, int ax, const Rows &b, int bx) {
  const int terms = int(std::min(a.size(), b.size()));
  Rows r(bx, std::vector<int>(ax));
  for (int y = 0; y < bx; ++y)
    for (int x = 0; x < ax; ++x) {
      std::uint64_t sum = 0;
      for (int k = 0; k < terms; ++k) sum += std::uint64_t(at(a, x, k) * at(b, y, k));
      r[y][x] = int(std::uint32_t(sum));
    }
  return r;
}

// Operands of unrelated sizes (so the shorter summed dimension bounds the
// sum), with values small enough to check by eye and large enough to wrap.
TEST(Products, MatchTheNaiveProductOnRandomOperands) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  auto size = std::uniform_int_distribution(0, 7);
  auto random_rows = [&](int xsize, int ysize, int limit) {
    std::uniform_int_distribution<int> value(-limit, limit);
    Rows rows(ysize, std::vector<int>(xsize));
    for (auto &row : rows)
      for (int &v : row) v = value(rng);
    return rows;
  };
  for (int round = 0; round < 200; ++round) {
    const int limit = round % 2 ? 9 : INT_MAX;
    const int ax = size(rng), ay = size(rng), bx = size(rng), by = size(rng);
    const Rows ra = random_rows(ax, ay, limit), rb = random_rows(bx, by, limit);
    const Array a = CreateArray(ax, ay), b = CreateArray(bx, by);
    for (int y = 0; y < ay; ++y) std::copy(ra[y].begin(), ra[y].end(), a.data[y]);
    for (int y = 0; y < by; ++y) std::copy(rb[y].begin(), rb[y].end(), b.data[y]);
    SCOPED_TRACE(testing::Message() << ax << "x" << ay << " and " << bx << "x" << by);

    const Array product = MultiplyArray(a, b);
    EXPECT_EQ(product.xsize, bx);
    EXPECT_EQ(product.ysize, ay);
    EXPECT_EQ(take(product), naive_multiply(ra, ax, rb, bx));
    const Array diese = DieseArray(a, b);
    EXPECT_EQ(diese.xsize, ax);
    EXPECT_EQ(diese.ysize, bx);
    EXPECT_EQ(take(diese), naive_diese(ra, ax, rb, bx));
    Delete(a);
    Delete(b);
  }
}

TEST(Products, UndefinedOperandIsReportedOnce) {
  const Array a = make({{1, 2, 3}, {4, 5, 6}}); // 3 wide, 2 high
  int *row = nullptr;
  const Array undefined{&row, 4, 5, 0}; // sizes but no storage: never touched
  const char *const multiply = "Error executing MultiplyArray() on an empty array\n";
  const char *const diese = "Error executing DieseArray() on an empty array\n";
  const struct {
    std::function<Array()> call;
    const char *message;
    Rows expected; // product sizes, every element -3
  } cases[] = {
      {[&] { return MultiplyArray(a, undefined); }, multiply, Rows(2, std::vector<int>(4, -3))},
      {[&] { return MultiplyArray(undefined, a); }, multiply, Rows(5, std::vector<int>(3, -3))},
      {[&] { return DieseArray(a, undefined); }, diese, Rows(4, std::vector<int>(3, -3))},
      {[&] { return DieseArray(undefined, Array{}); }, diese, Rows{}},
  };
  for (const auto &c : cases) {
    Rows result;
    EXPECT_EQ(printed([&] { result = take(c.call()); }), c.message);
    EXPECT_EQ(result, c.expected);
  }
  Delete(a);
}

// An n x n matrix, a pivot vector and a right-hand side as the LU routines
// take them: indices 1..n.  Entry 0 of the table is null and position 0 of
// every row and vector holds a sentinel, so touching either shows.
using Matrix = std::vector<std::vector<float>>;

struct System {
  static constexpr float kSentinel = -12345.0f;
  explicit System(const Matrix &rows)
      : n(int(rows.size())), storage(n + 1, std::vector<float>(n + 1, kSentinel)),
        table(n + 1, nullptr), pivots(n + 1, -7) {
    for (int i = 1; i <= n; ++i) {
      std::copy(rows[i - 1].begin(), rows[i - 1].end(), storage[i].begin() + 1);
      table[i] = storage[i].data();
    }
  }
  float at(int i, int j) const { return storage[i][j]; }
  std::vector<int> pivot_list() const { return {pivots.begin() + 1, pivots.end()}; }
  bool index_zero_untouched() const {
    for (int i = 1; i <= n; ++i)
      if (storage[i][0] != kSentinel) return false;
    return table[0] == nullptr && pivots[0] == -7;
  }

  int n;
  std::vector<std::vector<float>> storage;
  std::vector<float *> table;
  std::vector<int> pivots;
  float d = 0.0f;
};

std::string decompose(System &s) {
  return printed([&] { ludcmp(s.table.data(), s.n, s.pivots.data(), &s.d); });
}

// b given from index 1; solved in place.
std::vector<float> solve(System &s, std::vector<float> b) {
  b.insert(b.begin(), System::kSentinel);
  lubksb(s.table.data(), s.n, s.pivots.data(), b.data());
  EXPECT_EQ(b[0], System::kSentinel);
  return {b.begin() + 1, b.end()};
}

const char kSingular[] = "Singular matrix --> non sense result \n";

TEST(LU, WorkedExamples) {
  { // Both scaled candidates of column 1 are 1: the later row wins.
    System s(Matrix{{4, 3}, {6, 3}});
    EXPECT_EQ(decompose(s), "");
    EXPECT_EQ(s.pivot_list(), (std::vector<int>{2, 2}));
    EXPECT_EQ(s.d, -1.0f);
    EXPECT_EQ(s.at(1, 1), 6.0f);
    EXPECT_EQ(s.at(1, 2), 3.0f);
    EXPECT_EQ(s.at(2, 1), float(2.0 / 3.0));
    EXPECT_EQ(s.at(2, 2), 1.0f);
    EXPECT_TRUE(s.index_zero_untouched());
  }
  { // No exchange; one decomposition serves several right-hand sides.
    System s(Matrix{{2, 1, 1}, {4, -6, 0}, {-2, 7, 2}});
    EXPECT_EQ(decompose(s), "");
    EXPECT_EQ(s.pivot_list(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(s.d, 1.0f);
    EXPECT_EQ(solve(s, {5, -2, 9}), (std::vector<float>{1, 1, 2}));
    EXPECT_EQ(solve(s, {0, -2, -1}), (std::vector<float>{1, 1, -3})); // leading zero skipped
    EXPECT_TRUE(s.index_zero_untouched());
  }
  { // Only zero candidates in column 1: row 2 is taken and the zero pivot replaced.
    System s(Matrix{{0, 1}, {0, 2}});
    EXPECT_EQ(decompose(s), "");
    EXPECT_EQ(s.pivot_list(), (std::vector<int>{2, 2}));
    EXPECT_EQ(s.d, -1.0f);
    EXPECT_EQ(s.at(1, 1), 1e-20f);
    EXPECT_EQ(s.at(1, 2), 2.0f);
    EXPECT_EQ(s.at(2, 1), 0.0f);
    EXPECT_EQ(s.at(2, 2), 1.0f);
  }
  { // 1 x 1 zero: reported, scaled, and given the small pivot.
    System s(Matrix{{0}});
    EXPECT_EQ(decompose(s), kSingular);
    EXPECT_EQ(s.pivot_list(), std::vector<int>{1});
    EXPECT_EQ(s.d, 1.0f);
    EXPECT_EQ(s.at(1, 1), 1e-20f);
  }
}

TEST(LU, EachZeroRowIsReportedAndTheDecompositionCompletes) {
  System s(Matrix{{0, 0, 0, 0}, {1, 2, 3, 4}, {0, 0, 0, 0}, {4, 5, 7, 1}});
  EXPECT_EQ(decompose(s), std::string(kSingular) + kSingular);
  for (int p : s.pivot_list()) EXPECT_TRUE(p >= 1 && p <= 4) << p;
  EXPECT_TRUE(s.d == 1.0f || s.d == -1.0f);
  EXPECT_TRUE(s.index_zero_untouched());

  System none(Matrix{});
  EXPECT_EQ(decompose(none), "");
  EXPECT_EQ(none.d, 1.0f); // only d is set
}

// The decomposition and the solver written out step by step.  Every float
// operation goes through a volatile, so each product and difference is
// rounded on its own whatever the compiler's contraction setting: a build
// that fuses multiply-adds in the library fails the comparison below.
float rounded(float x) {
  volatile float v = x;
  return v;
}

void transcribed_ludcmp(Matrix &a, int n, std::vector<int> &p, float &d) {
  std::vector<float> s(n + 1);
  d = 1.0f;
  for (int i = 1; i <= n; i++) {
    float big = 0.0f;
    for (int j = 1; j <= n; j++)
      if (std::fabs(a[i][j]) > big) big = std::fabs(a[i][j]);
    if (big == 0.0f) big = 1e-10f;
    s[i] = float(1.0 / double(big));
  }
  for (int j = 1; j <= n; j++) {
    for (int i = 1; i <= j - 1; i++) {
      float t = a[i][j];
      for (int k = 1; k <= i - 1; k++) t = rounded(t - rounded(a[i][k] * a[k][j]));
      a[i][j] = t;
    }
    float best = 0.0f;
    int m = j; // kept when every candidate is NaN
    for (int i = j; i <= n; i++) {
      float t = a[i][j];
      for (int k = 1; k <= j - 1; k++) t = rounded(t - rounded(a[i][k] * a[k][j]));
      a[i][j] = t;
      float q = float(double(s[i]) * double(std::fabs(t)));
      if (q >= best) {
        best = q;
        m = i;
      }
    }
    if (m != j) {
      for (int k = 1; k <= n; k++) std::swap(a[m][k], a[j][k]);
      d = -d;
      s[m] = s[j];
    }
    p[j] = m;
    if (a[j][j] == 0.0f) a[j][j] = 1e-20f;
    if (j != n) {
      float r = float(1.0 / double(a[j][j]));
      for (int i = j + 1; i <= n; i++) a[i][j] = rounded(a[i][j] * r);
    }
  }
}

void transcribed_lubksb(const Matrix &a, int n, const std::vector<int> &p,
                        std::vector<float> &b) {
  int f = 0;
  for (int i = 1; i <= n; i++) {
    float t = b[p[i]];
    b[p[i]] = b[i];
    if (f != 0) {
      for (int j = f; j <= i - 1; j++) t = rounded(t - rounded(a[i][j] * b[j]));
    } else if (t != 0.0f) {
      f = i;
    }
    b[i] = t;
  }
  for (int i = n; i >= 1; i--) {
    float t = b[i];
    for (int j = i + 1; j <= n; j++) t = rounded(t - rounded(a[i][j] * b[j]));
    b[i] = rounded(t / a[i][i]);
  }
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Random matrices of three kinds: small integers (ties between candidates,
// zero rows and zero pivots), uniform reals, and reals spread over ten
// decades.  Right-hand sides often start with zeros.
TEST(LU, MatchesTheTranscribedStepsBitForBit) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  auto small = std::uniform_int_distribution(-2, 2);
  auto uniform = std::uniform_real_distribution<float>(-10.0f, 10.0f);
  auto decade = std::uniform_real_distribution<float>(-5.0f, 5.0f);
  for (int round = 0; round < 600; ++round) {
    const int n = 1 + round % 9;
    auto element = [&]() -> float {
      switch (round % 3) {
      case 0: return float(small(rng));
      case 1: return uniform(rng);
      default: return (small(rng) < 0 ? -1.0f : 1.0f) * std::pow(10.0f, decade(rng));
      }
    };
    Matrix rows(n, std::vector<float>(n));
    for (auto &row : rows)
      for (float &v : row) v = element();
    SCOPED_TRACE(testing::Message() << "round " << round << ", n " << n);

    System s(rows);
    decompose(s);
    Matrix ref(n + 1, std::vector<float>(n + 1));
    for (int i = 1; i <= n; ++i)
      std::copy(rows[i - 1].begin(), rows[i - 1].end(), ref[i].begin() + 1);
    std::vector<int> ref_p(n + 1);
    float ref_d = 0.0f;
    transcribed_ludcmp(ref, n, ref_p, ref_d);
    ASSERT_EQ(s.pivot_list(), std::vector<int>(ref_p.begin() + 1, ref_p.end()));
    ASSERT_EQ(bits(s.d), bits(ref_d));
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) ASSERT_EQ(bits(s.at(i, j)), bits(ref[i][j])) << i << ", " << j;

    std::vector<float> b(n);
    const int zeros = std::uniform_int_distribution(0, n)(rng);
    for (int i = zeros; i < n; ++i) b[i] = element();
    std::vector<float> ref_b = b;
    ref_b.insert(ref_b.begin(), 0.0f);
    transcribed_lubksb(ref, n, ref_p, ref_b);
    const std::vector<float> x = solve(s, b);
    for (int i = 1; i <= n; ++i) ASSERT_EQ(bits(x[i - 1]), bits(ref_b[i])) << i;
  }
}

} // namespace
