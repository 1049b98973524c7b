// IndSort against the same routine with std::sort in place of the toolkit's
// quicksort: both build the (value, index) pairs from the rows, sort them by
// value and write the index list, so the difference is the sort alone.  Every
// input is 1000 x 1000 values, from random ones to those on which a
// first-element pivot is always an extreme of its range.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "arraykit/arraykit.h"
#include "arraykit/sort.hpp"

namespace {

constexpr int kSide = 1000;

// A kSide x kSide record holding value(k) at row-major index k.
template <class F> Array record(F value) {
  Array a = CreateArray(kSide, kSide);
  for (int y = 0, k = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x, ++k) a.data[y][x] = value(k);
  return a;
}

// Values drawn uniformly from the whole int range.
Array random_values() {
  std::mt19937 rng(1);
  return record([&](int) { return int(rng()); });
}

Array constant_values() {
  return record([](int) { return 7; });
}

// A mask of 0 and 1 in equal shares, as ArrayGT gives.
Array mask_values() {
  std::mt19937 rng(3);
  return record([&](int) { return int(rng() & 1); });
}

Array ascending_values() {
  return record([](int k) { return k; });
}

Array descending_values() {
  return record([](int k) { return -k; });
}

// A detector frame: a background of a few counts per pixel (Poisson, mean 4)
// with a grid of Gaussian spots, one per 32 x 32 pixels, rising to about 90
// counts: about 100 distinct values, nine pixels in ten in a dozen of them.
Array image_values() {
  std::mt19937 rng(2);
  std::poisson_distribution<int> background(4.0);
  return record([&](int k) {
    const int dx = k % kSide % 32 - 16, dy = k / kSide % 32 - 16;
    return background(rng) + int(90.0 * std::exp(-(dx * dx + dy * dy) / 8.0));
  });
}

// IndSort's own steps with std::sort ordering the pairs by value.
Array std_sort_indices(Array a) {
  const int n = a.xsize * a.ysize;
  std::vector<spot::arraykit::SortPair> pairs(n);
  for (int y = 0, k = 0; y < a.ysize; ++y)
    for (int x = 0; x < a.xsize; ++x, ++k) pairs[k] = {a.data[y][x], k};
  std::sort(pairs.begin(), pairs.end(),
            [](spot::arraykit::SortPair l, spot::arraykit::SortPair r) { return l.value < r.value; });
  Array r = CreateArray(n, 1);
  for (int k = 0; k < n; ++k) r.data[0][k] = pairs[k].index;
  return r;
}

template <Array (*Make)(), Array (*Sort)(Array)> void BM_Sort(benchmark::State &state) {
  static const Array input = Make();
  for (auto _ : state) {
    Array r = Sort(input);
    benchmark::DoNotOptimize(r.data[0]);
    Delete(r);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(input.xsize) * input.ysize);
}

#define SORT_BENCHMARKS(make, name)                                                              \
  BENCHMARK(BM_Sort<make, IndSort>)->Name("IndSort/" name)->Unit(benchmark::kMillisecond);       \
  BENCHMARK(BM_Sort<make, std_sort_indices>)->Name("std_sort/" name)->Unit(benchmark::kMillisecond)

SORT_BENCHMARKS(random_values, "random_1e6");
SORT_BENCHMARKS(constant_values, "constant_1e6");
SORT_BENCHMARKS(mask_values, "mask_1e6");
SORT_BENCHMARKS(ascending_values, "ascending_1e6");
SORT_BENCHMARKS(descending_values, "descending_1e6");
SORT_BENCHMARKS(image_values, "image_1e6");

} // namespace
