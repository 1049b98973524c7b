// Fuzz target: the raw readers on short files, with any count, offset and
// scale.  Input layout:
//   byte 0      bits 0-1: the reader (0 ii_swap, 1 no_swap, 2 and 3 iq_swap);
//               bit 2: name a file that does not exist;
//               bit 3: pass a status argument; bit 4: and a quiet one,
//               bit 5 its value
//   bytes 1-4   count, int32 little-endian; one above kMaxCount is taken
//               modulo kMaxCount + 1 (negative ones stay)
//   bytes 5-8   offset, int32 little-endian
//   bytes 9-12  scale, the bits of a float, little-endian
//   the rest    the file
// The array has exactly max(count, 0) elements and argv exactly argc, so
// AddressSanitizer reports any write past them or a read of an argument that
// was not passed; each element must be the stored value by definition, 0
// where the file does not hold both its bytes.  A negative offset cannot be
// sought to: every element is 0.  When the file cannot be opened nothing may
// be written.  The status must be the number of values the file held, or -1
// for a missing file or a negative offset (0 for a count of 0 or less).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "host/host.h"
#include "host/testing/mem_file.hpp"
#include "host/testing/stdout.hpp"
#include "rawread/rawread.h"

namespace {

constexpr std::int32_t kMaxCount = 2 * 65536 + 8; // crosses two block boundaries
constexpr std::int32_t kUntouched = -7;
constexpr std::size_t kHeaderBytes = 13;

std::uint32_t le32(const std::uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

// iq_swap's conversion in its plain form: the integer square rounded to
// float, scaled in float, truncated; saturated outside int32, 0 for NaN.
std::int32_t scaled_square(std::uint32_t v, float scale) {
  const float x = static_cast<float>(v * v) * scale;
  if (x != x) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static spot::host::QuietStdout quiet; // "Filename = ..." on every call
  static spot::host::MemFile file;
  if (size < kHeaderBytes) return 0;
  const unsigned reader = data[0] & 3;
  const bool missing = data[0] & 4;
  std::int32_t count = static_cast<std::int32_t>(le32(data + 1));
  if (count > kMaxCount) count %= kMaxCount + 1;
  std::int32_t offset = static_cast<std::int32_t>(le32(data + 5));
  float scale = std::bit_cast<float>(le32(data + 9));
  const std::uint8_t *bytes = data + kHeaderBytes;
  const std::size_t file_size = size - kHeaderBytes;

  file.assign(bytes, file_size);
  HostString name{0, const_cast<char *>(missing ? "/nonexistent/spot-raw" : file.path())};
  const auto n = static_cast<std::size_t>(count > 0 ? count : 0);
  const auto out = std::make_unique<std::int32_t[]>(n);
  std::fill_n(out.get(), n, kUntouched);
  std::int32_t status = kUntouched, silent = data[0] >> 5 & 1;
  std::vector<void *> argv = {out.get(), &count, &name, &offset};
  if (reader >= 2) argv.push_back(&scale);
  if (data[0] & 8) argv.push_back(&status);
  if (data[0] & 8 && data[0] & 16) argv.push_back(&silent);
  HostEntry *const entries[] = {ii_swap, no_swap, iq_swap, iq_swap};
  entries[reader](static_cast<int>(argv.size()), argv.data());

  const bool positioned = !missing && offset >= 0;
  std::int32_t held = 0; // values whose two bytes the file holds
  for (std::size_t k = 0; k < n; ++k) {
    std::int32_t expected = missing ? kUntouched : 0;
    const std::int64_t at = offset + 2 * static_cast<std::int64_t>(k);
    if (positioned && at + 1 < static_cast<std::int64_t>(file_size)) {
      const std::uint8_t b0 = bytes[at], b1 = bytes[at + 1];
      ++held;
      switch (reader) {
      case 0: expected = b0 | b1 << 8; break;
      case 1: expected = b0 << 8 | b1; break;
      default: expected = scaled_square(b0 | b1 << 8, scale);
      }
    }
    if (out[k] != expected) {
      std::fprintf(stderr, "reader %u, count %d, offset %d: element %zu is %d, not %d\n", reader,
                   count, offset, k, out[k], expected);
      std::abort();
    }
  }
  const std::int32_t expected_status =
      data[0] & 8 ? (missing || (count > 0 && offset < 0) ? -1 : held) : kUntouched;
  if (status != expected_status) {
    std::fprintf(stderr, "reader %u, count %d, offset %d: status %d, not %d\n", reader, count,
                 offset, status, expected_status);
    std::abort();
  }
  return 0;
}
