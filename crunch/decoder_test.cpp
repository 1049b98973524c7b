// The decoder against hand-built streams and against the plain reference
// decoder, the strip decoder against the streaming one, the difference
// stage, and round trips through the packer.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "crunch/format.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/strips.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/testing/reference_decoder.hpp"
#include "host/testing/random_seed.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixels = std::vector<std::int16_t>;
using namespace spot::crunch::testing;

constexpr std::int16_t kSentinel = 0x5A5A;
constexpr std::size_t kGuard = 64;

// What a decoder made of a stream: the pixels, and how many of them the
// stream holds.
struct Decoded {
  Pixels pixels;
  std::size_t held = 0;
  bool operator==(const Decoded &) const = default;
};

void PrintTo(const Decoded &d, std::ostream *os) {
  *os << d.held << " held of " << testing::PrintToString(d.pixels);
}

// The image whose pixels all lie in the stream.
Decoded complete(Pixels pixels) {
  const std::size_t n = pixels.size();
  return {std::move(pixels), n};
}

// A temporary file holding bytes, read from its start.
spot::crunch::File file_holding(std::span<const std::uint8_t> bytes) {
  spot::crunch::File file(std::tmpfile());
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

// A decoder of the data at an input's position into an image.
using DecodeFn = std::function<std::size_t(spot::crunch::PackedInput &, std::int16_t *image)>;

// Decodes bytes (the data after a header) with decode into an x-by-y image
// whose pixels start as `initial` (sentinels if empty), checking that
// nothing is written past x*y.  The input reads through a buffer of
// `capacity` bytes.
Decoded decode_with(const DecodeFn &decode, std::span<const std::uint8_t> bytes, int x, int y,
                    Pixels initial = {},
                    std::size_t capacity = spot::crunch::PackedInput::kCapacity) {
  const auto total = static_cast<std::size_t>(spot::crunch::pixel_count(x, y));
  initial.resize(total, kSentinel);
  initial.resize(total + kGuard, kSentinel);
  const spot::crunch::File file = file_holding(bytes);
  spot::crunch::PackedInput input(file.get(), capacity);
  const std::size_t held = decode(input, initial.data());
  for (std::size_t i = total; i < initial.size(); ++i)
    EXPECT_EQ(initial[i], kSentinel) << "written past x*y at " << i;
  initial.resize(total);
  return {initial, held};
}

// The streaming decoder.
Decoded fast_decode(std::span<const std::uint8_t> bytes, int x, int y, Pixels initial = {},
                    std::size_t capacity = spot::crunch::PackedInput::kCapacity) {
  return decode_with(
      [&](spot::crunch::PackedInput &input, std::int16_t *image) {
        return spot::crunch::unpack_word(input, x, y, image);
      },
      bytes, x, y, std::move(initial), capacity);
}

// A threaded decoder: its count of pixels held, or -1 where it leaves the
// image to the streaming decoder, having read nothing.
using ThreadedFn = std::function<std::int64_t(spot::crunch::PackedInput &, std::int16_t *image)>;

// decode_with for a threaded decoder, which must take the image.
Decoded threaded_decode(const ThreadedFn &unpack, std::span<const std::uint8_t> bytes, int x,
                        int y) {
  return decode_with(
      [&](spot::crunch::PackedInput &input, std::int16_t *image) {
        const std::int64_t held = unpack(input, image);
        EXPECT_GE(held, 0) << "left to the streaming decoder";
        return static_cast<std::size_t>(held);
      },
      bytes, x, y);
}

// The strip decoder on `threads` threads, strips as narrow as 2 pixels.
Decoded strips_decode(std::span<const std::uint8_t> bytes, int x, int y, unsigned threads) {
  return threaded_decode(
      [&](spot::crunch::PackedInput &input, std::int16_t *image) {
        return spot::crunch::unpack_strips(input, x, y, image, {threads, 0, 2});
      },
      bytes, x, y);
}

// The pipeline of two threads.
Decoded pipeline_decode(std::span<const std::uint8_t> bytes, int x, int y) {
  return threaded_decode(
      [&](spot::crunch::PackedInput &input, std::int16_t *image) {
        return spot::crunch::unpack_pipeline(input, x, y, image);
      },
      bytes, x, y);
}

// Checks that unpack leaves an image of `pixels` pixels to the streaming
// decoder: it returns -1, writes no pixel and reads none of the file's
// bytes, which the input still yields.
void expect_left_alone(const ThreadedFn &unpack, std::FILE *file,
                       std::span<const std::uint8_t> bytes, std::size_t pixels) {
  Pixels image(pixels, kSentinel);
  spot::crunch::PackedInput input(file);
  EXPECT_EQ(unpack(input, image.data()), -1);
  EXPECT_EQ(image, Pixels(pixels, kSentinel));
  Bytes rest(bytes.size() + 1);
  EXPECT_EQ(input.read(rest.data(), rest.size()), bytes.size());
}

// The reference decoder on the stream read on with 0xFF bytes, then zeros
// from the first pixel whose field is not wholly in the stream.
Decoded reference_decode(std::span<const std::uint8_t> bytes, int x, int y, Pixels initial = {}) {
  initial.resize(static_cast<std::size_t>(spot::crunch::pixel_count(x, y)), kSentinel);
  std::size_t pos = 0;
  const auto held = static_cast<std::size_t>(
      reference_unpack([&] { return pos < bytes.size() ? bytes[pos++] : 0xFF; }, x, y,
                       initial.data(), std::uint64_t{bytes.size()} * 8));
  std::fill(initial.begin() + static_cast<std::ptrdiff_t>(held), initial.end(), 0);
  return {initial, held};
}

// Each pixel minus its prediction, written out case by case.
std::vector<std::int32_t> plain_differences(const Pixels &p, int x) {
  std::vector<std::int32_t> d(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(i);
    const std::int32_t prediction =
        n == 0   ? 0
        : n <= x ? p[n - 1]
                 : (p[n - x - 1] + p[n - x] + p[n - x + 1] + p[n - 1] + 2) / 4;
    d[i] = p[i] - prediction;
  }
  return d;
}

// Images of several kinds, x at least 2 (one pixel wide images have no
// defined round trip).
std::vector<std::tuple<const char *, int, int, Pixels>> sample_images(std::mt19937 &rng) {
  std::vector<std::tuple<const char *, int, int, Pixels>> images;
  images.emplace_back("zero", 17, 9, Pixels(17 * 9, 0));
  images.emplace_back("negative constant", 5, 7, Pixels(5 * 7, -3));
  images.emplace_back("full range", 33, 21, random_pixels(33 * 21, -32768, 32767, rng()));
  Pixels extremes = random_pixels(2 * 50, 0, 3, rng());
  for (auto &v : extremes) v = std::array<std::int16_t, 4>{-32768, -1, 0, 32767}[v];
  images.emplace_back("extremes", 2, 50, extremes);
  images.emplace_back("small noise", 64, 40, random_pixels(64 * 40, 95, 105, rng()));
  images.emplace_back("detector", 120, 90, detector_image(120, 90, 12, rng()));
  images.emplace_back("one row", 300, 1, random_pixels(300, -200, 200, rng()));
  return images;
}

// A layout of random chunk sizes and widths at least as wide as the values
// need (width 0 wherever a chunk's values are all 0, now and then wider).
std::vector<Chunk> random_layout(std::span<const std::int32_t> values, std::mt19937 &rng) {
  std::vector<Chunk> layout;
  for (std::size_t i = 0; i < values.size();) {
    const unsigned p = rng() % 8;
    const std::size_t end = std::min(values.size(), i + (std::size_t{1} << p));
    unsigned code = 0;
    for (; i < end; ++i) code = std::max(code, narrowest_width_code(values[i]));
    if (code > 0 || rng() % 4 == 0) code += rng() % (8 - code);
    layout.push_back({p, code});
  }
  return layout;
}

// Hand-built streams, whole and ending early: the pixels whose fields (and
// chunk headers) lie wholly in the stream keep their values, the rest are 0.
TEST(Decoder, HandBuiltStreams) {
  struct Case {
    const char *what;
    Bytes bytes;
    int x, y;
    Decoded decoded;
  } cases[] = {
      // One chunk: p = 2 (bits 010), width code 1 (001, 4 bits), then the
      // differences 5, 2, -3, 1 as 4-bit fields, ending at bits 10, 14, 18
      // and 22:
      //   0x4A = 01|001|010   0x49 = 01|0010|01   0x07 = 00|0001|11
      {"2x2 from the left and four neighbours", {0x4A, 0x49, 0x07}, 2, 2, complete({5, 7, 4, 6})},
      {"two of four fields", {0x4A, 0x49}, 2, 2, {{5, 7, 0, 0}, 2}},
      {"the first field cut", {0x4A}, 2, 2, {{0, 0, 0, 0}, 0}},
      {"no data", {}, 2, 2, {{0, 0, 0, 0}, 0}},
      // p = 2, width code 1, differences -1, -1, 0, 1; the last prediction
      // (-1 - 2 - 2 - 2 + 2) / 4 truncates to -1, not -2.
      {"truncation toward zero", {0xCA, 0x3F, 0x04}, 2, 2, complete({-1, -2, -2, 0})},
      // Eight one-value chunks (p = 0), width codes 0 to 7 in turn: header
      // (code << 3) in 6 bits, then the width's most negative value,
      // -2^(w-1), and 0x80012345 for 32 bits.  Width 0 has no value bits.
      // Pixels are running sums, cut to 16 bits.  The last field ends at
      // bit 126.
      {"every width",
       {0x00, 0x82, 0x10, 0xC4, 0x40, 0x10, 0x88, 0x02, 0xC2, 0x00, 0x80, 0x78, 0xD1, 0x48, 0x00,
        0x20},
       8, 1, complete({0, -8, -24, -56, -120, -248, 32520, -23987})},
      {"32-bit field cut",
       {0x00, 0x82, 0x10, 0xC4, 0x40, 0x10, 0x88, 0x02, 0xC2, 0x00, 0x80, 0x78, 0xD1, 0x48, 0x00},
       8, 1, {{0, -8, -24, -56, -120, -248, 32520, 0}, 7}},
      // A chunk of 128 announced values (p = 7) of width code 1, of which
      // only 3 belong to the 3x1 image: differences 1, 2, 3.  The rest of
      // the stream is never used.
      //   0x4F = 01|001|111   0xC8 = 11|0010|00   0xFC = junk|00, then junk
      {"last chunk longer than the image", {0x4F, 0xC8, 0xFC, 0x12, 0x34}, 3, 1, complete({1, 3, 6})},
      // A chunk of one 4-bit value, 5 (bits 0-9), then a chunk of width 0
      // announcing 4 values (bits 10-15): width 0 needs only its header.
      //   0x48 = 01|001|000   0x09 = 00|0010|01
      {"width 0 needs only its header", {0x48, 0x09}, 2, 2, complete({5, 5, 5, 5})},
      {"width-0 header cut", {0x48}, 2, 2, {{0, 0, 0, 0}, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fast_decode(c.bytes, c.x, c.y), c.decoded);
    EXPECT_EQ(reference_decode(c.bytes, c.x, c.y), c.decoded);
  }
  // The packer writes these exactly.
  const std::int32_t five_then_zeros[] = {5, 0, 0, 0};
  const Chunk width_0_after[] = {{0, 1}, {2, 0}};
  EXPECT_EQ(pack_image(cases[0].decoded.pixels, 2, 2), cases[0].bytes);
  EXPECT_EQ(pack_image(cases[4].decoded.pixels, 2, 2), cases[4].bytes);
  EXPECT_EQ(pack_chunks(five_then_zeros, width_0_after), cases[8].bytes);
}

// The stream of an image cut at every byte: its first pixels, as many as
// the chunk layout puts wholly before the cut, then zeros.  The layout mixes
// chunk sizes and widths, so that cuts fall in headers and in fields of each.
TEST(Decoder, StreamCutAtEveryByte) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  const Pixels pixels = detector_image(40, 30, 3, rng());
  const std::vector<std::int32_t> values = differences(pixels, 40, 30);
  const std::vector<Chunk> layout = random_layout(values, rng);
  const Bytes bytes = pack_chunks(values, layout);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::size_t held = values_held(layout, values.size(), cut);
    Pixels expected(pixels.size(), 0);
    std::copy_n(pixels.begin(), held, expected.begin());
    ASSERT_EQ(fast_decode(std::span(bytes).first(cut), 40, 30), (Decoded{expected, held}))
        << cut << " of " << bytes.size() << " bytes";
  }
}

