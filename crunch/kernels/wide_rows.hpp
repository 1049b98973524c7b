// Decoding a stretch of a row in 32, 16 or 8 lanes side by side, one 16-bit
// element of a vector register each: 32 with AVX-512 and 8 with SSE2 in
// hand-written operations (wide_rows.cpp), 16 with AVX2 and 8 with SSE4 or
// NEON through Highway (highway_rows.cpp).
//
// The scheme is lanes.hpp's: every lane but the first begins from a guess
// (the pixel above-left of its first pixel), then lanes are decoded again
// from their true left neighbour until they agree with what they hold.  To
// give every lane its own element, the stretch's differences and the row
// above are transposed into columns, column j holding the j-th pixel of
// every lane; the pixels are added up a column at a time and transposed
// back into the row.  A row's pixel columns are the columns above of the
// next row when that row's stretch is the same length, so each row is
// transposed in once for its differences and out once for its pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crunch/kernels/kernel_builds.hpp"
#include "crunch/kernels/kernels.hpp"

namespace spot::crunch {

// The decoders of the wide lanes (a WideDecode each), for the kernels'
// table; each runs only where the processor has its instruction set.
#define SPOT_WIDE_DECODE(name)                                                                    \
  void name(std::int16_t *row, const std::int16_t *above, const std::int16_t *d, std::size_t n,   \
            std::int16_t *differences, std::int16_t *above_columns, std::int16_t *pixel_columns, \
            std::int16_t *row_memory, bool above_held)
#if SPOT_CRUNCH_WIDE_ROWS
SPOT_WIDE_DECODE(decode_wide_avx512);
SPOT_WIDE_DECODE(decode_wide_sse2);
#endif
// Through Highway: 16 lanes with AVX2, 8 with SSE4 and NEON.
#if SPOT_CRUNCH_HIGHWAY_ROWS && defined(__x86_64__)
SPOT_WIDE_DECODE(decode_highway_avx2);
SPOT_WIDE_DECODE(decode_highway_sse4);
#elif SPOT_CRUNCH_HIGHWAY_ROWS
SPOT_WIDE_DECODE(decode_highway_neon);
#endif

class WideRows {
public:
  static constexpr std::size_t kMaxLanes = 32;
  // Stretches shorter than this stay in lanes.hpp's lanes: the transposes
  // cost more than the wider lanes gain.  Chosen with crunch_benchmark's
  // BM_RowWidth with this lowered to 32; the figures and the command are in
  // docs/speed.md.
  static constexpr std::size_t kMinPixels = 512;

  // Room for stretches of up to max_n pixels in the wide lanes of kernel,
  // which the processor runs; none for a kernel without them, when max_n is
  // below the lanes or memory is short.
  WideRows(std::size_t max_n, const Kernel &kernel);
  ~WideRows();
  WideRows(const WideRows &) = delete;
  WideRows &operator=(const WideRows &) = delete;

  explicit operator bool() const { return memory_ != nullptr; }

  // Decodes row[0..n) as decode_stretch does: from the differences d[0..n),
  // row[-1] and the row above, above[-1..n], all decoded.  Returns false,
  // having written nothing, when it has no room for n pixels or n is below
  // the lanes.
  bool decode(std::int16_t *row, const std::int16_t *above, const std::int16_t *d,
              std::size_t n);

private:
  unsigned lanes_ = 0;
  WideDecode decode_ = nullptr;
  void *memory_ = nullptr;
  std::size_t max_n_ = 0;
  // The differences, the row above and the pixels decoded, in columns of
  // lanes_ values (the last two hold kLanes values more on either side),
  // and the pixels in a row again, copied out whole.
  std::int16_t *differences_ = nullptr, *above_ = nullptr, *pixels_ = nullptr, *row_ = nullptr;
  // The row and the length of the stretch whose pixels are in pixels_.
  const std::int16_t *last_row_ = nullptr;
  std::size_t last_n_ = 0;
};

} // namespace spot::crunch
