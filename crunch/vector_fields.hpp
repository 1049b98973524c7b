// Fields of 4 to 8 bits cut eight at a time, with the vector instructions
// every x86-64 processor has (SSE2) or, faster, with byte shuffles
// where the processor has them (SSSE3).
//
// Eight fields of W bits take W whole bytes, so within a run of fields
// every group of eight begins at the same bit of a byte, s.  With shuffles,
// for each W and s one shuffle puts into 16-bit lane k the two bytes that
// hold field k, one multiply moves each field's top bit to bit 15 (a shift
// by a different count in each lane), and one arithmetic shift right by
// 16 - W sign-extends the eight fields at once.  Without, each half of the
// group, four fields, is read as a 64-bit word from its byte and spread
// into the word's four 16-bit quarters by two shift-or steps, both halves
// at once in the two words of a register; shifting each quarter left then
// right by 16 - W drops what lies above its field and sign-extends it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crunch/bit_reader.hpp"
#include "crunch/format.hpp"
#include "crunch/kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SPOT_CRUNCH_VECTOR_FIELDS 1
#else
#define SPOT_CRUNCH_VECTOR_FIELDS 0
#endif

namespace spot::crunch {

// Field widths cut eight at a time.
inline constexpr unsigned kVectorFieldMin = 4, kVectorFieldMax = 8;
// Values cut_fields_vector may write past the n asked for, and bytes it
// may read past the byte of the last field.
inline constexpr std::size_t kVectorFieldSlack = 7;
inline constexpr std::size_t kVectorFieldReach = 16;

#if SPOT_CRUNCH_VECTOR_FIELDS

// The shuffle and the multipliers for eight fields of W bits from bit s.
struct FieldGroup {
  alignas(16) std::array<std::uint8_t, 16> shuffle;
  alignas(16) std::array<std::uint16_t, 8> multiplier;
};

template <unsigned W> constexpr std::array<FieldGroup, 8> field_groups() {
  std::array<FieldGroup, 8> groups{};
  for (unsigned s = 0; s < 8; ++s)
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned first = s + k * W; // the field's first bit
      groups[s].shuffle[2 * k] = static_cast<std::uint8_t>(first / 8);
      groups[s].shuffle[2 * k + 1] = static_cast<std::uint8_t>(first / 8 + 1);
      groups[s].multiplier[k] = static_cast<std::uint16_t>(1u << (16 - W - first % 8));
    }
  return groups;
}
template <unsigned W> inline constexpr std::array<FieldGroup, 8> kFieldGroups = field_groups<W>();

// Cuts the n fields of W bits from bit `bit` of data into d[0..n), each
// sign-extended to 16 bits; may write d[n .. n + kVectorFieldSlack) and
// read up to kVectorFieldReach bytes past the last field's last byte.
template <unsigned W>
[[gnu::target("ssse3")]] void cut_group_fields(const std::uint8_t *data, std::uint64_t bit,
                                                std::int16_t *d, unsigned n) {
  static_assert(W >= kVectorFieldMin && W <= kVectorFieldMax);
  const FieldGroup &group = kFieldGroups<W>[bit % 8];
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(group.shuffle.data()));
  const __m128i multiplier =
      _mm_load_si128(reinterpret_cast<const __m128i *>(group.multiplier.data()));
  const std::uint8_t *p = data + bit / 8;
  // Invariant: p is the byte of field i's group, which begins at bit s of it.
  for (unsigned i = 0; i < n; i += 8, p += W) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i top = _mm_mullo_epi16(_mm_shuffle_epi8(bytes, shuffle), multiplier);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_srai_epi16(top, 16 - W));
  }
}

// The same without shuffles (SSE2, which every x86-64 processor has).
template <unsigned W>
[[gnu::target("sse2")]] void spread_group_fields(const std::uint8_t *data, std::uint64_t bit,
                                                  std::int16_t *d, unsigned n) {
  static_assert(W >= kVectorFieldMin && W <= kVectorFieldMax);
  // The second half begins 4W bits after the first: `half` bytes and, for
  // an odd W, 4 bits more.
  constexpr unsigned half = 4 * W / 8, odd = 4 * W % 8;
  constexpr std::uint64_t kPairs = (std::uint64_t{1} << (2 * W)) - 1;
  const __m128i fields = _mm_set1_epi64x(static_cast<long long>((std::uint64_t{1} << (4 * W)) - 1));
  const __m128i pairs = _mm_set1_epi64x(static_cast<long long>(kPairs | kPairs << 32));
  const __m128i s = _mm_cvtsi32_si128(static_cast<int>(bit % 8));
  const std::uint8_t *p = data + bit / 8;
  // Invariant: p is the byte of field i's group, which begins at bit s of it.
  for (unsigned i = 0; i < n; i += 8, p += W) {
    __m128i x = _mm_srl_epi64(
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + half))),
        s);
    if constexpr (odd != 0)
      x = _mm_castpd_si128(
          _mm_move_sd(_mm_castsi128_pd(_mm_srli_epi64(x, odd)), _mm_castsi128_pd(x)));
    // Two fields in each 32-bit half of a word, then one in each quarter.
    x = _mm_and_si128(x, fields);
    x = _mm_and_si128(_mm_or_si128(x, _mm_slli_epi64(x, 32 - 2 * W)), pairs);
    x = _mm_or_si128(x, _mm_slli_epi64(x, 16 - W));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                     _mm_srai_epi16(_mm_slli_epi16(x, 16 - W), 16 - W));
  }
}

#endif

// Cuts the next n fields of width code width_code (n no more than the
// chunk has left) into d[0..n), eight at a time as `cut` says, and moves the
// reader past them, if the width allows; returns whether it did.  The
// reader is at bit `bit` of data.  May write d[n .. n + kVectorFieldSlack)
// and read kVectorFieldReach bytes past the byte of the last field.
inline bool cut_fields_vector(FieldCut cut, unsigned width_code, const std::uint8_t *data,
                              std::uint64_t bit, BitReader &bits, std::int16_t *d, unsigned n) {
#if SPOT_CRUNCH_VECTOR_FIELDS
  const unsigned width = bitdecode[width_code];
  if (cut == FieldCut::one_at_a_time || width < kVectorFieldMin || width > kVectorFieldMax)
    return false;
  with_width(width_code, [&]<unsigned W>() {
    if constexpr (W >= kVectorFieldMin && W <= kVectorFieldMax) {
      if (cut == FieldCut::shuffled) return cut_group_fields<W>(data, bit, d, n);
      spread_group_fields<W>(data, bit, d, n);
    }
  });
  bits = BitReader::at(data, bit + std::uint64_t{n} * width);
  return true;
#else
  (void)cut, (void)width_code, (void)data, (void)bit, (void)bits, (void)d, (void)n;
  return false;
#endif
}

} // namespace spot::crunch
