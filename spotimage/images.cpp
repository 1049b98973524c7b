/*
 * Reads and writes detector images in four forms: packed files through crunch, 16-bit TIFF through
 * libtiff, raw 16-bit pixels, and an 8-bit PNG preview. The packed reader fills a Packed and
 * leaves the status in it. The other readers give a Result that holds either an Image or the
 * reason for the failure. Every writer makes the whole file in memory first (the TIFF through
 * libtiff's client callbacks on a MemoryFile) and passes it to write_file, so a file appears only
 * once it is complete. libtiff's messages reach the caller through a message kept per thread,
 * which is cleared before each libtiff call whose failure quotes it.
 */
#include "spotimage/images.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/replacing_file.hpp"

namespace spot::spotimage {
namespace {

// The bound that cannot_pack tests x and y against.
constexpr std::int32_t kMaxDimension = 9999;

// An error of 0 is given as EIO's text, so a failure that set no errno still reads as an I/O error
// rather than as "Success".
std::string reason(int error) { return std::strerror(error ? error : EIO); }

// For example dims(3000, 2000) gives "3000 x 2000".
std::string dims(std::int64_t x, std::int64_t y) {
  return std::to_string(x) + " x " + std::to_string(y);
}

// Turns the negative status of a crunch read into a message. A status that is not named here falls
// to the text of error, the errno value at the time of the failure.
std::string read_status(std::int32_t status, std::int32_t x, std::int32_t y, int error) {
  switch (status) {
  case CRUNCH_NO_HEADER: return "no packed image header";
  case CRUNCH_BAD_DIMENSIONS:
    return "the header's dimensions, " + dims(x, y) + ", are negative or too large";
  case CRUNCH_TOO_SMALL: return "the file changed while it was read";
  default: return "cannot read: " + reason(error);
  }
}

// libtiff reports through one handler for the whole process; each thread
// keeps its last message.
thread_local std::string tiff_message;

// Keeps the formatted message and drops the module name. vsnprintf cuts a message longer than 511
// characters and still ends it with a NUL.
void keep_tiff_message(const char *, const char *format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_message = text;
}

// The initialiser of a static local runs once even with many threads, so the handlers are set once
// for the process. A null warning handler silences libtiff's warnings.
void set_tiff_handlers() {
  static const bool once = [] {
    TIFFSetErrorHandler(keep_tiff_message);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)once;
}

// Lets Tiff close the TIFF with TIFFClose when it goes out of scope, on every return path.
struct TiffCloser {
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// Opens path for reading, or gives the reason in error; the TIFF owns fd.
Tiff open_tiff(const std::string &path, std::string &error) {
  // Called on each open because the handlers have to be in place before libtiff can report
  // anything.
  set_tiff_handlers();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read: " + reason(errno);
    return nullptr;
  }
  // Cleared here so that a failure quotes this open's message and not one left by an earlier call
  // on the same thread.
  tiff_message.clear();
  Tiff tiff(TIFFFdOpen(fd, path.c_str(), "r"));
  if (!tiff) {
    ::close(fd);
    error = "not a TIFF file (" + tiff_message + ")";
  }
  return tiff;
}

// The reason an image cannot be packed, or "".
std::string cannot_pack(std::int64_t x, std::int64_t y) {
  // For example 10000 x 5 and 0 x 5 are refused by the first test, 1 x 3 by the second, while 1 x
  // 2 and 9999 x 9999 pass.
  if (x < 1 || y < 1 || x > kMaxDimension || y > kMaxDimension)
    return dims(x, y) + " pixels; a packed image holds 1 to 9999 values per row and rows";
  if (x == 1 && y > 2)
    return "an image 1 pixel wide and " + std::to_string(y) +
           " rows high does not read back from a packed file; make it one row";
  return "";
}

// Writes bytes as the whole file at path.
std::string write_file(const std::string &path, const void *bytes, std::size_t n) {
  crunch::ReplacingFile file(path.c_str());
  // errno is read only after one of the three steps has failed, so the message names that step's
  // error.
  if (file.fd() < 0 || !file.write(bytes, n) || !file.place()) return "cannot write: " + reason(errno);
  return "";
}

// A TIFF file made in memory and written out whole.  The page cache holds a
// file written in one piece in larger pages than one written a strip at a
// time, and tifffile reads it back from there about twice as fast (3000 x
// 3000 pixels: 4.7 against 8.8 ms).
struct MemoryFile {
  // The buffer comes from realloc, so it has to be given back with free and not with delete.
  struct Free {
    void operator()(std::uint8_t *p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes;
  // size is the highest byte written so far, capacity the bytes allocated, and at the position
  // that libtiff last read, wrote or seeked to.
  std::size_t size = 0, capacity = 0, at = 0;
};

MemoryFile &memory_of(thandle_t handle) { return *static_cast<MemoryFile *>(handle); }

tmsize_t memory_read(thandle_t handle, void *to, tmsize_t n) {
  MemoryFile &m = memory_of(handle);
  // Stops at size, and gives 0 bytes when at lies past it. For example with size 100 and at 90, a
  // read of 20 gives 10 bytes.
  const std::size_t got = std::min(static_cast<std::size_t>(n), m.size - std::min(m.at, m.size));
  if (got) std::memcpy(to, m.bytes.get() + m.at, got);
  m.at += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t memory_write(thandle_t handle, void *from, tmsize_t n) {
  MemoryFile &m = memory_of(handle);
  const std::size_t end = m.at + static_cast<std::size_t>(n);
  if (end > m.capacity) {
    // Grows to twice the old capacity, or to exactly end if that is more, so writes that append
    // cost amortised linear time. From an empty buffer, writes that end at 8, 16 and 20 bytes give
    // capacities of 8, 16 and 32.
    const std::size_t capacity = std::max(end, 2 * m.capacity);
    auto *grown = static_cast<std::uint8_t *>(std::realloc(m.bytes.get(), capacity));
    if (!grown) {
      errno = ENOMEM;
      return -1;
    }
    (void)m.bytes.release();
    m.bytes.reset(grown);
    m.capacity = capacity;
  }
  // The gap is zero-filled before size is moved up, so the bytes between the old size and at are
  // never left undefined.
  if (m.at > m.size) std::memset(m.bytes.get() + m.size, 0, m.at - m.size); // a seek past the end
  std::memcpy(m.bytes.get() + m.at, from, static_cast<std::size_t>(n));
  m.at = end;
  m.size = std::max(m.size, end);
  return n;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  MemoryFile &m = memory_of(handle);
  // No bound is checked here: a seek past size is allowed, and the next write zero-fills the gap.
  const std::size_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.size : 0;
  m.at = base + static_cast<std::size_t>(offset);
  return m.at;
}

// The size is the logical size, not the capacity.
toff_t memory_size(thandle_t handle) { return memory_of(handle).size; }
// Nothing to close, because the MemoryFile belongs to write_tiff and outlives the TIFF.
int memory_close(thandle_t) { return 0; }
// Returning 0 tells libtiff that the file cannot be mapped, so it goes through memory_read.
int memory_map(thandle_t, void **, toff_t *) { return 0; }
void memory_unmap(thandle_t, void *, toff_t) {}

// Enough whole rows for kTiffStripBytes, at most the image's.
std::int32_t rows_per_strip(const Image &image) {
  const std::size_t row_bytes = 2 * static_cast<std::size_t>(image.x);
  // The division rounds up, so a strip holds at least kTiffStripBytes. The cap at y gives a small
  // image a single strip with its real number of rows.
  const std::size_t rows = (kTiffStripBytes + row_bytes - 1) / row_bytes;
  return static_cast<std::int32_t>(std::min<std::size_t>(rows, static_cast<std::size_t>(image.y)));
}

// libtiff's own codecs at their default levels.  zlib and zstd code the
// differences along rows (the horizontal predictor), lzma the pixels: on
// 3000 x 3000 frames of counts over a smooth background that was the smaller
// file for each (zlib and zstd 3 % smaller with it, lzma 25 % larger).
std::string set_compression(TIFF *t, Compression compression) {
  struct Codec {
    std::uint16_t scheme;
    const char *name;
    bool predictor;
  };
  const Codec codec = compression == Compression::zlib   ? Codec{COMPRESSION_ADOBE_DEFLATE, "zlib", true}
                      : compression == Compression::lzma ? Codec{COMPRESSION_LZMA, "lzma", false}
                      : compression == Compression::zstd ? Codec{COMPRESSION_ZSTD, "zstd", true}
                                                         : Codec{COMPRESSION_NONE, "none", false};
  // TIFFIsCODECConfigured is asked first, so a libtiff built without the codec gives a clear
  // message rather than libtiff's own.
  if (!TIFFIsCODECConfigured(codec.scheme) || !TIFFSetField(t, TIFFTAG_COMPRESSION, codec.scheme))
    return std::string("cannot write: this build of libtiff has no ") + codec.name + " codec";
  // Set only for zlib and zstd. lzma and none store the pixels as they are.
  if (codec.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  return "";
}

// Where the image came from: the text part, this program, the packed file's
// name and modification time (local time, as TIFF readers show it).
void set_provenance(TIFF *t, const Image &image, const TiffOptions &options) {
  // With no text the tag is left out entirely, rather than written empty.
  if (!image.text.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, image.text.c_str());
  TIFFSetField(t, TIFFTAG_SOFTWARE, "spotimage " SPOT_VERSION);
  if (!options.document_name.empty())
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, options.document_name.c_str());
  const auto seconds = static_cast<std::time_t>(options.modified);
  std::tm local{};
  char date_time[20]; // "YYYY:MM:DD HH:MM:SS"
  // A negative modified time writes no DateTime. strftime has to fill exactly 19 characters, which
  // is TIFF's fixed form; a year past 9999 would need more, strftime would return 0, and the tag
  // would be left out.
  if (options.modified >= 0 && ::localtime_r(&seconds, &local) &&
      std::strftime(date_time, sizeof date_time, "%Y:%m:%d %H:%M:%S", &local) == 19)
    TIFFSetField(t, TIFFTAG_DATETIME, date_time);
}

// An image's pixels as values, row-major: x values per row, y rows.
struct Grid {
  // The PNG preview is built from this grid rather than from the Image. Its values are int32, so
  // unsigned pixels up to 65535 fit in it.
  std::int32_t x = 0, y = 0;
  std::vector<std::int32_t> values;
};

// The brightest pixel of each bin x bin block, the blocks at the right and
// bottom edges cut short.  The brightest rather than the mean: a spot of a
// few pixels stays as bright as it is, where a mean would spread it thin.
Grid bin_max(const Image &image, const PreviewOptions &options) {
  // A bin below 1 is taken as 1. For example a 10 x 7 image with a bin of 4 gives a 3 x 2 grid,
  // whose last column of blocks covers only image columns 8 and 9.
  const std::int32_t bin = std::max(options.bin, 1);
  Grid grid{(image.x + bin - 1) / bin, (image.y + bin - 1) / bin, {}};
  // Every cell starts at the lowest int32, so the first pixel of a block always replaces it.
  grid.values.assign(std::size_t(grid.x) * grid.y, std::numeric_limits<std::int32_t>::min());
  for (std::int32_t r = 0; r < image.y; ++r) {
    const std::int16_t *row = image.pixels.data() + std::ptrdiff_t{r} * image.x;
    std::int32_t *out = grid.values.data() + std::ptrdiff_t{r / bin} * grid.x;
    for (std::int32_t c = 0; c < image.x; ++c) {
      // With unsigned pixels the 16 bits are read as 0 to 65535, so a stored -1 counts as 65535
      // and is bright.
      const std::int32_t v = options.unsigned_pixels ? std::int32_t{static_cast<std::uint16_t>(row[c])}
                                                     : std::int32_t{row[c]};
      out[c / bin] = std::max(out[c / bin], v);
    }
  }
  return grid;
}

// The kWhitePercentile-th percentile of the positive values (the nearest
// rank below), at least 1.
std::int32_t white_point(const std::vector<std::int32_t> &values) {
  std::vector<std::int32_t> positive;
  std::copy_if(values.begin(), values.end(), std::back_inserter(positive),
               [](std::int32_t v) { return v > 0; });
  // When no value is positive the result is 1, so that grey_scale never divides by log1p(0) = 0.
  if (positive.empty()) return 1;
  // The rank rounds down. For example at the 99.9th percentile with 1001 positive values, the rank
  // is floor(0.999 x 1000) = 999, the second highest value.
  const auto rank = static_cast<std::size_t>(kWhitePercentile / 100 * double(positive.size() - 1));
  // nth_element puts only the value of that rank in its sorted place, in linear time and without a
  // full sort.
  std::nth_element(positive.begin(), positive.begin() + std::ptrdiff_t(rank), positive.end());
  return positive[rank];
}

// The grey of each value 0 to 65535: log(1 + v) / log(1 + white), 255 from
// white up.
std::vector<std::uint8_t> grey_scale(std::int32_t white) {
  // The table covers every value from 0 to 65535, so any positive value from bin_max, signed or
  // unsigned, indexes it. grey[0] stays 0.
  std::vector<std::uint8_t> grey(65536);
  const double log_white = std::log1p(white);
  for (std::size_t v = 1; v < grey.size(); ++v)
    grey[v] = static_cast<std::uint8_t>(std::lround(std::min(255.0, 255.0 * std::log1p(double(v)) / log_white)));
  return grey;
}

} // namespace

std::string read_packed(const std::string &path, Packed &packed, bool header_only) {
  // Only the pixel vector is carried over, for the capacity it already has. Every other field goes
  // back to its default, so nothing is left from the file read before.
  Packed fresh; // keeping the pixel storage of the last
  fresh.image.pixels = std::move(packed.image.pixels);
  packed = std::move(fresh);
  // Zeroed so that a failure which sets no errno is reported as EIO by reason.
  errno = 0;
  crunch::PackedFile file(path.c_str(), false);
  const crunch::Header &header = file.header();
  const auto [x, y] = header.dims;
  packed.image.x = x;
  packed.image.y = y;
  packed.status = header.status;
  packed.file_size = file.size();
  // With no usable header, data_start, modified and the text keep their defaults, while status,
  // the dimensions and file_size are already filled in.
  if (header.status < 0) return read_status(header.status, x, y, errno);
  packed.data_start = header.data_start;
  packed.modified = file.modified(); // of the file whose data is decoded
  std::string &text = packed.image.text;
  text.resize(header.text_end);
  // A failure to read the text is kept in text_error and does not stop the pixels from being read.
  if (file.text(text.data(), text.size()) < 0) { // the data can still be read
    text.clear();
    packed.text_error = reason(errno);
  }
  if (header_only) return "";
  packed.image.pixels.resize(static_cast<std::size_t>(x) * y);
  errno = 0;
  // load gives the number of pixels it read, or a negative status, which then replaces the
  // header's status in packed.status.
  const std::int32_t read = file.load(packed.image.pixels.data(), packed.image.pixels.size(), {x, y});
  if (read < 0) {
    packed.status = read;
    return read_status(read, x, y, errno);
  }
  packed.pixels_read = read;
  return "";
}

std::string write_packed(const std::string &path, const Image &image) {
  // The dimensions are checked before crunch is called, so a bad size is reported in the same
  // words as in pack's other paths.
  if (std::string why = cannot_pack(image.x, image.y); !why.empty()) return why;
  errno = 0;
  switch (crunch_save_text(path.c_str(), image.pixels.data(), image.x, image.y, image.text.data(),
                           image.text.size())) {
  case 0: return "";
  case CRUNCH_OUT_OF_MEMORY: return "not enough memory to pack " + dims(image.x, image.y) + " pixels";
  // crunch only says that the text was refused; text_refusal works out which byte or line caused
  // it.
  case CRUNCH_BAD_TEXT: return "the text: " + text_refusal(image.text);
  default: return "cannot write: " + reason(errno);
  }
}

std::string text_refusal(const std::string &text) {
  // The position given counts from 1: in "ab\0" the NUL is byte 3. A NUL byte is reported before a
  // header line.
  if (const std::size_t nul = text.find('\0'); nul != text.npos)
    return "byte " + std::to_string(nul + 1) + " is a NUL byte, which the text of a packed file cannot hold";
  // header_line_in gives the number of the line, and 0 when there is no such line, which the if
  // treats as false.
  if (const std::size_t line = crunch::header_line_in(text.data(), text.size()))
    return "line " + std::to_string(line) +
           " reads as a packed image header line, which the text of a packed file cannot hold";
  return "";
}

Result<Image> read_tiff(const std::string &path) {
  std::string error;
  const Tiff tiff = open_tiff(path, error);
  if (!tiff) return {{}, error};
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, format = 0;
  // The dimensions are read without defaults, so a missing tag leaves 0, which cannot_pack
  // refuses.
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
  // The checks go from the sample format to tiles, to the number of pages, to the dimensions, so a
  // file is refused on the first test it fails.
  if (bits != 16 || samples != 1 || (format != SAMPLEFORMAT_INT && format != SAMPLEFORMAT_UINT))
    return {{}, "holds " + std::to_string(samples) + " sample(s) of " + std::to_string(bits) +
                    " bits per pixel; pack takes one 16-bit integer sample per pixel (signed or "
                    "unsigned)"};
  if (TIFFIsTiled(tiff.get())) return {{}, "is tiled; pack takes TIFF files in strips"};
  if (const auto pages = TIFFNumberOfDirectories(tiff.get()); pages > 1)
    return {{}, "holds " + std::to_string(pages) + " images; pack takes a TIFF file of one image"};
  if (std::string why = cannot_pack(width, height); !why.empty()) return {{}, why};

  Image image{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
              std::vector<std::int16_t>(std::size_t{width} * height), ""};
  if (const char *description = nullptr;
      TIFFGetField(tiff.get(), TIFFTAG_IMAGEDESCRIPTION, &description) && description)
    image.text = description;
  // Signed or unsigned, the 16 bits are stored as they are.
  std::vector<std::int16_t> row(std::max<std::size_t>(width, TIFFScanlineSize(tiff.get()) / 2));
  for (std::uint32_t r = 0; r < height; ++r) {
    tiff_message.clear();
    if (TIFFReadScanline(tiff.get(), row.data(), r) < 0)
      return {{}, "cannot read row " + std::to_string(r) + " (" + tiff_message + ")"};
    // Only width values are copied from each row, dropping any padding at the end of the scanline.
    std::copy_n(row.begin(), width, image.pixels.begin() + std::ptrdiff_t{r} * width);
  }
  return {std::move(image), ""};
}

std::string write_tiff(const std::string &path, const Image &image, const TiffOptions &options) {
  set_tiff_handlers();
  MemoryFile memory;
  tiff_message.clear();
  // TIFFClientOpen only builds the file in memory. path serves as a name for libtiff, and the file
  // itself is written only by write_file at the end.
  Tiff tiff(TIFFClientOpen(path.c_str(), "w", &memory, memory_read, memory_write, memory_seek,
                           memory_close, memory_size, memory_map, memory_unmap));
  if (!tiff) return "cannot write: " + tiff_message;
  TIFF *t = tiff.get();
  const auto rows = static_cast<std::uint32_t>(rows_per_strip(image));
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.x));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.y));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, options.unsigned_pixels ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_INT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Every field is set before the first strip is written, as libtiff requires for a file it
  // writes.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  if (std::string why = set_compression(t, options.compression); !why.empty()) return why;
  set_provenance(t, image, options);

