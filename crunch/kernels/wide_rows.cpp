// The hand-written wide lanes (wide_rows.hpp) on x86-64, 32 of them with
// AVX-512 F and BW and 8 with SSE2, and WideRows, which runs a kernel's.  The instruction
// set has its namespace, with the operations wide_lanes.inc names and the
// transposes; the algorithm is wide_lanes.inc's, compiled in it as in
// Highway's targets (highway_rows.cpp).
#include "crunch/kernels/wide_rows.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crunch/kernels/lanes.hpp"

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

namespace {
namespace avx512 {

#define SPOT_WIDE [[gnu::target("avx512f,avx512bw")]]

constexpr unsigned kLanes = 32;
using Column = __m512i;
using Word = __m512i;
using Mask = __mmask32;
static_assert(sizeof(Column) == kLanes * sizeof(std::int16_t));

// Element i of the index vectors of lane_before and lane_after: lane i
// takes lane i - 1's value (lane 0 its own, replaced after), or lane i + 1's
// (the last lane its own, replaced after).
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
SPOT_WIDE inline Column lane_before(Column v, std::int16_t first) {
  return _mm512_mask_set1_epi16(_mm512_permutexvar_epi16(load(kLaneBefore), v), 1, first);
}

// Lane k gets lane k + 1's value of v, the last lane gets last.
SPOT_WIDE inline Column lane_after(Column v, std::int16_t last) {
  return _mm512_mask_set1_epi16(_mm512_permutexvar_epi16(load(kLaneAfter), v),
                                __mmask32{1} << (kLanes - 1), last);
}

SPOT_WIDE inline Column zero() { return _mm512_setzero_si512(); }
SPOT_WIDE inline void hide(Word &w) { asm("" : "+v"(w)); }
SPOT_WIDE inline Word add32(Word a, Word b) { return _mm512_add_epi32(a, b); }
SPOT_WIDE inline Word and32(Word a, Word b) { return _mm512_and_si512(a, b); }
template <int N> SPOT_WIDE inline Word srai32(Word a) { return _mm512_srai_epi32(a, N); }
SPOT_WIDE inline Word set1_32(int v) { return _mm512_set1_epi32(v); }
SPOT_WIDE inline Word or3(Word a, Word b, Word c) { return _mm512_ternarylogic_epi32(a, b, c, 0xFE); }
SPOT_WIDE inline Word unpacklo16(Column a, Column b) { return _mm512_unpacklo_epi16(a, b); }
SPOT_WIDE inline Word unpackhi16(Column a, Column b) { return _mm512_unpackhi_epi16(a, b); }
SPOT_WIDE inline bool any_negative(Word v) { return _mm512_cmplt_epi32_mask(v, zero()) != 0; }

// The lanes back in order from their upper halves: unpacklo16 put lanes
// 8b to 8b + 3 (b the 128-bit block) into block b of lo, unpackhi16 lanes
// 8b + 4 to 8b + 7 into block b of hi, each lane's upper half an odd
// element.  Lane 8b + i is thus element 8b + 2i + 1 of lo for i below 4,
// and 8b + 2(i - 4) + 1 of hi, which the permute counts from 32, for the
// others.
alignas(64) constexpr std::int16_t kUpperWords[kLanes] = {
    1,  3,  5,  7,  33, 35, 37, 39, 9,  11, 13, 15, 41, 43, 45, 47,
    17, 19, 21, 23, 49, 51, 53, 55, 25, 27, 29, 31, 57, 59, 61, 63};
SPOT_WIDE inline Column upper_halves(Word lo, Word hi) {
  return _mm512_permutex2var_epi16(lo, load(kUpperWords), hi);
}

// Lane 0 of v replaced by first.
SPOT_WIDE inline Column with_first(Column v, std::int16_t first) {
  return _mm512_mask_set1_epi16(v, 1, first);
}
SPOT_WIDE inline Mask differ(Column a, Column b) { return _mm512_cmpneq_epi16_mask(a, b); }
// The lanes of m in which a and b differ.
SPOT_WIDE inline Mask differ_in(Mask m, Column a, Column b) {
  return _mm512_mask_cmpneq_epi16_mask(m, a, b);
}
// a in the lanes of m, b in the others.
SPOT_WIDE inline Column select(Mask m, Column a, Column b) { return _mm512_mask_mov_epi16(b, m, a); }
// The lanes after those of m.
SPOT_WIDE inline Mask next_lanes(Mask m) { return static_cast<Mask>(m << 1); }
SPOT_WIDE inline bool none(Mask m) { return m == 0; }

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

#include "crunch/kernels/wide_lanes.inc"

// The first round pairs row i with row i + 16, and leaves rows 0-15 and
// rows 16-31 to be transposed apart, by transpose<16>: kept in registers, the
// whole block does not fit.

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
  transpose<16>(v);
  const std::size_t columns_here = std::min<std::size_t>(16, m - H * 16);
  // Unrolled, so that v stays in registers.
#pragma GCC unroll 16
  for (unsigned j = 0; j < 16; ++j)
    if (j < columns_here) _mm512_store_si512(columns + H * 16 + j, v[j]);
}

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
  transpose<16>(v);
#pragma GCC unroll 16
  for (unsigned k = 0; k < 16; ++k)
    _mm512_mask_storeu_epi16(lane + (H * 16 + k) * length, first_lanes(m), v[k]);
}

SPOT_WIDE void from_columns(const Column *columns, std::size_t length, std::int16_t *values) {
  for (std::size_t j0 = 0; j0 < length; j0 += kLanes) {
    const std::size_t m = std::min<std::size_t>(kLanes, length - j0);
    from_columns_half<0>(columns + j0, m, length, values + j0);
    from_columns_half<1>(columns + j0, m, length, values + j0);
  }
}

