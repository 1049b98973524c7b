/*
 * Turns the host's 16-bit pixels into an Image, finds every pixel that is the maximum of the 15 x
 * 15 box centred on it, and keeps each box with its border-mean background. `strongest` then drops
 * boxes holding any value that Detector::usable rejects, ranks the rest by peak above background,
 * and keeps the leading ones. The driver stacks the kept boxes through `background_subtracted` to
 * build an adapted profile, scales it with `normalise`, and hands it back to `fit_profile` with
 * the cutoff that optcut chose.
 */
#include "demo/spots.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace spot::demo {

namespace {

bool on_border(int k, int j) {
  return k == 0 || j == 0 || k == kBoxSize - 1 || j == kBoxSize - 1;
}

// Whether (x, y) is the maximum of its box: above every pixel before it in
// row order, at least equal to every pixel after it.
bool is_box_maximum(const Image &image, int x, int y) {
  const int peak = image.at(x, y);
  for (int dy = -kBoxHalf; dy <= kBoxHalf; ++dy)
    for (int dx = -kBoxHalf; dx <= kBoxHalf; ++dx) {
      const int other = image.at(x + dx, y + dy);
      // A pixel equal to the peak before it in row order rejects the peak, one after it does not:
      // of two equal maxima at (5,5) and (6,5), only (5,5) stays.
      const bool before = dy < 0 || (dy == 0 && dx < 0);
      if (before ? other >= peak : other > peak) return false;
    }
  return true;
}

// The centre must lie at least kBoxHalf from every edge; the loop bounds of find_spots guarantee
// this.
Box box_at(const Image &image, int x, int y) {
  Box box;
  for (int j = 0; j < kBoxSize; ++j)
    for (int k = 0; k < kBoxSize; ++k)
      box[j * kBoxSize + k] = image.at(x - kBoxHalf + k, y - kBoxHalf + j);
  return box;
}

float border_mean(const Box &box) {
  int sum = 0;
  for (int j = 0; j < kBoxSize; ++j)
    for (int k = 0; k < kBoxSize; ++k)
      if (on_border(k, j)) sum += box[j * kBoxSize + k];
  return static_cast<float>(sum) / static_cast<float>(kBorderPixels);
}

} // namespace

Image image_of_bits(int width, int height, const std::vector<std::int16_t> &bits,
                    bool unsigned_counts) {
  Image image{width, height, std::vector<std::int32_t>(bits.size())};
  // As counts, the int16 value -1 becomes 65535; as INT it stays -1.
  if (unsigned_counts)
    std::transform(bits.begin(), bits.end(), image.pixels.begin(),
                   [](std::int16_t v) { return static_cast<std::uint16_t>(v); });
  else
    std::copy(bits.begin(), bits.end(), image.pixels.begin());
  return image;
}

bool Detector::usable(int value) const {
  // Signed counts reject negatives and 32767. Unsigned counts have lowest 1, so they reject 0 and
  // 65535.
  return value >= lowest && value < overload &&
         std::find(dead.begin(), dead.end(), value) == dead.end();
}

std::vector<Spot> find_spots(const Image &image) {
  std::vector<Spot> spots;
  for (int y = kBoxHalf; y < image.height - kBoxHalf; ++y)
    for (int x = kBoxHalf; x < image.width - kBoxHalf; ++x)
      if (is_box_maximum(image, x, y)) {
        Spot spot{x, y, image.at(x, y), 0.0f, box_at(image, x, y)};
        spot.background = border_mean(spot.box);
        spots.push_back(spot);
      }
  return spots;
}

bool measurable(const Spot &spot, const Detector &detector) {
  return std::all_of(spot.box.begin(), spot.box.end(),
                     [&](int v) { return detector.usable(v); });
}

std::vector<Spot> strongest(const std::vector<Spot> &spots, std::size_t count,
                            const Detector &detector) {
  std::vector<Spot> chosen;
  std::copy_if(spots.begin(), spots.end(), std::back_inserter(chosen),
               [&](const Spot &s) { return measurable(s, detector); });
  // A stable sort keeps row order among spots of equal height.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Spot &a, const Spot &b) { return a.height() > b.height(); });
  // With fewer measurable spots than `count`, all of them are returned.
  if (chosen.size() > count) chosen.resize(count);
  return chosen;
}

std::vector<std::int32_t> background_subtracted(const Spot &spot) {
  // lround rounds halves away from zero, so a background of 12.5 subtracts 13.
  const auto background = static_cast<std::int32_t>(std::lround(spot.background));
  std::vector<std::int32_t> box(spot.box.begin(), spot.box.end());
  for (auto &v : box) v -= background;
  return box;
}

void normalise(std::vector<float> &profile) {
  const float top = *std::max_element(profile.begin(), profile.end());
  if (top > 0.0f)
    for (float &v : profile) v /= top;
}

Fit fit_profile(const Spot &spot, const std::vector<float> &adapted, float cutoff) {
  const float top = *std::max_element(adapted.begin(), adapted.end());
  // Only whole percents count: a cutoff of 0.1 gives a threshold of 0, and one of 5.7 gives 5% of
  // the top.
  const float threshold = top * std::floor(cutoff) / 100.0f; // 0.1 is level 0
  auto signal = [&](int m) { return static_cast<float>(spot.box[m]) - spot.background; };
  // A floor of 1 keeps zero or negative counts from dividing by zero.
  auto variance = [&](int m) { return static_cast<float>(std::max(spot.box[m], 1)); };
  auto used = [&](int m) { return adapted[m] >= threshold; };

  Fit fit;
  float ad = 0.0f, aa = 0.0f, total = 0.0f;
  for (int m = 0; m < kBoxPixels; ++m) {
    // `summed` and `total` run over the whole box, including pixels below the cutoff.
    fit.summed += signal(m);
    total += adapted[m];
    if (!used(m)) continue;
    ++fit.pixels;
    ad += adapted[m] * signal(m) / variance(m);
    aa += adapted[m] * adapted[m] / variance(m);
  }
  const float scale = ad / aa;
  for (int m = 0; m < kBoxPixels; ++m)
    if (used(m)) {
      const float residual = signal(m) - scale * adapted[m];
      fit.chi2 += residual * residual / variance(m);
    }
  // The fitted intensity extends the scale over the full profile, not just the pixels used.
  fit.fitted = scale * total;
  return fit;
}

} // namespace spot::demo