TEST(Decoder, FourNeighbourPredictionTruncatesTowardZero) {
  const std::pair<int, int> sum_and_prediction[] = {{-7, -1}, {-6, -1}, {-3, 0}, {-2, 0},
                                                    {5, 1},   {6, 2},   {0, 0},  {-1, 0}};
  for (auto [sum, prediction] : sum_and_prediction)
    EXPECT_EQ(spot::crunch::four_neighbour(sum, 0, 0, 0), prediction) << "sum " << sum;
}

TEST(Decoder, NothingUnlessBothDimensionsArePositive) {
  const Bytes data = {0x4A, 0x49, 0x07};
  for (auto [x, y] : {std::pair{0, 5}, {5, 0}, {-2, 3}, {3, -2}, {-2, -2}}) {
    Pixels untouched(8, kSentinel);
    spot::crunch::File file(std::tmpfile());
    spot::crunch::PackedInput input(file.get());
    spot::crunch::unpack_word(input, x, y, untouched.data());
    EXPECT_EQ(untouched, Pixels(8, kSentinel)) << x << " x " << y;
  }
}

// Any byte string is packed data, and mostly one that ends early: both
// decoders must hold the same pixels, then zeros.  Images of one pixel
// width, whose prediction reads the pixel being decoded, start from the same
// garbage in both decoders.  The large cases cross the
// input buffer several times, and the small buffer (taken when the large one
// cannot be allocated) many times.
TEST(Decoder, MatchesReferenceOnRandomStreams) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (int round = 0; round < 400; ++round) {
    const bool large = round % 100 == 0;
    const int x = std::uniform_int_distribution<int>(1, large ? 400 : 40)(rng);
    const int y = std::uniform_int_distribution<int>(1, large ? 300 : 40)(rng);
    const auto length = std::uniform_int_distribution<std::size_t>(
        0, static_cast<std::size_t>(x) * y * 2)(rng);
    Bytes bytes(length);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    const Pixels garbage = random_pixels(static_cast<std::size_t>(x) * y, -32768, 32767, rng());
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << x << " x " << y << ", "
                                    << length << " bytes");
    const Decoded expected = reference_decode(bytes, x, y, garbage);
    ASSERT_EQ(fast_decode(bytes, x, y, garbage), expected);
    if (large) {
      ASSERT_EQ(fast_decode(bytes, x, y, garbage, spot::crunch::PackedInput::kSmallCapacity), expected);
    }
  }
}

