// A PNG preview of a detector image with boxes drawn round the measured
// spots.
#pragma once

#include <string>
#include <vector>

#include "demo/spots.hpp"

namespace spot::demo {

// Writes the image, each pixel as a 2 x 2 block, on a logarithmic grey scale
// (dead and gap pixels black), with a red frame round each spot's box and
// the spot's row in the table (1 for spots[0]) above it.
// Throws when the file cannot be written.
void write_preview(const std::string &path, const Image &image, const std::vector<Spot> &spots);

} // namespace spot::demo
