// The packed image format: its width table, the four-neighbour prediction
// shared by the decoder and the difference stage, and the decoder.
//
// Packed data is a sequence of chunks read least significant bit first,
// with no padding anywhere:
//   bits 0-2  count exponent p: the chunk holds 2^p values (1 to 128)
//   bits 3-5  width code c: every value is a field of bitdecode[c] bits
//   then      2^p two's-complement fields, each the difference between a
//             pixel and its prediction
// Pixel i of an image x wide is predicted as 0 for i = 0, as pixel i-1 for
// 1 <= i <= x, and from its four neighbours (four_neighbour) beyond; the
// neighbours are found by index alone, so they wrap across row ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crunch/crunch.h"

namespace spot::crunch {

class PackedInput;
struct Kernel;

inline constexpr std::array<unsigned, 8> bitdecode = {0, 4, 5, 6, 7, 8, 16, 32};
inline constexpr unsigned kChunkHeaderBits = 6;
inline constexpr unsigned kMaxChunkValues = 128;
inline constexpr unsigned kMaxChunkBits = kChunkHeaderBits + kMaxChunkValues * 32;

// A chunk, or the part of one not yet decoded: how many values, and the
// width code of their fields.
struct Chunk {
  unsigned pending = 0;
  unsigned width_code = 0;
};

// The chunk of a header, the 6 bits of its place in the stream.
constexpr Chunk chunk_of_header(unsigned header) { return {1u << (header & 7), header >> 3}; }

// Pixels in an x-by-y image: none unless both dimensions are positive (two
// negative ones must not multiply into a positive count).
inline std::int64_t pixel_count(std::int32_t x, std::int32_t y) {
  return x > 0 && y > 0 ? std::int64_t{x} * y : 0;
}

// The sum of the pixels above-left, above, above-right and left, plus 2,
// over 4 with the quotient truncated toward zero: a neighbour sum of -7
// predicts -1 where a shift would give -2.
inline std::int32_t four_neighbour(std::int32_t above_left, std::int32_t above,
                                   std::int32_t above_right, std::int32_t left) {
  return (above_left + above + above_right + left + 2) / 4;
}

// The prediction of the pixel at p (index > x) of an image x wide.
inline std::int32_t predict_interior(const std::int16_t *p, std::ptrdiff_t x,
                                     std::int32_t left) {
  return four_neighbour(p[-x - 1], p[-x], p[-x + 1], left);
}

// Decodes the packed data at the input's position into the x*y pixels of
// image with the kernel given and returns how many of them the file holds:
// the pixels whose field (and the header of its chunk) lies wholly inside
// the file, x*y for complete data.  Those keep their exact values; every
// later pixel is set to 0, never decoded from bytes past the end.  Reads
// and writes nothing unless x and y are both positive; stops after x*y
// pixels even inside a chunk.
std::size_t unpack_word(PackedInput &input, std::int32_t x, std::int32_t y, std::int16_t *image,
                        const Kernel &kernel);

} // namespace spot::crunch
