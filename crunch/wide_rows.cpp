// The wide lanes (wide_rows.hpp) with AVX-512 F and BW, on x86-64; in other
// builds WideRows takes no stretch.
#include "crunch/wide_rows.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crunch/lanes.hpp"

#if SPOT_CRUNCH_WIDE_ROWS
#include <immintrin.h>
#endif

namespace spot::crunch {

#if SPOT_CRUNCH_WIDE_ROWS

// GCC 12 takes the undefined first operand some intrinsics pass on for an
// uninitialized value.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define SPOT_WIDE [[gnu::target("avx512f,avx512bw")]]

namespace {

constexpr unsigned kLanes = WideRows::kLanes;
using Column = __m512i; // kLanes 16-bit values, one of each lane
static_assert(sizeof(Column) == kLanes * sizeof(std::int16_t));

// Element i of the index vectors for the permutes below.
alignas(64) constexpr std::int16_t kLaneBefore[kLanes] = {0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                         10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
alignas(64) constexpr std::int16_t kLaneAfter[kLanes] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                        12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                        23, 24, 25, 26, 27, 28, 29, 30, 31, 31};

SPOT_WIDE inline Column load(const std::int16_t *table) { return _mm512_load_si512(table); }

// The first m lanes (m below kLanes), or all.
SPOT_WIDE inline __mmask32 first_lanes(std::size_t m) {
  return m >= kLanes ? ~__mmask32{0} : (__mmask32{1} << m) - 1;
}

// Lane k gets lane k - 1's value of v, lane 0 gets first.
SPOT_WIDE inline Column from_lane_before(Column v, std::int16_t first) {
  return _mm512_mask_set1_epi16(_mm512_permutexvar_epi16(load(kLaneBefore), v), 1, first);
}

// Lane k gets lane k + 1's value of v, the last lane gets last.
SPOT_WIDE inline Column from_lane_after(Column v, std::int16_t last) {
  return _mm512_mask_set1_epi16(_mm512_permutexvar_epi16(load(kLaneAfter), v),
                                __mmask32{1} << (kLanes - 1), last);
}

// ---- Transposing 32 x 32 blocks of 16-bit values ------------------------

// One round of the transpose: for every pair of rows i and i + S (i without
// the bit S), the elements of row i whose index has the bit S trade places
// with those of row i + S whose index has not.
template <unsigned S> SPOT_WIDE inline void swap_blocks(Column &a, Column &b) {
  const Column x = a, y = b;
  if constexpr (S == 16) {
    a = _mm512_shuffle_i64x2(x, y, 0x44);
    b = _mm512_shuffle_i64x2(x, y, 0xEE);
  } else if constexpr (S == 8) {
    a = _mm512_permutex2var_epi64(x, _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), y);
    b = _mm512_permutex2var_epi64(x, _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2), y);
  } else if constexpr (S == 4) {
    a = _mm512_unpacklo_epi64(x, y);
    b = _mm512_unpackhi_epi64(x, y);
  } else if constexpr (S == 2) {
    a = _mm512_mask_shuffle_epi32(x, 0xAAAA, y, static_cast<_MM_PERM_ENUM>(0xA0));
    b = _mm512_mask_shuffle_epi32(y, 0x5555, x, static_cast<_MM_PERM_ENUM>(0xF5));
  } else {
    static_assert(S == 1);
    a = _mm512_mask_blend_epi16(0xAAAAAAAA, x, _mm512_slli_epi32(y, 16));
    b = _mm512_mask_blend_epi16(0x55555555, y, _mm512_srli_epi32(x, 16));
  }
}

// The rounds after the first, on half of the rows: the first round pairs
// row i with row i + 16, and leaves rows 0-15 and rows 16-31 to be
// transposed apart.  Kept in registers: the whole block does not fit.
template <unsigned S> [[gnu::always_inline]] SPOT_WIDE inline void transpose_round(Column v[16]) {
#pragma GCC unroll 16
  for (unsigned i = 0; i < 16; ++i)
    if ((i & S) == 0) swap_blocks<S>(v[i], v[i + S]);
}

[[gnu::always_inline]] SPOT_WIDE inline void transpose_half(Column v[16]) {
  transpose_round<8>(v);
  transpose_round<4>(v);
  transpose_round<2>(v);
  transpose_round<1>(v);
}

// Row i (i below 16) of half H (0 or 1) after the first round, from rows i
// and i + 16.
template <unsigned H>
[[gnu::always_inline]] SPOT_WIDE inline Column first_round(Column a, Column b) {
  swap_blocks<16>(a, b);
  return H ? b : a;
}

