// Loading a packed image file: the header search, the size query and the
// call of the decoder, under the host entry points get_crunch and
// get_crunch_size and the native crunch_size and crunch_load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crunch/crunch.h"
#include "crunch/strips.hpp"

namespace spot::crunch {

class PackedInput;

struct Dimensions {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// What the header search found.  status is 0 for a header whose image can
// be loaded, else CRUNCH_UNREADABLE, CRUNCH_NO_HEADER or
// CRUNCH_BAD_DIMENSIONS; dims are the header's for 0 and
// CRUNCH_BAD_DIMENSIONS, 0 0 otherwise.
struct Header {
  std::int32_t status = CRUNCH_NO_HEADER;
  Dimensions dims;
  std::uint64_t data_start = 0; // where a header was found: the byte after its newline
};

// Matches text (a piece of the file preceded by one newline) against the
// header pattern by the rules of sscanf: a number read before the first
// mismatch keeps its value, the other stays 0.
Dimensions match_header(const char *text);

// 0 when an image of these dimensions can be loaded (both positive, X*Y
// within 32 bits), else CRUNCH_BAD_DIMENSIONS.
std::int32_t dimensions_status(Dimensions dims);

// The header search, the one reading of the header grammar: reads the
// input's text from its position, piece by piece, up to the first header
// line with two non-zero numbers, and leaves the input at the byte after
// that line's newline.  A read that fails before a header is found gives
// CRUNCH_UNREADABLE.
Header find_header(PackedInput &input);

// Opens path and searches its header; prints nothing.
Header read_header(const char *path);

// Loads the packed image in path into image, which holds `capacity` pixels.
// Returns the pixels read from the file (X*Y when it is complete, the rest
// of the image set to 0) or a negative status: CRUNCH_UNREADABLE,
// CRUNCH_NO_HEADER, CRUNCH_BAD_DIMENSIONS, or CRUNCH_TOO_SMALL when X*Y
// exceeds capacity.  image is left untouched unless the header is accepted
// and fits.  With `verbose`, prints "Filename = <path>" once the file is
// open, and one line more when the file cannot be read or holds only part
// of the image.  The image is decoded on as many threads as parallelism
// allows.
std::int32_t load_packed(const char *path, std::int16_t *image, std::size_t capacity,
                         bool verbose, const Parallelism &parallelism = load_parallelism());

} // namespace spot::crunch
