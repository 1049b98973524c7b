// spotimage run as a user runs it: a command line and its files, its exit
// status and what it says.  Packed files are made and read back with the
// library; TIFF and PNG files are checked through libtiff and libpng.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/testing/packer.hpp"
#include "host/testing/files.hpp"
#include "host/testing/random_seed.hpp"
#include "spotimage/batch.hpp"
#include "spotimage/json.hpp"

namespace {

namespace fs = std::filesystem;
using Pixels = std::vector<std::int16_t>;
using spot::host::read_file;
using spot::host::write_file;

constexpr int kX = 300, kY = 200;
const std::string kProgram = SPOT_EMULATOR " " SPOTIMAGE_PROGRAM;

struct Finished {
  int status;
  std::string out, err;
};

class Spotimage : public testing::Test {
protected:
  // Others may enter the folder: a command run as an ordinary user works in it.
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }

  fs::path at(const std::string &name) const { return dir_ / name; }

  // Runs "spotimage ARGUMENTS" in the test's folder; as_user: as an
  // ordinary user when the test runs as root, whom permissions do not stop.
  Finished run(const std::string &arguments, bool as_user = false) const {
    return run_script(kProgram + " " + arguments, as_user);
  }

  // Runs a shell script in the test's folder.  into_closed_pipe: its
  // standard output is a pipe whose reader has gone, SIGPIPE ignored.
  Finished run_script(const std::string &command, bool as_user = false, bool into_closed_pipe = false) const {
    const pid_t child = fork();
    if (child == 0) {
      int out = creat(at(".out").c_str(), 0644), err = creat(at(".err").c_str(), 0644), ends[2];
      if (into_closed_pipe && (pipe(ends) != 0 || close(ends[0]) != 0 || signal(SIGPIPE, SIG_IGN) == SIG_ERR)) _exit(127);
      if (into_closed_pipe) out = ends[1];
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir_.path().c_str()) != 0) _exit(127);
      if (as_user && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(127);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Finished r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(at(".out")), read_file(at(".err"))};
    fs::remove(at(".out"));
    fs::remove(at(".err"));
    return r;
  }

  Pixels load(const std::string &name) const {
    std::int32_t x = 0, y = 0;
    EXPECT_EQ(crunch_size(at(name).c_str(), &x, &y), 0) << name;
    Pixels pixels(static_cast<std::size_t>(x) * y);
    EXPECT_EQ(crunch_load(at(name).c_str(), pixels.data(), pixels.size()), x * y) << name;
    return pixels;
  }

  void save(const std::string &name, const Pixels &pixels, int x = kX, int y = kY) const {
    ASSERT_EQ(crunch_save(at(name).c_str(), pixels.data(), x, y), 0);
  }

  spot::host::ScratchFolder dir_{"spotimage"};
};

const Pixels &image() {
  static const Pixels pixels = spot::crunch::testing::detector_image(kX, kY, 30, 4);
  return pixels;
}

std::string raw_bytes(const Pixels &pixels, bool msb_first) {
  std::string bytes;
  for (std::int16_t v : pixels) {
    const auto u = static_cast<std::uint16_t>(v);
    const char low = static_cast<char>(u & 0xFF), high = static_cast<char>(u >> 8);
    bytes += msb_first ? high : low;
    bytes += msb_first ? low : high;
  }
  return bytes;
}

// The pixels of a one-sample 16-bit TIFF file x pixels wide, through libtiff.
Pixels tiff_pixels(const fs::path &path, std::uint16_t &format, std::uint32_t x = kX) {
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return {};
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  Pixels pixels(std::size_t{width} * height);
  for (std::uint32_t r = 0; r < height && bits == 16; ++r)
    TIFFReadScanline(tiff, pixels.data() + std::size_t{r} * width, r);
  TIFFClose(tiff);
  return width == x ? pixels : Pixels{};
}

// A one-sample TIFF file of unsigned pixels, LZW-compressed.
template <class Pixel>
void write_tiff(const fs::path &path, const std::vector<Pixel> &pixels, int x, int y,
                const char *description = nullptr) {
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, x);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, y);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8 * sizeof(Pixel));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  if (description) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description);
  std::vector<Pixel> row(static_cast<std::size_t>(x));
  for (int r = 0; r < y; ++r) {
    std::copy_n(pixels.begin() + r * x, x, row.begin());
    TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(r), 0);
  }
  TIFFClose(tiff);
}

// A TIFF file's ASCII tag, "" when it has none.
std::string tiff_tag(const fs::path &path, ttag_t tag) {
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  const char *value = nullptr;
  std::string text = tiff && TIFFGetField(tiff, tag, &value) && value ? value : "";
  if (tiff) TIFFClose(tiff);
  return text;
}

