// Reading and writing the image formats spotimage converts between: packed
// images (through libcrunch), 16-bit TIFF (libtiff), raw 16-bit pixels and
// PNG previews (libpng).  Every function reports a failure as a message
// that gives the reason (the caller names the file); files are written
// through ReplacingFile, so an older file stays as it was on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spot::spotimage {

struct Image {
  std::int32_t x = 0; // values per row
  std::int32_t y = 0; // rows
  std::vector<std::int16_t> pixels; // row-major
};

// A packed image as read: pixels_read of x*y are the file's (x*y when
// complete), the rest 0.  status is 0, or the CRUNCH_ status of a file that
// could not be read (x and y then the header's, or 0 0 without one).
struct Packed {
  Image image;
  std::int64_t pixels_read = 0;
  std::uint64_t data_start = 0; // the byte after the header line
  std::uint64_t file_size = 0;
  std::string text; // the lines before the header line, as they stand
  std::string text_error; // why the text could not be read again (a pipe), or ""
  std::int32_t status = 0;
  bool complete() const { return pixels_read == std::int64_t{image.x} * image.y; }
};

// Failures carry their reason, as in "no packed image header".
template <class T> struct Result {
  std::optional<T> value;
  std::string error;
};

// Reads path into packed, through one open file, so that the image is the
// one its header describes whatever is renamed over the path meanwhile.  The
// pixel storage is reused when large enough (a batch of frames allocates
// once per thread); the image is decoded on at most `threads` threads, or
// not at all with header_only (pixels_read stays 0).  "" on success.
std::string read_packed(const std::string &path, Packed &packed, unsigned threads,
                        bool header_only = false);
std::string write_packed(const std::string &path, const Image &image); // "" on success

Result<Image> read_tiff(const std::string &path);
std::string write_tiff(const std::string &path, const Image &image);

struct RawLayout {
  std::int32_t x = 0, y = 0;
  std::uint64_t offset = 0; // bytes before the first pixel
  bool msb_first = false;
};
Result<Image> read_raw(const std::string &path, const RawLayout &layout);
std::string write_raw(const std::string &path, const Image &image, bool msb_first);

// The image on a logarithmic grey scale, one grey pixel per pixel: black
// for 0 and below, white for the brightest.
std::string write_png_preview(const std::string &path, const Image &image);

} // namespace spot::spotimage
