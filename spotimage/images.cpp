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
#include <cstring>
#include <memory>

#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/replacing_file.hpp"

namespace spot::spotimage {
namespace {

constexpr std::int32_t kMaxDimension = 9999;

std::string reason(int error) { return std::strerror(error ? error : EIO); }

std::string dims(std::int64_t x, std::int64_t y) {
  return std::to_string(x) + " x " + std::to_string(y);
}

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

void keep_tiff_message(const char *, const char *format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_message = text;
}

void set_tiff_handlers() {
  static const bool once = [] {
    TIFFSetErrorHandler(keep_tiff_message);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)once;
}

struct TiffCloser {
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// Opens path for reading, or gives the reason in error; the TIFF owns fd.
Tiff open_tiff(const std::string &path, std::string &error) {
  set_tiff_handlers();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read: " + reason(errno);
    return nullptr;
  }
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
  if (file.fd() < 0 || !file.write(bytes, n) || !file.place()) return "cannot write: " + reason(errno);
  return "";
}

} // namespace

std::string read_packed(const std::string &path, Packed &packed, unsigned threads, bool header_only) {
  Packed fresh; // keeping the pixel storage of the last
  fresh.image.pixels = std::move(packed.image.pixels);
  packed = std::move(fresh);
  errno = 0;
  crunch::PackedFile file(path.c_str(), false);
  const crunch::Header &header = file.header();
  const auto [x, y] = header.dims;
  packed.image.x = x;
  packed.image.y = y;
  packed.status = header.status;
  packed.file_size = file.size();
  if (header.status < 0) return read_status(header.status, x, y, errno);
  packed.data_start = header.data_start;
  packed.text.resize(header.text_end);
  if (file.text(packed.text.data(), packed.text.size()) < 0) { // the data can still be read
    packed.text.clear();
    packed.text_error = reason(errno);
  }
  if (header_only) return "";
  packed.image.pixels.resize(static_cast<std::size_t>(x) * y);
  crunch::Parallelism parallelism = crunch::load_parallelism();
  parallelism.threads = std::min(parallelism.threads, threads);
  errno = 0;
  const std::int32_t read = file.load(packed.image.pixels.data(), packed.image.pixels.size(), {x, y}, parallelism);
  if (read < 0) {
    packed.status = read;
    return read_status(read, x, y, errno);
  }
  packed.pixels_read = read;
  return "";
}

std::string write_packed(const std::string &path, const Image &image) {
  if (std::string why = cannot_pack(image.x, image.y); !why.empty()) return why;
  errno = 0;
  switch (crunch_save(path.c_str(), image.pixels.data(), image.x, image.y)) {
  case 0: return "";
  case CRUNCH_OUT_OF_MEMORY: return "not enough memory to pack " + dims(image.x, image.y) + " pixels";
  default: return "cannot write: " + reason(errno);
  }
}

Result<Image> read_tiff(const std::string &path) {
  std::string error;
  const Tiff tiff = open_tiff(path, error);
  if (!tiff) return {{}, error};
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, format = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
  if (bits != 16 || samples != 1 || (format != SAMPLEFORMAT_INT && format != SAMPLEFORMAT_UINT))
    return {{}, "holds " + std::to_string(samples) + " sample(s) of " + std::to_string(bits) +
                    " bits per pixel; pack takes one 16-bit integer sample per pixel"};
  if (TIFFIsTiled(tiff.get())) return {{}, "is tiled; pack takes TIFF files in strips"};
  if (const auto pages = TIFFNumberOfDirectories(tiff.get()); pages > 1)
    return {{}, "holds " + std::to_string(pages) + " images; pack takes a TIFF file of one image"};
  if (std::string why = cannot_pack(width, height); !why.empty()) return {{}, why};

  Image image{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
              std::vector<std::int16_t>(std::size_t{width} * height)};
  std::vector<std::uint16_t> row(std::max<std::size_t>(width, TIFFScanlineSize(tiff.get()) / 2));
  for (std::uint32_t r = 0; r < height; ++r) {
    tiff_message.clear();
    if (TIFFReadScanline(tiff.get(), row.data(), r) < 0)
      return {{}, "cannot read row " + std::to_string(r) + " (" + tiff_message + ")"};
    for (std::uint32_t c = 0; c < width; ++c) {
      if (format == SAMPLEFORMAT_UINT && row[c] > 32767)
        return {{}, "pixel value " + std::to_string(row[c]) + " at column " + std::to_string(c) +
                        ", row " + std::to_string(r) + " is above 32767, the most a packed image holds"};
      image.pixels[std::size_t{r} * width + c] = static_cast<std::int16_t>(row[c]);
    }
  }
  return {std::move(image), ""};
}

std::string write_tiff(const std::string &path, const Image &image) {
  set_tiff_handlers();
  crunch::ReplacingFile file(path.c_str());
  if (file.fd() < 0) return "cannot write: " + reason(errno);
  // The TIFF closes its own copy of the descriptor.
  const int fd = ::dup(file.fd());
  Tiff tiff(fd >= 0 ? TIFFFdOpen(fd, path.c_str(), "w") : nullptr);
  if (!tiff) {
    if (fd >= 0) ::close(fd);
    return "cannot write: " + reason(errno);
  }
  TIFF *t = tiff.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.x));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.y));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  std::vector<std::int16_t> row(static_cast<std::size_t>(image.x));
  errno = 0;
  for (std::int32_t r = 0; r < image.y; ++r) {
    std::copy_n(image.pixels.begin() + std::ptrdiff_t{r} * image.x, image.x, row.begin());
    if (TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(r), 0) < 0)
      return "cannot write: " + (errno ? reason(errno) : tiff_message);
  }
  if (!TIFFFlush(t)) return "cannot write: " + (errno ? reason(errno) : tiff_message);
  tiff.reset();
  return file.place() ? "" : "cannot write: " + reason(errno);
}

