// Fuzz target: get_crunch, get_crunch_size and crunch_load on arbitrary file
// bytes, most of them files that end early.
//
// The loader's own header search (find_header) sizes the host array: exactly
// the X*Y pixels of the header, none when there is no header or X*Y is not
// positive, so that AddressSanitizer reports every write that the header does
// not allow.  The pixels and the status must be the reference decoder's, fed
// the bytes after the header: its pixels while their fields lie in the file,
// then zeros, with every kernel the processor runs.  The size query must
// agree with the search, and crunch_load into an array one pixel short must
// refuse and write nothing.  The writer's check of a text part
// (header_line_in) must agree with the search.  Headers of more than
// kMaxPixels pixels (512 by 512) are skipped: the inputs are a few KiB,
// larger images only decode more zeros, and the reference decoder's time
// grows with the pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/format.hpp"
#include "crunch/kernels/kernels.hpp"
#include "crunch/loader.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/testing/fuzz_reference.hpp"
#include "crunch/testing/guard.hpp"
#include "host/host.h"
#include "host/testing/mem_file.hpp"
#include "host/testing/stdout.hpp"

namespace {

constexpr std::int64_t kMaxPixels = std::int64_t{1} << 18;

struct Found {
  spot::crunch::Header header;
  std::size_t data_start = 0; // the byte after the header's newline
};

Found search(const char *path) {
  std::FILE *file = std::fopen(path, "rb");
  if (!file) std::abort();
  Found found;
  {
    spot::crunch::PackedInput input(file);
    found.header = spot::crunch::find_header(input);
    found.data_start = static_cast<std::size_t>(input.offset());
  }
  std::fclose(file);
  return found;
}

[[noreturn]] void fail(const char *what, const spot::crunch::Header &h) {
  std::fprintf(stderr, "%s (header status %d, X %d, Y %d)\n", what, h.status, h.dims.x, h.dims.y);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static spot::host::QuietStdout quiet_stdout; // the lines of the calls that print
  static spot::host::MemFile file;
  file.assign(data, size);

  const Found found = search(file.path());
  const spot::crunch::Header &header = found.header;
  const std::int64_t pixels =
      header.status == 0 ? spot::crunch::pixel_count(header.dims.x, header.dims.y) : 0;
  if (pixels > kMaxPixels) return 0;

  std::int32_t dims[2] = {-9, -9}, size_status = -9;
  HostString name{0, const_cast<char *>(file.path())};
  void *size_argv[] = {&name, dims, &size_status};
  get_crunch_size(3, size_argv);
  if (size_status != header.status || dims[0] != header.dims.x || dims[1] != header.dims.y)
    fail("get_crunch_size differs from the header search", header);

  // Both arrays start as zeros (see reference_pixels).
  const auto image = std::make_unique<std::int16_t[]>(static_cast<std::size_t>(pixels));
  std::int32_t status = -9, quiet = size & 1;
  void *argv[] = {image.get(), &name, &status, &quiet};
  get_crunch(4, argv);

  // The writer's check of a text part agrees with the search: the text
  // before a header holds none, and with the header's line it does.
  const bool found_one = header.status == 0 || header.status == CRUNCH_BAD_DIMENSIONS;
  const auto *text = reinterpret_cast<const char *>(data);
  if (found_one && (spot::crunch::header_line_in(text, header.text_end) != 0 ||
                    spot::crunch::header_line_in(text, found.data_start) == 0))
    fail("the text check differs from the header search", header);

  if (header.status != 0) {
    if (status != header.status) fail("get_crunch status differs from the header search", header);
    return 0;
  }
  const spot::crunch::testing::ReferenceImage expected = spot::crunch::testing::reference_pixels(
      data + found.data_start, size - found.data_start, header.dims.x, header.dims.y);
  if (static_cast<std::size_t>(status) != expected.held)
    fail("get_crunch status differs from the pixels the reference decoder holds", header);
  if (std::memcmp(image.get(), expected.pixels.data(), expected.pixels.size() * 2) != 0)
    fail("get_crunch differs from the reference decoder", header);

  // The same with every other kernel the processor runs.
  for (const spot::crunch::Kernel &kernel : spot::crunch::kernels_here()) {
    if (&kernel == &spot::crunch::chosen_kernel()) continue;
    const spot::crunch::ForcedKernel forced(kernel);
    const auto again = std::make_unique<std::int16_t[]>(static_cast<std::size_t>(pixels));
    if (crunch_load(file.path(), again.get(), static_cast<std::size_t>(pixels)) != status ||
        std::memcmp(again.get(), expected.pixels.data(), expected.pixels.size() * 2) != 0)
    {
      std::fprintf(stderr, "with the %s kernel: ", kernel.name);
      fail("crunch_load differs from the reference decoder", header);
    }
  }

  using spot::crunch::testing::kSentinel;
  std::vector<std::int16_t> short_array(static_cast<std::size_t>(pixels - 1), kSentinel);
  if (crunch_load(file.path(), short_array.data(), short_array.size()) != CRUNCH_TOO_SMALL ||
      short_array != std::vector<std::int16_t>(short_array.size(), kSentinel))
    fail("crunch_load into a short array does not refuse", header);
  return 0;
}
