// IndSort and its quicksort.
//
// The quicksort's order is fixed (first pair as pivot, a hole moved between
// two scans), but its cost need not be.  On constant runs, 0/1 masks and
// ordered input the pivot is an extreme of its range, so a pass moves a pair
// or two while its scans walk over everything else.  Three things let the
// sort skip that walk and still leave every pair where the plain steps would:
// - every range carries a bound on its values (a left part's values are at
//   most its pivot's): a pivot at the bound has nothing above it, and its
//   pass is known without a scan;
// - where passes keep coming out lopsided, the scans jump over the pairs that
//   stay, found through a tree of block minima and maxima that every move
//   keeps exact, so a pass costs O((moves + 1) log n);
// - a range of distinct values has only one ascending order, so one that is
//   a pair before a strictly ordered run is put in order at once.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>

#include "arraykit/arraykit.h"
#include "arraykit/report.hpp"
#include "arraykit/sort.hpp"

namespace spot::arraykit {
namespace {

constexpr int kBlock = 16;             // pairs under one leaf of the tree
constexpr int kLopsided = 256;         // a part under 1/256 of its range is lopsided
constexpr int kLopsidedRun = 3;        // plain passes in a row before skipping
constexpr int kLeastSkipping = 64;     // shorter ranges take plain passes only
constexpr int kPlainScan = 16;         // skipping passes that read 1/16 of their range
constexpr int kLeastPlainScan = 64;    // (and at least 64 pairs) plainly build the tree
constexpr std::size_t kNearBlocks = 4; // leaves a search tries one by one first

long long min(long long a, long long b) { return a < b ? a : b; }
long long max(long long a, long long b) { return a > b ? a : b; }

// Partitions pairs[lo..hi] around the value of pairs[lo] and returns the
// pivot's final position i: pairs[lo..i-1] hold values <= the pivot's and
// pairs[i+1..hi] values greater than it.  The pivot is held aside and the
// hole it leaves moves between the two scans.  `upper` is at least every
// value in the range.
int partition(SortPair *pairs, int lo, int hi, int upper) {
  const SortPair pivot = pairs[lo];
  if (pivot.value >= upper) {
    // Nothing is above the pivot: the first scan stops at once, the second
    // runs to the end, and the pass only swaps the pivot with the last pair.
    pairs[lo] = pairs[hi];
    pairs[hi] = pivot;
    return hi;
  }
  int i = lo, j = hi;
  while (i < j) {
    // pairs[lo..i-1] hold values <= the pivot's, pairs[j+1..hi] greater ones.
    while (j > i && pairs[j].value > pivot.value) --j;
    pairs[i] = pairs[j];
    while (i < j && pairs[i].value <= pivot.value) ++i;
    pairs[j] = pairs[i];
  }
  pairs[i] = pivot;
  return i;
}

// The quicksort with plain passes only, for short ranges, where watching for
// lopsided passes would cost more than it could save.  `upper` is at least
// every value in pairs[lo..hi].
void sort_plain(SortPair *pairs, int lo, int hi, int upper) {
  while (lo < hi) {
    const int mid = partition(pairs, lo, hi, upper);
    if (mid - lo < hi - mid) {
      sort_plain(pairs, lo, mid - 1, pairs[mid].value);
      lo = mid + 1;
    } else {
      sort_plain(pairs, mid + 1, hi, upper);
      upper = pairs[mid].value;
      hi = mid - 1;
    }
  }
}

// The least and greatest value of a run of pairs.
struct Span {
  int min, max;
  bool operator==(const Span &) const = default;
};

Span join(Span a, Span b) {
  return {a.min < b.min ? a.min : b.min, a.max > b.max ? a.max : b.max};
}

// A min/max tree over the table pairs[first..last]: leaf b (node leaves + b)
// spans the pairs of block b, first + b * kBlock onwards, and node t the
// union of nodes 2t and 2t + 1.  A node lying wholly inside a range is exact
// once build() has covered the range, for as long as every pair of the range
// is written through write() with that range or one inside it.  Readers use
// only nodes wholly inside their range, and no other range writes those.
class BlockTree {
public:
  BlockTree(SortPair *pairs, int first, int last) : pairs_(pairs), base_(first), end_(last + 1LL) {}
  BlockTree(const BlockTree &) = delete;
  BlockTree &operator=(const BlockTree &) = delete;
  ~BlockTree() { std::free(nodes_); }

