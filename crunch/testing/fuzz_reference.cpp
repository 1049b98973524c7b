#include "crunch/testing/fuzz_reference.hpp"

#include "crunch/format.hpp"
#include "crunch/testing/reference_decoder.hpp"

namespace spot::crunch::testing {

std::vector<std::int16_t> reference_pixels(const std::uint8_t *data, std::size_t size,
                                           std::int32_t x, std::int32_t y) {
  std::vector<std::int16_t> pixels(static_cast<std::size_t>(pixel_count(x, y)));
  std::size_t next = 0;
  testing::reference_unpack([&]() -> std::uint32_t { return next < size ? data[next++] : 0xFF; },
                            x, y, pixels.data());
  return pixels;
}

} // namespace spot::crunch::testing