// Rows of 32 pixels or more are decoded in lanes, 4096 pixels at most at a
// time: widths on both sides of those limits, of smooth images and of
// noise (whose neighbour sums are often negative and whose guessed lanes
// need long repairs), whole and cut in many places, read through the large
// buffer and through the small one, which moves its bytes every few chunks.
TEST(Decoder, RowsInLanesAndPieces) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (const int x : {31, 32, 33, 35, 36, 37, 200, 4095, 4096, 4097, 8195}) {
    const int y = x < 1000 ? 6 : 3;
    const std::size_t n = static_cast<std::size_t>(x) * y;
    const Pixels images[] = {detector_image(x, y, 2, rng()), random_pixels(n, -32768, 32767, rng()),
                             random_pixels(n, -3, 3, rng())};
    for (const Pixels &pixels : images) {
      const std::vector<std::int32_t> values = differences(pixels, x, y);
      const Bytes bytes = pack_chunks(values, random_layout(values, rng));
      for (int cut = 0; cut <= 12; ++cut) {
        const auto data = std::span(bytes).first(cut == 12 ? bytes.size() : rng() % bytes.size());
        const Decoded expected = reference_decode(data, x, y);
        SCOPED_TRACE(testing::Message() << x << " x " << y << ", " << data.size() << " of "
                                        << bytes.size() << " bytes");
        ASSERT_EQ(fast_decode(data, x, y), expected);
        ASSERT_EQ(fast_decode(data, x, y, {}, spot::crunch::PackedInput::kSmallCapacity), expected);
      }
    }
  }
}