// Columns j0 + 16H to j0 + 16H + columns_here - 1 of to_columns, from
// the first m values from lane + k * length on of each lane k.
template <unsigned H>
[[gnu::always_inline]] SPOT_WIDE inline void to_columns_half(const std::int16_t *lane,
                                                             std::size_t length, std::size_t m,
                                                             Column *columns) {
  Column v[16];
#pragma GCC unroll 16
  for (unsigned i = 0; i < 16; ++i)
    v[i] = first_round<H>(_mm512_maskz_loadu_epi16(first_lanes(m), lane + i * length),
                          _mm512_maskz_loadu_epi16(first_lanes(m), lane + (i + 16) * length));
  transpose_half(v);
  const std::size_t columns_here = std::min<std::size_t>(16, m - H * 16);
  for (std::size_t j = 0; j < columns_here; ++j) _mm512_store_si512(columns + H * 16 + j, v[j]);
}

// Writes count values of every lane into columns[0..count), lane k's from
// values + k * length on.
SPOT_WIDE void to_columns(const std::int16_t *values, std::size_t length, std::size_t count,
                          Column *columns) {
  for (std::size_t j0 = 0; j0 < count; j0 += kLanes) {
    const std::size_t m = std::min<std::size_t>(kLanes, count - j0);
    to_columns_half<0>(values + j0, length, m, columns + j0);
    if (m > 16) to_columns_half<1>(values + j0, length, m, columns + j0);
  }
}

// columns[j], or zeros past the first m.
[[gnu::always_inline]] SPOT_WIDE inline Column column(const Column *columns, unsigned j,
                                                      std::size_t m) {
  return j < m ? _mm512_load_si512(columns + j) : _mm512_setzero_si512();
}

// Lanes 16H to 16H + 15 of from_columns: the first m values of each from
// columns[0..m).
template <unsigned H>
[[gnu::always_inline]] SPOT_WIDE inline void from_columns_half(const Column *columns,
                                                               std::size_t m, std::size_t length,
                                                               std::int16_t *lane) {
  Column v[16];
#pragma GCC unroll 16
  for (unsigned i = 0; i < 16; ++i)
    v[i] = first_round<H>(column(columns, i, m), column(columns, i + 16, m));
  transpose_half(v);
#pragma GCC unroll 16
  for (unsigned k = 0; k < 16; ++k)
    _mm512_mask_storeu_epi16(lane + (H * 16 + k) * length, first_lanes(m), v[k]);
}

// Writes columns[0..length) back into length values a lane, lane k's to
// values + k * length on.
SPOT_WIDE void from_columns(const Column *columns, std::size_t length, std::int16_t *values) {
  for (std::size_t j0 = 0; j0 < length; j0 += kLanes) {
    const std::size_t m = std::min<std::size_t>(kLanes, length - j0);
    from_columns_half<0>(columns + j0, m, length, values + j0);
    from_columns_half<1>(columns + j0, m, length, values + j0);
  }
}

// ---- Adding up the pixels, a column at a time ---------------------------
//
// A lane's values are held in 32 bits, the 16-bit value in the upper half,
// so that the cut of a pixel to 16 bits costs nothing.  For a left
// neighbour l, the sum s of the three values above plus 2 and a difference
// d, the upper half of
//   (l << 14) + (s << 14) + (d << 16)
// is (l + s) / 4 floored (bits 2 to 17 of l + s) plus d, cut to 16 bits:
// the pixel, once the lower half is cleared.  l + s has at most 18 bits, so
// (l + s) << 14 keeps its sign; truncated rather than floored, a negative
// l + s that is no multiple of 4 gives one more, which adding 3 << 14 to it
// first makes.

// The upper halves of the lanes as permuted by upper(): the first four
// lanes of each 128-bit block in lo, the last four in hi.
alignas(64) constexpr std::int16_t kUpperWords[kLanes] = {
    1,  3,  5,  7,  33, 35, 37, 39, 9,  11, 13, 15, 41, 43, 45, 47,
    17, 19, 21, 23, 49, 51, 53, 55, 25, 27, 29, 31, 57, 59, 61, 63};

// The 32 lanes as 32-bit values, v of a lane as (v << 16) + a lower half.
struct Wide {
  __m512i lo, hi;
};

// The lanes of v, with lower halves low.
SPOT_WIDE inline Wide upper(Column v, __m512i low) {
  return {_mm512_unpacklo_epi16(low, v), _mm512_unpackhi_epi16(low, v)};
}

SPOT_WIDE inline Column upper_halves(const Wide &w) {
  return _mm512_permutex2var_epi16(w.lo, load(kUpperWords), w.hi);
}

