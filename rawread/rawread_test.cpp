#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/stdout.hpp"
#include "rawread/rawread.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kUntouched = -7; // in every element a reader must not write
constexpr std::int32_t kGuard = 4;      // elements past count in every output array

// A fresh folder for fixture files, removed with its contents.
class Fixtures : public spot::host::ScratchFolder {
public:
  Fixtures() : ScratchFolder("rawread") {}
  std::string path(const std::string &name) const { return (*this / name).string(); }
  std::string write(const std::string &name, const Bytes &bytes) const {
    spot::host::write_file(path(name), {reinterpret_cast<const char *>(bytes.data()), bytes.size()});
    return path(name);
  }
};

// The arguments a call passes: the reader's own, or those and a status, or
// those, a status and a non-zero quiet.
enum class Args { kPlain, kStatus, kQuiet };

constexpr std::int32_t kNoStatus = -99; // the status variable before a call

struct Read {
  std::vector<std::int32_t> values; // the first count elements of the array
  std::string output;
  std::int32_t status = kNoStatus;
};

// Calls a reader as the host does, with the argument list of its table (and
// the optional ones that `args` asks for), on an array with kGuard elements
// to spare; the spare ones must stay untouched.
Read read(HostEntry *reader, spot::host::TestString name, std::int32_t count, std::int32_t offset,
          float scale = 1.0f, Args args = Args::kPlain) {
  const std::int32_t n = std::max(count, 0);
  std::vector<std::int32_t> array(n + kGuard, kUntouched);
  Read r;
  std::int32_t quiet = args == Args::kQuiet ? 1 : 0;
  r.output = spot::host::flushed_output_of([&] {
    const bool iq = reader == iq_swap;
    if (args == Args::kPlain)
      iq ? spot::host::call(iq_swap, array, count, name, offset, scale)
         : spot::host::call(reader, array, count, name, offset);
    else if (args == Args::kStatus)
      iq ? spot::host::call(iq_swap, array, count, name, offset, scale, r.status)
         : spot::host::call(reader, array, count, name, offset, r.status);
    else
      iq ? spot::host::call(iq_swap, array, count, name, offset, scale, r.status, quiet)
         : spot::host::call(reader, array, count, name, offset, r.status, quiet);
  });
  EXPECT_EQ(std::vector(array.begin() + n, array.end()), std::vector(kGuard, kUntouched))
      << "written past count";
  r.values.assign(array.begin(), array.begin() + n);
  return r;
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes bytes(size);
  for (auto &b : bytes)
    b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// The k-th value after `offset`, from the definition; 0 where the file holds
// fewer than its two bytes.
std::int32_t stored(const Bytes &file, std::int64_t offset, std::int64_t k, bool lsb_first) {
  const std::int64_t at = offset + 2 * k;
  if (at + 1 >= std::ssize(file))
    return 0;
  const std::int32_t b0 = file[at], b1 = file[at + 1];
  return lsb_first ? b0 + 256 * b1 : 256 * b0 + b1;
}

TEST(RawRead, ByteOrderIsTheFilesAndValuesAreUnsigned) {
  Fixtures dir;
  const std::string name = dir.write("pairs", {0x34, 0x12,   // ii_swap 4660,  no_swap 13330
                                               0xFF, 0xFF,   // ii_swap 65535, no_swap 65535
                                               0x00, 0x80,   // ii_swap 32768, no_swap 128
                                               0x01, 0x00}); // ii_swap 1,     no_swap 256
  const Read ii = read(ii_swap, spot::host::TestString(name), 4, 0);
  const Read no = read(no_swap, spot::host::TestString(name), 4, 0);
  EXPECT_EQ(ii.values, (std::vector<std::int32_t>{4660, 65535, 32768, 1}));
  EXPECT_EQ(no.values, (std::vector<std::int32_t>{13330, 65535, 128, 256}));
  EXPECT_EQ(ii.output, "Filename = " + name + "\n");
  EXPECT_EQ(no.output, "Filename = " + name + "\n");
}

// Two blocks and a bit of random bytes, odd in length so that the last value
// from an even offset has one byte only.
TEST(RawRead, BlocksOffsetsAndShortFilesGiveTheStoredValues) {
  Fixtures dir;
  const Bytes file = random_bytes(2 * (2 * 65536 + 3) + 1, 4);
  const std::string name = dir.write("image.raw", file);
  const std::int32_t past_end = static_cast<std::int32_t>(file.size()) + 10;
  struct Case {
    std::int32_t count, offset;
  };
  for (auto [count, offset] : {Case{65536, 0},     // exactly one block
                               Case{65537, 0},     // one block and one value
                               Case{65537, 1},     // odd offset: pairs shifted by a byte
                               Case{1, 2},         // skips exactly one value
                               Case{131080, 0},    // half a value, then beyond the end
                               Case{131080, 3},    // the same from an odd offset
                               Case{4, past_end}}) // nothing of the file at all
    for (bool lsb_first : {true, false}) {
      SCOPED_TRACE(testing::Message() << "count " << count << ", offset " << offset
                                      << (lsb_first ? ", ii_swap" : ", no_swap"));
      std::vector<std::int32_t> expected(count);
      for (std::int32_t k = 0; k < count; ++k)
        expected[k] = stored(file, offset, k, lsb_first);
      const std::int64_t held = std::max<std::int64_t>(0, (std::ssize(file) - offset) / 2);
      const Read r = read(lsb_first ? ii_swap : no_swap, spot::host::TestString(name), count,
                          offset, 1.0f, Args::kStatus);
      EXPECT_EQ(r.values, expected);
      EXPECT_EQ(r.status, std::min<std::int64_t>(count, held));
    }
}

TEST(RawRead, IqSwapSquaresRoundsToFloatScalesAndTruncates) {
  Fixtures dir;
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float scale;
    std::uint16_t v;
    std::int32_t expected;
  };
  const Case cases[] = {
      {0.5f, 3, 4},                  // 4.5 truncated
      {-0.5f, 3, -4},                // toward zero, not down
      {1.0f, 4097, 4097 * 4097 - 1}, // the square loses its low bit in float
      {1.0f, 32767, 32767 * 32767 - 1},
      {0.25f, 50000, 625000000},
      {0.25f, 65535, (1 << 30) - (1 << 15)}, // 65535^2 rounds to 2^32 - 2^17
      {1.0f, 46340, 2147395584},             // largest square below 2^31, rounded
      {1.0f, 46341, kMax},                   // saturates
      {2.0f, 32768, kMax},                   // exactly 2^31 is out of range
      {-2.0f, 32768, kMin},                  // exactly -2^31 is in range
      {-1.0f, 65535, kMin},
      {kInf, 1, kMax},
      {kNaN, 7, 0},
      {kInf, 0, 0}, // 0 times infinity is NaN
  };
  for (auto [scale, v, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << scale << ", v " << v);
    const std::string name =
        dir.write("v", {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)});
    EXPECT_EQ(read(iq_swap, spot::host::TestString(name), 1, 0, scale).values,
              std::vector<std::int32_t>{expected});
  }
}

