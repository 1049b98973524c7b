// spotimage unpack: TIFF, raw and PNG files from packed frames, and back.
#include <gtest/gtest.h>
#include <png.h>

#include <ctime>
#include <random>

#include "host/testing/random_seed.hpp"

#include "spotimage/testing/fixture.hpp"

namespace {

using namespace spot::spotimage::testing;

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

// A stack is written whole or not at all: a frame of another shape, a
// truncated one and a missing one are each named, and no file appears.
// Pages without a DocumentName pack back as STACK_0001.pck and so on; a
// DocumentName is taken as a name only, never as a path.
TEST_F(Spotimage, StacksAreWholeOrNotWritten) {
  save("a.pck", image());
  save("wide.pck", Pixels((kX + 1) * kY, 3), kX + 1, kY);
  save("short.pck", image());
  write_file(at("short.pck"), read_file(at("short.pck")).substr(0, 2000));
  make_old("short.pck");
  const Finished bad = run("unpack --stack s.tif a.pck wide.pck short.pck missing.pck");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "spotimage: wide.pck: is 301 x 200 pixels, not the stack's 300 x 200\n"
                     "spotimage: short.pck: truncated: holds " +
                         std::to_string(crunch_load(at("short.pck").c_str(), Pixels(kX * kY).data(), kX * kY)) +
                         " of 60000 pixels; not converted\n"
                         "spotimage: missing.pck: cannot read: No such file or directory\n"
                         "spotimage: s.tif: not written: 3 of the 4 frames are bad\n");
  EXPECT_FALSE(fs::exists(at("s.tif")));
  EXPECT_EQ(run("unpack --stack s.tif --out-dir x a.pck").status, 2);

  // Two pages, the second named with a path.
  TIFF *tiff = TIFFOpen(at("pages.tif").c_str(), "w");
  for (const char *name : {"", "../../escaped.pck"}) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (*name) TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, name);
    const std::int16_t pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    TIFFWriteEncodedStrip(tiff, 0, const_cast<std::int16_t *>(pixels), sizeof pixels);
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
  EXPECT_EQ(run("pack pages.tif one.pck").err.rfind("spotimage: pages.tif: holds 2 images; give --out-dir DIR", 0), 0u);
  const Finished packed = run("pack --out-dir out pages.tif");
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_TRUE(fs::exists(at("out/pages_0001.pck")));
  EXPECT_TRUE(fs::exists(at("out/escaped.pck")));
  EXPECT_FALSE(fs::exists(at("../escaped.pck")));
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

} // namespace