// The values of an above column, as v << 14.
SPOT_WIDE inline Wide above_term(Column v) {
  const Wide w = upper(v, _mm512_setzero_si512());
  return {_mm512_srai_epi32(w.lo, 2), _mm512_srai_epi32(w.hi, 2)};
}

SPOT_WIDE inline Wide add(const Wide &a, const Wide &b) {
  return {_mm512_add_epi32(a.lo, b.lo), _mm512_add_epi32(a.hi, b.hi)};
}

// Hides a value from the optimizer, which would add the left neighbour
// into the terms one by one and make the chain from pixel to pixel longer.
SPOT_WIDE inline Wide opaque(Wide w) {
  asm("" : "+v"(w.lo), "+v"(w.hi));
  return w;
}

// A stretch in columns: its differences (column j), the row above (column t
// holds the value above-left of pixel t, so pixel j's three are in columns
// j to j + 2) and the pixels (pixel j in column j + 1); and room for the
// pixels of its lanes in a row.
struct Stretch {
  Column *d, *above, *pixels;
  std::int16_t *row;
  std::size_t length;
};

// A pixel from its left neighbour (held as above) and terms: the three
// values above it (above_term) plus the difference and the 2 of the
// neighbour sum, floored.
SPOT_WIDE inline __m512i floored(__m512i left, __m512i terms) {
  const __m512i pixel_bits = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
  return _mm512_and_si512(_mm512_add_epi32(_mm512_srai_epi32(left, 2), terms), pixel_bits);
}

// The same truncated, from the terms above plus the 2 (sum) and the
// difference apart.
SPOT_WIDE inline __m512i truncated(__m512i left, __m512i sum, __m512i d) {
  const __m512i pixel_bits = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m512i total = _mm512_add_epi32(_mm512_srai_epi32(left, 2), sum);
  total = _mm512_add_epi32(total, _mm512_and_si512(_mm512_srai_epi32(total, 31),
                                                   _mm512_set1_epi32(3 << 14)));
  return _mm512_and_si512(_mm512_add_epi32(total, d), pixel_bits);
}

// The pixels of a column from their left neighbours, the terms of the three
// values above (above_term) and their differences.  Floored, the neighbour
// sums (as sum << 14) go into negative, whose sign tells whether any was
// negative.
template <bool Exact>
SPOT_WIDE inline Wide pixels(const Wide &left, const Wide &above, Column d, __m512i &negative) {
  constexpr int kTwo = 2 << 14;
  const Wide sum = add(above, {_mm512_set1_epi32(kTwo), _mm512_set1_epi32(kTwo)});
  const Wide dd = upper(d, _mm512_setzero_si512());
  if constexpr (Exact) {
    return {truncated(left.lo, sum.lo, dd.lo), truncated(left.hi, sum.hi, dd.hi)};
  } else {
    const Wide terms = opaque(add(sum, dd));
    const Wide out = {floored(left.lo, terms.lo), floored(left.hi, terms.hi)};
    negative = _mm512_ternarylogic_epi32(
        negative, _mm512_add_epi32(_mm512_srai_epi32(left.lo, 2), sum.lo),
        _mm512_add_epi32(_mm512_srai_epi32(left.hi, 2), sum.hi), 0xFE);
    return out;
  }
}

// Adds up the pixels of a stretch's lanes, the quotients truncated (Exact)
// or floored: the same while no neighbour sum is negative.
template <bool Exact> struct Adder {
  const Stretch s;
  __m512i negative;

  // A walk along the columns from the first: the left neighbours of column
  // j's pixels, and the terms of the values above-left of and above them.
  struct Walk {
    Wide left, a0, a1;
  };

  SPOT_WIDE Walk start(Column left_column) const {
    return {upper(left_column, _mm512_setzero_si512()), above_term(s.above[0]),
            above_term(s.above[1])};
  }

  // The pixels of column j, which become the left neighbours of column j + 1.
  SPOT_WIDE Column step(Walk &w, std::size_t j) {
    const Wide a2 = above_term(_mm512_load_si512(s.above + j + 2));
    w.left = pixels<Exact>(w.left, add(add(w.a0, w.a1), a2), s.d[j], negative);
    w.a0 = w.a1, w.a1 = a2;
    return upper_halves(w.left);
  }

  // Decodes every lane from its first pixel on, its left neighbour in left.
  SPOT_WIDE void decode(Column left) {
    Walk w = start(left);
    for (std::size_t j = 0; j < s.length; ++j) s.pixels[j + 1] = step(w, j);
  }

  // Decodes the lanes in redo again from their first pixel, their left
  // neighbour in left, each until a pixel comes out as it stands.  Returns
  // the lanes whose last pixel changed.
  SPOT_WIDE __mmask32 repair(Column left, __mmask32 redo) {
    Walk w = start(left);
    // Invariant: the lanes in redo hold pixels 0 to j - 1 as decoded from
    // the left neighbour given.
    for (std::size_t j = 0; j < s.length && redo; ++j) {
      const Column pixel = step(w, j), held = s.pixels[j + 1];
      s.pixels[j + 1] = _mm512_mask_mov_epi16(held, redo, pixel);
      redo = _mm512_mask_cmpneq_epi16_mask(redo, pixel, held);
    }
    return redo;
  }
};

