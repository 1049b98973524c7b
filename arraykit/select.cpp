// Masks, index lists and subscripts of int arrays.  An index list is a
// one-row Array of row-major indices (y * xsize + x); only its row 0 and its
// xsize are read.
#include <cstdlib>

#include "arraykit/arraykit.h"
#include "arraykit/report.hpp"

namespace {

// A new record of the array's sizes holding 1 where keep(element) holds and 0
// elsewhere.  It is made before `a` is tested, so an undefined input gives a
// record of the input's sizes filled with -3.
template <class Keep> Array mask(Array a, const char *message, Keep keep) {
  Array r = CreateArray(a.xsize, a.ysize);
  if (a.defined == 0) {
    spot::arraykit::report(message);
    return r;
  }
  if (!r.defined) return r;
  for (int y = 0; y < a.ysize; ++y)
    for (int x = 0; x < a.xsize; ++x) r.data[y][x] = keep(a.data[y][x]) ? 1 : 0;
  return r;
}

} // namespace

// Counts first and allocates the result once, at its exact size.
Array Where(Array a, int *count) {
  if (a.defined == 0) {
    spot::arraykit::report("Error executing Where() on an empty array\n");
    return CreateArray(1, 1);
  }
  int n = 0;
  for (int y = 0; y < a.ysize; ++y)
    for (int x = 0; x < a.xsize; ++x) n += a.data[y][x] != 0;
  *count = n;
  Array r = CreateArray(n, 1);
  if (!r.defined) return r;
  int *next = r.data[0];
  for (int y = 0, k = 0; y < a.ysize; ++y)
    for (int x = 0; x < a.xsize; ++x, ++k)
      if (a.data[y][x] != 0) *next++ = k;
  return r;
}

Array ArrayGT(Array a, int threshold) {
  return mask(a, "Error executing ArrayGT() on an empty array\n",
              [threshold](int v) { return v > threshold; });
}

Array ArrayEQ(Array a, int value) {
  return mask(a, "Error executing ArrayEQ() on an empty array\n",
              [value](int v) { return v == value; });
}

// The source is first laid out flat in a scratch block, so that each index is
// one load.  An index outside the source gives -3.
Array CopyArrayFromArrayInd(Array source, Array indices) {
  if (source.defined == 0 || indices.defined == 0) {
    spot::arraykit::report("Error executing CopyArrayFromArrayInd() on empty arrays\n");
    return CreateArray(indices.xsize, 1);
  }
  const int n = source.xsize * source.ysize;
  int *flat = static_cast<int *>(std::malloc(sizeof(int) * (n > 0 ? n : 1)));
  Array r = CreateArray(indices.xsize, 1);
  if (flat && r.defined) {
    for (int y = 0, k = 0; y < source.ysize; ++y)
      for (int x = 0; x < source.xsize; ++x, ++k) flat[k] = source.data[y][x];
    const int *index = indices.data[0];
    for (int i = 0; i < indices.xsize; ++i)
      if (index[i] >= 0 && index[i] < n) r.data[0][i] = flat[index[i]];
  }
  std::free(flat);
  return r;
}

// Row i of the result holds the column and the row of index i in an array
// whose rows are shape.xsize long; both truncate toward zero, so index -3
// (the preset of a fresh record) gives column -3 and row 0.
Array Wheresub(Array indices, Array shape) {
  const int w = shape.xsize;
  if (indices.defined == 0 || shape.defined == 0 || w <= 0) {
    spot::arraykit::report("An error occured executing Wheresub: xsize = 0\n");
    Array r = CreateArray(2, 1);
    if (r.defined) r.data[0][0] = r.data[0][1] = 0;
    return r;
  }
  Array r = CreateArray(2, indices.xsize);
  if (!r.defined) return r;
  for (int i = 0; i < indices.xsize; ++i) {
    const int k = indices.data[0][i];
    const int column = k % w;
    r.data[i][0] = column;
    r.data[i][1] = (k - column) / w;
  }
  return r;
}
