// Fuzz target: the packer on arbitrary images.
//
// Input: two bytes for x (1 to 512) and one for y (1 to 128), then the
// pixels, 16-bit little-endian, repeated to fill the image (zeros when there
// are none), so that images cross the packer's blocks of 2048 values.
// Images one pixel wide are cut to two rows (the format cannot hold more).
// The packed data must hold every pixel and decode, by the reference
// decoder, to exactly the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crunch/encoder.hpp"
#include "crunch/testing/collect.hpp"
#include "crunch/testing/fuzz_reference.hpp"

namespace {

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const std::int32_t x = 1 + ((data[0] | data[1] << 8) & 511);
  std::int32_t y = 1 + (data[2] & 127);
  if (x == 1 && y > 2) y = 2;
  const std::uint8_t *bytes = data + 3;
  const std::size_t pairs = (size - 3) / 2;
  std::vector<std::int16_t> image(static_cast<std::size_t>(x) * y);
  for (std::size_t i = 0; pairs > 0 && i < image.size(); ++i) {
    const std::size_t k = i % pairs;
    image[i] = static_cast<std::int16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
  }

  spot::crunch::testing::Collected out;
  if (spot::crunch::pack_image(image.data(), x, y, out) != spot::crunch::PackResult::kDone) std::abort();
  const auto decoded = spot::crunch::testing::reference_pixels(out.all.data(), out.all.size(), x, y);
  if (decoded.held != image.size() || decoded.pixels != image) {
    std::fprintf(stderr, "the packed %d x %d image does not decode to itself\n", x, y);
    std::abort();
  }
  return 0;
}
