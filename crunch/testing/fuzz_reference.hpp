// The oracle of the crunch fuzz targets: the plain reference decoder, built
// without the fuzzer's coverage instrumentation, so that its branches
// neither slow the fuzzing down nor steer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spot::crunch::testing {

// The x*y pixels (none unless both are positive) that the reference decoder
// makes of data[0, size), reading 0xFF bytes past its end.  The pixels
// start as zeros, which an image one pixel wide reads as the above-right
// neighbour of the pixel being decoded.
std::vector<std::int16_t> reference_pixels(const std::uint8_t *data, std::size_t size,
                                           std::int32_t x, std::int32_t y);

} // namespace spot::crunch::testing
