// The packer: round trips through the plain decoder, and the size of the
// chosen layout against a plain search over every layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crunch/encoder.hpp"
#include "crunch/format.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/testing/reference_decoder.hpp"
#include "host/testing/random_seed.hpp"

namespace {

using Pixels = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

class Collect final : public spot::crunch::PackedOutput {
public:
  bool put(const std::uint8_t *bytes, std::size_t n) override {
    all.insert(all.end(), bytes, bytes + n);
    return true;
  }
  Bytes all;
};

Bytes pack(const Pixels &pixels, int x, int y) {
  Collect out;
  EXPECT_EQ(spot::crunch::pack_image(pixels.data(), x, y, out), spot::crunch::PackResult::kDone);
  return out.all;
}

// The plain decoder's pixels; the stream must end exactly with the byte
// that holds the last bit used.
Pixels decode(const Bytes &bytes, int x, int y) {
  Pixels pixels(static_cast<std::size_t>(x) * y);
  std::size_t read = 0;
  spot::crunch::testing::reference_unpack(
      [&]() -> std::uint32_t { return read < bytes.size() ? bytes[read++] : (++read, 0xFF); }, x,
      y, pixels.data());
  EXPECT_EQ(read, bytes.size()) << "bytes read of the packed data";
  return pixels;
}

// The narrowest field that holds a difference cut to 16 bits.
unsigned narrowest(std::int32_t d) {
  const auto v = static_cast<std::int16_t>(d);
  if (v == 0) return 0;
  for (unsigned w : {4, 5, 6, 7, 8})
    if (-(1 << (w - 1)) <= v && v < (1 << (w - 1))) return w;
  return 16;
}

// The fewest bits of any layout: chunks of 2^p values, each as wide as its
// widest difference cut to 16 bits, the last chunk any count up to 128.
std::uint64_t fewest_bits(const Pixels &pixels, int x, int y) {
  std::vector<unsigned> width;
  for (std::int32_t d : spot::crunch::testing::differences(pixels, x, y)) width.push_back(narrowest(d));
  const std::size_t n = width.size();
  auto chunk = [&](std::size_t from, std::size_t count) {
    return 6 + count * *std::max_element(width.begin() + from, width.begin() + from + count);
  };
  std::vector<std::uint64_t> best(n + 1, ~std::uint64_t{0});
  best[0] = 0;
  for (std::size_t j = 1; j <= n; ++j)
    for (std::size_t size = 1; size <= std::min<std::size_t>(j, 128); size *= 2)
      best[j] = std::min(best[j], best[j - size] + chunk(j - size, size));
  std::uint64_t fewest = ~std::uint64_t{0};
  for (std::size_t c = 1; c <= std::min<std::size_t>(n, 128); ++c)
    fewest = std::min(fewest, best[n - c] + chunk(n - c, c));
  return fewest;
}

Pixels random_pixels(std::mt19937 &rng, std::size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> value(lo, hi);
  Pixels p(n);
  for (auto &v : p) v = static_cast<std::int16_t>(value(rng));
  return p;
}

struct Image {
  std::string what;
  int x, y;
  Pixels pixels;
};

std::vector<Image> images(std::mt19937 &rng) {
  using spot::crunch::testing::detector_image;
  Pixels checkerboard(64 * 48), extreme_rows(33 * 20);
  for (std::size_t i = 0; i < checkerboard.size(); ++i)
    checkerboard[i] = (i % 64 + i / 64) % 2 ? 32767 : -32768;
  for (std::size_t i = 0; i < extreme_rows.size(); ++i)
    extreme_rows[i] = (i / 33) % 2 ? 32767 : -32768;
  return {
      {"zeros", 17, 9, Pixels(17 * 9, 0)},
      {"all -32768", 40, 30, Pixels(40 * 30, -32768)},
      {"all 32767", 40, 30, Pixels(40 * 30, 32767)},
      {"checkerboard of extremes", 64, 48, checkerboard},
      {"rows of extremes", 33, 20, extreme_rows},
      {"full range", 123, 77, random_pixels(rng, 123 * 77, -32768, 32767)},
      {"small noise", 300, 200, random_pixels(rng, 300 * 200, 95, 105)},
      {"detector", 256, 256, detector_image(256, 256, 40, rng())},
      {"one row", 9999, 1, random_pixels(rng, 9999, -200, 200)},
      {"one pixel", 1, 1, {-7}},
      {"one column of two", 1, 2, {32767, -32768}},
      {"two wide", 2, 500, random_pixels(rng, 2 * 500, -32768, 32767)},
      {"larger than the output buffer", 700, 500, detector_image(700, 500, 100, rng())},
  };
}

TEST(Encoder, RoundTripsExactly) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (const Image &image : images(rng)) {
    SCOPED_TRACE(image.what);
    EXPECT_EQ(decode(pack(image.pixels, image.x, image.y), image.x, image.y), image.pixels);
  }
}

// The packed data is exactly as long as the best layout, and never longer
// than the test packer's greedy one.
TEST(Encoder, TakesTheFewestBits) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (const Image &image : images(rng)) {
    SCOPED_TRACE(image.what);
    const std::size_t size = pack(image.pixels, image.x, image.y).size();
    EXPECT_EQ(size, (fewest_bits(image.pixels, image.x, image.y) + 7) / 8);
    EXPECT_LE(size, spot::crunch::testing::pack_image(image.pixels, image.x, image.y).size());
  }
}

// Images of random noise of every level, whose layouts mix all sizes and
// widths, and lengths of every remainder of a chunk.
TEST(Encoder, FewestBitsOnRandomImages) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    const int x = std::uniform_int_distribution<int>(2, 70)(rng);
    const int y = std::uniform_int_distribution<int>(1, 40)(rng);
    const int spread = 1 << std::uniform_int_distribution<int>(0, 15)(rng);
    Pixels pixels = random_pixels(rng, static_cast<std::size_t>(x) * y, -spread, spread - 1);
    // Flat stretches, so that width 0 and long chunks compete with short ones.
    for (std::size_t i = 0; i < pixels.size(); ++i)
      if (i / 50 % 3 == 0) pixels[i] = 100;
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << x << " x " << y);
    const Bytes bytes = pack(pixels, x, y);
    ASSERT_EQ(decode(bytes, x, y), pixels);
    ASSERT_EQ(bytes.size(), (fewest_bits(pixels, x, y) + 7) / 8);
  }
}

TEST(Encoder, SmallerThanTheGreedyLayoutOnADetectorImage) {
  const Pixels image = spot::crunch::testing::detector_image(400, 300, 60, 7);
  EXPECT_LT(pack(image, 400, 300).size(), spot::crunch::testing::pack_image(image, 400, 300).size());
}

// Stops at the first piece the output refuses.
TEST(Encoder, OutputFailureStopsThePacking) {
  class Refuse final : public spot::crunch::PackedOutput {
  public:
    bool put(const std::uint8_t *, std::size_t) override { return ++calls, false; }
    int calls = 0;
  } refuse;
  const Pixels image = spot::crunch::testing::detector_image(700, 500, 100, 3);
  EXPECT_EQ(spot::crunch::pack_image(image.data(), 700, 500, refuse),
            spot::crunch::PackResult::kOutputFailed);
  EXPECT_EQ(refuse.calls, 1);
}

} // namespace