TEST_F(Spotimage, RoundTripsThroughTiffAndRaw) {
  save("frame.pck", image());
  EXPECT_EQ(run("unpack frame.pck frame.tif").status, 0);
  std::uint16_t format = 0;
  EXPECT_EQ(tiff_pixels(at("frame.tif"), format), image());
  EXPECT_EQ(format, SAMPLEFORMAT_INT);
  EXPECT_EQ(run("pack frame.tif again.pck").status, 0);
  EXPECT_EQ(load("again.pck"), image());

  EXPECT_EQ(run("unpack frame.pck frame.raw").status, 0);
  EXPECT_EQ(read_file(at("frame.raw")), raw_bytes(image(), false));
  EXPECT_EQ(run("unpack --msb-first frame.pck frame_msb.raw").status, 0);
  EXPECT_EQ(read_file(at("frame_msb.raw")), raw_bytes(image(), true));
  EXPECT_EQ(run("pack --size 300x200 frame.raw from_raw.pck").status, 0);
  EXPECT_EQ(load("from_raw.pck"), image());

  write_file(at("headed.raw"), std::string(100, 'h') + raw_bytes(image(), true));
  EXPECT_EQ(run("pack --size=300x200 --offset 100 --msb-first headed.raw headed.pck").status, 0);
  EXPECT_EQ(load("headed.pck"), image());

  // Unsigned TIFF pixels of any value keep their bits, both ways.
  std::vector<std::uint16_t> counts(kX * kY);
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::uint16_t>(i * 37);
  const Pixels bits(counts.begin(), counts.end());
  write_tiff(at("unsigned.tif"), counts, kX, kY);
  EXPECT_EQ(run("pack unsigned.tif unsigned.pck").status, 0);
  EXPECT_EQ(load("unsigned.pck"), bits);
  EXPECT_EQ(run("unpack --unsigned unsigned.pck counts.tif").status, 0);
  EXPECT_EQ(tiff_pixels(at("counts.tif"), format), bits);
  EXPECT_EQ(format, SAMPLEFORMAT_UINT);
  EXPECT_EQ(run("unpack --unsigned unsigned.pck counts.raw").status, 0);
  EXPECT_EQ(read_file(at("counts.raw")), raw_bytes(bits, false));
}

// The frame's text, the program, the packed file's name and time go into
// the TIFF file, and the text comes back from it: unpack then pack gives the
// very file.  Strips hold 64 KiB or more.
TEST_F(Spotimage, TiffCarriesTheTextAndWhereItCameFrom) {
  const std::string text = "detector serial 42\nwavelength 0.9795\n\ndistance 250.0\n";
  ASSERT_EQ(crunch_save_text(at("frame.pck").c_str(), image().data(), kX, kY, text.data(), text.size()), 0);
  std::tm when{};
  when.tm_year = 124, when.tm_mon = 2, when.tm_mday = 5, when.tm_hour = 6, when.tm_min = 7, when.tm_sec = 8;
  const timespec times[2] = {{timegm(&when), 0}, {timegm(&when), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("frame.pck").c_str(), times, 0), 0);
  setenv("TZ", "UTC0", 1); // the program's local time
  const int status = run("unpack frame.pck frame.tif").status;
  unsetenv("TZ");
  ASSERT_EQ(status, 0);

  const std::pair<ttag_t, std::string> tags[] = {
      {TIFFTAG_IMAGEDESCRIPTION, text},
      {TIFFTAG_SOFTWARE, "spotimage " SPOT_VERSION},
      {TIFFTAG_DATETIME, "2024:03:05 06:07:08"},
      {TIFFTAG_DOCUMENTNAME, "frame.pck"},
  };
  for (const auto &[tag, value] : tags) EXPECT_EQ(tiff_tag(at("frame.tif"), tag), value) << tag;
  TIFF *tiff = TIFFOpen(at("frame.tif").c_str(), "r");
  std::uint32_t rows = 0;
  TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
  TIFFClose(tiff);
  EXPECT_EQ(rows, 110u); // 110 rows of 600 bytes: the fewest that hold 64 KiB

  EXPECT_EQ(run("pack frame.tif again.pck").status, 0);
  EXPECT_EQ(read_file(at("again.pck")), read_file(at("frame.pck")));

  // --text FILE instead; an empty one for none.
  const std::string notes = "exposure 0.1 s\n";
  write_file(at("notes.txt"), notes);
  ASSERT_EQ(crunch_save_text(at("noted.pck").c_str(), image().data(), kX, kY, notes.data(), notes.size()), 0);
  save("bare.pck", image());
  EXPECT_EQ(run("pack --text notes.txt frame.tif from_notes.pck").status, 0);
  EXPECT_EQ(read_file(at("from_notes.pck")), read_file(at("noted.pck")));
  EXPECT_EQ(run("pack --text=/dev/null frame.tif from_nothing.pck").status, 0);
  EXPECT_EQ(read_file(at("from_nothing.pck")), read_file(at("bare.pck")));
}

// Random frames and texts (lines of any bytes but NUL) written by the
// library come back byte for byte through unpack, with each compression,
// and pack.
TEST_F(Spotimage, UnpackThenPackGivesTheSameFile) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  const char *options[] = {"", "--compress zlib", "--compress lzma --unsigned", "--compress zstd",
                           "--compress none --unsigned"};
  for (const char *option : options) {
    const int x = std::uniform_int_distribution(2, 500)(rng), y = std::uniform_int_distribution(1, 300)(rng);
    const Pixels pixels = spot::crunch::testing::random_pixels(std::size_t(x) * y, -32768, 32767, rng());
    std::string text;
    for (int lines = std::uniform_int_distribution(0, 6)(rng); lines > 0; --lines) {
      for (int n = std::uniform_int_distribution(0, 120)(rng); n > 0; --n)
        text += static_cast<char>(std::uniform_int_distribution(1, 255)(rng));
      text += '\n';
    }
    ASSERT_EQ(crunch_save_text(at("frame.pck").c_str(), pixels.data(), x, y, text.data(), text.size()), 0);
    ASSERT_EQ(run(std::string("unpack ") + option + " frame.pck frame.tif").status, 0) << option;
    ASSERT_EQ(run("pack frame.tif again.pck").status, 0) << option;
    EXPECT_EQ(read_file(at("again.pck")), read_file(at("frame.pck"))) << option << ", " << x << " x " << y;
  }
}

