// The packer: round trips through the plain decoder, and the size of the
// chosen layout against a plain search over every layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crunch/encoder.hpp"
#include "crunch/testing/collect.hpp"
#include "crunch/format.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/testing/reference_decoder.hpp"
#include "host/testing/random_seed.hpp"

namespace {

using Pixels = std::vector<std::int16_t>;
using spot::crunch::testing::random_pixels;
using Bytes = std::vector<std::uint8_t>;

Bytes pack(const Pixels &pixels, int x, int y, spot::crunch::PackOptions options = {}) {
  spot::crunch::testing::Collected out;
  EXPECT_EQ(spot::crunch::pack_image(pixels.data(), x, y, out, options),
            spot::crunch::PackResult::kDone);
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

// The least cost of any layout, its bits plus chunk_cost for each chunk:
// chunks of 2^p values, each as wide as its widest difference cut to 16
// bits, the last chunk any count up to 128.
std::uint64_t least_cost(const Pixels &pixels, int x, int y, unsigned chunk_cost) {
  std::vector<unsigned> width;
  for (std::int32_t d : spot::crunch::testing::differences(pixels, x, y)) width.push_back(narrowest(d));
  const std::size_t n = width.size();
  auto chunk = [&](std::size_t from, std::size_t count) {
    return 6 + chunk_cost +
           count * *std::max_element(width.begin() + from, width.begin() + from + count);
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

// The cost of the layout of packed data of n values, its bits plus
// chunk_cost for each chunk, from its chunk headers; the last chunk counts
// the fields of the values it holds.
std::uint64_t cost_of(const Bytes &bytes, std::size_t n, unsigned chunk_cost) {
  std::uint64_t bit = 0, cost = 0;
  auto take = [&](unsigned bits) {
    unsigned v = 0;
    for (unsigned k = 0; k < bits; ++k, ++bit) v |= ((bytes.at(bit / 8) >> (bit % 8)) & 1u) << k;
    return v;
  };
  for (std::size_t i = 0; i < n;) {
    const spot::crunch::Chunk chunk = spot::crunch::chunk_of_header(take(6));
    const std::size_t count = std::min<std::size_t>(chunk.pending, n - i);
    const std::uint64_t field_bits = count * spot::crunch::bitdecode[chunk.width_code];
    bit += field_bits;
    cost += spot::crunch::kChunkHeaderBits + field_bits + chunk_cost;
    i += count;
  }
  return cost;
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
      {"full range", 123, 77, random_pixels(123 * 77, -32768, 32767, rng())},
      {"small noise", 300, 200, random_pixels(300 * 200, 95, 105, rng())},
      {"detector", 256, 256, detector_image(256, 256, 40, rng())},
      {"one row", 9999, 1, random_pixels(9999, -200, 200, rng())},
      {"one pixel", 1, 1, {-7}},
      {"one column of two", 1, 2, {32767, -32768}},
      {"two wide", 2, 500, random_pixels(2 * 500, -32768, 32767, rng())},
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

// With no price for a chunk the packed data is exactly as long as the best
// layout, and never longer than the test packer's greedy one; with the
// default price its layout costs the least of any.
TEST(Encoder, TakesTheLeastCost) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  constexpr unsigned kDefault = spot::crunch::PackOptions::kDefaultChunkCost;
  static_assert(kDefault > 0);
  for (const Image &image : images(rng)) {
    SCOPED_TRACE(image.what);
    const std::size_t n = image.pixels.size();
    const Bytes fewest = pack(image.pixels, image.x, image.y, {.chunk_cost = 0});
    EXPECT_EQ(fewest.size(), (least_cost(image.pixels, image.x, image.y, 0) + 7) / 8);
    EXPECT_LE(fewest.size(), spot::crunch::testing::pack_image(image.pixels, image.x, image.y).size());
    const Bytes packed = pack(image.pixels, image.x, image.y);
    EXPECT_EQ(cost_of(packed, n, kDefault), least_cost(image.pixels, image.x, image.y, kDefault));
    EXPECT_EQ(decode(packed, image.x, image.y), image.pixels);
  }
}

// Images of random noise of every level, whose layouts mix all sizes and
// widths, and lengths of every remainder of a chunk, at prices for a chunk
// from none to the highest.
TEST(Encoder, LeastCostOnRandomImages) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    const int x = std::uniform_int_distribution<int>(2, 70)(rng);
    const int y = std::uniform_int_distribution<int>(1, 40)(rng);
    const int spread = 1 << std::uniform_int_distribution<int>(0, 15)(rng);
    Pixels pixels = random_pixels(static_cast<std::size_t>(x) * y, -spread, spread - 1, rng());
    // Flat stretches, so that width 0 and long chunks compete with short ones.
    for (std::size_t i = 0; i < pixels.size(); ++i)
      if (i / 50 % 3 == 0) pixels[i] = 100;
    const unsigned costs[] = {0, 1, spot::crunch::PackOptions::kDefaultChunkCost, 40,
                              spot::crunch::PackOptions::kMaxChunkCost};
    const unsigned cost = costs[round % 5];
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << x << " x " << y << ", cost "
                                    << cost);
    const Bytes bytes = pack(pixels, x, y, {.chunk_cost = cost});
    ASSERT_EQ(decode(bytes, x, y), pixels);
    ASSERT_EQ(cost_of(bytes, pixels.size(), cost), least_cost(pixels, x, y, cost));
    if (cost == 0) {
      ASSERT_EQ(bytes.size(), (least_cost(pixels, x, y, 0) + 7) / 8);
    }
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