// Mostly chunks of the largest size (128 fields of 32 bits) with a few
// small ones between them, so that large chunks start at every distance
// from the end of the input buffer; then 0xFF bytes, which read as more
// such chunks, which the file does not hold.  Under AddressSanitizer this shows that no read leaves the
// buffer.
TEST(Decoder, LargestChunksAcrossTheInputBuffer) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  std::vector<std::int32_t> values(1 << 21);
  for (auto &v : values) v = static_cast<std::int32_t>(rng());
  std::vector<Chunk> layout;
  auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  for (std::size_t covered = 0; covered < values.size(); covered += 1u << layout.back().exponent)
    layout.push_back(below(8) ? Chunk{7, 7} : Chunk{below(8), 1 + below(7)});
  const Bytes bytes = pack_chunks(values, layout);
  ASSERT_EQ(fast_decode(bytes, 1500, 1500), reference_decode(bytes, 1500, 1500));
}

TEST(RoundTrip, DefaultPacker) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (const auto &[name, x, y, pixels] : sample_images(rng)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fast_decode(pack_image(pixels, x, y), x, y), complete(pixels));
  }
}

// Random layouts, each closed by a chunk that announces 128 values.
TEST(RoundTrip, ChosenChunkLayouts) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (const auto &[name, x, y, pixels] : sample_images(rng)) {
    SCOPED_TRACE(name);
    const std::vector<std::int32_t> values = differences(pixels, x, y);
    std::vector<Chunk> layout = random_layout(values, rng);
    layout.back().exponent = 7;
    EXPECT_EQ(fast_decode(pack_chunks(values, layout), x, y), complete(pixels));
  }
}

