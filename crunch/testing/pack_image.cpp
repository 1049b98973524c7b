// pack_image RAW X Y OUT
// Reads X*Y pixels, little-endian 16-bit two's complement, row-major, from
// RAW and writes OUT as a packed image file, so that scripts can make test
// images.  Exit status 1 with a line on standard error on any failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crunch/testing/packer.hpp"

namespace {

int dimension(const char *text) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return *text && !*end && v > 0 && v <= 9999 ? static_cast<int>(v) : 0;
}

} // namespace

int main(int argc, char **argv) {
  const int x = argc == 5 ? dimension(argv[2]) : 0;
  const int y = argc == 5 ? dimension(argv[3]) : 0;
  if (!x || !y) {
    std::fprintf(stderr, "usage: pack_image RAW X Y OUT   (X and Y from 1 to 9999)\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pack_image: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  const std::size_t count = static_cast<std::size_t>(x) * static_cast<std::size_t>(y);
  if (raw.size() != 2 * count) {
    std::fprintf(stderr, "pack_image: %s holds %zu bytes, %zu expected\n", argv[1], raw.size(),
                 2 * count);
    return 1;
  }
  std::vector<std::int16_t> image(count);
  for (std::size_t i = 0; i < count; ++i)
    image[i] = static_cast<std::int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  try {
    spot::crunch::testing::write_packed_file(argv[4], image, x, y);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pack_image: %s\n", e.what());
    return 1;
  }
  return 0;
}