  // Allocates the nodes once; false when memory runs out.
  bool allocate() {
    if (!nodes_ && !failed_) {
      const std::size_t blocks = std::size_t(end_ - base_ + kBlock - 1) / kBlock;
      for (leaves_ = 1; leaves_ < blocks; leaves_ *= 2) {}
      nodes_ = static_cast<Span *>(std::malloc(2 * leaves_ * sizeof(Span)));
      failed_ = nodes_ == nullptr;
      if (nodes_) nodes_[0] = {INT_MAX, INT_MIN}; // the empty span, for bound_of()
    }
    return nodes_ != nullptr;
  }

  // Makes every node that lies wholly inside pairs[lo..hi] exact.
  void build(int lo, int hi) {
    std::size_t l = leaves_ + blocks_from(lo), r = leaves_ + blocks_to(hi);
    for (std::size_t t = l; t < r; ++t) nodes_[t] = scan(int(t - leaves_));
    // A parent lies wholly inside when both its children do.
    for (l = (l + 1) / 2, r /= 2; l < r; l = (l + 1) / 2, r /= 2)
      for (std::size_t t = l; t < r; ++t) nodes_[t] = join(nodes_[2 * t], nodes_[2 * t + 1]);
  }

  // pairs[k] = p for k in [lo, hi], keeping the nodes wholly inside [lo, hi]
  // exact.
  void write(int k, SortPair p, int lo, int hi) {
    const int old = pairs_[k].value;
    pairs_[k] = p;
    if (old == p.value) return;
    const std::size_t from = blocks_from(lo), to = blocks_to(hi), b = block_of(k);
    if (b < from || b >= to) return;
    std::size_t t = leaves_ + b;
    // Only an old value that is still an extreme with the new one joined
    // may have been the block's only extreme: then the block is read again.
    Span s = join(nodes_[t], {p.value, p.value});
    if (old == s.min || old == s.max) s = scan(int(b));
    for (std::size_t width = 1;;) {
      if (s == nodes_[t]) return; // and so are all the nodes above
      nodes_[t] = s;
      // The parent spans blocks [first, first + 2 * width).
      width *= 2;
      const std::size_t first = b & ~(width - 1);
      if (first < from || first + width > to) return;
      t /= 2;
      s = join(nodes_[2 * t], nodes_[2 * t + 1]);
    }
  }

  // The first k in [i, j) whose value is greater than v, or j.
  int next_above(int i, int j, int v) const {
    int k = i;
    for (const long long stop = min(j, start(block_of(i) + 1)); k < stop; ++k)
      if (pairs_[k].value > v) return k;
    if (k == j) return j;
    // Blocks from k's up to j's lie wholly in [k, j).
    const std::size_t b = block_of(k), end = block_of(j);
    if (b < end) {
      const std::size_t hit = first_block_above(b, end, v);
      k = int(start(hit < end ? hit : end));
    }
    for (; k < j; ++k)
      if (pairs_[k].value > v) return k;
    return j;
  }

  // The last k in (i, j] whose value is at most v, or i.
  int last_at_most(int i, int j, int v) const {
    int k = j;
    for (const long long stop = max(i, start(block_of(j)) - 1); k > stop; --k)
      if (pairs_[k].value <= v) return k;
    if (k == i) return i;
    // Blocks after i's, up to k's, lie wholly in (i, k].
    const std::size_t b = block_of(i) + 1, end = block_of(k) + 1;
    if (b < end) {
      const std::size_t hit = last_block_at_most(b, end, v);
      k = int((hit < end ? start(hit + 1) : start(b)) - 1);
    }
    for (; k > i; --k)
      if (pairs_[k].value <= v) return k;
    return i;
  }

private:
  std::size_t block_of(int k) const { return std::size_t(k - base_) / kBlock; }
  // The first block wholly at or after pairs[k], and the first one not
  // wholly at or before pairs[k].
  std::size_t blocks_from(int k) const { return std::size_t(k - base_ + kBlock - 1) / kBlock; }
  std::size_t blocks_to(int k) const { return std::size_t(k + 1LL - base_) / kBlock; }
  // Where block b starts.
  long long start(std::size_t b) const { return base_ + (long long)b * kBlock; }

  // The span of block b, read from the pairs.
  Span scan(int b) const {
    const SortPair *p = pairs_ + start(b), *end = pairs_ + min(start(b) + kBlock, end_);
    Span s{p->value, p->value};
    for (++p; p < end; ++p) s = join(s, {p->value, p->value});
    return s;
  }

