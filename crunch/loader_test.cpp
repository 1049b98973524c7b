// get_crunch on files: the header search, the file name line, missing files
// and round trips of whole packed files.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/testing/reference_decoder.hpp"
#include "host/testing/host_call.hpp"

namespace {

using Pixels = std::vector<std::int16_t>;
using namespace spot::crunch::testing;

constexpr std::int16_t kSentinel = 0x5A5A;
constexpr std::size_t kGuard = 64;

std::string data_of(const Pixels &image, int x, int y) {
  const std::vector<std::uint8_t> data = pack_image(image, x, y);
  return std::string(data.begin(), data.end());
}

class GetCrunch : public testing::Test {
protected:
  void TearDown() override { std::filesystem::remove(path_); }

  // Writes contents to the test's file and loads it through the entry point
  // into a host array of `pixels` values, followed by a guard zone that
  // must stay untouched.
  Pixels load(const std::string &contents, std::size_t pixels) {
    write_file(path_, contents);
    std::vector<std::int16_t> host_array(pixels + kGuard, kSentinel);
    spot::host::TestString name(path_.string());
    spot::host::call(get_crunch, host_array, name);
    for (std::size_t i = pixels; i < host_array.size(); ++i)
      EXPECT_EQ(host_array[i], kSentinel) << "written past X*Y at " << i;
    host_array.resize(pixels);
    return host_array;
  }

  const std::filesystem::path path_ =
      std::filesystem::temp_directory_path() /
      ("crunch_" + std::to_string(getpid()) + "_" +
       testing::UnitTest::GetInstance()->current_test_info()->name() + ".pck");
};

TEST(MatchHeader, FollowsScanfRules) {
  struct Case {
    const char *line;
    int x, y;
  } cases[] = {
      {"CCP4 packed image, X: 0012, Y: 0034\n", 12, 34},
      {"   CCP4 packed image, X: 0012, Y: 0034\n", 12, 34},
      {"CCP4\t\tpacked \t image,  X:\t0012,   Y: 0034\n", 12, 34},
      {"CCP4 packed image,X:12,Y:34\n", 12, 34},
      {"CCP4 packed image, X: 0012, Y: 0034\r\n", 12, 34},
      {"CCP4 packed image, X: -012, Y: +034\n", -12, 34},
      {"CCP4 packed image, X: 12345, Y: 0034\n", 1234, 0}, // stops at the fifth digit
      {"CCP4 packed image, X: 0012, Y: abcd\n", 12, 0},
      {"CCP4 packed image, X: 0000, Y: 0034\n", 0, 34},
      {"CCP4 packed image, X: 0012 Y: 0034\n", 12, 0},
      {"ccp4 packed image, X: 0012, Y: 0034\n", 0, 0},
      {"# CCP4 packed image, X: 0012, Y: 0034\n", 0, 0},
      {"\n", 0, 0},
  };
  for (const Case &c : cases) {
    std::string text = "\n"; // the newline before every piece
    text += c.line;
    const spot::crunch::Dimensions dims = spot::crunch::match_header(text.c_str());
    EXPECT_EQ(dims.x, c.x) << c.line;
    EXPECT_EQ(dims.y, c.y) << c.line;
  }
}

// Which image, if any, each file layout yields.  A and B are 3 x 2 images
// that differ in every pixel.
TEST_F(GetCrunch, HeaderSearch) {
  const Pixels a = {1, -2, 300, 4, 5, -32768};
  const Pixels b = {7, 8, 9, -10, 11, 32767};
  const Pixels untouched(6, kSentinel);
  const std::string header = header_line(3, 2);
  const std::string file_a = header + data_of(a, 3, 2);
  const std::string file_b = header + data_of(b, 3, 2);
  struct Case {
    const char *what;
    std::string contents;
    const Pixels &expected;
  } cases[] = {
      {"header first", file_a, a},
      {"text and empty lines before", "first line\n\n \t\nlast line\n" + file_a, a},
      {"CRLF", "CCP4 packed image, X: 0003, Y: 0002\r\n" + data_of(a, 3, 2), a},
      {"blanks and tabs", "  CCP4\tpacked  image,X:3,Y:\t2\n" + data_of(a, 3, 2), a},
      {"five-digit width skipped", "CCP4 packed image, X: 00003, Y: 0002\n" + file_b, b},
      {"second number missing skipped", "CCP4 packed image, X: 0003, Y: none\n" + file_b, b},
      {"zero dimension skipped", header_line(0, 2) + file_b, b},
      {"zero dimension, no other header", header_line(3, 0) + data_of(a, 3, 2), untouched},
      {"one negative dimension ends the search", header_line(-3, 2) + file_a, untouched},
      {"two negative dimensions end the search", header_line(-3, -2) + file_a, untouched},
      {"no final newline", "text\nCCP4 packed image, X: 0003, Y: 0002", untouched},
      {"4095 characters before it on its line", std::string(4095, 'a') + file_a, a},
      {"4094 characters before it on its line", std::string(4094, 'a') + file_a, untouched},
      {"in the third piece of a line", std::string(2 * 4095, ' ') + file_a, a},
      {"two headers", file_a + file_b, a},
      {"no header", "a packed image\nwithout its header line\n", untouched},
      {"empty file", "", untouched},
  };
  for (const Case &c : cases) EXPECT_EQ(load(c.contents, 6), c.expected) << c.what;
}

TEST_F(GetCrunch, PrintsFileNameOnceOpened) {
  write_file(path_, "no header\n");
  Pixels image(4, kSentinel);
  spot::host::TestString name(path_.string());
  testing::internal::CaptureStdout();
  spot::host::call(get_crunch, image, name);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Filename = " + path_.string() + "\n");

  spot::host::TestString missing((path_.parent_path() / "no such file.pck").string());
  spot::host::TestString null = spot::host::TestString::null();
  for (spot::host::TestString *unopenable : {&missing, &null}) {
    testing::internal::CaptureStdout();
    spot::host::call(get_crunch, image, *unopenable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_EQ(image, Pixels(4, kSentinel));
}

// Whole files, large enough to cross the input buffer many times.
TEST_F(GetCrunch, RoundTripsImages) {
  std::mt19937 rng(GTEST_FLAG_GET(random_seed));
  std::uniform_int_distribution<int> any(-32768, 32767);
  Pixels noise(700 * 500);
  for (auto &v : noise) v = static_cast<std::int16_t>(any(rng));
  const std::tuple<int, int, Pixels> images[] = {
      {700, 500, noise},
      {1000, 800, detector_image(1000, 800, 200, rng())},
      {2, 3, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto &[x, y, pixels] : images) {
    SCOPED_TRACE(testing::Message() << x << " x " << y);
    EXPECT_EQ(load(packed_file(pixels, x, y, "some text\n\n"), pixels.size()), pixels);
  }
}

// Data that ends early still fills the whole image, as the plain decoder
// does with the missing bytes read as 0xFF.
TEST_F(GetCrunch, ShortDataStillFillsTheImage) {
  std::mt19937 rng(GTEST_FLAG_GET(random_seed));
  const Pixels pixels = detector_image(90, 70, 5, rng());
  const std::vector<std::uint8_t> data = pack_image(pixels, 90, 70);
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, data.size() / 2, data.size() - 1}) {
    const std::string contents = header_line(90, 70) + std::string(data.begin(), data.begin() + length);
    Pixels expected(pixels.size());
    std::size_t pos = 0;
    reference_unpack([&] { return pos < length ? data[pos++] : 0xFF; }, 90, 70, expected.data());
    EXPECT_EQ(load(contents, pixels.size()), expected) << length << " bytes";
  }
}

} // namespace
