// Reading and writing the image formats spotimage converts between: packed
// images (through libcrunch), 16-bit TIFF (libtiff), raw 16-bit pixels and
// PNG previews (libpng).  Every function reports a failure as a message
// that gives the reason (the caller names the file); files are written
// through ReplacingFile, so an older file stays as it was on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/replacing_file.hpp"

typedef struct tiff TIFF;

namespace spot::spotimage {

struct Image {
  std::int32_t x = 0; // values per row
  std::int32_t y = 0; // rows
  std::vector<std::int16_t> pixels; // row-major
  std::string text; // the lines before a packed file's header line, "" for none
};

// A packed image as read: pixels_read of x*y are the file's (x*y when
// complete), the rest 0.  status is 0, or the CRUNCH_ status of a file that
// could not be read (x and y then the header's, or 0 0 without one).
struct Packed {
  Image image;
  std::int64_t pixels_read = 0;
  std::uint64_t data_start = 0; // the byte after the header line
  std::uint64_t file_size = 0;
  std::int64_t modified = -1; // the open file's modification time, seconds since 1970 UTC; -1 unknown
  bool changing = false;      // it was modified within CRUNCH_STILL_WRITING_SECONDS
  std::string text_error; // why image.text could not be read again (a pipe), or ""
  std::int32_t status = 0; // CRUNCH_DAMAGED: the pixels read, but the data fails its checksum
  bool sealed = false;     // a checksum line seals the data
  bool whole = false;      // sealed, and the file holds all the bytes sealed
  bool complete() const { return status == 0 && pixels_read == std::int64_t{image.x} * image.y; }
  bool damaged() const { return status == CRUNCH_DAMAGED; }
};

// What a packed image read holds of its image.
enum class Completeness {
  complete,
  damaged,   // its data fails its checksum, or ends before X*Y pixels though all there
  writing,   // short, and its file changed within CRUNCH_STILL_WRITING_SECONDS
  truncated, // short: the file was cut, or is being written by a slow writer
};
Completeness completeness(const Packed &p);

// Why a packed image read is not complete, "" when it is: "checksum
// mismatch: the packed data is damaged", "the packed data ends after N of
// X*Y pixels", "still being written: holds N of X*Y pixels" or "truncated:
// holds N of X*Y pixels".
std::string incompleteness(const Packed &p);

// Whether the packed frame at path holds its whole image: a frame sealed by
// a checksum line all the bytes it seals (whether they match is for its
// reader to say), any other all its pixels.
bool whole_frame(const std::string &path);

// Failures carry their reason, as in "no packed image header".
template <class T> struct Result {
  std::optional<T> value;
  std::string error;
};

// Reads path into packed, through one open file, so that the image is the
// one its header describes whatever is renamed over the path meanwhile; the
// text part goes to image.text.  The pixel storage is reused when large
// enough (a batch of frames allocates once per thread); the image is not
// decoded at all with header_only (pixels_read stays 0).  "" on success.
std::string read_packed(const std::string &path, Packed &packed, bool header_only = false);
// Writes image.text before the header line.  "" on success.
std::string write_packed(const std::string &path, const Image &image);

// Why text cannot be a packed file's text part (it holds a NUL byte, or a
// line the loader would take as the header line), or "" when it can.
std::string text_refusal(const std::string &text);

// A TIFF file's pixels, and its ImageDescription as the text.  Unsigned
// pixels keep their bits: 65535 becomes -1.  page counts from 0; -1 takes
// a file of one image only.
Result<Image> read_tiff(const std::string &path, int page = -1);

// The DocumentName of each page of a TIFF file, "" where a page has none:
// as many as the file has images.
Result<std::vector<std::string>> tiff_pages(const std::string &path);

enum class Compression { none, zlib, lzma, zstd };

// A strip holds as many whole rows as make this many bytes or more: far
// fewer strips than rows, which readers pay for one by one.
constexpr std::size_t kTiffStripBytes = 64 * 1024;

struct TiffOptions {
  Compression compression = Compression::none;
  bool unsigned_pixels = false; // SampleFormat uint, the same bits
  std::string document_name;    // the packed file's base name, "" for none
  std::int64_t modified = -1;   // for DateTime, seconds since 1970 UTC; -1 for none
};
// The image in strips of at least kTiffStripBytes, the text as
// ImageDescription, "spotimage VERSION" as Software, DateTime in local time.
std::string write_tiff(const std::string &path, const Image &image, const TiffOptions &options);

// A multi-page TIFF file written a page at a time, in place only once
// finished: page i is image i, each with its tags, as write_tiff writes
// them.  big makes it a BigTIFF file, which may pass 4 GiB.
class TiffStack {
public:
  TiffStack(const std::string &path, bool big);
  ~TiffStack();
  TiffStack(const TiffStack &) = delete;
  TiffStack &operator=(const TiffStack &) = delete;

  // "" or why the stack cannot be written; once a page fails, every call
  // gives the same reason.
  std::string add(const Image &image, const TiffOptions &options);
  std::string finish();

private:
  std::string path_;
  crunch::ReplacingFile file_;
  TIFF *tiff_ = nullptr;
  std::string error_;
};

// Pages a stack in a classic TIFF file may hold at most, from their pixels
// and tags: past this the file would pass 4 GiB, and a stack is BigTIFF.
constexpr std::uint64_t kClassicTiffBytes = (std::uint64_t{1} << 32) - (std::uint64_t{64} << 20);

struct RawLayout {
  std::int32_t x = 0, y = 0;
  std::uint64_t offset = 0; // bytes before the first pixel
  bool msb_first = false;
};
Result<Image> read_raw(const std::string &path, const RawLayout &layout);
std::string write_raw(const std::string &path, const Image &image, bool msb_first);

struct PreviewOptions {
  std::int32_t bin = 1;         // each grey pixel shows the brightest of bin x bin pixels
  bool unsigned_pixels = false; // the pixels are counts 0 to 65535
};
// The image on a logarithmic grey scale: black for 0 and below, white from
// the kWhitePercentile-th percentile of the positive (binned) pixels up, so
// that a few hot pixels do not darken the rest.
constexpr double kWhitePercentile = 99.9;
std::string write_png_preview(const std::string &path, const Image &image,
                              const PreviewOptions &options);

} // namespace spot::spotimage
