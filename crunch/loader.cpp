#include <array>
#include <cstdio>
#include <memory>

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

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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

void load_packed(const char *path, std::int16_t *image) {
  const File file(std::fopen(path, "rb"));
  if (!file) return;
  std::printf("Filename = %s\n", path);
  std::fflush(stdout);
  // The input buffers for itself; a second buffer in stdio would only copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  PackedInput input(file.get());
  Piece piece;
  piece[0] = '\n';
  for (;;) {
    Dimensions dims;
    const bool at_end = read_piece(input, piece, dims);
    unpack_word(input, dims.x, dims.y, image);
    if (at_end || (dims.x != 0 && dims.y != 0)) return;
  }
}

} // namespace spot::crunch

int get_crunch(int, void *argv[]) {
  spot::crunch::load_packed(spot::host::text_of(argv[1]), spot::host::array<std::int16_t>(argv[0]));
  return 0;
}
