// make_sample [--pair | --size WxH [--unsigned]] OUT
// Writes the demo's sample image with the library's writer, crunch_save.  The seed is fixed and
// the noise comes from integer draws only (the distributions of <random>
// differ between standard libraries), so running this again on a machine
// with the same maths library gives the bytes of the committed
// demo/sample.pck.
//
// The image is what profile fitting is made for: Gaussian spots of one shape,
// so that a spot's neighbours model it well; counting noise on background
// and spots alike; a smooth background falling off from the beam centre; a
// few dead pixels (-1), a module gap along the middle row of every 256 (-2),
// and the strongest spots overloaded at 32767.
//
// --size WxH writes a detector frame of that size made the same way, with as
// many spots and dead pixels per pixel as the sample (the sample is the
// frame of 256x256).  With --unsigned it is the frame of a detector that
// counts to 65535: brighter spots, overloaded at 65535, module gaps of 0 and
// dead pixels marked 65534 (-2 as INT), stored as the 16 bits of those counts.
//
// --pair writes a small test image instead: two noise-free spots on a flat
// background, so exactly two local maxima (an even count, which a count
// taken for a truth value reads as none).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crunch/crunch.h"

namespace {

constexpr std::uint32_t kSeed = 20260601;
constexpr double kSpotWidth = 1.5; // Gaussian sigma, in pixels
constexpr double kPi = 3.14159265358979323846;

// What a frame holds per pixel: the sample's 40 spots and 8 dead pixels on
// its 256 x 256, and a module gap every 256 rows, along the module's middle.
constexpr double kSampleArea = 256.0 * 256.0;
constexpr double kSpotsPerPixel = 40 / kSampleArea;
constexpr double kDeadPerPixel = 8 / kSampleArea;
constexpr int kModuleRows = 256;

class Draws {
public:
  explicit Draws(std::uint32_t seed) : rng_(seed) {}

  int uniform(int lo, int hi) { return lo + static_cast<int>(rng_() % (hi - lo + 1)); }

  // Counts with mean `mean` and variance `mean`: a normal approximation to
  // the Poisson draw, the normal variate the sum of twelve uniforms less 6.
  int counts(double mean) {
    double z = -6.0;
    for (int i = 0; i < 12; ++i) z += rng_() / 4294967296.0;
    return static_cast<int>(std::floor(mean + std::sqrt(mean) * z + 0.5));
  }

private:
  std::mt19937 rng_;
};

struct Spot {
  int x, y;
  double total; // integrated counts
};

// A detector: its size, and how it records counts and pixels without any.
struct Detector {
  int width, height;
  int max_total_exponent; // spots carry up to 10^(this / 100) counts
  int overload;           // the highest count it records
  int dead, gap;          // what it writes for a dead pixel and in a module gap
};

constexpr Detector kSample{256, 256, 570, 32767, -1, -2};

Detector unsigned_detector(int width, int height) { return {width, height, 600, 65535, 65534, 0}; }

double background(const Detector &d, double dx, double dy) {
  return 50.0 + 120.0 / (1.0 + (dx * dx + dy * dy) / (d.width * d.width / 9.0));
}

std::vector<double> expected_counts(const Detector &d, const std::vector<Spot> &spots) {
  std::vector<double> level(static_cast<std::size_t>(d.width) * d.height);
  for (int j = 0; j < d.height; ++j)
    for (int i = 0; i < d.width; ++i)
      level[static_cast<std::size_t>(j) * d.width + i] =
          background(d, i - d.width / 2.0, j - d.height / 2.0);
  for (const Spot &s : spots) {
    const double sigma = kSpotWidth;
    const double peak = s.total / (2 * kPi * sigma * sigma);
    const int r = static_cast<int>(5 * sigma) + 1;
    for (int j = std::max(0, s.y - r); j <= std::min(d.height - 1, s.y + r); ++j)
      for (int i = std::max(0, s.x - r); i <= std::min(d.width - 1, s.x + r); ++i) {
        const double d2 = (i - s.x) * (i - s.x) + (j - s.y) * (j - s.y);
        level[static_cast<std::size_t>(j) * d.width + i] +=
            peak * std::exp(-d2 / (2 * sigma * sigma));
      }
  }
  return level;
}

// The detector's pixels as the 16 bits it stores: counts above 32767 (an
// unsigned detector's) wrap to negative INT values.
std::vector<std::int16_t> detector_image(const Detector &d) {
  const double area = static_cast<double>(d.width) * d.height;
  Draws draws(kSeed);
  std::vector<Spot> spots;
  for (long s = 0; s < std::lround(kSpotsPerPixel * area); ++s) {
    const int x = draws.uniform(0, d.width - 1), y = draws.uniform(0, d.height - 1);
    spots.push_back({x, y, std::pow(10.0, draws.uniform(250, d.max_total_exponent) / 100.0)});
  }
  const std::vector<double> level = expected_counts(d, spots);
  std::vector<std::int16_t> image(level.size());
  for (std::size_t k = 0; k < level.size(); ++k)
    image[k] = static_cast<std::int16_t>(std::clamp(draws.counts(level[k]), 0, d.overload));
  for (long k = 0; k < std::lround(kDeadPerPixel * area); ++k)
    image[static_cast<std::size_t>(draws.uniform(0, static_cast<int>(area) - 1))] =
        static_cast<std::int16_t>(d.dead);
  for (int row = kModuleRows / 2; row < d.height; row += kModuleRows)
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(d.width) * row, d.width,
                static_cast<std::int16_t>(d.gap));
  return image;
}