Result<Image> read_raw(const std::string &path, const RawLayout &layout) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, "cannot read: " + reason(errno)};
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {{}, "cannot read: " + reason(errno)};
  if (!S_ISREG(info.st_mode)) return {{}, "cannot read: not a regular file"};
  const std::uint64_t pixels = std::uint64_t(layout.x) * std::uint64_t(layout.y);
  const std::uint64_t needed = layout.offset + 2 * pixels;
  if (static_cast<std::uint64_t>(info.st_size) != needed)
    return {{}, "holds " + std::to_string(info.st_size) + " bytes; " + dims(layout.x, layout.y) +
                    " pixels from byte " + std::to_string(layout.offset) + " need " +
                    std::to_string(needed)};
  std::vector<std::uint8_t> bytes(2 * pixels);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(layout.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {{}, "cannot read: " + reason(got < 0 ? errno : EIO)};
    done += static_cast<std::size_t>(got);
  }
  Image image{layout.x, layout.y, std::vector<std::int16_t>(pixels)};
  const int high = layout.msb_first ? 0 : 1;
  for (std::size_t i = 0; i < pixels; ++i)
    image.pixels[i] = static_cast<std::int16_t>(bytes[2 * i + high] << 8 | bytes[2 * i + 1 - high]);
  return {std::move(image), ""};
}

std::string write_raw(const std::string &path, const Image &image, bool msb_first) {
  std::vector<std::uint8_t> bytes(2 * image.pixels.size());
  const int high = msb_first ? 0 : 1;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(image.pixels[i]);
    bytes[2 * i + high] = static_cast<std::uint8_t>(v >> 8);
    bytes[2 * i + 1 - high] = static_cast<std::uint8_t>(v);
  }
  return write_file(path, bytes.data(), bytes.size());
}

std::string write_png_preview(const std::string &path, const Image &image) {
  const std::int16_t top = std::max<std::int16_t>(
      1, *std::max_element(image.pixels.begin(), image.pixels.end()));
  const double log_top = std::log1p(top);
  std::vector<std::uint8_t> grey(image.pixels.size());
  for (std::size_t i = 0; i < grey.size(); ++i)
    grey[i] = image.pixels[i] <= 0
                  ? 0
                  : static_cast<std::uint8_t>(std::lround(255.0 * std::log1p(image.pixels[i]) / log_top));
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.x);
  png.height = static_cast<png_uint_32>(image.y);
  png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, grey.data(), 0, nullptr))
    return std::string("cannot make the PNG: ") + png.message;
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, grey.data(), 0, nullptr))
    return std::string("cannot make the PNG: ") + png.message;
  return write_file(path, bytes.data(), size);
}

} // namespace spot::spotimage