  // The greatest (or least) value in blocks [b, end), over the nodes that
  // tile them, which are found walking up from both ends.  Most searches find
  // nothing, and this tells so with no branch but the loop's: a node that is
  // not a tile is read as node 0, the empty span.
  template <int Span::*Bound, bool Greatest> int bound_of(std::size_t b, std::size_t end) const {
    auto better = [](int x, int y) { return (Greatest ? x > y : x < y) ? x : y; };
    int from_left = nodes_[0].*Bound, from_right = from_left;
    for (std::size_t l = leaves_ + b, r = leaves_ + end; l < r; l = (l + 1) / 2, r /= 2) {
      // An odd l is a right child, so its parent reaches before b: l is a
      // tile; so is r - 1 when r is odd.
      from_left = better(from_left, nodes_[(l & 1) * l].*Bound);
      from_right = better(from_right, nodes_[(r & 1) * (r - 1)].*Bound);
    }
    return better(from_left, from_right);
  }

  // The first block in [b, end) holding a value above v, or end.  The tiles
  // met from the left come in order; those met from the right come after all
  // of them, each one before the last.
  std::size_t first_block_above(std::size_t b, std::size_t end, int v) const {
    for (const std::size_t near = b + kNearBlocks < end ? b + kNearBlocks : end; b < near; ++b)
      if (nodes_[leaves_ + b].max > v) return b;
    if (b == end || bound_of<&Span::max, true>(b, end) <= v) return end;
    std::size_t found = 0;
    for (std::size_t l = leaves_ + b, r = leaves_ + end; l < r; l /= 2, r /= 2) {
      if (l & 1) {
        if (nodes_[l].max > v) return leftmost_above(l, v);
        ++l;
      }
      if ((r & 1) && nodes_[--r].max > v) found = r;
    }
    return leftmost_above(found, v);
  }

  // The mirror image: the last block in [b, end) holding a value <= v, or end.
  std::size_t last_block_at_most(std::size_t b, std::size_t end, int v) const {
    std::size_t e = end;
    for (const std::size_t near = e - b > kNearBlocks ? e - kNearBlocks : b; e > near; --e)
      if (nodes_[leaves_ + e - 1].min <= v) return e - 1;
    if (e == b || bound_of<&Span::min, false>(b, e) > v) return end;
    std::size_t found = 0;
    for (std::size_t l = leaves_ + b, r = leaves_ + e; l < r; l /= 2, r /= 2) {
      if (r & 1) {
        if (nodes_[--r].min <= v) return rightmost_at_most(r, v);
      }
      if (l & 1) {
        if (nodes_[l].min <= v) found = l;
        ++l;
      }
    }
    return rightmost_at_most(found, v);
  }

  // Descends from node t, whose span holds a value above v, to the first
  // such block.
  std::size_t leftmost_above(std::size_t t, int v) const {
    while (t < leaves_) t = nodes_[2 * t].max > v ? 2 * t : 2 * t + 1;
    return t - leaves_;
  }

  std::size_t rightmost_at_most(std::size_t t, int v) const {
    while (t < leaves_) t = nodes_[2 * t + 1].min <= v ? 2 * t + 1 : 2 * t;
    return t - leaves_;
  }

  SortPair *pairs_;
  int base_;      // the first pair of the table
  long long end_; // one past its last
  std::size_t leaves_ = 0;
  Span *nodes_ = nullptr;
  bool failed_ = false;
};

// The quicksort over one table, holding the tree once a range has needed it.
class Sorter {
public:
  Sorter(SortPair *pairs, int lo, int hi) : pairs_(pairs), tree_(pairs, lo, hi) {}

  // Sorts pairs[lo..hi], whose values are at most `upper`: the smaller part
  // of each pass by recursion, so that the recursion stays log2(n) deep, the
  // larger by the loop.  After kLopsidedRun lopsided passes in a row, the
  // larger part goes on with skipping passes while they stay lopsided; a
  // short range finishes with plain passes.
  void sort(int lo, int hi, int upper) {
    int lopsided_run = 0;
    Range range{lo, hi, upper};
    while (range.lo < range.hi) {
      if (range.hi - range.lo < kLeastSkipping)
        return sort_plain(pairs_, range.lo, range.hi, range.upper);
      const int mid = partition(pairs_, range.lo, range.hi, range.upper);
      if (!next_range(range, mid)) {
        lopsided_run = 0;
      } else if (++lopsided_run >= kLopsidedRun && range.hi - range.lo >= kLeastSkipping) {
        range = skip(range);
        lopsided_run = 0;
      }
    }
  }

private:
  // A range that a loop of sort() works on, and how its passes scan.
  struct Range {
    int lo, hi;
    int upper;               // at least every value in pairs[lo..hi]
    int plain_budget = 0;    // pairs skipping scans may read before the tree pays
    bool tree_built = false; // the tree is exact over the range
  };

