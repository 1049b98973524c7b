// The wide lanes (wide_rows.hpp) through Highway: wide_lanes.inc's
// algorithm over Highway's operations, compiled once for each of its
// targets that has 8 lanes of 16 bits or more (x86: AVX2, SSE4; aarch64:
// NEON), at most 16 lanes.  The choice among them is the kernels'
// (kernels.cpp): each target is a kernel, called by name rather than through
// Highway's dispatch, so that SPOT_DISABLE_CPU_FEATURES and the tests reach
// each one.
#include "crunch/kernels/wide_rows.hpp"

#if SPOT_CRUNCH_HIGHWAY_ROWS

// The targets: all of them whatever the compiler's flags (the kernels
// below name each), but AVX-512 and SSSE3, where hand-written kernels are
// faster (wide_rows.cpp), and SVE.
#define HWY_COMPILE_ALL_ATTAINABLE
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
  (HWY_AVX3 | HWY_AVX3_DL | HWY_SSSE3 | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "crunch/kernels/highway_rows.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crunch/kernels/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace spot::crunch::HWY_NAMESPACE {

#if HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR

namespace hn = hwy::HWY_NAMESPACE;

#define SPOT_WIDE // HWY_BEFORE_NAMESPACE sets the target of every function

using D = hn::CappedTag<std::int16_t, 16>;
using D32 = hn::Repartition<std::int32_t, D>;
using DU32 = hn::Repartition<std::uint32_t, D>;
using DU64 = hn::Repartition<std::uint64_t, D>;
constexpr unsigned kLanes = hn::MaxLanes(D());
static_assert(kLanes == 8 || kLanes == 16);
using Column = hn::Vec<D>;
using Word = hn::Vec<D32>;
using Mask = hn::Mask<D>;

// Zeros of either type.
struct Zeros {
  operator Column() const { return hn::Zero(D()); }
  operator Word() const { return hn::Zero(D32()); }
};
inline Zeros zero() { return {}; }

inline void hide(Word &w) {
#if HWY_ARCH_X86
  asm("" : "+v"(w.raw));
#else
  asm("" : "+w"(w.raw));
#endif
}

inline Word add32(Word a, Word b) { return hn::Add(a, b); }
inline Word and32(Word a, Word b) { return hn::And(a, b); }
template <int N> inline Word srai32(Word a) { return hn::ShiftRight<N>(a); }
inline Word set1_32(int v) { return hn::Set(D32(), v); }
inline Word or3(Word a, Word b, Word c) { return hn::Or(a, hn::Or(b, c)); }
// Within each 128-bit block, as the x86 unpacks.
inline Word unpacklo16(Word a, Column b) {
  return hn::BitCast(D32(), hn::InterleaveLower(D(), hn::BitCast(D(), a), b));
}
inline Word unpackhi16(Word a, Column b) {
  return hn::BitCast(D32(), hn::InterleaveUpper(D(), hn::BitCast(D(), a), b));
}
// The upper halves, shifted down, are 16-bit values: the demotion saturates
// nothing, and puts them back in the order the interleaves took them.
inline Column upper_halves(Word lo, Word hi) {
  return hn::ReorderDemote2To(D(), hn::ShiftRight<16>(lo), hn::ShiftRight<16>(hi));
}
inline bool any_negative(Word v) { return !hn::AllFalse(D32(), hn::Lt(v, hn::Zero(D32()))); }

inline Column with_first(Column v, std::int16_t first) {
  return hn::IfThenElse(hn::FirstN(D(), 1), hn::Set(D(), first), v);
}

// Lane k gets lane k - 1's value of v, lane 0 gets first: the bytes shifted
// up by 2, across the two 128-bit blocks of 16 lanes.
inline Column lane_before(Column v, std::int16_t first) {
  Column below = hn::Zero(D()); // what comes into each block from below
  if constexpr (kLanes == 16) below = hn::ConcatLowerLower(D(), v, below);
  return with_first(hn::CombineShiftRightBytes<14>(D(), v, below), first);
}
// Lane k gets lane k + 1's value of v, the last lane gets last.
inline Column lane_after(Column v, std::int16_t last) {
  Column above = hn::Zero(D()); // what comes into each block from above
  if constexpr (kLanes == 16) above = hn::ConcatUpperUpper(D(), above, v);
  const Column shifted = hn::CombineShiftRightBytes<2>(D(), above, v);
  const auto is_last = hn::Eq(hn::Iota(D(), 0), hn::Set(D(), std::int16_t{kLanes - 1}));
  return hn::IfThenElse(is_last, hn::Set(D(), last), shifted);
}

inline Mask differ(Column a, Column b) { return hn::Ne(a, b); }
inline Mask differ_in(Mask m, Column a, Column b) { return hn::And(m, hn::Ne(a, b)); }
inline Column select(Mask m, Column a, Column b) { return hn::IfThenElse(m, a, b); }
inline Mask next_lanes(Mask m) {
  return hn::MaskFromVec(lane_before(hn::VecFromMask(D(), m), 0));
}
inline bool none(Mask m) { return hn::AllFalse(D(), m); }

inline Column loadu(const std::int16_t *p) { return hn::LoadU(D(), p); }
inline void storeu(std::int16_t *p, Column v) { hn::StoreU(v, D(), p); }

// One round of the transpose: for every pair of rows i and i + S, the
// elements of row i whose index has the bit S trade places with those of
// row i + S whose index has not.
template <unsigned S> inline void swap_blocks(Column &a, Column &b) {
  const Column x = a, y = b;
  if constexpr (S == 8) {
    a = hn::ConcatLowerLower(D(), y, x);
    b = hn::ConcatUpperUpper(D(), y, x);
  } else if constexpr (S == 4) {
    const DU64 d64;
    a = hn::BitCast(D(), hn::InterleaveLower(d64, hn::BitCast(d64, x), hn::BitCast(d64, y)));
    b = hn::BitCast(D(), hn::InterleaveUpper(d64, hn::BitCast(d64, x), hn::BitCast(d64, y)));
  } else if constexpr (S == 2) {
    const DU32 d32;
    const DU64 d64;
    a = hn::BitCast(D(), hn::OddEven(hn::BitCast(d32, hn::ShiftLeft<32>(hn::BitCast(d64, y))),
                                     hn::BitCast(d32, x)));
    b = hn::BitCast(D(), hn::OddEven(hn::BitCast(d32, y),
                                     hn::BitCast(d32, hn::ShiftRight<32>(hn::BitCast(d64, x)))));
  } else {
    static_assert(S == 1);
    const DU32 d32;
    a = hn::OddEven(hn::BitCast(D(), hn::ShiftLeft<16>(hn::BitCast(d32, y))), x);
    b = hn::OddEven(y, hn::BitCast(D(), hn::ShiftRight<16>(hn::BitCast(d32, x))));
  }
}

#define SPOT_WIDE_COLUMNS_FROM_ROWS
#include "crunch/kernels/wide_lanes.inc"

#undef SPOT_WIDE

#endif

} // namespace spot::crunch::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace spot::crunch {

#define SPOT_HIGHWAY_TARGET(name, target, space)                                               \
  static_assert((HWY_TARGETS & (target)) != 0, "Highway does not compile for " #name);        \
  SPOT_WIDE_DECODE(decode_highway_##name) {                                                   \
    space::decode_stretch_wide(row, above, d, n, differences, above_columns, pixel_columns,   \
                               row_memory, above_held);                                       \
  }

#if HWY_ARCH_X86
SPOT_HIGHWAY_TARGET(avx2, HWY_AVX2, N_AVX2)
SPOT_HIGHWAY_TARGET(sse4, HWY_SSE4, N_SSE4)
#else
SPOT_HIGHWAY_TARGET(neon, HWY_NEON, N_NEON)
#endif

} // namespace spot::crunch
#endif

#endif
