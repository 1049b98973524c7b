// get_crunch, get_crunch_size, crunch_size and crunch_load on files, with
// every kernel this processor runs: the header search, the statuses, the
// lines printed, files that end early or grow while they are read, and
// round trips of whole packed files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crunch/checksum.hpp"
#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/testing/every_kernel.hpp"
#include "crunch/testing/guard.hpp"
#include "crunch/testing/packer.hpp"
#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/random_seed.hpp"
#include "host/testing/stdout.hpp"

namespace {

using Pixels = std::vector<std::int16_t>;
using namespace spot::crunch::testing;

constexpr std::int32_t kNoStatus = -99;

std::string data_of(const Pixels &image, int x, int y) {
  const std::vector<std::uint8_t> data = pack_image(image, x, y);
  return std::string(data.begin(), data.end());
}

// What a call of get_crunch left behind.
struct Loaded {
  Pixels pixels;
  std::int32_t status = kNoStatus;
  std::string printed;
};

// What the size query answered.
struct Size {
  std::int32_t x, y, status;
  bool operator==(const Size &) const = default;
};

// The size query through the entry point, with dims and status first set
// to garbage, checked against crunch_size.
Size size_of(const std::string &path) {
  std::vector<std::int32_t> dims = {-77, -77};
  std::int32_t status = kNoStatus;
  spot::host::TestString name(path);
  EXPECT_EQ(spot::host::flushed_output_of([&] {
              spot::host::call(get_crunch_size, name, dims, status);
            }),
            "");
  std::int32_t x = -77, y = -77;
  EXPECT_EQ(crunch_size(path.c_str(), &x, &y), status) << path;
  EXPECT_EQ(x, dims[0]);
  EXPECT_EQ(y, dims[1]);
  return {dims[0], dims[1], status};
}

class GetCrunch : public EveryKernel {
protected:
  // Loads the test's file through get_crunch into a host array of `pixels`
  // values followed by a guard zone that must stay untouched.  extra are
  // the optional trailing arguments (none, the status, then quiet and
  // the array's size); with none the status stays kNoStatus.
  template <class... Extra> Loaded load_file(std::size_t pixels, Extra... extra) {
    Loaded out;
    std::vector<std::int16_t> host_array(pixels + kGuard, kSentinel);
    spot::host::TestString name(path_.string());
    out.printed = spot::host::flushed_output_of([&] {
      if constexpr (sizeof...(Extra) == 0)
        spot::host::call(get_crunch, host_array, name);
      else
        call_with_status(host_array, name, out.status, extra...);
    });
    for (std::size_t i = pixels; i < host_array.size(); ++i)
      EXPECT_EQ(host_array[i], kSentinel) << "written past X*Y at " << i;
    host_array.resize(pixels);
    out.pixels = host_array;
    return out;
  }

  // Writes contents to the test's file, then loads it with a status.
  Loaded load(const std::string &contents, std::size_t pixels) {
    write_file(path_, contents);
    return load_file(pixels, kNoStatus);
  }

  std::string path() const { return path_.string(); }

  // The seal that get_crunch's last argument receives for the test's file,
  // loaded quietly into an array of `pixels` sized for `shape` (the file's
  // own when 0 0).
  std::int32_t seal_of(std::size_t pixels, std::vector<std::int32_t> shape = {0, 0}) const {
    Pixels image(pixels);
    std::int32_t status = kNoStatus, quiet = 1, size = static_cast<std::int32_t>(pixels);
    std::int32_t seal = kNoStatus;
    spot::host::TestString name(path());
    spot::host::call(get_crunch, image, name, status, quiet, size, shape, seal);
    return seal;
  }

  // The lines get_crunch prints for the test's file.
  std::string filename_line() const { return "Filename = " + path() + "\n"; }
  std::string truncated_line(std::size_t held, std::size_t total) const {
    return "File " + path() + " is truncated: it holds " + std::to_string(held) + " of the " +
           std::to_string(total) + " pixels; the others are set to 0\n";
  }