#undef SPOT_WIDE

} // namespace avx512

// 8 lanes with SSE2, which every x86-64 processor has.
namespace sse2 {

#define SPOT_WIDE

constexpr unsigned kLanes = 8;
using Column = __m128i;
using Word = __m128i;
using Mask = __m128i; // all ones in the lanes of the set
static_assert(sizeof(Column) == kLanes * sizeof(std::int16_t));

inline Column zero() { return _mm_setzero_si128(); }
inline void hide(Word &w) { asm("" : "+x"(w)); }
inline Word add32(Word a, Word b) { return _mm_add_epi32(a, b); }
inline Word and32(Word a, Word b) { return _mm_and_si128(a, b); }
template <int N> inline Word srai32(Word a) { return _mm_srai_epi32(a, N); }
inline Word set1_32(int v) { return _mm_set1_epi32(v); }
inline Word or3(Word a, Word b, Word c) { return _mm_or_si128(a, _mm_or_si128(b, c)); }
inline Word unpacklo16(Column a, Column b) { return _mm_unpacklo_epi16(a, b); }
inline Word unpackhi16(Column a, Column b) { return _mm_unpackhi_epi16(a, b); }
// The upper halves, shifted down, are 16-bit values: packing saturates
// nothing.
inline Column upper_halves(Word lo, Word hi) {
  return _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
}
inline bool any_negative(Word v) { return _mm_movemask_ps(_mm_castsi128_ps(v)) != 0; }

inline Column with_first(Column v, std::int16_t first) { return _mm_insert_epi16(v, first, 0); }
inline Column lane_before(Column v, std::int16_t first) {
  return with_first(_mm_slli_si128(v, 2), first);
}
inline Column lane_after(Column v, std::int16_t last) {
  return _mm_insert_epi16(_mm_srli_si128(v, 2), last, kLanes - 1);
}

inline Mask differ(Column a, Column b) {
  return _mm_xor_si128(_mm_cmpeq_epi16(a, b), _mm_set1_epi32(-1));
}
inline Mask differ_in(Mask m, Column a, Column b) {
  return _mm_andnot_si128(_mm_cmpeq_epi16(a, b), m);
}
inline Column select(Mask m, Column a, Column b) {
  return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}
inline Mask next_lanes(Mask m) { return _mm_slli_si128(m, 2); }
inline bool none(Mask m) { return _mm_movemask_epi8(m) == 0; }

inline Column loadu(const std::int16_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void storeu(std::int16_t *p, Column v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// One round of the transpose, as in avx512 above.
template <unsigned S> inline void swap_blocks(Column &a, Column &b) {
  const Column x = a, y = b;
  if constexpr (S == 4) {
    a = _mm_unpacklo_epi64(x, y);
    b = _mm_unpackhi_epi64(x, y);
  } else if constexpr (S == 2) {
    // Pairs 0, 2, 1, 3 of each, then interleaved.
    const Column xs = _mm_shuffle_epi32(x, 0xD8), ys = _mm_shuffle_epi32(y, 0xD8);
    a = _mm_unpacklo_epi32(xs, ys);
    b = _mm_unpackhi_epi32(xs, ys);
  } else {
    static_assert(S == 1);
    const Column low = _mm_set1_epi32(0xFFFF);
    a = _mm_or_si128(_mm_and_si128(x, low), _mm_slli_epi32(y, 16));
    b = _mm_or_si128(_mm_srli_epi32(x, 16), _mm_andnot_si128(low, y));
  }
}

#define SPOT_WIDE_COLUMNS_FROM_ROWS
#include "crunch/kernels/wide_lanes.inc"

#undef SPOT_WIDE

} // namespace sse2

} // namespace

SPOT_WIDE_DECODE(decode_wide_avx512) {
  avx512::decode_stretch_wide(row, above, d, n, differences, above_columns, pixel_columns,
                              row_memory, above_held);
}

SPOT_WIDE_DECODE(decode_wide_sse2) {
  sse2::decode_stretch_wide(row, above, d, n, differences, above_columns, pixel_columns,
                            row_memory, above_held);
}

#endif

WideRows::WideRows(std::size_t max_n, const Kernel &kernel)
    : lanes_(kernel.wide_lanes), decode_(kernel.wide_decode) {
  const std::size_t length = lanes_ ? max_n / lanes_ : 0;
  if (length == 0 || !decode_) return;
  // The differences' columns, the two with a column on either side, and
  // the row.
  const std::size_t values = (2 * length + 2 * (length + 2)) * lanes_;
  memory_ = std::aligned_alloc(64, (values * sizeof(std::int16_t) + 63) / 64 * 64);
  if (!memory_) return;
  max_n_ = max_n;
  differences_ = static_cast<std::int16_t *>(memory_);
  above_ = differences_ + length * lanes_;
  pixels_ = above_ + (length + 2) * lanes_;
  row_ = pixels_ + (length + 2) * lanes_;
}

bool WideRows::decode(std::int16_t *row, const std::int16_t *above, const std::int16_t *d,
                      std::size_t n) {
  if (!memory_ || n < lanes_ || n > max_n_) {
    last_row_ = nullptr;
    return false;
  }
  const bool above_held = above == last_row_ && n == last_n_;
  decode_(row, above, d, n, differences_, above_, pixels_, row_, above_held);
  std::swap(above_, pixels_);
  last_row_ = row;
  last_n_ = n;
  return true;
}

WideRows::~WideRows() { std::free(memory_); }

} // namespace spot::crunch
