// Decoding a stretch of a row as several chains of pixels side by side.
//
// Each pixel waits for its left neighbour through an add, a shift, an add
// and the cut to 16 bits: one chain of pixels keeps a core's arithmetic
// units mostly idle.  A stretch of a row whose row above is decoded is
// therefore decoded in two steps: first its differences are cut from the
// data into a buffer of terms (no chain from one field to the next but the
// bit position), then the pixels are added up in kLanes lanes side by
// side.  Each lane but the first begins from a guess, the pixel above-left
// standing in for the left neighbour.  An error in a left neighbour
// reaches the next pixel divided by four, so a guessed lane agrees with
// the true pixels after a few pixels; once the lane on its left is done,
// the lane is decoded again from its first pixel with the true neighbour
// until a pixel comes out as it stands.  Where the kernel has them, long
// stretches go to 32, 16 or 8 such lanes instead (wide_rows.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crunch/bit_reader.hpp"

namespace spot::crunch {

// Lanes decoded side by side, and the fewest pixels a lane is given.
inline constexpr unsigned kLanes = 4;
inline constexpr std::size_t kMinLane = 8;

// What the pixels of a stretch are decoded from besides their left
// neighbours, pixel c's at index c of each array: the pixels above-left,
// above and above-right summed, plus 2, and the difference cut to 16 bits
// (only those reach a pixel).
struct Terms {
  std::int32_t *sum;
  std::int16_t *d;

  Terms operator+(std::size_t k) const { return {sum + k, d + k}; }
};

// Cuts the next n fields of width code width_code (n no more than the
// chunk has left) into d[0..n).
inline void read_fields(unsigned width_code, BitReader &bits, std::int16_t *d, unsigned n) {
  with_width(width_code, [&]<unsigned W>() {
    for_each_field<W>(bits, n, [&](std::int32_t field) { *d++ = static_cast<std::int16_t>(field); });
  });
}

// The pixel of a term's sum, its left neighbour and its difference d,
// sign-extended.  For a sum of 0 or more the truncating quotient is a
// shift, so the chain from left to the pixel is an add, a shift, an add and
// the cut to 16 bits.
inline std::int32_t pixel_of(std::int32_t sum_above, std::int32_t left, std::int32_t d) {
  const std::int32_t sum = sum_above + left;
  if (sum < 0) [[unlikely]]
    return static_cast<std::int16_t>(sum / 4 + d);
  return static_cast<std::int16_t>((sum >> 2) + d);
}

// The sums of terms 0 to n - 1, from the row above (above[-1..n]).
inline void sum_above(const std::int16_t *above, std::int32_t *sum, std::size_t n) {
  const std::int16_t *above_left = above - 1, *above_right = above + 1;
  for (std::size_t c = 0; c < n; ++c) sum[c] = above_left[c] + above[c] + above_right[c] + 2;
}

// Decodes row[c..end) again from the left neighbour of c, until a pixel
// comes out as it stands (the rest, decoded from it, stands too).
inline void repair_lane(std::int16_t *row, const Terms &terms, std::size_t c, std::size_t end) {
  for (std::int32_t left = row[c - 1]; c < end; ++c) {
    const std::int32_t pixel = pixel_of(terms.sum[c], left, terms.d[c]);
    if (pixel == row[c]) return;
    row[c] = static_cast<std::int16_t>(left = pixel);
  }
}

// Decodes row[0..n) from terms 0 to n - 1, row[-1] decoded, in four lanes of
// equal length, the last one taking the rest.  (Written out lane by lane:
// kept in arrays, the lanes' pixels went through memory.)
inline void decode_lanes(std::int16_t *row, const std::int16_t *above, const Terms &terms,
                         std::size_t n) {
  static_assert(kLanes == 4);
  const std::size_t length = n / 4;
  const std::size_t first[] = {0, length, 2 * length, 3 * length, n};
  std::size_t c0 = first[0], c1 = first[1], c2 = first[2], c3 = first[3];
  std::int32_t left0 = row[-1], left1 = above[c1 - 1], left2 = above[c2 - 1],
               left3 = above[c3 - 1];
  auto step = [&](std::size_t &c, std::int32_t &left) {
    left = pixel_of(terms.sum[c], left, terms.d[c]);
    row[c++] = static_cast<std::int16_t>(left);
  };
  // Invariant: lane j holds row[first[j]..cj), decoded from its first
  // pixel's left neighbour as leftj stood for it.
  while (c0 < first[1]) {
    step(c0, left0);
    step(c1, left1);
    step(c2, left2);
    step(c3, left3);
  }
  while (c3 < n) step(c3, left3);
  for (unsigned j = 1; j < 4; ++j) repair_lane(row, terms, first[j], first[j + 1]);
}

// Decodes row[0..n) of a row (not the first of the image; row[0] not its
// first pixel), row[-1] and the row above decoded, their differences in
// terms 0 to n - 1; in lanes when there is room for them.  Reads above[-1..n]
// (for the last pixel of a row, above[n] is the row's own first pixel).
inline void decode_stretch(std::int16_t *row, const std::int16_t *above, const Terms &terms,
                           std::size_t n) {
  sum_above(above, terms.sum, n);
  if (n >= kLanes * kMinLane) return decode_lanes(row, above, terms, n);
  std::int32_t left = row[-1];
  // Invariant: left is row[c - 1].
  for (std::size_t c = 0; c < n; ++c)
    row[c] = static_cast<std::int16_t>(left = pixel_of(terms.sum[c], left, terms.d[c]));
}

} // namespace spot::crunch