  const spot::host::ScratchFolder folder_{"crunch-loader"};
  const std::filesystem::path path_ = folder_ / "image.pck";

private:
  static void call_with_status(std::vector<std::int16_t> &image, spot::host::TestString &name,
                               std::int32_t &status, std::int32_t) {
    spot::host::call(get_crunch, image, name, status);
  }
  static void call_with_status(std::vector<std::int16_t> &image, spot::host::TestString &name,
                               std::int32_t &status, std::int32_t, std::int32_t quiet) {
    spot::host::call(get_crunch, image, name, status, quiet);
  }
  static void call_with_status(std::vector<std::int16_t> &image, spot::host::TestString &name,
                               std::int32_t &status, std::int32_t, std::int32_t quiet,
                               std::int32_t size) {
    spot::host::call(get_crunch, image, name, status, quiet, size);
  }
};

SPOT_EVERY_KERNEL(GetCrunch);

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

// The header's numbers have at most four characters, so a pixel count
// beyond 32 bits can come only from this check's callers, not from a file.
TEST(DimensionsStatus, BothPositiveAndWithin32Bits) {
  struct Case {
    std::int32_t x, y, status;
  } cases[] = {
      {3, 2, 0},
      {9999, 9999, 0},
      {1, 2147483647, 0},
      {46340, 46340, 0},
      {46341, 46341, CRUNCH_BAD_DIMENSIONS}, // 2147488281
      {65536, 32768, CRUNCH_BAD_DIMENSIONS}, // 2^31
      {-3, 2, CRUNCH_BAD_DIMENSIONS},
      {3, -2, CRUNCH_BAD_DIMENSIONS},
      {-3, -2, CRUNCH_BAD_DIMENSIONS},
  };
  for (const Case &c : cases)
    EXPECT_EQ(spot::crunch::dimensions_status({c.x, c.y}), c.status) << c.x << " x " << c.y;
}

// Which image, if any, each file layout yields, with the status of
// get_crunch and of the size query.  A and B are 3 x 2 images that differ
// in every pixel.
TEST_P(GetCrunch, HeaderSearch) {
  const Pixels a = {1, -2, 300, 4, 5, -32768};
  const Pixels b = {7, 8, 9, -10, 11, 32767};
  const Pixels untouched(6, kSentinel);
  const std::string header = header_line(3, 2);
  const std::string file_a = header + data_of(a, 3, 2);
  const std::string file_b = header + data_of(b, 3, 2);
  constexpr std::int32_t kNone = CRUNCH_NO_HEADER, kBad = CRUNCH_BAD_DIMENSIONS;
  struct Case {
    const char *what;
    std::string contents;
    const Pixels &expected;
    std::int32_t status; // of get_crunch; the size query's is 0 for 6
    std::int32_t x, y;   // from the size query
  } cases[] = {
      {"header first", file_a, a, 6, 3, 2},
      {"text and empty lines before", "first line\n\n \t\nlast line\n" + file_a, a, 6, 3, 2},
      {"CRLF", "CCP4 packed image, X: 0003, Y: 0002\r\n" + data_of(a, 3, 2), a, 6, 3, 2},
      {"blanks and tabs", "  CCP4\tpacked  image,X:3,Y:\t2\n" + data_of(a, 3, 2), a, 6, 3, 2},
      {"five-digit width skipped", "CCP4 packed image, X: 00003, Y: 0002\n" + file_b, b, 6, 3, 2},
      {"second number missing skipped", "CCP4 packed image, X: 0003, Y: none\n" + file_b, b, 6, 3, 2},
      {"zero dimension skipped", header_line(0, 2) + file_b, b, 6, 3, 2},
      {"zero dimension, no other header", header_line(3, 0) + data_of(a, 3, 2), untouched, kNone, 0, 0},
      {"one negative dimension ends the search", header_line(-3, 2) + file_a, untouched, kBad, -3, 2},
      {"two negative dimensions end the search", header_line(-3, -2) + file_a, untouched, kBad, -3, -2},
      {"no final newline", "text\nCCP4 packed image, X: 0003, Y: 0002", untouched, kNone, 0, 0},
      {"4095 characters before it on its line", std::string(4095, 'a') + file_a, a, 6, 3, 2},
      {"4094 characters before it on its line", std::string(4094, 'a') + file_a, untouched, kNone, 0, 0},
      {"in the third piece of a line", std::string(2 * 4095, ' ') + file_a, a, 6, 3, 2},
      {"two headers", file_a + file_b, a, 6, 3, 2},
      {"no header", "a packed image\nwithout its header line\n", untouched, kNone, 0, 0},
      {"empty file", "", untouched, kNone, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Loaded loaded = load(c.contents, 6);
    EXPECT_EQ(loaded.pixels, c.expected);
    EXPECT_EQ(loaded.status, c.status);
    EXPECT_EQ(loaded.printed, filename_line());
    EXPECT_EQ(size_of(path()), (Size{c.x, c.y, c.status == 6 ? 0 : c.status}));
  }
}

// Files it cannot open or read: status -1, the array untouched, dims 0 0.
// Only a file that opens gets its name printed, and a folder a line more.
TEST_P(GetCrunch, FilesItCannotRead) {
  std::filesystem::create_directory(path_);
  const std::string missing = (path_ / "no such file.pck").string();
  for (const std::string &name : {missing, std::string()})
    EXPECT_EQ(size_of(name), (Size{0, 0, CRUNCH_UNREADABLE})) << name;
  EXPECT_EQ(size_of(path()), (Size{0, 0, CRUNCH_UNREADABLE}));
  EXPECT_EQ(crunch_size(nullptr, nullptr, nullptr), CRUNCH_UNREADABLE);

  const Loaded folder = load_file(4, kNoStatus);
  EXPECT_EQ(folder.status, CRUNCH_UNREADABLE);
  EXPECT_EQ(folder.printed, filename_line() + "Error in reading file " + path() + "\n");
  EXPECT_EQ(folder.pixels, Pixels(4, kSentinel));

  Pixels image(4, kSentinel);
  std::int32_t status = kNoStatus;
  spot::host::TestString absent(missing), null = spot::host::TestString::null();
  for (spot::host::TestString *unopenable : {&absent, &null}) {
    EXPECT_EQ(spot::host::flushed_output_of([&] { spot::host::call(get_crunch, image, *unopenable); }), "");
    EXPECT_EQ(spot::host::flushed_output_of(
                  [&] { spot::host::call(get_crunch, image, *unopenable, status); }),
              "");
    EXPECT_EQ(status, CRUNCH_UNREADABLE);
    status = kNoStatus;
  }
  EXPECT_EQ(image, Pixels(4, kSentinel));
  EXPECT_EQ(crunch_load(missing.c_str(), image.data(), image.size()), CRUNCH_UNREADABLE);
  EXPECT_EQ(crunch_load(path().c_str(), image.data(), image.size()), CRUNCH_UNREADABLE);
  EXPECT_EQ(image, Pixels(4, kSentinel));
}

// A file cut at every byte: before the header's newline there is no header;
// from it on, the pixels whose fields lie wholly in the file keep their
// values and the rest are 0.  The status counts them, and one line says so.
TEST_P(GetCrunch, FileCutAtEveryByte) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  constexpr int kX = 16, kY = 12;
  const Pixels pixels = detector_image(kX, kY, 2, rng());
  const std::vector<std::int32_t> values = differences(pixels, kX, kY);
  const std::vector<Chunk> layout = choose_chunks(values);
  const std::string text = "some text\n" + header_line(kX, kY);
  const std::string file = text + data_of(pixels, kX, kY);
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << cut << " of " << file.size() << " bytes");
    const Loaded loaded = load(file.substr(0, cut), pixels.size());
    if (cut < text.size()) {
      ASSERT_EQ(loaded.status, CRUNCH_NO_HEADER);
      ASSERT_EQ(loaded.pixels, Pixels(pixels.size(), kSentinel));
      ASSERT_EQ(loaded.printed, filename_line());
      continue;
    }
    const std::size_t held = values_held(layout, values.size(), cut - text.size());
    Pixels expected(pixels.size(), 0);
    std::copy_n(pixels.begin(), held, expected.begin());
    ASSERT_EQ(loaded.status, static_cast<std::int32_t>(held));
    ASSERT_EQ(loaded.pixels, expected);
    ASSERT_EQ(loaded.printed, held == pixels.size()
                                  ? filename_line()
                                  : filename_line() + truncated_line(held, pixels.size()));
  }
}

