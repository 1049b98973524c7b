// The decoder, with every kernel this processor runs, against hand-built
// streams and against the plain reference decoder, and round trips through
// the packer; the choice of kernel; the difference stage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crunch/format.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/kernels/kernels.hpp"
#include "crunch/testing/every_kernel.hpp"
#include "crunch/testing/guard.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/testing/reference_decoder.hpp"
#include "host/testing/random_seed.hpp"
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixels = std::vector<std::int16_t>;
using namespace spot::crunch::testing;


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

// The decoder, with the kernel loads use.
Decoded fast_decode(std::span<const std::uint8_t> bytes, int x, int y, Pixels initial = {},
                    std::size_t capacity = spot::crunch::PackedInput::kCapacity) {
  return decode_with(
      [&](spot::crunch::PackedInput &input, std::int16_t *image) {
        return spot::crunch::unpack_word(input, x, y, image, spot::crunch::chosen_kernel());
      },
      bytes, x, y, std::move(initial), capacity);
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

class Decoder : public EveryKernel {};
class RoundTrip : public EveryKernel {};
SPOT_EVERY_KERNEL(Decoder);
SPOT_EVERY_KERNEL(RoundTrip);

// Hand-built streams, whole and ending early: the pixels whose fields (and
// chunk headers) lie wholly in the stream keep their values, the rest are 0.
TEST_P(Decoder, HandBuiltStreams) {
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
TEST_P(Decoder, StreamCutAtEveryByte) {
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

TEST_P(Decoder, NothingUnlessBothDimensionsArePositive) {
  const Bytes data = {0x4A, 0x49, 0x07};
  for (auto [x, y] : {std::pair{0, 5}, {5, 0}, {-2, 3}, {3, -2}, {-2, -2}}) {
    Pixels untouched(8, kSentinel);
    spot::crunch::File file(std::tmpfile());
    spot::crunch::PackedInput input(file.get());
    spot::crunch::unpack_word(input, x, y, untouched.data(), spot::crunch::chosen_kernel());
    EXPECT_EQ(untouched, Pixels(8, kSentinel)) << x << " x " << y;
  }
}

// Any byte string is packed data, and mostly one that ends early: both
// decoders must hold the same pixels, then zeros.  Images of one pixel
// width, whose prediction reads the pixel being decoded, start from the same
// garbage in both decoders.  The large cases cross the
// input buffer several times, and the small buffer (taken when the large one
// cannot be allocated) many times.
TEST_P(Decoder, MatchesReferenceOnRandomStreams) {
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
TEST_P(Decoder, RowsInLanesAndPieces) {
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
TEST_P(Decoder, LargestChunksAcrossTheInputBuffer) {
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

// Every chunk size with every width, each as the one layout of a stream:
// the chunk loop cuts the same fields whatever the width and wherever in a
// byte a chunk begins, and chunks longer than a row carry their values
// into the next.  The values are random, as wide as the field holds, so
// that every bit of every field counts; the streams are decoded whole and
// cut short, through the large buffer and the small one.
TEST_P(Decoder, EveryChunkSizeWithEveryWidth) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  constexpr int x = 100, y = 40;
  for (unsigned exponent = 0; exponent < 8; ++exponent)
    for (unsigned code = 0; code < 8; ++code) {
      const unsigned width = spot::crunch::bitdecode[code];
      std::vector<std::int32_t> values(x * y);
      for (auto &v : values)
        v = width == 0 ? 0 : static_cast<std::int32_t>(rng()) >> (32 - width);
      std::vector<Chunk> layout(values.size() >> exponent, Chunk{exponent, code});
      if (values.size() % (1u << exponent)) layout.push_back({exponent, code});
      const Bytes bytes = pack_chunks(values, layout);
      const auto cut = std::span(bytes).first(bytes.size() - rng() % (bytes.size() / 4 + 1));
      SCOPED_TRACE(testing::Message() << "chunks of 2^" << exponent << " values of " << width
                                      << " bits, " << cut.size() << " of " << bytes.size()
                                      << " bytes");
      for (const auto data : {std::span<const std::uint8_t>(bytes), cut}) {
        const Decoded expected = reference_decode(data, x, y);
        ASSERT_EQ(fast_decode(data, x, y), expected);
        ASSERT_EQ(fast_decode(data, x, y, {}, spot::crunch::PackedInput::kSmallCapacity), expected);
      }
    }
}

TEST_P(RoundTrip, DefaultPacker) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  for (const auto &[name, x, y, pixels] : sample_images(rng)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fast_decode(pack_image(pixels, x, y), x, y), complete(pixels));
  }
}

// Random layouts, each closed by a chunk that announces 128 values.
TEST_P(RoundTrip, ChosenChunkLayouts) {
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

TEST_P(RoundTrip, SixteenBitFieldsCarryAnyDifference) {
  // Differences beyond 16 bits, cut to their low 16 bits, give the same
  // pixels: the decoder keeps only the low 16 bits of each sum.
  const Pixels pixels = {-32768, 32767, -32768, 32767, 0, -32768};
  const std::vector<std::int32_t> values = differences(pixels, 3, 2);
  const Chunk sixteen_bits[] = {{3, 6}};
  EXPECT_EQ(fast_decode(pack_chunks(values, sixteen_bits), 3, 2), complete(pixels));
}

// The names SPOT_DISABLE_CPU_FEATURES takes, in any case, separated by
// blanks or commas; any other name is passed on, once for each time it
// stands in the list.
TEST(Kernels, FeatureNames) {
  using namespace spot::crunch;
  struct Case {
    const char *list;
    unsigned features;
    std::vector<std::string> unknown;
  } cases[] = {
      {"", 0, {}},
      {" ,, ", 0, {}},
      {"AVX512 AVX2 SSE4 SSSE3", kAvx512 | kAvx2 | kSse4 | kSsse3, {}},
      {"avx512,avx2", kAvx512 | kAvx2, {}},
      {"AVX512F, AVX512BW\tSSE41 SSE42", kAvx512 | kSse4, {}},
      {"NEON SVE", kNeon | kSve, {}},
      {"AVX3 SSE4", kSse4, {"AVX3"}},
      {"SSE4.1,AVX-512,AVX2x,AVX", 0, {"SSE4.1", "AVX-512", "AVX2x", "AVX"}},
      {"bogus bogus", 0, {"bogus", "bogus"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> unknown;
    const unsigned features =
        parse_features(c.list, [&](std::string_view name) { unknown.emplace_back(name); });
    EXPECT_EQ(features, c.features) << '"' << c.list << '"';
    EXPECT_EQ(unknown, c.unknown) << '"' << c.list << '"';
  }
}

// Each kernel's features turned off leave a kernel that uses none of them;
// every feature turned off leaves the plain kernel, none the first.
TEST(Kernels, ChoiceSkipsTheFeaturesTurnedOff) {
  using namespace spot::crunch;
  const std::span<const Kernel> here = kernels_here();
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(here.back().features, 0u);
  EXPECT_STREQ(choose_kernel(here, 0).name, here.front().name);
  EXPECT_STREQ(choose_kernel(here, kAvx512 | kAvx2 | kSse4 | kSsse3 | kNeon | kSve).name, "plain");
  unsigned unused = kSsse3 | kSse4 | kAvx2 | kAvx512 | kNeon | kSve;
  for (const Kernel &kernel : here) unused &= ~kernel.features;
  EXPECT_STREQ(choose_kernel(here, unused).name, here.front().name) << "features no kernel uses";
  for (const Kernel &kernel : here) {
    const Kernel &chosen = choose_kernel(here, kernel.features);
    EXPECT_EQ(chosen.features & kernel.features, 0u) << kernel.name << " turned off";
  }
}

bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// Run by the test below in a process of its own: the kernel chosen there.
TEST(Kernels, PrintChosen) {
  std::printf("chosen kernel: %s\n", spot::crunch::chosen_kernel().name);
  std::printf("chosen kernel: %s\n", spot::crunch::chosen_kernel().name);
}

// SPOT_DISABLE_CPU_FEATURES as a process finds it: the kernel chosen, and
// each unknown name named once on standard error.
TEST(Kernels, ChosenFromTheEnvironment) {
  using namespace spot::crunch;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) GTEST_SKIP() << "no /proc/self/exe";
  self[length] = '\0';
  const std::span<const Kernel> here = kernels_here();
  const std::string first = here.front().name;
  const std::string without_avx512 = choose_kernel(here, kAvx512).name;
  struct Case {
    const char *value;
    std::string kernel;
    std::string unknown;
  } cases[] = {
      {"", first, ""},
      {"AVX512 AVX2 SSE4 SSSE3 NEON SVE", "plain", ""},
      {"avx512", without_avx512, ""},
      {"NOSUCH, AVX512", without_avx512, "NOSUCH"},
  };
  for (const Case &c : cases) {
    const std::string command = std::string("SPOT_DISABLE_CPU_FEATURES='") + c.value + "' " +
                                SPOT_EMULATOR + " '" + self +
                                "' --gtest_filter=Kernels.PrintChosen 2>&1";
    std::FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    for (int ch; (ch = std::fgetc(pipe)) != EOF;) out += static_cast<char>(ch);
    pclose(pipe);
    SCOPED_TRACE(std::string("SPOT_DISABLE_CPU_FEATURES=") + c.value + "\n" + out);
    const std::string chosen = "chosen kernel: " + c.kernel + "\n";
    // Under valgrind this process sees a processor without AVX-512 while the
    // child, run natively, sees the real one: only the plain kernel compares.
    if (!under_valgrind() || c.kernel == "plain") {
      EXPECT_NE(out.find(chosen + chosen), std::string::npos);
    }
    const std::string named = "unknown processor feature \"" + c.unknown + "\"";
    const std::size_t at = out.find("unknown processor feature");
    if (c.unknown.empty()) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      EXPECT_EQ(out.find(named), at);
      EXPECT_EQ(out.find("unknown processor feature", at + 1), std::string::npos) << "named twice";
    }
  }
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