// Decodes the stretch's lanes, the first from row_left, the others from a
// guess, then repairs lanes until each starts from its true left neighbour.
// Floored, returns false when a neighbour sum may have been negative (the
// quotients may then differ).
template <bool Exact> SPOT_WIDE bool decode_lanes(const Stretch &s, std::int16_t row_left) {
  Adder<Exact> adder{s, _mm512_setzero_si512()};
  const Column guess = _mm512_mask_set1_epi16(s.above[0], 1, row_left);
  adder.decode(guess);
  Column left = from_lane_before(s.pixels[s.length], row_left);
  __mmask32 redo = _mm512_cmpneq_epi16_mask(left, guess);
  while (redo) {
    // A lane whose last pixel changed changes the next lane's neighbour.
    redo = static_cast<__mmask32>(adder.repair(left, redo) << 1);
    left = from_lane_before(s.pixels[s.length], row_left);
  }
  return Exact || _mm512_cmplt_epi32_mask(adder.negative, _mm512_setzero_si512()) == 0;
}

SPOT_WIDE void decode_wide(std::int16_t *row, const std::int16_t *above, const std::int16_t *d,
                           std::size_t n, const Stretch &s, bool above_held) {
  const std::size_t length = n / kLanes, lanes_end = kLanes * length;
  to_columns(d, length, length, s.d);
  if (above_held) {
    s.above[0] = from_lane_before(s.above[length], above[-1]);
    s.above[length + 1] = from_lane_after(s.above[1], above[lanes_end]);
  } else {
    to_columns(above - 1, length, length + 2, s.above);
  }
  if (!decode_lanes<false>(s, row[-1])) decode_lanes<true>(s, row[-1]);
  // Transposed into a row that stays in the cache, then copied out in whole
  // cache lines: faster than the scattered stores of the transpose going
  // straight to the image.
  from_columns(s.pixels + 1, length, s.row);
  std::memcpy(row, s.row, lanes_end * sizeof(std::int16_t));
  // The pixels past the lanes, one after the other.
  std::int32_t left = row[lanes_end - 1];
  for (std::size_t c = lanes_end; c < n; ++c)
    row[c] = static_cast<std::int16_t>(
        left = pixel_of(above[c - 1] + above[c] + above[c + 1] + 2, left, d[c]));
}

} // namespace

WideRows::WideRows(std::size_t max_n) {
  const std::size_t length = max_n / kLanes;
  if (length == 0) return;
  // The differences' columns, the two with a column on either side, and
  // the row.
  const std::size_t columns = 2 * length + 2 * (length + 2);
  memory_ = std::aligned_alloc(sizeof(Column), columns * sizeof(Column));
  if (!memory_) return;
  max_n_ = max_n;
  differences_ = static_cast<std::int16_t *>(memory_);
  above_ = differences_ + length * kLanes;
  pixels_ = above_ + (length + 2) * kLanes;
  row_ = pixels_ + (length + 2) * kLanes;
}

bool WideRows::decode(std::int16_t *row, const std::int16_t *above, const std::int16_t *d,
                      std::size_t n) {
  if (!memory_ || n < kLanes || n > max_n_) {
    last_row_ = nullptr;
    return false;
  }
  const Stretch s{reinterpret_cast<Column *>(differences_), reinterpret_cast<Column *>(above_),
                  reinterpret_cast<Column *>(pixels_), row_, n / kLanes};
  decode_wide(row, above, d, n, s, above == last_row_ && n == last_n_);
  std::swap(above_, pixels_);
  last_row_ = row;
  last_n_ = n;
  return true;
}

#else

WideRows::WideRows(std::size_t) {}

bool WideRows::decode(std::int16_t *, const std::int16_t *, const std::int16_t *, std::size_t) {
  return false;
}

#endif

WideRows::~WideRows() { std::free(memory_); }

} // namespace spot::crunch
