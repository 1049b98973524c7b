// What the demo measures, and how: spots found on a detector image, their
// boxes, background and profile fit.  Plain arithmetic on the image; the
// library calls are the driver's.
//
// The definitions, kept simple:
// - A spot is a pixel that is the maximum of the 15 x 15 box centred on it
//   (the first of equal maxima in row order wins), with the whole box inside
//   the image.  Boxes holding a dead pixel, a module gap or an overloaded
//   pixel are left out: no profile fits those (Detector says which they are).
// - Its background is the mean of the 56 pixels on the box's border.
// - The strongest spots are those with the highest peak above background.
// - The fit scales the adapted profile a to the spot's background-subtracted
//   pixels d over the pixels where a reaches the cutoff: weighted least
//   squares with each pixel's counts (at least 1) as its Poisson variance v,
//   so k = sum(a d / v) / sum(a a / v), chi2 = sum((d - k a)^2 / v), and
//   dof = pixels used - 1.
// Every sum is a single-precision sum in row order, so that another program
// doing the same float operations in the same order gets the same numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace spot::demo {

constexpr int kBoxSize = 15;
constexpr int kBoxHalf = kBoxSize / 2;
constexpr int kBoxPixels = kBoxSize * kBoxSize;
constexpr int kBorderPixels = 4 * (kBoxSize - 1);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::int32_t> pixels; // row-major, width values per row

  int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The image of a frame's 16-bit pixels: as INT (-32768 to 32767), as the
// host reads them, or as counts of a detector that counts to 65535.
Image image_of_bits(int width, int height, const std::vector<std::int16_t> &bits,
                    bool unsigned_counts);

// Which pixel values a detector writes where it counted nothing a profile
// fits: dead pixels and module gaps below its lowest count, overloaded
// pixels at its highest, and the values the user names as dead.
struct Detector {
  int lowest = 0;        // below: dead or gap (negative as INT; 0 for counts to 65535)
  int overload = 32767;  // its highest count, where it saturates
  std::vector<int> dead; // more values that mark dead pixels

  static Detector signed_counts(std::vector<int> dead = {}) { return {0, 32767, std::move(dead)}; }
  static Detector unsigned_counts(std::vector<int> dead = {}) {
    return {1, 65535, std::move(dead)};
  }
  bool usable(int value) const;
};

using Box = std::array<int, kBoxPixels>; // row-major, like the image

struct Spot {
  int x = 0, y = 0;       // the peak pixel, centre of the box
  int peak = 0;           // its value
  float background = 0.0f; // mean of the box's border pixels
  Box box{};

  float height() const { return static_cast<float>(peak) - background; }
};

// Every spot whose box lies inside the image, in row order.
std::vector<Spot> find_spots(const Image &image);

// Whether no pixel of the box is dead, in a module gap or overloaded.
bool measurable(const Spot &spot, const Detector &detector);

// The `count` measurable spots of greatest height, highest first (the earlier
// in row order on equal heights).
std::vector<Spot> strongest(const std::vector<Spot> &spots, std::size_t count,
                            const Detector &detector);

// The box less its background rounded to whole counts, as the stack of boxes
// from which the adapted profile is summed.
std::vector<std::int32_t> background_subtracted(const Spot &spot);

struct Fit {
  int pixels = 0;          // box pixels at or above the cutoff level
  float summed = 0.0f;     // intensity by summation: sum of d over the box
  float fitted = 0.0f;     // intensity by profile fitting: k times the sum of a
  float chi2 = 0.0f;
};

// Divides a profile by its maximum, when that is positive (a profile with
// no positive value is left as it is).
void normalise(std::vector<float> &profile);

// Fits the adapted profile (kBoxPixels values) to the spot at the cutoff that
// optcut chose (percent of the profile's maximum, 0.1 standing for 0).
Fit fit_profile(const Spot &spot, const std::vector<float> &adapted, float cutoff);

} // namespace spot::demo
