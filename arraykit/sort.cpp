// IndSort and its quicksort.
#include <cstdlib>

#include "arraykit/arraykit.h"
#include "arraykit/report.hpp"
#include "arraykit/sort.hpp"

namespace spot::arraykit {
namespace {

// Partitions pairs[lo..hi] around the value of pairs[lo] and returns the
// pivot's final position i: pairs[lo..i-1] hold values <= the pivot's and
// pairs[i+1..hi] values greater than it.  The pivot is held aside and the
// hole it leaves moves between the two scans.
int partition(SortPair *pairs, int lo, int hi) {
  const SortPair pivot = pairs[lo];
  int i = lo, j = hi;
  while (i < j) {
    while (j > i && pairs[j].value > pivot.value) --j;
    pairs[i] = pairs[j];
    while (i < j && pairs[i].value <= pivot.value) ++i;
    pairs[j] = pairs[i];
  }
  pairs[i] = pivot;
  return i;
}

} // namespace

SortPair *_ind_sort(SortPair *pairs, int lo, int hi) {
  while (lo < hi) {
    const int mid = partition(pairs, lo, hi);
    if (mid - lo < hi - mid) {
      _ind_sort(pairs, lo, mid - 1);
      lo = mid + 1;
    } else {
      _ind_sort(pairs, mid + 1, hi);
      hi = mid - 1;
    }
  }
  return pairs;
}

} // namespace spot::arraykit

Array IndSort(Array a) {
  const int n = a.xsize * a.ysize;
  if (a.defined == 0) {
    spot::arraykit::report("Error: you're trying to sort an empty array !\n");
    return CreateArray(n, 1);
  }
  auto *pairs = static_cast<spot::arraykit::SortPair *>(
      std::malloc(sizeof(spot::arraykit::SortPair) * (n > 0 ? n : 1)));
  Array r = CreateArray(n, 1);
  if (pairs && r.defined) {
    for (int y = 0, k = 0; y < a.ysize; ++y)
      for (int x = 0; x < a.xsize; ++x, ++k) pairs[k] = {a.data[y][x], k};
    spot::arraykit::_ind_sort(pairs, 0, n - 1);
    for (int k = 0; k < n; ++k) r.data[0][k] = pairs[k].index;
  }
  std::free(pairs);
  return r;
}