// A frame read while the detector still writes it: first incomplete, then
// complete once the rest arrives.
TEST_P(GetCrunch, FileThatGrowsWhileItIsRead) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  const Pixels pixels = detector_image(200, 150, 20, rng());
  const std::string file = packed_file(pixels, 200, 150, "frame 1\n");
  const std::size_t first_part = file.size() * 2 / 5;
  write_file(path_, file.substr(0, first_part));
  const Loaded early = load_file(pixels.size(), kNoStatus);
  ASSERT_GT(early.status, 0);
  ASSERT_LT(early.status, static_cast<std::int32_t>(pixels.size()));
  const auto held = static_cast<std::size_t>(early.status);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + early.status, early.pixels.begin()));
  EXPECT_EQ(Pixels(early.pixels.begin() + early.status, early.pixels.end()),
            Pixels(pixels.size() - held, 0));
  EXPECT_EQ(early.printed, filename_line() + truncated_line(held, pixels.size()));

  std::ofstream(path_, std::ios::binary | std::ios::app) << file.substr(first_part);
  const Loaded late = load_file(pixels.size(), kNoStatus);
  EXPECT_EQ(late.status, static_cast<std::int32_t>(pixels.size()));
  EXPECT_EQ(late.pixels, pixels);
  EXPECT_EQ(late.printed, filename_line());
}