TEST(RoundTrip, SixteenBitFieldsCarryAnyDifference) {
  // Differences beyond 16 bits, cut to their low 16 bits, give the same
  // pixels: the decoder keeps only the low 16 bits of each sum.
  const Pixels pixels = {-32768, 32767, -32768, 32767, 0, -32768};
  const std::vector<std::int32_t> values = differences(pixels, 3, 2);
  const Chunk sixteen_bits[] = {{3, 6}};
  EXPECT_EQ(fast_decode(pack_chunks(values, sixteen_bits), 3, 2), complete(pixels));
}

// The strip decoder and the pipeline give the streaming decoder's pixels
// and count for every image and every place where the data may end: images
// of every kind, the strips on 2, 3 and 5 threads, whole and cut in three
// places (in rows decoded in order, in strips, in the last row).
TEST(Threads, SameAsStreamingDecoder) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  auto images = sample_images(rng);
  images.emplace_back("narrow strips", 10, 60, detector_image(10, 60, 2, rng()));
  images.emplace_back("wide", 900, 12, detector_image(900, 12, 3, rng()));
  images.emplace_back("wide noise", 700, 9, random_pixels(700 * 9, -32768, 32767, rng()));
  for (const auto &[name, x, y, pixels] : images) {
    const Bytes bytes = pack_image(pixels, x, y);
    for (const std::size_t size : {bytes.size(), bytes.size() * 2 / 3, bytes.size() / 3,
                                   bytes.size() - 1}) {
      const auto data = std::span(bytes).first(size);
      const Decoded expected = fast_decode(data, x, y);
      for (const unsigned threads : {2u, 3u, 5u}) {
        if (y < 2 || static_cast<unsigned>(x) < 2 * threads) continue; // left alone, below
        ASSERT_EQ(strips_decode(data, x, y, threads), expected)
            << name << ", " << size << " of " << bytes.size() << " bytes, " << threads
            << " threads";
      }
      if (x >= 2 && y >= 2) {
        ASSERT_EQ(pipeline_decode(data, x, y), expected)
            << name << ", " << size << " of " << bytes.size() << " bytes, pipeline";
      }
    }
  }
}

