#include <array>
#include <cstdio>
#include <limits>

#include "crunch/format.hpp"
#include "crunch/loader.hpp"
#include "crunch/packed_input.hpp"
#include "host/host.h"

namespace spot::crunch {
namespace {

// The pattern's blanks and newlines match any run of white space, none
// included; each %04d reads at most four characters, a sign among them.
constexpr char kHeaderPattern[] = "\nCCP4 packed image, X: %04d, Y: %04d\n";

// A line longer than this is searched in pieces of this many characters.
constexpr std::size_t kPieceChars = 4095;

// A piece as it is matched: the newline that stands before every piece, up
// to kPieceChars characters and the terminator.
using Piece = std::array<char, 1 + kPieceChars + 1>;

// Opens path for reading through a PackedInput, which buffers for itself: a
// second buffer in stdio would only copy.  Null when it cannot be opened.
File open_packed(const char *path) {
  File file(path ? std::fopen(path, "rb") : nullptr);
  if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

// Reads the next piece: up to and including a newline, or kPieceChars
// characters, or to the end of the file.  A piece ending in a newline is
// matched against the header; dims stays 0 0 for any other.  Returns
// whether the piece ended at the end of the file.
bool read_piece(PackedInput &input, Piece &piece, Dimensions &dims) {
  for (std::size_t n = 1; n <= kPieceChars; ++n) {
    const int c = input.get();
    if (c == EOF) return true;
    piece[n] = static_cast<char>(c);
    if (c == '\n') {
      piece[n + 1] = '\0';
      dims = match_header(piece.data());
      return false;
    }
  }
  return false;
}

} // namespace

Dimensions match_header(const char *text) {
  Dimensions dims;
  std::sscanf(text, kHeaderPattern, &dims.x, &dims.y);
  return dims;
}

std::int32_t dimensions_status(Dimensions dims) {
  const bool loadable = dims.x > 0 && dims.y > 0 &&
                        std::int64_t{dims.x} * dims.y <= std::numeric_limits<std::int32_t>::max();
  return loadable ? 0 : CRUNCH_BAD_DIMENSIONS;
}

Header find_header(PackedInput &input) {
  Piece piece;
  piece[0] = '\n';
  for (;;) {
    Dimensions dims;
    const bool at_end = read_piece(input, piece, dims);
    // A piece that yields one non-zero number, or none, is text like any other.
    if (dims.x != 0 && dims.y != 0) return {dimensions_status(dims), dims, input.offset()};
    if (at_end) return {input.failed() ? CRUNCH_UNREADABLE : CRUNCH_NO_HEADER, {}};
  }
}

Header read_header(const char *path) {
  const File file = open_packed(path);
  if (!file) return {CRUNCH_UNREADABLE, {}};
  PackedInput input(file.get());
  return find_header(input);
}

std::int32_t load_packed(const char *path, std::int16_t *image, std::size_t capacity,
                         bool verbose, const Parallelism &parallelism) {
  const File file = open_packed(path);
  if (!file) return CRUNCH_UNREADABLE;
  if (verbose) {
    std::printf("Filename = %s\n", path);
    std::fflush(stdout);
  }
  PackedInput input(file.get());
  const Header header = find_header(input);
  const auto total = static_cast<std::size_t>(pixel_count(header.dims.x, header.dims.y));
  std::int32_t status = header.status;
  if (status == 0 && capacity < total) status = CRUNCH_TOO_SMALL;
  if (status == 0) {
    const std::size_t held = unpack(input, header.dims.x, header.dims.y, image, parallelism);
    // A read that fails after the last byte needed costs nothing.
    status = held < total && input.failed() ? CRUNCH_UNREADABLE : static_cast<std::int32_t>(held);
    if (verbose && status >= 0 && held < total)
      std::printf("File %s is truncated: it holds %zu of the %zu pixels; the others are set to 0\n",
                  path, held, total);
  }
  if (verbose && status == CRUNCH_UNREADABLE) std::printf("Error in reading file %s\n", path);
  if (verbose && status == CRUNCH_TOO_SMALL)
    std::printf("File %s holds %zu pixels, more than the array's %zu; nothing is read\n", path,
                total, capacity);
  if (verbose) std::fflush(stdout);
  return status;
}

} // namespace spot::crunch

namespace {
// The pixels the host's array holds: the size passed (a negative one holds
// none), else unbounded, the host having sized it from the header.
std::size_t host_capacity(int argc, void *argv[]) {
  if (argc < 5) return std::numeric_limits<std::size_t>::max();
  const std::int32_t size = spot::host::scalar<std::int32_t>(argv[4]);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}
} // namespace

int get_crunch(int argc, void *argv[]) {
  using namespace spot::host;
  const bool quiet = argc >= 4 && scalar<std::int32_t>(argv[3]) != 0;
  const std::int32_t status = spot::crunch::load_packed(
      text_of(argv[1]), array<std::int16_t>(argv[0]), host_capacity(argc, argv), !quiet);
  if (argc >= 3) scalar<std::int32_t>(argv[2]) = status;
  return 0;
}

int get_crunch_size(int argc, void *argv[]) {
  using namespace spot::host;
  const spot::crunch::Header header = spot::crunch::read_header(text_of(argv[0]));
  if (argc >= 2) {
    array<std::int32_t>(argv[1])[0] = header.dims.x;
    array<std::int32_t>(argv[1])[1] = header.dims.y;
  }
  if (argc >= 3) scalar<std::int32_t>(argv[2]) = header.status;
  return 0;
}

int32_t crunch_size(const char *path, int32_t *x, int32_t *y) {
  const spot::crunch::Header header = spot::crunch::read_header(path);
  if (x) *x = header.dims.x;
  if (y) *y = header.dims.y;
  return header.status;
}

int32_t crunch_load(const char *path, int16_t *image, size_t capacity) {
  return spot::crunch::load_packed(path, image, capacity, false);
}