struct Grey {
  png_uint_32 width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(int row, int col) const { return pixels[std::size_t(row) * width + col]; }
};

Grey read_png(const fs::path &path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return {};
  png.format = PNG_FORMAT_GRAY;
  Grey grey{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, grey.pixels.data(), 0, nullptr)) return {};
  return grey;
}

// A background of 10 with every fifth column 100 (a fifth of the pixels),
// three hot pixels of 30000: they are too few to set the white point, which
// is 100.  On that scale 10 is grey 132 (255 log 11 / log 101).
TEST_F(Spotimage, PngPreview) {
  Pixels pixels(kX * kY);
  for (int i = 0; i < kX * kY; ++i) pixels[i] = i % kX % 5 == 0 ? 100 : 10;
  pixels[1] = -2;
  pixels[2] = static_cast<std::int16_t>(40000);
  for (const auto &[row, col] : {std::pair{5, 17}, {100, 101}, {150, 201}}) pixels[row * kX + col] = 30000;
  save("frame.pck", pixels);
  struct Case {
    const char *options;
    png_uint_32 width, height;
    std::vector<std::tuple<int, int, int>> greys; // row, column, grey
  };
  const Case cases[] = {
      {"", 300, 200, {{0, 0, 255}, {0, 1, 0}, {0, 2, 0}, {0, 3, 132}, {5, 17, 255}}},
      // -2 and 40000 as counts: 65534 and 40000, white
      {"--unsigned", 300, 200, {{0, 1, 255}, {0, 2, 255}, {0, 3, 132}}},
      // The brightest of each 4 x 4 block: columns 16 to 19 hold no 100,
      // but rows 4 to 7 of them the hot pixel.
      {"--bin 4", 75, 50, {{0, 0, 255}, {0, 4, 132}, {1, 4, 255}, {1, 3, 255}}},
      // Blocks cut short at the right and bottom edges.  The three hot
      // blocks are more than 0.1 % of 43 x 29: white is 30000, and 100 grey
      // 114 (255 log 101 / log 30001).
      {"--bin=7", 43, 29, {{28, 42, 114}, {0, 0, 114}, {0, 2, 255}}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(run(std::string("unpack ") + c.options + " frame.pck preview.png").status, 0) << c.options;
    const Grey grey = read_png(at("preview.png"));
    EXPECT_EQ(grey.width, c.width) << c.options;
    EXPECT_EQ(grey.height, c.height) << c.options;
    if (grey.width != c.width || grey.height != c.height) continue;
    for (const auto &[row, col, expected] : c.greys)
      EXPECT_EQ(grey.at(row, col), expected) << c.options << " at row " << row << ", column " << col;
  }
}

// The good file passes, each bad one is named with its reason; the order
// is the files' order whatever the number of jobs.
TEST_F(Spotimage, CheckNamesEveryBadFile) {
  save("good.pck", image());
  const std::string good = read_file(at("good.pck"));
  write_file(at("truncated.pck"), good.substr(0, good.size() / 2));
  write_file(at("no_header.pck"), "not a packed image\n" + good.substr(40));
  Pixels pixels(kX * kY);
  const std::int32_t held = crunch_load(at("truncated.pck").c_str(), pixels.data(), pixels.size());
  const std::string expected =
      "spotimage: truncated.pck: truncated: holds " + std::to_string(held) + " of 60000 pixels\n"
      "spotimage: no_header.pck: no packed image header\n"
      "spotimage: missing.pck: cannot read: No such file or directory\n"
      "spotimage check: 5 files, 2 complete, 3 bad\n";
  for (const char *jobs : {"-j 1", "-j3", "--jobs=2", ""}) {
    const Finished r = run(std::string("check ") + jobs +
                      " good.pck truncated.pck no_header.pck missing.pck good.pck");
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.err, expected) << jobs;
    EXPECT_EQ(r.out, "") << jobs;
  }
  EXPECT_EQ(run("check good.pck").status, 0);
}

