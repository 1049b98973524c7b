// IndSort against the same routine with std::sort in place of the toolkit's
// quicksort: both build the (value, index) pairs from the rows, sort them by
// value and write the index list, so the difference is the sort alone.
//
// Ascending input and runs of equal values are quadratic in their length for
// the toolkit's quicksort (its first-element pivot and its fixed order of
// equal values demand it), so those inputs are smaller than the random one.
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

// A record of xsize x ysize filled from `values` row by row.
Array record(int xsize, int ysize, const std::vector<int> &values) {
  Array a = CreateArray(xsize, ysize);
  for (int y = 0; y < ysize; ++y)
    std::copy_n(values.begin() + std::size_t(y) * xsize, xsize, a.data[y]);
  return a;
}

// 1000 x 1000 values drawn uniformly from the whole int range.
Array random_values() {
  std::mt19937 rng(1);
  std::vector<int> v(1000 * 1000);
  for (int &x : v) x = int(rng());
  return record(1000, 1000, v);
}

// 200 x 100 values already in ascending order.
Array sorted_values() {
  std::vector<int> v(200 * 100);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = int(k);
  return record(200, 100, v);
}

// A 256 x 256 detector frame: a background of a few counts per pixel
// (Poisson, mean 4) with an 8 x 8 grid of Gaussian spots rising to about 300
// counts: about 150 distinct values, nine pixels in ten in a dozen of them.
Array image_values() {
  const int size = 256;
  std::mt19937 rng(2);
  std::poisson_distribution<int> background(4.0);
  std::vector<int> v(size * size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const int dx = x % 32 - 16, dy = y % 32 - 16;
      const double spot = 300.0 * std::exp(-(dx * dx + dy * dy) / 8.0);
      v[y * size + x] = background(rng) + int(spot);
    }
  return record(size, size, v);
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

BENCHMARK(BM_Sort<random_values, IndSort>)
    ->Name("IndSort/random_1e6")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort<random_values, std_sort_indices>)
    ->Name("std_sort/random_1e6")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort<sorted_values, IndSort>)
    ->Name("IndSort/sorted_2e4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort<sorted_values, std_sort_indices>)
    ->Name("std_sort/sorted_2e4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort<image_values, IndSort>)
    ->Name("IndSort/image_256x256")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort<image_values, std_sort_indices>)
    ->Name("std_sort/image_256x256")->Unit(benchmark::kMillisecond);

} // namespace
