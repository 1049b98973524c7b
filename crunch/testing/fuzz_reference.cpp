/*
 * Runs the reference decoder over an in-memory buffer, feeding it 0xFF once the bytes run out,
 * then zeroes every pixel past the count it reports as held.
 */
#include "crunch/testing/fuzz_reference.hpp"

#include <algorithm>

#include "crunch/format.hpp"
#include "crunch/testing/reference_decoder.hpp"

namespace spot::crunch::testing {

ReferenceImage reference_pixels(const std::uint8_t *data, std::size_t size, std::int32_t x,
                                std::int32_t y) {
  ReferenceImage out;
  out.pixels.resize(static_cast<std::size_t>(pixel_count(x, y)));
  std::size_t next = 0;
  // The last argument is the data's length in bits, e.g. 24 for 3 bytes.
  out.held = static_cast<std::size_t>(testing::reference_unpack(
      [&]() -> std::uint32_t { return next < size ? data[next++] : 0xFF; }, x, y,
      out.pixels.data(), std::uint64_t{size} * 8));
  std::fill(out.pixels.begin() + static_cast<std::ptrdiff_t>(out.held), out.pixels.end(),
            std::int16_t{0});
  return out;
}

} // namespace spot::crunch::testing
