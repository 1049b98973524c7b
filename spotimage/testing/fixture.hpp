// What the tests of spotimage share: the program run as a user runs it (a
// command line and its files, its exit status and what it says), a frame to
// work on, and TIFF files made and read through libtiff.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/testing/packer.hpp"
#include "host/testing/files.hpp"

namespace spot::spotimage::testing {

namespace fs = std::filesystem;
using Pixels = std::vector<std::int16_t>;
using spot::host::read_file;
using spot::host::write_file;

inline constexpr int kX = 300, kY = 200;
inline const std::string kProgram = SPOT_EMULATOR " " SPOTIMAGE_PROGRAM;

struct Finished {
  int status;
  std::string out, err;
};

class Spotimage : public ::testing::Test {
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

  // Sets the file's modification time an hour back: a short file that has
  // not changed for that long is no longer being written.
  void make_old(const std::string &name) const {
    const auto time = std::filesystem::last_write_time(at(name));
    std::filesystem::last_write_time(at(name), time - std::chrono::hours(1));
  }

  void save(const std::string &name, const Pixels &pixels, int x = kX, int y = kY) const {
    ASSERT_EQ(crunch_save(at(name).c_str(), pixels.data(), x, y), 0);
  }

  spot::host::ScratchFolder dir_{"spotimage"};
};

inline const Pixels &image() {
  static const Pixels pixels = spot::crunch::testing::detector_image(kX, kY, 30, 4);
  return pixels;
}

inline std::string raw_bytes(const Pixels &pixels, bool msb_first) {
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
inline Pixels tiff_pixels(const fs::path &path, std::uint16_t &format, std::uint32_t x = kX) {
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
inline void write_tiff(const fs::path &path, const std::vector<Pixel> &pixels, int x, int y,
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
inline std::string tiff_tag(const fs::path &path, ttag_t tag) {
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  const char *value = nullptr;
  std::string text = tiff && TIFFGetField(tiff, tag, &value) && value ? value : "";
  if (tiff) TIFFClose(tiff);
  return text;
}

} // namespace spot::spotimage::testing
