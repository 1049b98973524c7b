// Integer matrix products on records, and single-precision LU decomposition
// with its solver on 1-based row-pointer tables.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "arraykit/arraykit.h"
#include "arraykit/report.hpp"
#include "arraykit/scalar.hpp"

namespace {

// Products and sums wrap modulo 2^32: they are formed unsigned and the bits
// read back as an int.
inline std::uint32_t wrap(int v) { return static_cast<std::uint32_t>(v); }

} // namespace

// R(x, y) = sum over k of A(k, y) * B(x, k): B.xsize by A.ysize, summed over
// min(A.xsize, B.ysize) terms.
Array MultiplyArray(Array a, Array b) {
  if (a.defined == 0 || b.defined == 0) {
    spot::arraykit::report("Error executing MultiplyArray() on an empty array\n");
    return CreateArray(b.xsize, a.ysize);
  }
  Array r = CreateArray(b.xsize, a.ysize);
  if (!r.defined) return r;
  const int terms = spot::arraykit::min2(a.xsize, b.ysize);
  for (int y = 0; y < a.ysize; ++y)
    for (int x = 0; x < b.xsize; ++x) {
      std::uint32_t sum = 0;
      for (int k = 0; k < terms; ++k) sum += wrap(a.data[y][k]) * wrap(b.data[k][x]);
      r.data[y][x] = static_cast<int>(sum);
    }
  return r;
}

// R(x, y) = sum over k of A(x, k) * B(y, k), column x of A against column y of
// B: A.xsize by B.xsize, summed over min(A.ysize, B.ysize) terms.  The result
// is made before the operands are tested.
Array DieseArray(Array a, Array b) {
  Array r = CreateArray(a.xsize, b.xsize);
  if (a.defined == 0 || b.defined == 0) {
    spot::arraykit::report("Error executing DieseArray() on an empty array\n");
    return r;
  }
  if (!r.defined) return r;
  const int terms = spot::arraykit::min2(a.ysize, b.ysize);
  for (int y = 0; y < b.xsize; ++y)
    for (int x = 0; x < a.xsize; ++x) {
      std::uint32_t sum = 0;
      for (int k = 0; k < terms; ++k) sum += wrap(a.data[k][x]) * wrap(b.data[k][y]);
      r.data[y][x] = static_cast<int>(sum);
    }
  return r;
}

// Crout decomposition with partial pivoting on implicitly scaled rows, in
// place: below the diagonal the unit lower factor, on and above it the upper
// factor of the row-permuted matrix.  pivots[j] is the row exchanged with row
// j at column j, *d is +1 or -1 for an even or odd number of exchanges.
//
// Every step is single precision except the three marked (double), whose
// result is rounded to float; callers compare results bit for bit, so the
// order of the operations is part of the contract.  An all-zero row is
// reported and scaled as if its largest element were 1e-10; a zero pivot is
// replaced by 1e-20.  Of equal scaled pivot candidates the later row wins; if
// every candidate is NaN (outside the contract) the row stays in place.  If
// the n + 1 scale factors cannot be allocated, only *d is set.
void ludcmp(float **a, int n, int *pivots, float *d) {
  *d = 1.0f;
  if (n < 1) return;
  auto *scale = static_cast<float *>(std::malloc(sizeof(float) * (std::size_t(n) + 1)));
  if (!scale) return;

  for (int i = 1; i <= n; ++i) {
    float big = 0.0f;
    for (int j = 1; j <= n; ++j)
      if (std::fabs(a[i][j]) > big) big = std::fabs(a[i][j]);
    if (big == 0.0f) {
      spot::arraykit::report("Singular matrix --> non sense result \n");
      big = 1e-10f;
    }
    scale[i] = static_cast<float>(1.0 / double(big)); // (double)
  }

  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i < j; ++i) {
      float t = a[i][j];
      for (int k = 1; k < i; ++k) t -= a[i][k] * a[k][j];
      a[i][j] = t;
    }
    float best = 0.0f;
    int m = j;
    for (int i = j; i <= n; ++i) {
      float t = a[i][j];
      for (int k = 1; k < j; ++k) t -= a[i][k] * a[k][j];
      a[i][j] = t;
      const float q = static_cast<float>(double(scale[i]) * double(std::fabs(t))); // (double)
      if (q >= best) {
        best = q;
        m = i;
      }
    }
    if (m != j) {
      for (int k = 1; k <= n; ++k) std::swap(a[m][k], a[j][k]);
      *d = -*d;
      scale[m] = scale[j];
    }
    pivots[j] = m;
    if (a[j][j] == 0.0f) a[j][j] = 1e-20f;
    if (j != n) {
      const float r = static_cast<float>(1.0 / double(a[j][j])); // (double)
      for (int i = j + 1; i <= n; ++i) a[i][j] *= r;
    }
  }
  std::free(scale);
}

// Solves A x = b in place for a decomposition left by ludcmp, all in single
// precision.  The forward pass skips the leading zeros of the permuted b:
// `first` is the first row whose value was not zero (0 while none has been).
// a and pivots are only read, so one decomposition serves many b.
void lubksb(float **a, int n, int *pivots, float *b) {
  int first = 0;
  for (int i = 1; i <= n; ++i) {
    float t = b[pivots[i]];
    b[pivots[i]] = b[i];
    if (first != 0) {
      for (int j = first; j < i; ++j) t -= a[i][j] * b[j];
    } else if (t != 0.0f) {
      first = i;
    }
    b[i] = t;
  }
  for (int i = n; i >= 1; --i) {
    float t = b[i];
    for (int j = i + 1; j <= n; ++j) t -= a[i][j] * b[j];
    b[i] = t / a[i][i];
  }
}