// The fields, then the text part's lines as they stand (an empty one, one
// with leading blanks); --header-only leaves out what needs the pixels.
TEST_F(Spotimage, Info) {
  const std::string text = "wavelength 0.9795\n\n  distance 250.0\n";
  ASSERT_EQ(crunch_save_text(at("frame.pck").c_str(), image().data(), kX, kY, text.data(), text.size()), 0);
  const std::string file = read_file(at("frame.pck"));
  write_file(at("short.pck"), file.substr(0, 1000));
  const std::size_t start = text.size() + 36;
  const auto fields = [&](const char *name, std::size_t size) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "%s\n  dimensions      300 x 200\n  data starts at  byte %zu\n"
                  "  file size       %zu bytes\n  bits per pixel  %.3f\n",
                  name, start, size, 8.0 * static_cast<double>(size - start) / 60000);
    return std::string(head);
  };
  const std::string lines = "  text            3 lines\n    wavelength 0.9795\n    \n      distance 250.0\n";
  const Finished r = run("info frame.pck short.pck");
  EXPECT_EQ(r.status, 0);
  Pixels pixels(kX * kY);
  const std::int32_t held = crunch_load(at("short.pck").c_str(), pixels.data(), pixels.size());
  EXPECT_EQ(r.out, fields("frame.pck", file.size()) +
                       "  pixel range     -2 to 32767\n  complete        yes, 60000 of 60000 pixels\n" +
                       lines + fields("short.pck", 1000) + "  pixel range     " +
                       std::to_string(*std::min_element(pixels.begin(), pixels.begin() + held)) + " to " +
                       std::to_string(*std::max_element(pixels.begin(), pixels.begin() + held)) +
                       "\n  complete        no, " + std::to_string(held) + " of 60000 pixels\n" + lines);
  EXPECT_EQ(run("info --header-only frame.pck").out, fields("frame.pck", file.size()) + lines);
  // Through a pipe the pixels are read once; the size and the text cannot
  // be had again.
  EXPECT_EQ(run_script("cat frame.pck | " + kProgram + " info /dev/stdin").out,
            "/dev/stdin\n  dimensions      300 x 200\n  data starts at  byte " + std::to_string(start) +
                "\n  file size       unknown (not a regular file)\n  pixel range     -2 to 32767\n"
                "  complete        yes, 60000 of 60000 pixels\n  text            cannot be read again: Illegal seek\n");
  // A TIFF would lose the text: not converted; raw pixels have none.
  EXPECT_EQ(run_script("cat frame.pck | " + kProgram + " unpack /dev/stdin piped.tif").err,
            "spotimage: /dev/stdin: the text lines cannot be read again (Illegal seek); not converted\n");
  EXPECT_EQ(run_script("cat frame.pck | " + kProgram + " unpack /dev/stdin piped.raw").status, 0);
  save("plain.pck", image());
  const std::string plain = run("info plain.pck").out;
  EXPECT_EQ(plain.substr(plain.find("  complete")), "  complete        yes, 60000 of 60000 pixels\n  text            none\n");
  EXPECT_EQ(run("info missing.pck").status, 1);
}

// A frame renamed over, again and again, by one of the same pixel count and
// another shape, as detector software writes frames: every load is one of
// the two frames in its own shape (an error would be allowed), never the
// pixels of one in the shape of the other.
TEST_F(Spotimage, ReadsTheFrameWhoseHeaderItRead) {
  using spot::crunch::testing::random_pixels;
  const Pixels wide = random_pixels(60 * 40, 0, 99, 1), tall = random_pixels(40 * 60, 1000, 1099, 2);
  save("wide.pck", wide, 60, 40);
  save("tall.pck", tall, 40, 60);
  const std::string names[] = {at("wide.pck"), at("tall.pck"), at("next.pck"), at("frame.pck")};
  save("frame.pck", wide, 60, 40);
  const pid_t renamer = fork();
  if (renamer == 0)
    for (int i = 0;; i ^= 1)
      if (link(names[i].c_str(), names[2].c_str()) != 0 || rename(names[2].c_str(), names[3].c_str()) != 0) _exit(1);

  // info: each record's dimensions and range.
  std::string arguments = "info -j 2";
  for (int i = 0; i < 200; ++i) arguments += " frame.pck";
  int records = 0, mixtures = 0;
  for (int run_count = 0; run_count < 5; ++run_count) {
    std::istringstream out(run(arguments).out);
    int x = 0, y = 0, low = 0, high = 0;
    for (std::string line; std::getline(out, line);) {
      std::sscanf(line.c_str(), "  dimensions %d x %d", &x, &y);
      if (std::sscanf(line.c_str(), "  pixel range %d to %d", &low, &high) != 2) continue;
      ++records;
      mixtures += !(x == 60 && y == 40 && high < 100) && !(x == 40 && y == 60 && low >= 1000);
    }
  }
  // unpack: the TIFF's shape and pixels.
  int conversions = 0, wrong = 0;
  for (int run_count = 0; run_count < 30; ++run_count) {
    if (run("unpack frame.pck frame.tif").status != 0) continue;
    ++conversions;
    std::uint16_t format = 0;
    wrong += tiff_pixels(at("frame.tif"), format, 60) != wide && tiff_pixels(at("frame.tif"), format, 40) != tall;
  }
  kill(renamer, SIGKILL);
  waitpid(renamer, nullptr, 0);
  EXPECT_GT(records, 500);
  EXPECT_EQ(mixtures, 0);
  EXPECT_GT(conversions, 0);
  EXPECT_EQ(wrong, 0);
}

// One bad input does not stop the others; it is named, and the status
// says that something failed.
TEST_F(Spotimage, BatchesGoOnPastABadFile) {
  save("a.pck", image());
  write_file(at("b.pck"), "no header\n");
  save("c.pck", Pixels(kX * kY, 7));
  const Finished unpacked = run("unpack a.pck b.pck c.pck --out-dir tiffs -j 2");
  EXPECT_EQ(unpacked.status, 1);
  EXPECT_EQ(unpacked.err, "spotimage: b.pck: no packed image header\n"
                          "spotimage unpack: 3 files, 2 written, 1 failed\n");
  EXPECT_TRUE(fs::exists(at("tiffs/a.tif")) && fs::exists(at("tiffs/c.tif")));
  EXPECT_FALSE(fs::exists(at("tiffs/b.tif")));

  const Finished packed = run("pack --out-dir packed tiffs/a.tif tiffs/c.tif");
  EXPECT_EQ(packed.status, 0);
  EXPECT_EQ(packed.err, "spotimage pack: 2 files, 2 written, 0 failed\n");
  EXPECT_EQ(load("packed/a.pck"), image());
  EXPECT_EQ(load("packed/c.pck"), Pixels(kX * kY, 7));

  EXPECT_EQ(run("unpack a.pck c.pck --out-dir raws --format raw").status, 0);
  EXPECT_EQ(read_file(at("raws/c.raw")), raw_bytes(Pixels(kX * kY, 7), false));
}

