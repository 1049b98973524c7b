// Fuzz target: the decoder on arbitrary bit streams.
//
// Input: two 16-bit little-endian numbers, reduced to -kMaxSide..kMaxSide so
// that zero and negative dimensions come up too, give x and y; the rest is
// the packed data.  The image array has exactly x*y pixels (none unless both
// are positive), so AddressSanitizer reports any write past them.  The count
// of pixels held in the data and the pixels must equal the reference
// decoder's, with every kernel the processor runs: its pixels while their
// fields lie in the data, then zeros.  The wide lanes of every kernel that
// has them must decode every row of the reference image from its
// differences (the decoder gives them only rows wider than any here).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crunch/format.hpp"
#include "crunch/testing/fuzz_reference.hpp"
#include "crunch/testing/guard.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/kernels/kernels.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/kernels/wide_rows.hpp"
#include "host/testing/mem_file.hpp"

namespace {

constexpr int kMaxSide = 128;

std::int32_t side(const std::uint8_t *p) {
  return static_cast<std::int16_t>(p[0] | p[1] << 8) % (kMaxSide + 1);
}

// Decodes each row of image after the first (but its first pixel) from the
// image's differences with one WideRows of the kernel's lanes, as the
// decoder does, and aborts unless the image comes back.
void check_wide_rows(const std::vector<std::int16_t> &image, std::int32_t x, std::int32_t y,
                     const spot::crunch::Kernel &kernel) {
  const auto n = static_cast<std::size_t>(x - 1);
  spot::crunch::WideRows wide(n, kernel);
  if (!wide) return;
  const std::vector<std::int32_t> values = spot::crunch::testing::differences(image, x, y);
  const std::vector<std::int16_t> d(values.begin(), values.end());
  std::vector<std::int16_t> out = image;
  for (std::size_t first = static_cast<std::size_t>(x); first < out.size(); first += n + 1) {
    std::int16_t *row = out.data() + first + 1;
    std::fill(row, row + n, spot::crunch::testing::kSentinel);
    if (!wide.decode(row, row - x, d.data() + first + 1, n)) std::abort();
  }
  if (out != image) {
    std::fprintf(stderr, "WideRows of the %s kernel differs from the image decoded (x %d, y %d)\n",
                 kernel.name, x, y);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static spot::host::MemFile file;
  if (size < 4) return 0;
  const std::int32_t x = side(data), y = side(data + 2);
  const std::uint8_t *stream = data + 4;
  const std::size_t stream_size = size - 4;
  const auto pixels = static_cast<std::size_t>(spot::crunch::pixel_count(x, y));

  file.assign(stream, stream_size);
  // Both arrays start as zeros (see reference_pixels).
  const spot::crunch::testing::ReferenceImage expected =
      spot::crunch::testing::reference_pixels(stream, stream_size, x, y);
  const auto image = std::make_unique<std::int16_t[]>(pixels);
  for (const spot::crunch::Kernel &kernel : spot::crunch::kernels_here()) {
    std::FILE *in = std::fopen(file.path(), "rb");
    if (!in) std::abort();
    std::fill(image.get(), image.get() + pixels, std::int16_t{0});
    std::size_t held = 0;
    {
      spot::crunch::PackedInput input(in);
      held = spot::crunch::unpack_word(input, x, y, image.get(), kernel);
    }
    std::fclose(in);
    if (held != expected.held ||
        (pixels > 0 && std::memcmp(image.get(), expected.pixels.data(), pixels * 2) != 0)) {
      std::fprintf(stderr, "unpack_word with the %s kernel differs from the reference decoder "
                   "(x %d, y %d): %zu pixels held, %zu expected\n", kernel.name, x, y, held,
                   expected.held);
      std::abort();
    }
  }
  for (const spot::crunch::Kernel &kernel : spot::crunch::kernels_here())
    if (kernel.wide_lanes && x > static_cast<std::int32_t>(kernel.wide_lanes) && y > 1)
      check_wide_rows(expected.pixels, x, y, kernel);
  return 0;
}
