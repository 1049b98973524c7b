// Fields cut eight at a time on x86: with the vector instructions every
// x86-64 processor has (SSE2) or, faster, with byte shuffles where the
// processor has them (SSSE3).  The width is a run-time value: one code path
// serves every chunk of 0 to 8 bits, so that a stream whose widths change
// from chunk to chunk costs no branch per width.
//
// Eight fields of W bits take W whole bytes, so within a chunk every group
// of eight begins at the same bit of a byte, s.  With shuffles, for each W
// and s one shuffle puts into 16-bit lane k the two bytes that hold field k,
// one multiply moves each field's top bit to bit 15 (a shift by a different
// count in each lane), and one arithmetic shift right by 16 - W
// sign-extends the eight fields at once; width 0 multiplies by 0.  Without,
// each half of the group, four fields, is read as a 64-bit word from its
// byte and spread into the word's four 16-bit quarters by two shift-or
// steps, both halves at once in the two words of a register; shifting each
// quarter left then right by 16 - W drops what lies above its field and
// sign-extends it.  Sixteen-bit fields are two overlapping loads shifted
// and merged.
#pragma once

#include "crunch/kernels/kernel_builds.hpp"

#if SPOT_CRUNCH_VECTOR_FIELDS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "crunch/bit_reader.hpp"
#include "crunch/format.hpp"
#include "crunch/kernels/chunk_loop.hpp"

namespace spot::crunch {

// The shuffle and the multipliers for eight fields of a width from bit s,
// and the shift that sign-extends them.
struct ShuffledGroup {
  alignas(16) std::array<std::uint8_t, 16> shuffle;
  alignas(16) std::array<std::uint16_t, 8> multiplier;
};

constexpr std::array<std::array<ShuffledGroup, 8>, kGroupWidthCodes> shuffled_groups() {
  std::array<std::array<ShuffledGroup, 8>, kGroupWidthCodes> groups{};
  for (unsigned code = 0; code < kGroupWidthCodes; ++code)
    for (unsigned s = 0; s < 8; ++s)
      for (unsigned k = 0; k < 8; ++k) {
        const unsigned w = bitdecode[code];
        const unsigned first = s + k * w; // the field's first bit
        ShuffledGroup &g = groups[code][s];
        g.shuffle[2 * k] = static_cast<std::uint8_t>(first / 8);
        g.shuffle[2 * k + 1] = static_cast<std::uint8_t>(first / 8 + 1);
        g.multiplier[k] = w == 0 ? 0 : static_cast<std::uint16_t>(1u << (16 - w - first % 8));
      }
  return groups;
}
inline constexpr auto kShuffledGroups = shuffled_groups();

// The constants of the spread for each width: where the second half begins
// (bytes, then bits), the masks of four fields and of two pairs of fields
// in each 64-bit word, and the shifts of the two steps.
struct SpreadWidth {
  alignas(16) std::uint64_t fields[2], pairs[2];
  unsigned half_bytes, half_bits, pair_shift, quarter_shift;
};

constexpr std::array<SpreadWidth, kGroupWidthCodes> spread_widths() {
  std::array<SpreadWidth, kGroupWidthCodes> widths{};
  for (unsigned code = 0; code < kGroupWidthCodes; ++code) {
    const unsigned w = bitdecode[code];
    const std::uint64_t four = (std::uint64_t{1} << (4 * w)) - 1;
    const std::uint64_t pair = (std::uint64_t{1} << (2 * w)) - 1;
    widths[code] = {{four, four}, {pair | pair << 32, pair | pair << 32},
                    4 * w / 8,    4 * w % 8,
                    32 - 2 * w,   16 - w};
  }
  return widths;
}
inline constexpr auto kSpreadWidths = spread_widths();

// Cuts n fields (n at least 1) of width code `code` (below
// kGroupWidthCodes) from bit s (below 8) of p into d[0..n), each
// sign-extended to 16 bits; writes d up to the next multiple of 8 and reads
// 16 bytes from the byte of every group.
[[gnu::target("ssse3"), gnu::always_inline]] inline void
cut_groups_shuffled(const std::uint8_t *p, unsigned s, unsigned code, unsigned n,
                    std::int16_t *d) {
  const ShuffledGroup &group = kShuffledGroups[code][s];
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(group.shuffle.data()));
  const __m128i multiplier =
      _mm_load_si128(reinterpret_cast<const __m128i *>(group.multiplier.data()));
  const unsigned w = bitdecode[code];
  const __m128i down = _mm_cvtsi32_si128(static_cast<int>(16 - w));
  // Invariant: p is the byte of field i's group.
  unsigned i = 0;
  do {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i top = _mm_mullo_epi16(_mm_shuffle_epi8(bytes, shuffle), multiplier);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_sra_epi16(top, down));
    p += w;
  } while ((i += 8) < n);
}

// The same without shuffles (SSE2); reads 8 bytes from the byte of every
// half group.
[[gnu::target("sse2"), gnu::always_inline]] inline void
cut_groups_spread(const std::uint8_t *p, unsigned s, unsigned code, unsigned n,
                  std::int16_t *d) {
  const SpreadWidth &c = kSpreadWidths[code];
  const unsigned w = bitdecode[code];
  const __m128i fields = _mm_load_si128(reinterpret_cast<const __m128i *>(c.fields));
  const __m128i pairs = _mm_load_si128(reinterpret_cast<const __m128i *>(c.pairs));
  const __m128i pair_shift = _mm_cvtsi32_si128(static_cast<int>(c.pair_shift));
  const __m128i quarter_shift = _mm_cvtsi32_si128(static_cast<int>(c.quarter_shift));
  const unsigned s2 = s + c.half_bits; // the second half's bit in its byte
  const std::uint8_t *p2 = p + c.half_bytes + s2 / 8;
  // Invariant: p and p2 are the bytes of the halves of field i's group.
  unsigned i = 0;
  do {
    const auto lo = static_cast<long long>(load_le64(p) >> s);
    const auto hi = static_cast<long long>(load_le64(p2) >> (s2 % 8));
    // Two fields in each 32-bit half of a word, then one in each quarter.
    __m128i x = _mm_and_si128(_mm_set_epi64x(hi, lo), fields);
    x = _mm_and_si128(_mm_or_si128(x, _mm_sll_epi64(x, pair_shift)), pairs);
    x = _mm_or_si128(x, _mm_sll_epi64(x, quarter_shift));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                     _mm_sra_epi16(_mm_sll_epi16(x, quarter_shift), quarter_shift));
    p += w, p2 += w;
  } while ((i += 8) < n);
}

// Cuts n 16-bit fields (n at least 1) from bit s of p into d[0..n); writes
// d up to the next multiple of 8 and reads 17 bytes from the byte of every
// group.  Field k is the 24 bits from byte 2k shifted down by s: the lanes
// of a load at p shifted down by s, with the lanes of a load at p + 1
// shifted up by 8 - s (the bits of byte 2k + 1 the same in both).
[[gnu::target("sse2"), gnu::always_inline]] inline void
cut_sixteen_bit_fields(const std::uint8_t *p, unsigned s, unsigned n, std::int16_t *d) {
  const __m128i down = _mm_cvtsi32_si128(static_cast<int>(s));
  const __m128i up = _mm_cvtsi32_si128(static_cast<int>(8 - s));
  unsigned i = 0;
  do {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                     _mm_or_si128(_mm_srl_epi16(a, down), _mm_sll_epi16(b, up)));
    p += 16;
  } while ((i += 8) < n);
}

} // namespace spot::crunch

#endif