  // After a pass over `range` that left its pivot at mid: sorts the smaller
  // part, makes the larger part the range, and tells whether the pass was
  // lopsided.
  bool next_range(Range &range, int mid) {
    const int pivot = pairs_[mid].value, left = mid - range.lo, right = range.hi - mid;
    const int size = range.hi - range.lo + 1;
    if (left < right) {
      sort(range.lo, mid - 1, pivot);
      range.lo = mid + 1;
    } else {
      sort(mid + 1, range.hi, range.upper);
      range.hi = mid - 1;
      range.upper = pivot;
    }
    return (left < right ? left : right) < size / kLopsided;
  }

  // Skipping passes over the range while they come out lopsided; returns
  // what is left of it after the first balanced one.
  Range skip(Range range) {
    if (order_distinct(range.lo, range.hi)) return {range.lo, range.lo - 1, range.upper};
    range.plain_budget = int(max(kLeastPlainScan, (range.hi - range.lo + 1LL) / kPlainScan));
    while (range.lo < range.hi) {
      const int mid = partition_skipping(range);
      if (!next_range(range, mid)) break;
    }
    return {range.lo, range.hi, range.upper};
  }

  // Puts pairs[lo..hi] in order if it is one pair followed by a strictly
  // ascending or descending run, all values distinct (as sorted and reversed
  // input leave their ranges); returns false, having changed nothing, for any
  // other range.  Distinct values have only one ascending order, so the
  // quicksort's steps would reach this same table.
  bool order_distinct(int lo, int hi) {
    if (hi - lo < 2) return false;
    SortPair *const run = pairs_ + lo + 1, *const end = pairs_ + hi + 1;
    const bool ascending = run[0].value < run[1].value;
    auto before = [ascending](int x, int y) { return ascending ? x < y : x > y; };
    for (const SortPair *p = run; p + 1 < end; ++p)
      if (!before(p[0].value, p[1].value)) return false;
    // Where the first pair goes in the run, and that its value is not there.
    const SortPair first = pairs_[lo];
    SortPair *at = std::partition_point(
        run, end, [&](const SortPair &p) { return before(p.value, first.value); });
    if (at < end && at->value == first.value) return false;
    if (!ascending) {
      std::reverse(run, end);
      at = run + (end - at);
    }
    std::copy(run, at, run - 1);
    *(at - 1) = first;
    return true;
  }

  // The plain partition's steps, its scans continued through the tree once
  // the range's plain budget is spent, every write then made through it.
  int partition_skipping(Range &range) {
    const SortPair pivot = pairs_[range.lo];
    int i = range.lo, j = range.hi;
    while (i < j) {
      // As in partition(): the same scans, found faster, the same writes.
      j = last_at_most(range, i, j, pivot.value);
      write(range, i, pairs_[j]);
      i = pivot.value >= range.upper ? j : next_above(range, i, j, pivot.value);
      write(range, j, pairs_[i]);
    }
    write(range, i, pivot);
    return i;
  }

  // The first k in [i, j) whose value is greater than v, or j.
  int next_above(Range &range, int i, int j, int v) {
    if (range.tree_built) return tree_.next_above(i, j, v);
    int k = i;
    const int stop = int(min(j, i + (long long)range.plain_budget));
    while (k < stop && pairs_[k].value <= v) ++k;
    range.plain_budget -= k - i;
    if (k < stop || k == j) return k;
    if (tree_ready(range)) return tree_.next_above(k, j, v);
    while (k < j && pairs_[k].value <= v) ++k;
    return k;
  }

  // The last k in (i, j] whose value is at most v, or i.
  int last_at_most(Range &range, int i, int j, int v) {
    if (range.tree_built) return tree_.last_at_most(i, j, v);
    int k = j;
    const int stop = int(max(i, j - (long long)range.plain_budget));
    while (k > stop && pairs_[k].value > v) --k;
    range.plain_budget -= j - k;
    if (k > stop || k == i) return k;
    if (tree_ready(range)) return tree_.last_at_most(i, k, v);
    while (k > i && pairs_[k].value > v) --k;
    return k;
  }

  void write(const Range &range, int k, SortPair p) {
    if (range.tree_built) tree_.write(k, p, range.lo, range.hi);
    else pairs_[k] = p;
  }

  // Builds the tree over the range when it is first needed there; false
  // when its memory cannot be had, and the scans go on plainly.
  bool tree_ready(Range &range) {
    if (!range.tree_built && tree_.allocate()) {
      tree_.build(range.lo, range.hi);
      range.tree_built = true;
    }
    return range.tree_built;
  }

  SortPair *pairs_;
  BlockTree tree_;
};

} // namespace

SortPair *_ind_sort(SortPair *pairs, int lo, int hi) {
  if (lo < hi) Sorter(pairs, lo, hi).sort(lo, hi, INT_MAX);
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
