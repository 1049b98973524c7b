// Builders, window copy and element conversions of the array toolkit.
#include <algorithm>
#include <climits>

#include "arraykit/arraykit.h"
#include "arraykit/report.hpp"

namespace {

// Truncation toward zero; values beyond the int range saturate and NaN gives
// 0.  -2^31 is exactly a float, so only values below it saturate low.
int truncate_to_int(float f) {
  if (f != f) return 0;
  if (f >= 2147483648.0f) return INT_MAX;
  if (f < -2147483648.0f) return INT_MIN;
  return static_cast<int>(f);
}

} // namespace

Array Indgen1(int n) { return Indgen2(n, 1); }

Array Indgen2(int xsize, int ysize) {
  Array r = CreateArray(xsize, ysize);
  if (!r.defined) return r;
  int c = 0;
  for (int y = 0; y < ysize; ++y)
    for (int x = 0; x < xsize; ++x) r.data[y][x] = c++;
  return r;
}

Array Replicate(int value, int n) {
  Array r = CreateArray(n, 1);
  if (r.defined) std::fill_n(r.data[0], n, value);
  return r;
}

// Narrowed to single precision first, so 3 - 1e-7 becomes 3.0f and gives 3.
int FixInt(double value) { return truncate_to_int(static_cast<float>(value)); }

// The window is columns x0..x1-1 and rows y0..y1-1 of the source.  Only the
// part of it that lies inside the source is read; the other cells keep -3.
Array CopyArray(Array source, int x0, int x1, int y0, int y1) {
  const int nx = x1 - x0;
  const int ny = y1 - y0;
  if (source.defined == 0) {
    spot::arraykit::report("Error copying an empty array: CopyArray()\n");
    return CreateArray(nx, ny);
  }
  Array r = CreateArray(nx, ny);
  if (!r.defined) return r;
  const int xa = std::max(x0, 0), xb = std::min(x1, source.xsize);
  const int ya = std::max(y0, 0), yb = std::min(y1, source.ysize);
  for (int y = ya; y < yb; ++y)
    for (int x = xa; x < xb; ++x) r.data[y - y0][x - x0] = source.data[y][x];
  return r;
}

// Neither conversion tests its records: the destination has the source's
// sizes and live storage (the caller's contract).
void ConvertToFloat(Array source, FArray destination) {
  for (int y = 0; y < source.ysize; ++y)
    for (int x = 0; x < source.xsize; ++x)
      destination.data[y][x] = static_cast<float>(source.data[y][x]);
}

void ConvertToArray(FArray source, Array destination) {
  for (int y = 0; y < source.ysize; ++y)
    for (int x = 0; x < source.xsize; ++x)
      destination.data[y][x] = truncate_to_int(source.data[y][x]);
}
