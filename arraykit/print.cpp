// Printing of records to standard output, one line per row.
#include <cstdio>

#include "arraykit/arraykit.h"
#include "arraykit/report.hpp"

namespace {

void print_element(int v) { std::printf("%d\t", v); }
void print_element(float v) { std::printf("%f\t", static_cast<double>(v)); }

// A rule line once, then every row as elements each followed by a tab.
template <class Record> void print(Record a) {
  if (a.defined != 1) {
    spot::arraykit::report("Error: attempt to print an undefined array\n");
    return;
  }
  std::fputs("___________________\n", stdout);
  for (int y = 0; y < a.ysize; ++y) {
    for (int x = 0; x < a.xsize; ++x) print_element(a.data[y][x]);
    std::fputs("\n", stdout);
  }
  std::fflush(stdout);
}

} // namespace

void PrintArray(Array a) { print(a); }
void PrintFArray(FArray a) { print(a); }
