// Test helpers for the toolkit: records from literal rows and back, and the
// text a call has flushed to standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "arraykit/arraykit.h"
#include "host/testing/stdout.hpp"

namespace spot::arraykit::testing {

using Rows = std::vector<std::vector<int>>;
using FRows = std::vector<std::vector<float>>;

// A record holding `rows`, all of the first row's length.
inline Array make(const Rows &rows) {
  Array a = CreateArray(rows.empty() ? 0 : int(rows[0].size()), int(rows.size()));
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x) a.data[y][x] = rows[y][x];
  return a;
}

inline FArray make_float(const FRows &rows) {
  FArray a = CreateFArray(rows.empty() ? 0 : int(rows[0].size()), int(rows.size()));
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x) a.data[y][x] = rows[y][x];
  return a;
}

// The elements of a defined record, row by row; the record is released.
template <class Record> auto take(Record a) {
  using T = std::remove_pointer_t<std::remove_pointer_t<decltype(a.data)>>;
  std::vector<std::vector<T>> rows;
  EXPECT_EQ(a.defined, 1) << "the result should be a defined record";
  if (a.defined != 1) return rows;
  for (int y = 0; y < a.ysize; ++y) rows.emplace_back(a.data[y], a.data[y] + a.xsize);
  if constexpr (std::is_same_v<Record, Array>) Delete(a);
  else FDelete(a);
  return rows;
}

// What fn() wrote to standard output and flushed before returning.
template <class F> std::string printed(F &&fn) { return spot::host::flushed_output_of(fn); }

} // namespace spot::arraykit::testing