  // libtiff may encode a strip in place (the predictor does): each goes
  // through a copy.
  std::vector<std::int16_t> strip(std::size_t{rows} * image.x);
  for (std::uint32_t first = 0, s = 0; first < static_cast<std::uint32_t>(image.y); first += rows, ++s) {
    // Only the last strip can be short. For example with 10 rows and 4 rows per strip, strips 0, 1
    // and 2 hold 4, 4 and 2 rows.
    const std::size_t n = std::size_t{std::min<std::uint32_t>(rows, image.y - first)} * image.x;
    std::copy_n(image.pixels.begin() + std::ptrdiff_t(first) * image.x, n, strip.begin());
    // The size is given in bytes, two for each pixel.
    if (TIFFWriteEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(2 * n)) < 0)
      return "cannot write: " + tiff_message;
  }
  // The flush writes the directory, without which the bytes in memory are not a whole TIFF.
  if (!TIFFFlush(t)) return "cannot write: " + tiff_message;
  // Closing before the bytes are written out means libtiff no longer changes memory after this
  // point.
  tiff.reset();
  return write_file(path, memory.bytes.get(), memory.size);
}

Result<Image> read_raw(const std::string &path, const RawLayout &layout) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, "cannot read: " + reason(errno)};
  // Closes the descriptor on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {{}, "cannot read: " + reason(errno)};
  // Only a regular file has a size that can be checked against the layout.
  if (!S_ISREG(info.st_mode)) return {{}, "cannot read: not a regular file"};
  const std::uint64_t pixels = std::uint64_t(layout.x) * std::uint64_t(layout.y);
  // For example 3000 x 2000 pixels at offset 512 need 512 + 12,000,000 = 12,000,512 bytes, and the
  // file must hold exactly that many.
  const std::uint64_t needed = layout.offset + 2 * pixels;
  if (static_cast<std::uint64_t>(info.st_size) != needed)
    return {{}, "holds " + std::to_string(info.st_size) + " bytes; " + dims(layout.x, layout.y) +
                    " pixels from byte " + std::to_string(layout.offset) + " need " +
                    std::to_string(needed)};
  std::vector<std::uint8_t> bytes(2 * pixels);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(layout.offset + done));
    // A read cut short by a signal is tried again. A read that gives 0 bytes, an early end of
    // file, is reported as EIO.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {{}, "cannot read: " + reason(got < 0 ? errno : EIO)};
    done += static_cast<std::size_t>(got);
  }
  Image image{layout.x, layout.y, std::vector<std::int16_t>(pixels), ""};
  const int high = layout.msb_first ? 0 : 1;
  for (std::size_t i = 0; i < pixels; ++i)
    image.pixels[i] = static_cast<std::int16_t>(bytes[2 * i + high] << 8 | bytes[2 * i + 1 - high]);
  return {std::move(image), ""};
}

