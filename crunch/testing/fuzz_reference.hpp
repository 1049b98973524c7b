// The oracle of the crunch fuzz targets: the plain reference decoder, built
// without the fuzzer's coverage instrumentation, so that its branches
// neither slow the fuzzing down nor steer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spot::crunch::testing {

struct ReferenceImage {
  std::vector<std::int16_t> pixels;
  std::size_t held = 0; // pixels whose field lies wholly in the data
};

// The x*y pixels (none unless both are positive) that the library makes of
// the packed data data[0, size): the reference decoder's pixels, reading
// 0xFF bytes past the end, with every pixel whose field does not lie wholly
// in the data set to 0.  The pixels start as zeros, which an image one pixel
// wide reads as the above-right neighbour of the pixel being decoded.
ReferenceImage reference_pixels(const std::uint8_t *data, std::size_t size, std::int32_t x,
                                std::int32_t y);

} // namespace spot::crunch::testing
