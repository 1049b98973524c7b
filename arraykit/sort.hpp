// The toolkit's private sort, shared by IndSort, its tests and its benchmark.
#pragma once

namespace spot::arraykit {

// One element being sorted: its value and its row-major index.
struct SortPair {
  int value;
  int index;
};
static_assert(sizeof(SortPair) == 8, "IndSort allocates 8-byte pairs");

// Sorts pairs[lo..hi] (both inclusive) in place in ascending order of value
// and returns `pairs`; hi <= lo does nothing.
//
// Quicksort with the first pair of the range as pivot and a partition that
// moves pairs through a hole.  Equal values go to the pivot's left, and the
// order in which equal values come out is fixed: it is exactly the order of
// the classic form that recurses on the left part and loops on the right.
// Sorting the two disjoint parts in the other order changes nothing, so this
// form recurses on the smaller part and loops on the larger, which bounds the
// depth by log2(n) while equal runs and ascending or descending input still
// take time quadratic in their length.
SortPair *_ind_sort(SortPair *pairs, int lo, int hi);

} // namespace spot::arraykit
