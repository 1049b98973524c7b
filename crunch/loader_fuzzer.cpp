// Fuzz target: get_crunch on arbitrary file bytes.
//
// The header is also looked for here, the plain way (pieces of at most 4095
// characters, each matched when it ends in a newline, the first with two
// non-zero numbers wins), and the host array gets exactly the X*Y pixels of
// that header, none when there is no header or X*Y is not positive: so
// AddressSanitizer reports every write that the header does not allow.  The
// pixels must equal the reference decoder's, fed the bytes after that header
// and 0xFF past the end.  Headers of more than kMaxPixels pixels (512 by
// 512) are skipped: the inputs are a few KiB, larger images only decode
// longer runs of the same chunks (mostly of the 0xFF past the end), and the
// reference decoder's time grows with the pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/format.hpp"
#include "crunch/testing/fuzz_reference.hpp"
#include "crunch/loader.hpp"
#include "host/host.h"
#include "host/testing/mem_file.hpp"
#include "host/testing/stdout.hpp"

namespace {

constexpr std::int64_t kMaxPixels = std::int64_t{1} << 18;
constexpr std::size_t kPieceChars = 4095;

struct Header {
  spot::crunch::Dimensions dims;
  std::size_t data_start = 0; // the byte after the header's newline
};

Header find_header(const std::uint8_t *data, std::size_t size) {
  std::string piece;
  for (std::size_t pos = 0; pos < size;) {
    piece.assign(1, '\n');
    bool ends_line = false;
    while (!ends_line && piece.size() <= kPieceChars && pos < size) {
      piece += static_cast<char>(data[pos++]);
      ends_line = piece.back() == '\n';
    }
    if (!ends_line) continue;
    const spot::crunch::Dimensions dims = spot::crunch::match_header(piece.c_str());
    if (dims.x != 0 && dims.y != 0) return {dims, pos};
  }
  return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static spot::host::QuietStdout quiet; // "Filename = ..." on every call
  static spot::host::MemFile file;

  const Header header = find_header(data, size);
  const std::int64_t pixels = spot::crunch::pixel_count(header.dims.x, header.dims.y);
  if (pixels > kMaxPixels) return 0;
  file.assign(data, size);

  const auto image = std::make_unique<std::int16_t[]>(static_cast<std::size_t>(pixels));
  HostString name{0, const_cast<char *>(file.path())};
  void *argv[] = {image.get(), &name};
  get_crunch(2, argv);

  // Both arrays start as zeros (see reference_pixels).
  const std::vector<std::int16_t> expected = spot::crunch::testing::reference_pixels(
      data + header.data_start, size - header.data_start, header.dims.x, header.dims.y);
  if (pixels > 0 && std::memcmp(image.get(), expected.data(), expected.size() * 2) != 0) {
    std::fprintf(stderr, "get_crunch differs from the reference decoder (X %d, Y %d)\n",
                 header.dims.x, header.dims.y);
    std::abort();
  }
  return 0;
}