// Nothing is written into a folder the user may not write; an older file
// stays as it was.
TEST_F(Spotimage, ReadOnlyOutputFolder) {
  save("a.pck", image());
  fs::create_directory(at("locked"));
  write_file(at("locked/a.tif"), "older file");
  fs::permissions(at("locked"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const Finished r = run("unpack a.pck locked/a.tif", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "spotimage: locked/a.tif: cannot write: Permission denied\n");
  write_file(at("small.raw"), std::string(8, '\1'));
  const Finished batch = run("pack --out-dir locked --size 2x2 small.raw", true);
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(batch.err, "spotimage: locked/small.pck: cannot write: Permission denied\n");
  EXPECT_EQ(read_file(at("locked/a.tif")), "older file");
  EXPECT_EQ(std::distance(fs::directory_iterator(at("locked")), fs::directory_iterator()), 1);
}

TEST_F(Spotimage, InputsItCannotPack) {
  write_tiff(at("wide.tif"), std::vector<std::uint32_t>(kX * kY, 70000), kX, kY);
  write_tiff(at("frame.tif"), std::vector<std::uint16_t>(kX * kY, 5), kX, kY);
  const std::string header = "CCP4 packed image, X: 0300, Y: 0200";
  write_tiff(at("described.tif"), std::vector<std::uint16_t>(kX * kY, 5), kX, kY,
             ("distance 250\n" + header).c_str());
  write_file(at("header.txt"), "wavelength 1\n" + header + "\n");
  write_file(at("nul.txt"), std::string("a\0b\n", 4));
  write_file(at("short.raw"), std::string(1000, '\0'));
  write_file(at("text.tif"), "not a tiff");
  const std::pair<const char *, const char *> cases[] = {
      {"pack wide.tif x.pck",
       "spotimage: wide.tif: holds 1 sample(s) of 32 bits per pixel; pack takes one 16-bit "
       "integer sample per pixel (signed or unsigned)\n"},
      {"pack described.tif x.pck",
       "spotimage: described.tif: ImageDescription: line 2 reads as a packed image header line, "
       "which the text of a packed file cannot hold; give --text FILE (/dev/null for none)\n"},
      {"pack --text header.txt frame.tif x.pck",
       "spotimage: header.txt: line 2 reads as a packed image header line, which the text of a "
       "packed file cannot hold\n"},
      {"pack --text nul.txt frame.tif x.pck",
       "spotimage: nul.txt: byte 2 is a NUL byte, which the text of a packed file cannot hold\n"},
      {"pack --text missing.txt frame.tif x.pck",
       "spotimage: missing.txt: cannot read: No such file or directory\n"},
      {"pack --size 30x20 short.raw x.pck",
       "spotimage: short.raw: holds 1000 bytes; 30 x 20 pixels from byte 0 need 1200\n"},
      {"pack --size 1x500 short.raw x.pck",
       "spotimage: x.pck: an image 1 pixel wide and 500 rows high does not read back from a "
       "packed file; make it one row\n"},
      {"pack missing.tif x.pck", "spotimage: missing.tif: cannot read: No such file or directory\n"},
  };
  for (auto [command, message] : cases) {
    const Finished r = run(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, message) << command;
  }
  EXPECT_EQ(run("pack text.tif x.pck").err.rfind("spotimage: text.tif: not a TIFF file", 0), 0u);
  EXPECT_FALSE(fs::exists(at("x.pck")));
}

TEST_F(Spotimage, UsageErrorsAndHelp) {
  const std::pair<const char *, const char *> errors[] = {
      {"", "no command given\nTry 'spotimage --help'."},
      {"frobnicate a.pck", "unknown command 'frobnicate'\nTry 'spotimage --help'."},
      {"check", "check needs at least one file"},
      {"check --out-dir x a.pck", "check has no option '--out-dir'"},
      {"check -j 0 a.pck", "--jobs takes a number of jobs, 1 or more, not '0'"},
      {"unpack a.pck", "unpack takes IN and OUT, or inputs and --out-dir DIR"},
      {"unpack a.pck a.jpg", "cannot tell the format of 'a.jpg': name it .tif, .raw or .png"},
      {"unpack --msb-first a.pck a.tif", "--msb-first is for raw output"},
      {"unpack --format tif a.pck a.tif", "--format goes with --out-dir; else OUT's extension tells"},
      {"unpack --format jpg --out-dir x a.pck", "--format is tif, raw or png, not 'jpg'"},
      {"pack a.raw a.pck", "'a.raw' is not a .tif file; give --size XxY to read raw pixels"},
      {"pack --size 3000 a.raw a.pck", "--size is XxY, each from 1 to 9999, not '3000'"},
      {"pack --offset 4 a.tif a.pck", "--offset and --msb-first are for raw input, which needs --size XxY"},
      {"pack --out-dir x a/f.tif b/f.tif", "two inputs would both be written to 'x/f.pck'"},
      {"pack --size", "--size needs a value"},
      {"pack a.tif b.tif",
       "pack writes OUT.pck, and 'b.tif' does not end in .pck; give --out-dir DIR to pack several files"},
      {"info --print-good a.pck", "info has no option '--print-good'"},
      {"check --print-good --print-bad a.pck", "--print-good and --print-bad go one at a time"},
      {"check --json --print-bad a.pck", "--json and --print-bad both write to standard output; give one"},
      {"check --files-from", "--files-from needs a value"},
      {"unpack --compress gzip a.pck a.tif", "--compress is none, zlib, lzma or zstd, not 'gzip'"},
      {"unpack --compress zlib a.pck a.png", "--compress is for TIFF output"},
      {"unpack --bin 4 a.pck a.tif", "--bin is for PNG previews"},
      {"unpack --bin 0 a.pck a.png", "--bin takes a block size from 1 to 9999 pixels, not '0'"},
      {"unpack --unsigned=yes a.pck a.tif", "--unsigned takes no value"},
      {"pack --unsigned a.tif a.pck", "pack has no option '--unsigned'"},
      {"pack --text", "--text needs a value"},
  };
  for (auto [arguments, message] : errors) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_EQ(r.err.rfind(std::string("spotimage: ") + message, 0), 0u) << arguments << ": " << r.err;
  }
  for (const char *arguments : {"--help", "-h", "info --help", "check -h", "unpack --help", "pack --help"}) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 0) << arguments;
    EXPECT_EQ(r.out.rfind("Usage: spotimage", 0), 0u) << arguments;
  }
  for (const char *arguments : {"--version", "check --version"})
    EXPECT_EQ(run(arguments).out, "spotimage (spotlibs) " SPOT_VERSION "\n") << arguments;
}