// The design's two arguments, a status, and quiet off and on: the same
// pixels and statuses; quiet prints nothing at all.
TEST_P(GetCrunch, QuietPrintsNothing) {
  const Pixels pixels = {5, 7, 4, 6};
  const std::string complete = packed_file(pixels, 2, 2);
  struct Case {
    const char *what;
    std::string contents; // none: the path is a folder
    std::int32_t status;
    Pixels expected;
    std::string lines_after_filename;
  } cases[] = {
      {"complete", complete, 4, pixels, ""},
      {"truncated", complete.substr(0, complete.size() - 1), 2, {5, 7, 0, 0}, truncated_line(2, 4)},
      {"no header", "text\n", CRUNCH_NO_HEADER, Pixels(4, kSentinel), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.contents);
    const Loaded design = load_file(4), with_status = load_file(4, kNoStatus),
                 loud = load_file(4, kNoStatus, 0), quiet = load_file(4, kNoStatus, 1);
    for (const Loaded *loaded : {&design, &with_status, &loud, &quiet})
      EXPECT_EQ(loaded->pixels, c.expected);
    for (const Loaded *loaded : {&with_status, &loud, &quiet}) EXPECT_EQ(loaded->status, c.status);
    for (const Loaded *loaded : {&design, &with_status, &loud})
      EXPECT_EQ(loaded->printed, filename_line() + c.lines_after_filename);
    EXPECT_EQ(quiet.printed, "");
  }
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  const Loaded folder = load_file(4, kNoStatus, 1);
  EXPECT_EQ(folder.status, CRUNCH_UNREADABLE);
  EXPECT_EQ(folder.printed, "");
}

