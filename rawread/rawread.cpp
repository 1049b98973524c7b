// The raw readers share everything but the conversion of one stored value,
// which is a template parameter: the file is read in blocks of 65536 values,
// one fread each, and each block converted from the buffer in one pass.
#include "rawread/rawread.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "host/host.h"

namespace spot::rawread {
namespace {

constexpr std::int32_t kBlockValues = 65536;
constexpr std::size_t kBlockBytes = 2 * std::size_t{kBlockValues};
// Blocks of a buffer on the stack, for when kBlockBytes cannot be had.
constexpr std::int32_t kSmallBlockValues = 2048;

// A conversion takes the two bytes of a stored value in file order (b0 first)
// and gives the array element.  Values are composed from bytes, so the file's
// byte order alone decides the result, whatever the machine's.
struct LsbFirst {
  std::int32_t operator()(std::uint8_t b0, std::uint8_t b1) const { return b0 | b1 << 8; }
};

struct MsbFirst {
  std::int32_t operator()(std::uint8_t b0, std::uint8_t b1) const { return b0 << 8 | b1; }
};

// The exact square of v rounded once to float: squares above 2^24 lose low
// bits here, before any scaling.  v itself is exact in float and a float
// product is the exact product correctly rounded, so this equals converting
// the integer square (which needs 32 unsigned bits), and vectorises better.
float rounded_square(std::int32_t v) {
  const auto f = static_cast<float>(v);
  return f * f;
}

// iq_swap's conversion: the rounded square times the scale, in float, then
// truncated toward zero; a product outside int32 saturates.  The magnitude
// of the product never falls as v grows (rounding is monotonic), so the
// products that leave int32 are exactly those of v > last: these take
// `beyond` and the rest convert without a per-value range test.
struct ScaledSquare {
  float scale;
  std::int32_t last;   // the largest v whose product fits int32
  std::int32_t beyond; // the element for every v > last
  std::int32_t operator()(std::uint8_t b0, std::uint8_t b1) const {
    const std::int32_t v = LsbFirst{}(b0, b1);
    // Masks, not conditionals, which would keep the float conversion out of
    // the vectorised loop: past `last` the product is taken of 0 instead.
    const std::int32_t over = -static_cast<std::int32_t>(v > last); // all ones past last
    const auto fitted = static_cast<std::int32_t>(rounded_square(v & ~over) * scale);
    return fitted | (beyond & over);
  }
};

// The same conversion for a scale at which no product leaves int32 (`last`
// is 65535), spared the masks.
struct ScaledSquareInRange {
  float scale;
  std::int32_t operator()(std::uint8_t b0, std::uint8_t b1) const {
    return static_cast<std::int32_t>(rounded_square(LsbFirst{}(b0, b1)) * scale);
  }
};

// The conversion for one call's scale.  A NaN scale makes every product NaN,
// which gives 0; an infinite one gives NaN for v = 0 and saturates the rest.
ScaledSquare scaled_square(float scale) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  if (std::isnan(scale))
    return {0.0f, 65535, 0};
  if (std::isinf(scale))
    return {0.0f, 0, scale > 0 ? kMax : kMin};
  const auto fits = [scale](std::int32_t v) {
    return std::fabs(rounded_square(v) * scale) < 2147483648.0f; // -2^31 saturates to itself
  };
  std::int32_t last = 0, past = 65536; // bisection: fits(last), and nothing from past on
  while (past - last > 1) {
    const std::int32_t mid = last + (past - last) / 2;
    (fits(mid) ? last : past) = mid;
  }
  return {scale, last, scale > 0 ? kMax : kMin};
}

struct CloseFile {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Fills out[0, n) from the `got` bytes that a block read delivered; a value
// of which fewer than two bytes arrived (the file ended) becomes 0.
template <class Convert>
void convert_block(const std::uint8_t *bytes, std::size_t got, std::int32_t *out, std::int32_t n,
                   Convert convert) {
  const auto whole = static_cast<std::int32_t>(got / 2);
  // out[i] is the value held in bytes[2i], bytes[2i + 1]
  for (std::int32_t i = 0; i < whole; ++i)
    out[i] = convert(bytes[2 * i], bytes[2 * i + 1]);
  std::fill(out + whole, out + n, 0);
}

// What one read got from its file.
struct Outcome {
  std::int32_t values = 0; // values whose two bytes came from the file
  int error = 0;           // errno of a failed seek or read; 0 when none failed
  std::int64_t at = 0;     // the byte of the file at which it failed
};

// The errno of a call that failed, never 0.
int failure() { return errno != 0 ? errno : EIO; }

// Fills out[0, count) from byte `offset` on.  Every value that the file does
// not deliver in full is 0: past its end, after a failed read, and all of
// them when the file cannot be positioned at the offset (a negative one, or
// a pipe).  Reading stops at the first short block.
// The buffer is malloc'd, not new'd: a failed new would throw through the
// host's C call and end its session.  Without it the values come the same
// way through smaller blocks.
template <class Convert>
Outcome read_values(std::FILE *file, std::int32_t *out, std::int32_t count, std::int32_t offset,
                    Convert convert) {
  Outcome outcome;
  if (count <= 0)
    return outcome;
  if (std::fseek(file, offset, SEEK_SET) != 0) {
    outcome = {0, failure(), offset};
    std::fill(out, out + count, 0);
    return outcome;
  }
  std::uint8_t small[2 * kSmallBlockValues];
  auto *const allocated = static_cast<std::uint8_t *>(std::malloc(kBlockBytes));
  std::uint8_t *const buffer = allocated ? allocated : small;
  const std::int32_t block = allocated ? kBlockValues : kSmallBlockValues;
  std::int64_t bytes = 0; // read from the offset on
  std::int32_t k = 0;     // out[0, k) is written
  while (k < count) {
    const std::int32_t n = std::min(count - k, block);
    const std::size_t want = 2 * static_cast<std::size_t>(n);
    const std::size_t got = std::fread(buffer, 1, want, file);
    convert_block(buffer, got, out + k, n, convert);
    bytes += static_cast<std::int64_t>(got);
    k += n;
    if (got < want) {
      if (std::ferror(file))
        outcome.error = failure();
      break;
    }
  }
  std::fill(out + k, out + count, 0);
  std::free(allocated);
  outcome.values = static_cast<std::int32_t>(bytes / 2);
  outcome.at = offset + bytes;
  return outcome;
}

// Reads and reports; returns the status: the values read from the file, or
// -1 when it cannot be opened or read.  A file that cannot be opened leaves
// the array as it was and the host session goes on.  Output is flushed so
// that it reaches the user before the host prints anything of its own.
template <class Convert>
std::int32_t load_raw(const char *path, std::int32_t *out, std::int32_t count,
                      std::int32_t offset, Convert convert, bool quiet) {
  constexpr std::int32_t kUnreadable = -1;
  if (!quiet)
    std::printf("Filename = %s\n", path);
  const File file{std::fopen(path, "rb")};
  std::int32_t status = kUnreadable;
  if (!file) {
    if (!quiet)
      std::printf("Error in opening file %s\n", path);
  } else if (const Outcome got = read_values(file.get(), out, count, offset, convert); got.error) {
    if (!quiet)
      std::printf("Error in reading file %s at byte %lld: %s; the values not read are 0\n", path,
                  static_cast<long long>(got.at), std::strerror(got.error));
  } else {
    status = got.values;
    if (!quiet && got.values < count)
      std::printf("File %s is short: it holds %d of the %d values asked for; the others are set "
                  "to 0\n",
                  path, got.values, count);
  }
  if (!quiet)
    std::fflush(stdout);
  return status;
}

// The arguments after the reader's own ones, when the host passes them: the
// status (LONG, written) and quiet (LONG, read).
template <class Convert> int enter(int argc, void *argv[], int extra, Convert convert) {
  const bool quiet = argc > extra + 1 && spot::host::scalar<std::int32_t>(argv[extra + 1]) != 0;
  const std::int32_t status =
      load_raw(spot::host::text_of(argv[2]), spot::host::array<std::int32_t>(argv[0]),
               spot::host::scalar<std::int32_t>(argv[1]), spot::host::scalar<std::int32_t>(argv[3]),
               convert, quiet);
  if (argc > extra)
    spot::host::scalar<std::int32_t>(argv[extra]) = status;
  return 0;
}

} // namespace
} // namespace spot::rawread

// ii_swap and no_swap take four arguments before the optional ones, iq_swap
// five.
int ii_swap(int argc, void *argv[]) {
  return spot::rawread::enter(argc, argv, 4, spot::rawread::LsbFirst{});
}

int no_swap(int argc, void *argv[]) {
  return spot::rawread::enter(argc, argv, 4, spot::rawread::MsbFirst{});
}

int iq_swap(int argc, void *argv[]) {
  const spot::rawread::ScaledSquare convert = spot::rawread::scaled_square(spot::host::scalar<float>(argv[4]));
  if (convert.last == 65535)
    return spot::rawread::enter(argc, argv, 5, spot::rawread::ScaledSquareInRange{convert.scale});
  return spot::rawread::enter(argc, argv, 5, convert);
}