// Names from lists (a line each, or NUL-ended with -0; "-" is standard
// input) add to the command line's; check prints the good or the bad ones,
// a line or a NUL byte each, in the files' order, the reasons staying on
// standard error, and xargs -0 takes them.
TEST_F(Spotimage, ChecksListsOfFramesAndListsTheGoodOrBadOnes) {
  save("a b.pck", image());
  save("c.pck", image());
  write_file(at("bad.pck"), "no header\n");
  write_file(at("lines"), "a b.pck\n\nbad.pck\n");
  write_file(at("nuls"), std::string("a b.pck\0bad.pck\0", 16));
  const std::pair<std::string, std::string> cases[] = {
      {"check --print-good --files-from lines c.pck missing.pck", "c.pck\na b.pck\n"},
      {"check --print-bad c.pck --files-from=lines missing.pck", "missing.pck\nbad.pck\n"},
      {"check --print-good -0 --files-from nuls c.pck", std::string("c.pck\0a b.pck\0", 14)},
      {"check --print-bad --null c.pck --files-from - < nuls", std::string("bad.pck\0", 8)},
      {"check --files-from lines", ""},
  };
  for (const auto &[arguments, out] : cases) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 1) << arguments;
    EXPECT_EQ(r.out, out) << arguments;
    EXPECT_NE(r.err.find("spotimage: bad.pck: no packed image header\n"), std::string::npos) << arguments;
  }
  const Finished piped = run_script(kProgram + " check --print-good -0 *.pck 2>/dev/null | xargs -0 " +
                                    kProgram + " info --header-only");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out.rfind("a b.pck\n  dimensions      300 x 200\n", 0), 0u);
  EXPECT_NE(piped.out.find("\nc.pck\n  dimensions      300 x 200\n"), std::string::npos);

  // A list of NUL-ended names given without -0 (find -print0 | ...) would
  // have its names cut: refused before any file is read.
  for (const char *arguments : {"check --files-from nuls", "unpack --out-dir out --files-from - < nuls"}) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_NE(r.err.find("holds a NUL byte; give -0 for names ended by NUL bytes"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << arguments;
  }
  EXPECT_FALSE(fs::exists(at("out")));

  const Finished unlisted = run("info --files-from missing.list");
  EXPECT_EQ(unlisted.status, 1);
  EXPECT_EQ(unlisted.err, "spotimage: cannot read the list of names missing.list: No such file or directory\n");
}

// One job per processor the process may use (taskset, a batch system's
// share), not per processor of the machine.
TEST(Workers, OnePerAllowedProcessor) {
  cpu_set_t was, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &was)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned alone = spot::spotimage::workers(10, 0), asked = spot::spotimage::workers(10, 3);
  sched_setaffinity(0, sizeof was, &was);
  EXPECT_EQ(alone, 1u);
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(spot::spotimage::workers(10, 0), std::min(10u, static_cast<unsigned>(CPU_COUNT(&was))));
  EXPECT_EQ(spot::spotimage::workers(1, 0), 1u);
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {R"(a "quoted" \ path)", R"("a \"quoted\" \\ path")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"172 \xc2\xb5m, \xe2\x82\xac, \xf0\x9f\x98\x80", "\"172 \xc2\xb5m, \xe2\x82\xac, \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: Latin-1 text, a stray continuation byte,
      // an overlong '/', a surrogate, beyond U+10FFFF, a sequence cut short.
      {"172 \xb5m", R"("172 \udcb5m")"},
      {"\x80", R"("\udc80")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"\xe2\x82", R"("\udce2\udc82")"},
      {"\xe2\x82 ", R"("\udce2\udc82 ")"},
  };
  for (const auto &[bytes, json] : cases) EXPECT_EQ(spot::spotimage::json_string(bytes), json) << json;
}