// Images cut at every byte, their chunks of every size and width: strips
// of a few pixels, and strips and rows of a few dozen.
TEST(Threads, EveryCut) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  struct Case {
    int x, y;
    unsigned threads;
  } cases[] = {{24, 10, 3}, {70, 3, 2}};
  for (const Case &c : cases) {
    const Pixels pixels = detector_image(c.x, c.y, 2, rng());
    const std::vector<std::int32_t> values = differences(pixels, c.x, c.y);
    const Bytes bytes = pack_chunks(values, random_layout(values, rng));
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      const auto data = std::span(bytes).first(cut);
      const Decoded expected = fast_decode(data, c.x, c.y);
      ASSERT_EQ(strips_decode(data, c.x, c.y, c.threads), expected)
          << c.x << " x " << c.y << ", " << cut << " of " << bytes.size() << " bytes";
      ASSERT_EQ(pipeline_decode(data, c.x, c.y), expected)
          << c.x << " x " << c.y << ", " << cut << " of " << bytes.size() << " bytes, pipeline";
    }
  }
}

// Byte strings of any kind, mostly data that ends early.
TEST(Threads, RandomStreams) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    const int x = std::uniform_int_distribution<int>(4, 200)(rng);
    const int y = std::uniform_int_distribution<int>(2, 40)(rng);
    Bytes bytes(std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(x) * y * 2)(rng));
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    const Decoded expected = fast_decode(bytes, x, y);
    ASSERT_EQ(pipeline_decode(bytes, x, y), expected)
        << "round " << round << ": " << x << " x " << y << ", " << bytes.size() << " bytes";
    const unsigned threads = 2 + static_cast<unsigned>(rng() % 3);
    if (static_cast<unsigned>(x) < 2 * threads) continue;
    ASSERT_EQ(strips_decode(bytes, x, y, threads), expected)
        << "round " << round << ": " << x << " x " << y << ", " << bytes.size() << " bytes";
  }
}

// Images the strip decoder leaves to the streaming decoder, reading
// nothing: the streaming decoder then finds all of the data.
TEST(Strips, LeavesSomeImagesAlone) {
  const Pixels pixels = detector_image(40, 30, 2, 5);
  const Bytes bytes = pack_image(pixels, 40, 30);
  struct Case {
    const char *what;
    spot::crunch::Parallelism parallelism;
    int x, y;
    bool pipe;
  } cases[] = {
      {"one thread", {1, 0, 2}, 40, 30, false},
      {"fewer pixels than the least", {4, 40 * 30 + 1, 2}, 40, 30, false},
      {"narrower than two strips", {4, 0, 21}, 40, 30, false},
      {"one pixel wide", {4, 0, 1}, 1, 40 * 30, false},
      {"one row", {4, 0, 2}, 40 * 30, 1, false},
      {"a pipe", {4, 0, 2}, 40, 30, true},
      {"a negative width", {4, 0, 2}, -40, 30, false},
      {"no rows", {4, 0, 2}, 40, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(nullptr, std::fclose);
    if (c.pipe)
      file = {popen(("head -c " + std::to_string(bytes.size()) + " /dev/zero").c_str(), "r"), pclose};
    else
      file = {file_holding(bytes).release(), std::fclose};
    expect_left_alone(
        [&](spot::crunch::PackedInput &input, std::int16_t *image) {
          return spot::crunch::unpack_strips(input, c.x, c.y, image, c.parallelism);
        },
        file.get(), bytes, pixels.size());
  }
}

// Images without two rows and two columns the pipeline leaves to the
// streaming decoder, reading nothing.
TEST(Pipeline, LeavesImagesOfOneRowOrColumnAlone) {
  const Bytes bytes = pack_image(detector_image(40, 30, 2, 5), 40, 30);
  const struct {
    int x, y;
  } cases[] = {{1, 40 * 30}, {40 * 30, 1}, {-40, 30}, {40, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y));
    const spot::crunch::File file = file_holding(bytes);
    expect_left_alone(
        [&](spot::crunch::PackedInput &input, std::int16_t *image) {
          return spot::crunch::unpack_pipeline(input, c.x, c.y, image);
        },
        file.get(), bytes, 40 * 30);
  }
}

