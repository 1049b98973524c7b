// make_sample [--pair] OUT
// Writes the demo's sample image with the library's writer, crunch_save.  The seed is fixed and
// the noise comes from integer draws only (the distributions of <random>
// differ between standard libraries), so running this again on a machine
// with the same maths library gives the bytes of the committed
// demo/sample.pck.
//
// The image is what profile fitting is made for: Gaussian spots of one shape,
// so that a spot's neighbours model it well; counting noise on background
// and spots alike; a smooth background falling off from the beam centre; a
// few dead pixels (-1), a module gap along the middle row (-2), and the
// strongest spots overloaded at 32767.
//
// --pair writes a small test image instead: two noise-free spots on a flat
// background, so exactly two local maxima (an even count, which a count
// taken for a truth value reads as none).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "crunch/crunch.h"

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 256;
constexpr int kSpots = 40;
constexpr std::uint32_t kSeed = 20260601;
constexpr double kSpotWidth = 1.5; // Gaussian sigma, in pixels
constexpr double kPi = 3.14159265358979323846;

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

double background(double dx, double dy) {
  return 50.0 + 120.0 / (1.0 + (dx * dx + dy * dy) / (kWidth * kWidth / 9.0));
}

std::vector<double> expected_counts(const std::vector<Spot> &spots) {
  std::vector<double> level(static_cast<std::size_t>(kWidth) * kHeight);
  for (int j = 0; j < kHeight; ++j)
    for (int i = 0; i < kWidth; ++i)
      level[j * kWidth + i] = background(i - kWidth / 2.0, j - kHeight / 2.0);
  for (const Spot &s : spots) {
    const double sigma = kSpotWidth;
    const double peak = s.total / (2 * kPi * sigma * sigma);
    const int r = static_cast<int>(5 * sigma) + 1;
    for (int j = std::max(0, s.y - r); j <= std::min(kHeight - 1, s.y + r); ++j)
      for (int i = std::max(0, s.x - r); i <= std::min(kWidth - 1, s.x + r); ++i) {
        const double d2 = (i - s.x) * (i - s.x) + (j - s.y) * (j - s.y);
        level[j * kWidth + i] += peak * std::exp(-d2 / (2 * sigma * sigma));
      }
  }
  return level;
}

std::vector<std::int16_t> sample_image() {
  Draws draws(kSeed);
  std::vector<Spot> spots;
  for (int s = 0; s < kSpots; ++s) {
    const int x = draws.uniform(0, kWidth - 1), y = draws.uniform(0, kHeight - 1);
    spots.push_back({x, y, std::pow(10.0, draws.uniform(250, 570) / 100.0)});
  }
  const std::vector<double> level = expected_counts(spots);
  std::vector<std::int16_t> image(level.size());
  for (std::size_t k = 0; k < level.size(); ++k)
    image[k] = static_cast<std::int16_t>(std::clamp(draws.counts(level[k]), 0, 32767));
  for (int k = 0; k < 8; ++k) image[draws.uniform(0, kWidth * kHeight - 1)] = -1;
  std::fill_n(image.begin() + kWidth * (kHeight / 2), kWidth, std::int16_t{-2});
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

} // namespace

int main(int argc, char **argv) {
  const bool pair = argc == 3 && std::strcmp(argv[1], "--pair") == 0;
  if (!pair && (argc != 2 || argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: make_sample [--pair] OUT\n");
    return 2;
  }
  const char *out = argv[argc - 1];
  const std::int32_t status = pair ? crunch_save(out, pair_image().data(), kPairWidth, kPairHeight)
                                   : crunch_save(out, sample_image().data(), kWidth, kHeight);
  if (status != 0) {
    std::fprintf(stderr, "make_sample: cannot write %s: %s\n", out, std::strerror(errno));
    return 1;
  }
  return 0;
}