// --json lines as a script reads them, through Python's json module: each
// line one object with its keys in order; the text's Latin-1 byte read as
// the surrogate that os.fsdecode gives it, its UTF-8 as it stands; check's
// lines the same as info's.
TEST_F(Spotimage, JsonLinesParse) {
  if (!*PYTHON_PROGRAM) GTEST_SKIP() << "no Python 3 found";
  const std::string text = "pixel size 172 \xb5m\npixel size 172 \xce\xbcm\n\"detector\"\tA\x01\n";
  ASSERT_EQ(crunch_save_text(at("frame one.pck").c_str(), image().data(), kX, kY, text.data(), text.size()), 0);
  const std::string frame = read_file(at("frame one.pck"));
  save("short.pck", image());
  write_file(at("short.pck"), read_file(at("short.pck")).substr(0, 1000));
  write_file(at("new\nline.pck"), "no header in here\n");
  write_file(at("names"), std::string("frame one.pck\0short.pck\0new\nline.pck\0missing.pck\0", 50));
  Pixels pixels(kX * kY);
  const std::int32_t held = crunch_load(at("short.pck").c_str(), pixels.data(), pixels.size());
  const std::string python = std::string(" | ") + PYTHON_PROGRAM + " -c '" + R"(
import json, sys
keys = ["path", "x", "y", "text", "size", "bits_per_pixel", "range", "complete", "status", "error"]
for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
    r = json.loads(line)
    assert list(r) == keys, list(r)
    bits = r["bits_per_pixel"]
    print(ascii(r["path"]), r["x"], r["y"], ascii(r["text"]), r["size"], bits if bits is None else "%.3f" % bits,
          r["range"], r["complete"], r["status"], ascii(r["error"]))
)" + "'";
  const auto bits = [](std::size_t size, std::size_t start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", 8.0 * static_cast<double>(size - start) / 60000);
    return std::string(text);
  };
  const std::string frame_fields = "'frame one.pck' 300 200 "
                                   "'pixel size 172 \\udcb5m\\npixel size 172 \\u03bcm\\n\"detector\"\\tA\\x01\\n' " +
                                   std::to_string(frame.size()) + " " + bits(frame.size(), 36 + text.size());
  const std::string expected =
      frame_fields + " [-2, 32767] True complete None\n"
      "'short.pck' 300 200 '' 1000 " + bits(1000, 36) + " [" +
      std::to_string(*std::min_element(pixels.begin(), pixels.begin() + held)) + ", " +
      std::to_string(*std::max_element(pixels.begin(), pixels.begin() + held)) +
      "] False truncated 'truncated: holds " + std::to_string(held) + " of 60000 pixels'\n"
      "'new\\nline.pck' None None None 18 None None False no_header 'no packed image header'\n"
      "'missing.pck' None None None None None None False unreadable 'cannot read: No such file or directory'\n";
  const Finished info = run_script(kProgram + " info --json --files-from names -0 2>/dev/null" + python);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, expected);
  const Finished check = run_script(kProgram + " check --json --files-from names -0 2>/dev/null" + python);
  EXPECT_EQ(check.out, expected);
  const Finished header = run_script(kProgram + " info --json --header-only 'frame one.pck'" + python);
  EXPECT_EQ(header.out, frame_fields + " None None unchecked None\n");
}

// Names that are not UTF-8 come back from --json as their bytes: the
// Latin-1 and the UTF-8 spelling of one word are two names, not one.
TEST_F(Spotimage, JsonNamesComeBackAsTheirBytes) {
  if (!*PYTHON_PROGRAM) GTEST_SKIP() << "no Python 3 found";
  save("caf\xe9.pck", image());
  save("caf\xc3\xa9.pck", image());
  const Finished r = run_script(kProgram + " info --json --header-only caf*.pck | " + PYTHON_PROGRAM +
                                " -c 'import json, os, sys\n"
                                "for line in sys.stdin: print(os.fsencode(json.loads(line)[\"path\"]))'");
  EXPECT_EQ(r.out, "b'caf\\xc3\\xa9.pck'\nb'caf\\xe9.pck'\n") << r.err;
}

// A name that is a FIFO is written straight into, and stays one: its
// reader gets what a file would hold (the reader gives up after 20 s, so a
// write that misses the FIFO cannot hang the test).
TEST_F(Spotimage, WritesIntoAFifo) {
  save("frame.pck", image());
  ASSERT_EQ(run("unpack frame.pck frame.tif").status, 0);
  ASSERT_EQ(run("pack frame.tif again.pck").status, 0);
  const std::pair<const char *, const char *> cases[] = {
      {"pack frame.tif fifo.pck", "again.pck"},
      {"unpack frame.pck fifo.tif", "frame.tif"},
  };
  for (const auto &[arguments, same_as] : cases) {
    const std::string fifo = std::string(arguments).substr(std::string(arguments).rfind(' ') + 1);
    const Finished r = run_script("mkfifo " + fifo + " && { timeout 20 cat " + fifo + " > copy & } && " +
                                  kProgram + " " + arguments + "; status=$?; wait; exit $status");
    EXPECT_EQ(r.status, 0) << arguments << r.err;
    EXPECT_TRUE(read_file(at("copy")) == read_file(at(same_as))) << arguments;
    EXPECT_TRUE(fs::is_fifo(at(fifo))) << arguments;
  }
}

