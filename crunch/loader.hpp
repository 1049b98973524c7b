// Loading a packed image file: the header search and the call of the
// decoder, under the host entry point get_crunch.
#pragma once

#include <cstdint>

namespace spot::crunch {

struct Dimensions {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Matches text (a piece of the file preceded by one newline) against the
// header pattern by the rules of sscanf: a number read before the first
// mismatch keeps its value, the other stays 0.
Dimensions match_header(const char *text);

// Prints "Filename = <path>" once the file is open, then decodes the image
// of the first header line with two non-zero dimensions into image, which
// must hold X*Y pixels.  A file that cannot be opened or has no such header
// leaves image untouched.
void load_packed(const char *path, std::int16_t *image);

} // namespace spot::crunch
