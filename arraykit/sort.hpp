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
// depth by log2(n).  The fixed order does not fix the cost: passes whose
// pivot is an extreme of their range (constant runs, masks, ordered input)
// skip the pairs that stay, so the sort takes O(n log^2 n) at worst.  Only
// when such passes run long does it allocate a tree of at most a quarter of
// the table's size, and it goes on without it if it cannot be had.
SortPair *_ind_sort(SortPair *pairs, int lo, int hi);

} // namespace spot::arraykit