// A frame whose text holds a NUL byte is not turned into a TIFF, whose
// ImageDescription would end there: it is named, and the rest go on.
TEST_F(Spotimage, UnpackKeepsTheWholeTextOrSaysWhy) {
  const std::string text("det\0ector 1\n", 12);
  Pixels pixels = image();
  // Written as another program writes it: the text, then a packed file.
  save("plain.pck", pixels);
  write_file(at("nul.pck"), text + read_file(at("plain.pck")));
  const Finished r = run("unpack nul.pck plain.pck --out-dir tiffs");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("spotimage: nul.pck: byte 4 of the text lines is a NUL byte, where a TIFF "
                        "ImageDescription ends; not converted\n", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(at("tiffs/nul.tif")));
  EXPECT_TRUE(fs::exists(at("tiffs/plain.tif")));
  EXPECT_EQ(run("unpack nul.pck nul.raw").status, 0); // raw pixels carry no text
}

// Standard output that cannot be written (a full disk; a pipe whose reader
// went away, SIGPIPE ignored) ends the command with the reason, status 1.
TEST_F(Spotimage, SaysWhenStandardOutputCannotBeWritten) {
  save("a.pck", image());
  std::string many;
  for (int i = 0; i < 400; ++i) many += " a.pck";
  const std::string commands[] = {"info" + many, "info --json a.pck", "check --print-good a.pck", "--version",
                                  "check --help"};
  for (const std::string &arguments : commands) {
    const Finished full = run(arguments + " >/dev/full");
    EXPECT_EQ(full.status, 1) << arguments;
    EXPECT_EQ(full.err, "spotimage: cannot write standard output: No space left on device\n") << arguments;
    const Finished closed = run_script(kProgram + " " + arguments, false, true);
    EXPECT_EQ(closed.status, 1) << arguments;
    EXPECT_EQ(closed.err, "spotimage: cannot write standard output: Broken pipe\n") << arguments;
  }
}

// Beyond the file-size limit (ulimit -f) a write fails with the reason; an
// older file of the name stays as it was and no temporary file is left.
TEST_F(Spotimage, FileSizeLimit) {
  save("frame.pck", image());
  ASSERT_EQ(run("unpack frame.pck frame.tif").status, 0);
  for (const char *name : {"old.tif", "old.raw", "old.pck"}) write_file(at(name), "older file");
  for (const char *arguments : {"unpack frame.pck old.tif", "unpack frame.pck old.raw", "pack frame.tif old.pck"}) {
    // 20 blocks of 512 bytes (sh) or 1024 (bash): below each output's size.
    const Finished r = run_script("ulimit -f 20; " + kProgram + " " + arguments);
    const std::string out = std::string(arguments).substr(std::string(arguments).rfind(' ') + 1);
    EXPECT_EQ(r.status, 1) << arguments;
    EXPECT_EQ(r.err, "spotimage: " + out + ": cannot write: File too large\n");
    EXPECT_EQ(read_file(at(out)), "older file");
  }
  for (const auto &entry : fs::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// No command writes over one of its inputs, whatever name leads to it.
TEST_F(Spotimage, NeverWritesOverAnInput) {
  save("frame.pck", image());
  ASSERT_EQ(run("unpack frame.pck frame.tif").status, 0);
  fs::create_symlink("frame.tif", at("link.pck"));
  fs::create_hard_link(at("frame.pck"), at("hard.raw"));
  write_file(at("small.pck"), std::string(8, '\1'));
  write_file(at("notes.pck"), "wavelength 0.9795\n");
  write_file(at("list.pck"), "list.pck\n"); // names the output after frame.tif
  const std::pair<const char *, const char *> cases[] = {
      {"pack frame.tif link.pck", "'link.pck' is the input 'frame.tif'"},
      {"unpack frame.pck hard.raw", "'hard.raw' is the input 'frame.pck'"},
      {"unpack --out-dir . --format raw hard.raw", "'./hard.raw' is the input 'hard.raw'"},
      {"pack --size 2x2 --out-dir . small.pck", "'./small.pck' is the input 'small.pck'"},
      {"pack --text notes.pck frame.tif notes.pck", "'notes.pck' is the input 'notes.pck'"},
      {"pack --files-from list.pck frame.tif", "'list.pck' is the input 'list.pck'"},
  };
  const std::string tif = read_file(at("frame.tif")), pck = read_file(at("frame.pck"));
  for (auto [arguments, message] : cases) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_EQ(r.err.rfind(std::string("spotimage: ") + message + ": an output never replaces an input\n", 0), 0u)
        << r.err;
  }
  EXPECT_EQ(read_file(at("frame.tif")), tif);
  EXPECT_EQ(read_file(at("frame.pck")), pck);
  EXPECT_EQ(read_file(at("small.pck")), std::string(8, '\1'));
  EXPECT_EQ(read_file(at("notes.pck")), "wavelength 0.9795\n");
  EXPECT_TRUE(fs::is_symlink(at("link.pck")));
}

} // namespace
