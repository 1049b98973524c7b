// The packed-data decoder written plainly, as the format describes it: a
// 32-bit accumulator filled from the current byte, fields cut with setbits,
// the prediction chosen per pixel.  Slow; the fast decoder is checked
// against it, and the benchmarks time it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "crunch/format.hpp"

namespace spot::crunch::testing {

// next_byte() returns the next byte of the stream, 0xFF past its end (as
// the library reads it).  x and y as for unpack_word.  Decodes all x*y
// pixels and returns how many lie in the first data_bits bits of the stream:
// the pixels up to the last whose field ends there.  The library keeps those
// and sets the later ones to 0.
template <class NextByte>
std::int64_t reference_unpack(NextByte next_byte, std::int32_t x, std::int32_t y,
                              std::int16_t *image,
                              std::uint64_t data_bits = UINT64_MAX) {
  const std::int64_t total = pixel_count(x, y);
  std::uint32_t accumulator = 0; // the next bit of the stream in bit 0
  unsigned valid = 0;            // bits held in accumulator, 0 to 32
  std::uint32_t byte = 0;        // the current byte's bits not yet moved
  unsigned byte_bits = 0;
  std::uint64_t bytes_read = 0;
  std::int64_t held = 0;

  auto refill = [&] {
    if (byte_bits == 0) {
      byte = next_byte();
      byte_bits = 8;
      ++bytes_read;
    }
    const unsigned moved = std::min(byte_bits, 32 - valid);
    accumulator |= (byte & setbits[moved]) << valid;
    byte >>= moved;
    byte_bits -= moved;
    valid += moved;
  };
  auto take = [&](unsigned n) {
    while (valid < n) refill();
    const std::uint32_t v = accumulator & setbits[n];
    accumulator = n == 32 ? 0 : accumulator >> n;
    valid -= n;
    return v;
  };
  // Bits of the stream taken so far.
  auto position = [&] { return 8 * bytes_read - byte_bits - valid; };

  for (std::int64_t i = 0; i < total;) {
    const std::uint32_t h = take(6);
    const unsigned width = bitdecode[h >> 3];
    for (std::uint32_t k = 0; k < (1u << (h & 7)) && i < total; ++k, ++i) {
      std::uint32_t d = take(width);
      if (width > 0 && (d >> (width - 1)) & 1) d |= ~setbits[width];
      std::int32_t prediction;
      if (i == 0)
        prediction = 0;
      else if (i <= x)
        prediction = image[i - 1];
      else
        prediction =
            (image[i - x - 1] + image[i - x] + image[i - x + 1] + image[i - 1] + 2) / 4;
      image[i] = static_cast<std::int16_t>(static_cast<std::uint32_t>(prediction) + d);
      if (position() <= data_bits) held = i + 1;
    }
  }
  return held;
}

} // namespace spot::crunch::testing