constexpr int kPairWidth = 40;
constexpr int kPairHeight = 24;

// Two spots of one shape and different strengths, each the only maximum of
// its box; the rounded tails leave the background a plateau, which holds no
// maximum (the first of equal pixels in row order wins only over later ones).
std::vector<std::int16_t> pair_image() {
  const Spot spots[] = {{10, 11, 4000.0}, {29, 12, 9000.0}};
  std::vector<std::int16_t> image(static_cast<std::size_t>(kPairWidth) * kPairHeight);
  for (int j = 0; j < kPairHeight; ++j)
    for (int i = 0; i < kPairWidth; ++i) {
      double level = 100.0;
      for (const Spot &s : spots) {
        const double d2 = (i - s.x) * (i - s.x) + (j - s.y) * (j - s.y);
        level += s.total / (2 * kPi * kSpotWidth * kSpotWidth) *
                 std::exp(-d2 / (2 * kSpotWidth * kSpotWidth));
      }
      image[static_cast<std::size_t>(j) * kPairWidth + i] =
          static_cast<std::int16_t>(std::floor(level + 0.5));
    }
  return image;
}

// "WxH" with both at least one box wide (15) and at most 20000.
bool parse_size(const char *text, Detector &d) {
  char tail = 0;
  if (std::sscanf(text, "%dx%d%c", &d.width, &d.height, &tail) != 2) return false;
  return d.width >= 15 && d.height >= 15 && d.width <= 20000 && d.height <= 20000;
}

int usage() {
  std::fprintf(stderr, "usage: make_sample [--pair | --size WxH [--unsigned]] OUT\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.back().empty() || args.back()[0] == '-') return usage();
  const char *out = argv[argc - 1];
  args.pop_back();

  std::vector<std::int16_t> image;
  Detector frame = kSample;
  if (args.size() == 1 && args[0] == "--pair") {
    frame.width = kPairWidth, frame.height = kPairHeight;
    image = pair_image();
  } else if (args.size() >= 2 && args[0] == "--size" && parse_size(args[1].c_str(), frame) &&
             (args.size() == 2 || (args.size() == 3 && args[2] == "--unsigned"))) {
    if (args.size() == 3) frame = unsigned_detector(frame.width, frame.height);
    image = detector_image(frame);
  } else if (args.empty()) {
    image = detector_image(frame);
  } else {
    return usage();
  }
  if (crunch_save(out, image.data(), frame.width, frame.height) != 0) {
    std::fprintf(stderr, "make_sample: cannot write %s: %s\n", out, std::strerror(errno));
    return 1;
  }
  return 0;
}