// The conversion in its plain form: integer square, rounded to float, scaled
// in float, truncated; saturated outside int32, 0 for NaN.
std::int32_t scaled_square(std::uint32_t v, float scale) {
  const float x = static_cast<float>(v * v) * scale;
  if (x != x)
    return 0;
  if (x >= 2147483648.0f)
    return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0f)
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// Every stored value, at scales on both sides of the largest one whose
// products all stay inside int32, at some on either side of zero and at the
// ones that are not finite.
TEST(RawRead, IqSwapMatchesThePlainConversionForEveryValue) {
  Fixtures dir;
  Bytes file;
  for (std::uint32_t v = 0; v <= 65535; ++v)
    file.insert(file.end(), {std::uint8_t(v & 0xFF), std::uint8_t(v >> 8)});
  const std::string name = dir.write("every-value.raw", file);

  const auto largest_square = static_cast<float>(65535u * 65535u);
  float last_fitting = 0.5f;
  while (largest_square * std::nextafter(last_fitting, 1.0f) < 2147483648.0f)
    last_fitting = std::nextafter(last_fitting, 1.0f);
  for (float scale :
       {last_fitting, std::nextafter(last_fitting, 1.0f), -last_fitting,
        -std::nextafter(last_fitting, 1.0f), 1.0f, 1.0f / 3.0f, 3e-5f, 0.0f, -0.0f, 1e30f,
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    std::vector<std::int32_t> expected(65536);
    for (std::uint32_t v = 0; v <= 65535; ++v)
      expected[v] = scaled_square(v, scale);
    EXPECT_EQ(read(iq_swap, spot::host::TestString(name), 65536, 0, scale).values, expected);
  }
}

TEST(RawRead, CountOfZeroOrLessWritesNothingButNamesTheFile) {
  Fixtures dir;
  const std::string name = dir.write("image.raw", random_bytes(64, 5));
  for (HostEntry *reader : {ii_swap, no_swap, iq_swap})
    for (std::int32_t count : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
      EXPECT_EQ(read(reader, spot::host::TestString(name), count, 0).output,
                "Filename = " + name + "\n");
      const Read r = read(reader, spot::host::TestString(name), count, 0, 1.0f, Args::kStatus);
      EXPECT_EQ(r.output, "Filename = " + name + "\n");
      EXPECT_EQ(r.status, 0);
    }
}

// What the file does not give is 0 and said so: a line after the file name
// and the status (what the file held, or -1 when it could not be read);
// quiet keeps every line off the screen and changes nothing else.
TEST(RawRead, ShortAndUnreadableFilesAreReportedAndTheRestIsZero) {
  Fixtures dir;
  const std::string file = dir.write("three.raw", {0x01, 0x00,  // 1
                                                   0x02, 0x00,  // 2
                                                   0x03, 0x00,  // 3
                                                   0x04});      // a lone byte
  const std::string folder = dir.path("");
  struct Case {
    const char *what;
    std::string name;
    std::int32_t count, offset;
    std::vector<std::int32_t> values; // as ii_swap gives them; iq_swap squares them
    std::int32_t status;
    std::string line;
  };
  const Case cases[] = {
      {"complete", file, 2, 2, {2, 3}, 2, ""},
      {"short", file, 5, 0, {1, 2, 3, 0, 0}, 3,
       "File " + file + " is short: it holds 3 of the 5 values asked for; the others are set to "
                        "0\n"},
      {"from past the end", file, 2, 100, {0, 0}, 0,
       "File " + file + " is short: it holds 0 of the 2 values asked for; the others are set to "
                        "0\n"},
      {"a folder", folder, 3, 0, {0, 0, 0}, -1,
       "Error in reading file " + folder + " at byte 0: " + std::strerror(EISDIR) +
           "; the values not read are 0\n"},
      {"a negative offset", file, 2, -2, {0, 0}, -1,
       "Error in reading file " + file + " at byte -2: " + std::strerror(EINVAL) +
           "; the values not read are 0\n"},
  };
  for (const Case &c : cases)
    for (HostEntry *reader : {ii_swap, iq_swap})
      for (Args args : {Args::kPlain, Args::kStatus, Args::kQuiet}) {
        SCOPED_TRACE(testing::Message() << c.what << (reader == ii_swap ? ", ii_swap" : ", iq_swap")
                                        << ", arguments " << static_cast<int>(args));
        const Read r = read(reader, spot::host::TestString(c.name), c.count, c.offset, 1.0f, args);
        std::vector<std::int32_t> want = c.values;
        if (reader == iq_swap)
          for (std::int32_t &v : want) v *= v;
        EXPECT_EQ(r.values, want);
        EXPECT_EQ(r.output, args == Args::kQuiet ? "" : "Filename = " + c.name + "\n" + c.line);
        EXPECT_EQ(r.status, args == Args::kPlain ? kNoStatus : c.status);
      }
}

// The host session must survive a mistyped file name: the reader says so and
// returns with the array as it was.
TEST(RawRead, UnopenableFileIsReportedAndTheArrayLeftAlone) {
  Fixtures dir;
  const std::string missing = dir.path("no-such-image.raw");
  for (HostEntry *reader : {ii_swap, no_swap, iq_swap}) {
    const Read named = read(reader, spot::host::TestString(missing), 3, 0);
    EXPECT_EQ(named.values, std::vector(3, kUntouched));
    EXPECT_EQ(named.output, "Filename = " + missing + "\nError in opening file " + missing + "\n");

    const Read null = read(reader, spot::host::TestString::null(), 3, 0);
    EXPECT_EQ(null.values, std::vector(3, kUntouched));
    EXPECT_EQ(null.output, "Filename = \nError in opening file \n");

    for (Args args : {Args::kStatus, Args::kQuiet})
      for (std::int32_t count : {3, 0}) {
        const Read r = read(reader, spot::host::TestString(missing), count, 0, 1.0f, args);
        EXPECT_EQ(r.values, std::vector(count, kUntouched));
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.output.empty(), args == Args::kQuiet);
      }
  }
}

} // namespace