// crunch_load, and get_crunch given the array's size, refuse an array
// shorter than the image and write nothing; otherwise they load like
// get_crunch (quietly: crunch_load never prints).
TEST_P(GetCrunch, CrunchLoadChecksTheCapacity) {
  // 5, 7, 4, 6 in one chunk of four 4-bit fields, which end at bits 10, 14,
  // 18 and 22.
  const std::string header = header_line(2, 2);
  const std::string file = header + "\x4A\x49\x07";
  const Pixels untouched(4, kSentinel);
  struct Case {
    std::string contents;
    std::size_t capacity;
    std::int32_t status;
    Pixels expected; // the first 4 values of the array
  } cases[] = {
      {file, 4, 4, {5, 7, 4, 6}},
      {file, 5, 4, {5, 7, 4, 6}},
      {file, 3, CRUNCH_TOO_SMALL, untouched},
      {file, 0, CRUNCH_TOO_SMALL, untouched},
      {header + "\x4A\x49", 4, 2, {5, 7, 0, 0}},
      {header, 4, 0, {0, 0, 0, 0}},
      {header_line(-2, 2) + "\x4A\x49\x07", 4, CRUNCH_BAD_DIMENSIONS, untouched},
      {"no header\n", 4, CRUNCH_NO_HEADER, untouched},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.contents.size() << " bytes into " << c.capacity);
    write_file(path_, c.contents);
    Pixels image(4 + kGuard, kSentinel);
    std::int32_t status = kNoStatus;
    EXPECT_EQ(spot::host::flushed_output_of(
                  [&] { status = crunch_load(path().c_str(), image.data(), c.capacity); }),
              "");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Pixels(image.begin(), image.begin() + 4), c.expected);
    EXPECT_EQ(Pixels(image.begin() + 4, image.end()), Pixels(kGuard, kSentinel));
    const Loaded host = load_file(4, kNoStatus, 1, static_cast<std::int32_t>(c.capacity));
    EXPECT_EQ(host.status, c.status);
    EXPECT_EQ(host.pixels, c.expected);
    EXPECT_EQ(host.printed, "");
  }
  // Loud, the refusal says why.
  write_file(path_, file);
  EXPECT_EQ(load_file(4, kNoStatus, 0, 3).printed,
            filename_line() + "File " + path() +
                " holds 4 pixels, more than the array's 3; nothing is read\n");
}