// A load stays on one thread unless SPOT_THREADS asks for more, and gets
// no more than the CPUs the process may use; anything but a positive number
// is ignored.
TEST(Strips, ThreadsFromTheEnvironment) {
  const char *saved = std::getenv("SPOT_THREADS");
  const std::string kept = saved ? saved : "";
  setenv("SPOT_THREADS", "999", 1);
  const unsigned cpus = spot::crunch::load_parallelism().threads;
  EXPECT_GE(cpus, 1u);
  unsetenv("SPOT_THREADS");
  EXPECT_EQ(spot::crunch::load_parallelism().threads, 1u) << "SPOT_THREADS unset";
  struct Case {
    const char *value;
    unsigned threads;
  } cases[] = {{"1", 1},  {"2", std::min(cpus, 2u)}, {"0", 1}, {"-3", 1},
               {"two", 1}, {"2x", 1},                 {"", 1}};
  for (const Case &c : cases) {
    setenv("SPOT_THREADS", c.value, 1);
    const spot::crunch::Parallelism p = spot::crunch::load_parallelism();
    EXPECT_EQ(p.threads, c.threads) << '"' << c.value << '"';
    EXPECT_EQ(p.min_pixels, spot::crunch::kMinPixels);
    EXPECT_EQ(p.min_strip, spot::crunch::kMinStrip);
  }
  if (saved) setenv("SPOT_THREADS", kept.c_str(), 1);
  else unsetenv("SPOT_THREADS");
}

TEST(DiffWords, HandExamples) {
  const Pixels images[] = {{5, 7, 4, 6}, {-1, -2, -2, 0}};
  const std::vector<std::int32_t> expected[] = {{5, 2, -3, 1}, {-1, -1, 0, 1}};
  for (int k = 0; k < 2; ++k) {
    std::vector<std::int32_t> out(4);
    EXPECT_EQ(diff_words(images[k].data(), 2, 2, out.data(), 0), out.data() + 3);
    EXPECT_EQ(out, expected[k]);
  }
}

// Runs of at most 16384 values from any start, as the plain formula gives
// them, and nothing written beyond the run.
TEST(DiffWords, RunsFromAnyStart) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  struct Case {
    int x, y, start;
    std::size_t count;
  } cases[] = {
      {200, 100, 0, 16384},     {200, 100, 10000, 10000}, {200, 100, 20000 - 16383, 16383},
      {200, 100, 19999, 1},     {200, 100, 20000, 0},     {200, 100, 25000, 0},
      {200, 100, 150, 16384},   {200, 100, 200, 16384},   {200, 100, 201, 16384},
      {300, 1, 0, 300},         {300, 1, 7, 293},         {0, 5, 0, 0},
      {5, 0, 0, 0},             {-3, -4, 0, 0},           {1, 40, 0, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " x " << c.y << " from " << c.start);
    const auto n = static_cast<std::size_t>(spot::crunch::pixel_count(c.x, c.y));
    const Pixels pixels = random_pixels(n, -32768, 32767, rng());
    std::vector<std::int32_t> out(16384 + kGuard, kSentinel);
    const std::int32_t *last = diff_words(pixels.data(), c.x, c.y, out.data() + 1, c.start);
    EXPECT_EQ(last, out.data() + c.count);
    const std::vector<std::int32_t> expected = plain_differences(pixels, c.x);
    for (std::size_t k = 0; k < c.count; ++k)
      ASSERT_EQ(out[1 + k], expected[c.start + k]) << "value " << k;
    EXPECT_EQ(out[0], kSentinel);
    for (std::size_t k = 1 + c.count; k < out.size(); ++k) ASSERT_EQ(out[k], kSentinel);
  }
}

} // namespace