std::string write_raw(const std::string &path, const Image &image, bool msb_first) {
  std::vector<std::uint8_t> bytes(2 * image.pixels.size());
  const int high = msb_first ? 0 : 1;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // The cast to uint16 keeps the bits of the value, so -1 is written as FF FF in either order.
    const auto v = static_cast<std::uint16_t>(image.pixels[i]);
    bytes[2 * i + high] = static_cast<std::uint8_t>(v >> 8);
    bytes[2 * i + 1 - high] = static_cast<std::uint8_t>(v);
  }
  return write_file(path, bytes.data(), bytes.size());
}

std::string write_png_preview(const std::string &path, const Image &image,
                              const PreviewOptions &options) {
  const Grid binned = bin_max(image, options);
  const std::vector<std::uint8_t> grey_of = grey_scale(white_point(binned.values));
  std::vector<std::uint8_t> grey(binned.values.size());
  for (std::size_t i = 0; i < grey.size(); ++i)
    grey[i] = binned.values[i] <= 0 ? 0 : grey_of[static_cast<std::size_t>(binned.values[i])];
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(binned.x);
  png.height = static_cast<png_uint_32>(binned.y);
  png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call, with no buffer, only gives the size the PNG needs; the second writes it into a
  // buffer of that size. Stride 0 means rows packed one after another, binned.x bytes each.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, grey.data(), 0, nullptr))
    return std::string("cannot make the PNG: ") + png.message;
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, grey.data(), 0, nullptr))
    return std::string("cannot make the PNG: ") + png.message;
  return write_file(path, bytes.data(), size);
}

} // namespace spot::spotimage
