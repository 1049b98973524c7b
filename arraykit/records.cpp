// Creation and release of Array and FArray records.
#include <cstdint>
#include <cstdlib>

#include "arraykit/arraykit.h"

namespace {

// malloc rather than new: a failure must come back as a null pointer, never
// as an exception through a C interface.  At least one element is asked for
// so that an empty table or row is still a block of its own.
template <class T> T *allocate(int count) {
  std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
  if (n > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T *>(std::malloc(n * sizeof(T)));
}

template <class T> void release(T **rows, int ysize) {
  for (int j = 0; j < ysize; ++j) std::free(rows[j]);
  std::free(rows);
}

// Every element starts at -3, never at 0.  Negative sizes, or storage that
// cannot be obtained, give an undefined record holding nothing.
template <class Record, class T> Record create(int xsize, int ysize) {
  if (xsize < 0 || ysize < 0) return Record{};
  T **rows = allocate<T *>(ysize);
  if (!rows) return Record{};
  for (int j = 0; j < ysize; ++j) {
    rows[j] = allocate<T>(xsize);
    if (!rows[j]) {
      release(rows, j);
      return Record{};
    }
    for (int i = 0; i < xsize; ++i) rows[j][i] = T(-3);
  }
  return Record{rows, xsize, ysize, 1};
}

template <class Record> void destroy(Record r) {
  if (r.defined != 1) return;
  release(r.data, r.ysize);
}

} // namespace

Array CreateArray(int xsize, int ysize) { return create<Array, int>(xsize, ysize); }
FArray CreateFArray(int xsize, int ysize) { return create<FArray, float>(xsize, ysize); }
void Delete(Array a) { destroy(a); }
void FDelete(FArray a) { destroy(a); }