// A load told the shape its array was sized for refuses an image of another
// shape, however many pixels it has, and writes nothing: a frame renamed
// over by another between the size query and the load.
TEST_P(GetCrunch, RefusesAnotherShape) {
  const Pixels pixels = {1, 2, 3, 4, 5, 6};
  write_file(path_, packed_file(pixels, 3, 2));
  struct Case {
    std::int32_t x, y, status;
  } cases[] = {
      {3, 2, 6},
      {2, 3, CRUNCH_OTHER_SHAPE},
      {6, 1, CRUNCH_OTHER_SHAPE},
      {3, 3, CRUNCH_OTHER_SHAPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " x " << c.y);
    const Pixels expected = c.status > 0 ? pixels : Pixels(9, kSentinel);
    Pixels image(9, kSentinel);
    EXPECT_EQ(crunch_load_shape(path().c_str(), image.data(), c.x, c.y), c.status);
    EXPECT_EQ(Pixels(image.begin(), image.begin() + 6), Pixels(expected.begin(), expected.begin() + 6));

    Pixels host(9, kSentinel);
    std::vector<std::int32_t> shape = {c.x, c.y};
    std::int32_t status = kNoStatus, quiet = 0, size = 9;
    spot::host::TestString name(path());
    const std::string printed = spot::host::flushed_output_of(
        [&] { spot::host::call(get_crunch, host, name, status, quiet, size, shape); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Pixels(host.begin(), host.begin() + 6), Pixels(expected.begin(), expected.begin() + 6));
    EXPECT_EQ(printed, filename_line() +
                           (c.status > 0 ? ""
                                         : "File " + path() + " is 3 x 2 pixels, not the " +
                                               std::to_string(c.x) + " x " + std::to_string(c.y) +
                                               " the array was sized for; nothing is read\n"));
  }
}

// Through one open file, the header sized for is the header decoded: a
// frame renamed over the name after the header was read does not reach the
// load, which reads the file it opened.  The data is read once.
TEST_P(GetCrunch, OneOpenReadsTheFileItOpened) {
  const Pixels first = {1, 2, 3, 4, 5, 6}, second = {9, 8, 7, 6, 5, 4};
  write_file(path_, packed_file(first, 3, 2, "first\n"));
  crunch_file *file = crunch_open(path().c_str(), 0);
  ASSERT_NE(file, nullptr);
  std::int32_t x = 0, y = 0;
  EXPECT_EQ(crunch_header(file, &x, &y), 0);
  EXPECT_EQ((Size{x, y, 0}), (Size{3, 2, 0}));
  const std::filesystem::path replacement = folder_ / "replacement.pck";
  write_file(replacement, packed_file(second, 2, 3));
  std::filesystem::rename(replacement, path_);
  Pixels image(6, kSentinel);
  EXPECT_EQ(crunch_read(file, image.data(), image.size()), 6);
  EXPECT_EQ(image, first);
  errno = 0;
  EXPECT_EQ(crunch_read(file, image.data(), image.size()), CRUNCH_UNREADABLE);
  EXPECT_EQ(errno, EINVAL);
  crunch_close(file);

  file = crunch_open(path().c_str(), 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(crunch_header(file, &x, &y), 0);
  EXPECT_EQ((Size{x, y, 0}), (Size{2, 3, 0}));
  EXPECT_EQ(crunch_read(file, image.data(), 5), CRUNCH_TOO_SMALL);
  EXPECT_EQ(crunch_read(file, image.data(), 6), 6);
  EXPECT_EQ(image, second);
  crunch_close(file);

  errno = 0;
  EXPECT_EQ(crunch_open((folder_ / "missing.pck").c_str(), 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  crunch_close(nullptr);
  std::filesystem::create_directory(folder_ / "folder");
  file = crunch_open((folder_ / "folder").c_str(), 0);
  ASSERT_NE(file, nullptr);
  errno = 0;
  EXPECT_EQ(crunch_header(file, &x, &y), CRUNCH_UNREADABLE);
  EXPECT_EQ(errno, EISDIR);
  crunch_close(file);
}

// A file sealed by its checksum line (the writers put one before the
// header line): damage anywhere in the data, or in the line, is found and
// said, the pixels still decoded; a file cut short is truncated as before;
// data that is whole but runs out is said to run out.  A checksum line with
// other text between it and the header seals nothing and is text.
TEST_P(GetCrunch, SealedFiles) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  constexpr int kX = 400, kY = 300;
  const Pixels pixels = detector_image(kX, kY, 20, rng());
  const std::string text = "wavelength 0.9793\n";
  ASSERT_EQ(crunch_save_text(path().c_str(), pixels.data(), kX, kY, text.data(), text.size()), 0);
  const std::string sealed = spot::host::read_file(path_);
  const std::size_t line_at = text.size(), header_at = line_at + spot::crunch::kChecksumLineLength;
  const std::size_t data_at = header_at + header_line(kX, kY).size();
  const std::string data = sealed.substr(data_at);
  const std::string damaged_line = "File " + path() + " is damaged: its packed data does not match its checksum\n";

  const auto flipped = [&](std::size_t at, int bit) {
    std::string file = sealed;
    file[at] = static_cast<char>(file[at] ^ (1 << bit));
    return file;
  };
  // Another hex digit in the line's hash (a character that is none would
  // leave no checksum line: the file would read as unsealed).
  std::string other_digit = sealed;
  char &digit = other_digit[line_at + std::string("packed data checksum: XXH3 ").size()];
  digit = digit == '0' ? '1' : '0';
  char short_line[spot::crunch::kChecksumLineLength];
  spot::crunch::format_checksum_line({spot::crunch::Checksum{}.hash, data.size() + 8}, short_line);
  struct Case {
    const char *what;
    std::string file;
    std::int32_t status; // kNoStatus: truncated, fewer than X*Y
    std::string printed;
    std::int32_t seal; // what get_crunch's seal argument receives
  } cases[] = {
      {"intact", sealed, kX * kY, "", CRUNCH_SEAL_MATCHES},
      {"a bit flipped in the data", flipped(data_at + data.size() / 2, 3), CRUNCH_DAMAGED, damaged_line,
       CRUNCH_SEAL_MISMATCH},
      {"a bit flipped in the last byte", flipped(sealed.size() - 1, 7), CRUNCH_DAMAGED, damaged_line,
       CRUNCH_SEAL_MISMATCH},
      {"a digit of the checksum changed", other_digit, CRUNCH_DAMAGED, damaged_line, CRUNCH_SEAL_MISMATCH},
      {"cut short", sealed.substr(0, data_at + data.size() / 2), kNoStatus, "", CRUNCH_SEAL_SHORT},
      {"sealing more bytes than the file holds",
       text + std::string(short_line, sizeof short_line) + sealed.substr(header_at), CRUNCH_DAMAGED,
       damaged_line, CRUNCH_SEAL_MISMATCH},
      {"bytes after the sealed data", sealed + "tail", kX * kY, "", CRUNCH_SEAL_MATCHES},
      {"text between the checksum line and the header",
       sealed.substr(0, header_at) + "more\n" + sealed.substr(header_at), kX * kY, "", CRUNCH_SEAL_NONE},
      {"no checksum line, cut short", sealed.substr(header_at, data.size() / 2), kNoStatus, "",
       CRUNCH_SEAL_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Loaded loaded = load(c.file, pixels.size());
    EXPECT_EQ(seal_of(pixels.size()), c.seal);
    if (c.status == kNoStatus) {
      ASSERT_GT(loaded.status, 0);
      ASSERT_LT(loaded.status, kX * kY);
      EXPECT_EQ(loaded.printed,
                filename_line() + truncated_line(static_cast<std::size_t>(loaded.status), pixels.size()));
      continue;
    }
    EXPECT_EQ(loaded.status, c.status);
    EXPECT_EQ(loaded.printed, filename_line() + c.printed);
    // Damage or not, the pixels before it are decoded.
    const std::size_t before = c.status == kX * kY ? pixels.size() : 1000;
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + before, loaded.pixels.begin()));
  }

  // The text part is the text written; the checksum line is not part of it.
  write_file(path_, sealed);
  crunch_file *file = crunch_open(path().c_str(), 0);
  std::string back(256, '?');
  const std::int64_t length = crunch_text(file, back.data(), back.size());
  crunch_close(file);
  EXPECT_EQ(back.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(length, 0))), text);

  // Data that is whole by its seal but ends before X*Y pixels: the header
  // asks for twice the rows the data holds.
  char line[spot::crunch::kChecksumLineLength];
  spot::crunch::Hasher hasher;
  hasher.update(data.data(), data.size());
  spot::crunch::format_checksum_line({hasher.digest(), data.size()}, line);
  const Loaded ends = load(std::string(line, sizeof line) + header_line(kX, 2 * kY) + data, 2 * pixels.size());
  // The last chunk may hold a few fields past the image's pixels.
  EXPECT_GE(ends.status, kX * kY);
  EXPECT_LT(ends.status, kX * kY + 128);
  EXPECT_EQ(ends.printed, filename_line() + "File " + path() + ": its packed data ends after " +
                              std::to_string(ends.status) + " of the " + std::to_string(2 * kX * kY) +
                              " pixels; the others are set to 0\n");
  EXPECT_EQ(seal_of(2 * pixels.size()), CRUNCH_SEAL_MATCHES);

  // Nothing decoded: no file, or a frame refused for its shape.
  std::filesystem::remove(path_);
  EXPECT_EQ(seal_of(pixels.size()), CRUNCH_SEAL_NONE);
  write_file(path_, sealed);
  EXPECT_EQ(seal_of(pixels.size(), {kY, kX}), CRUNCH_SEAL_NONE);
}

// Whole files, large enough to cross the input buffer many times.
TEST_P(GetCrunch, RoundTripsImages) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  const std::tuple<int, int, Pixels> images[] = {
      {700, 500, random_pixels(700 * 500, -32768, 32767, rng())},
      {1000, 800, detector_image(1000, 800, 200, rng())},
      {2, 3, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto &[x, y, pixels] : images) {
    SCOPED_TRACE(testing::Message() << x << " x " << y);
    write_file(path_, packed_file(pixels, x, y, "some text\n\n"));
    EXPECT_EQ(load_file(pixels.size()).pixels, pixels);
  }
}

} // namespace
