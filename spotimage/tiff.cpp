// 16-bit TIFF files, through libtiff.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "spotimage/files.hpp"
#include "spotimage/images.hpp"

namespace spot::spotimage {
namespace {

// libtiff reports through one handler for the whole process; each thread
// keeps its last message.
thread_local std::string tiff_message;

// Formats libtiff's error into a 512-byte buffer, cutting longer text, and drops the module name.
// Callers clear tiff_message just before a libtiff call, so any text they append to their own
// error comes from that call or is empty.
void keep_tiff_message(const char *, const char *format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_message = text;
}

void set_tiff_handlers() {
  // The static initializer runs once per process, even when several threads arrive at once. Every
  // entry point calls this before using libtiff, so open failures are already captured. Warnings
  // are silenced.
  static const bool once = [] {
    TIFFSetErrorHandler(keep_tiff_message);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)once;
}

// Deleter that lets a Tiff call TIFFClose on every early return.
struct TiffCloser {
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// Opens path for reading, or gives the reason in error; the TIFF owns fd.
Tiff open_tiff(const std::string &path, std::string &error) {
  set_tiff_handlers();
  // O_CLOEXEC keeps the descriptor out of any program this process later starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read: " + reason(errno);
    return nullptr;
  }
  // Clearing here makes the message in the error come only from TIFFFdOpen.
  tiff_message.clear();
  Tiff tiff(TIFFFdOpen(fd, path.c_str(), "r"));
  // A failed TIFFFdOpen owns nothing, so the descriptor is closed here and the caller gets a null
  // Tiff.
  if (!tiff) {
    ::close(fd);
    error = "not a TIFF file (" + tiff_message + ")";
  }
  return tiff;
}

// A TIFF file made in memory and written out whole.  The page cache holds a
// file written in one piece in larger pages than one written a strip at a
// time, and tifffile reads it back from there about twice as fast
// (docs/speed.md, spotimage/tiff_read_benchmark.py).
struct MemoryFile {
  // The buffer comes from realloc, so it is released with std::free.
  struct Free {
    void operator()(std::uint8_t *p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> bytes;
  // size is the furthest byte written, capacity the allocated length, and at the current position,
  // which a seek may move past size.
  std::size_t size = 0, capacity = 0, at = 0;
};

// handle is the MemoryFile address that write_tiff passes to TIFFClientOpen.
MemoryFile &memory_of(thandle_t handle) { return *static_cast<MemoryFile *>(handle); }

tmsize_t memory_read(thandle_t handle, void *to, tmsize_t n) {
  MemoryFile &m = memory_of(handle);
  // Only bytes between at and size are read. With size 100: at 90 and n 50 gives 10; at 120 gives
  // 0, because the inner min stops the subtraction from wrapping.
  const std::size_t got = std::min(static_cast<std::size_t>(n), m.size - std::min(m.at, m.size));
  if (got) std::memcpy(to, m.bytes.get() + m.at, got);
  m.at += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t memory_write(thandle_t handle, void *from, tmsize_t n) {
  MemoryFile &m = memory_of(handle);
  const std::size_t end = m.at + static_cast<std::size_t>(n);
  if (end > m.capacity) {
    // Grows to at least double: capacity 8, at 8, writing 4 gives end 12 and max(12, 16) = 16.
    // Many small header writes then cost few reallocations.
    const std::size_t capacity = std::max(end, 2 * m.capacity);
    auto *grown = static_cast<std::uint8_t *>(std::realloc(m.bytes.get(), capacity));
    // When realloc fails, the old block is still owned by bytes and unchanged. Returning -1
    // reports the failed write to libtiff.
    if (!grown) {
      errno = ENOMEM;
      return -1;
    }
    (void)m.bytes.release();
    m.bytes.reset(grown);
    m.capacity = capacity;
  }
  // Runs after growth, so capacity covers at. The gap between the old size and the position
  // becomes zeros.
  if (m.at > m.size) std::memset(m.bytes.get() + m.size, 0, m.at - m.size); // a seek past the end
  std::memcpy(m.bytes.get() + m.at, from, static_cast<std::size_t>(n));
  m.at = end;
  // A write back over earlier bytes, such as a patched header, never shrinks size.
  m.size = std::max(m.size, end);
  return n;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  MemoryFile &m = memory_of(handle);
  // Any whence other than SEEK_CUR or SEEK_END counts from 0.
  const std::size_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.size : 0;
  m.at = base + static_cast<std::size_t>(offset);
  return m.at;
}

toff_t memory_size(thandle_t handle) { return memory_of(handle).size; }
// Closing does nothing: the MemoryFile outlives the TIFF, and write_tiff copies its bytes out
// after closing.
int memory_close(thandle_t) { return 0; }
// Returning 0 means no mapping, so libtiff goes through memory_read.
int memory_map(thandle_t, void **, toff_t *) { return 0; }
void memory_unmap(thandle_t, void *, toff_t) {}

// Enough whole rows for kTiffStripBytes, at most the image's.
std::int32_t rows_per_strip(const Image &image) {
  const std::size_t row_bytes = 2 * static_cast<std::size_t>(image.x);
  // Ceiling division by a row's bytes: a 300-pixel row is 600 bytes, so a strip holds the fewest
  // whole rows reaching kTiffStripBytes.
  const std::size_t rows = (kTiffStripBytes + row_bytes - 1) / row_bytes;
  // Capped at the height, so a 10-row image is one strip of 10 rows.
  return static_cast<std::int32_t>(std::min<std::size_t>(rows, static_cast<std::size_t>(image.y)));
}

// libtiff's own codecs at their default levels.  zlib and zstd code the
// differences along rows (the horizontal predictor), lzma the pixels: on
// detector frames that gives each its smaller file (docs/speed.md).
std::string set_compression(TIFF *t, Compression compression) {
  struct Codec {
    std::uint16_t scheme;
    const char *name;
    bool predictor;
  };
  // Any Compression value not named here writes uncompressed.
  const Codec codec = compression == Compression::zlib   ? Codec{COMPRESSION_ADOBE_DEFLATE, "zlib", true}
                      : compression == Compression::lzma ? Codec{COMPRESSION_LZMA, "lzma", false}
                      : compression == Compression::zstd ? Codec{COMPRESSION_ZSTD, "zstd", true}
                                                         : Codec{COMPRESSION_NONE, "none", false};
  // Checks that the codec is built in before setting it. The error names the missing codec.
  if (!TIFFIsCODECConfigured(codec.scheme) || !TIFFSetField(t, TIFFTAG_COMPRESSION, codec.scheme))
    return std::string("cannot write: this build of libtiff has no ") + codec.name + " codec";
  // Set after the compression, because the predictor tag belongs to the codec chosen there.
  if (codec.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  return "";
}

// Where the image came from: the text part, this program, the packed file's
// name and modification time (local time, as TIFF readers show it).
void set_provenance(TIFF *t, const Image &image, const TiffOptions &options) {
  // An image with no text gets no description tag.
  if (!image.text.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, image.text.c_str());
  TIFFSetField(t, TIFFTAG_SOFTWARE, "spotimage " SPOT_VERSION);
  if (!options.document_name.empty())
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, options.document_name.c_str());
  const auto seconds = static_cast<std::time_t>(options.modified);
  std::tm local{};
  char date_time[20]; // "YYYY:MM:DD HH:MM:SS"
  // A negative modified time writes no date. strftime returns 19 only when the date fills exactly
  // "YYYY:MM:DD HH:MM:SS"; a five-digit year gives 0, so the tag is skipped.
  if (options.modified >= 0 && ::localtime_r(&seconds, &local) &&
      std::strftime(date_time, sizeof date_time, "%Y:%m:%d %H:%M:%S", &local) == 19)
    TIFFSetField(t, TIFFTAG_DATETIME, date_time);
}

} // namespace

Result<std::vector<std::string>> tiff_pages(const std::string &path) {
  std::string error;
  const Tiff tiff = open_tiff(path, error);
  if (!tiff) return {{}, error};
  std::vector<std::string> names;
  // The open has already read the first directory, so do-while lists it before TIFFReadDirectory
  // advances. A page without a name gives "", so there is one entry per page.
  do {
    const char *name = nullptr;
    names.emplace_back(TIFFGetField(tiff.get(), TIFFTAG_DOCUMENTNAME, &name) && name ? name : "");
  } while (TIFFReadDirectory(tiff.get()));
  return {std::move(names), ""};
}

Result<Image> read_tiff(const std::string &path, int page) {
  std::string error;
  const Tiff tiff = open_tiff(path, error);
  if (!tiff) return {{}, error};
  // A negative page means a single image is expected, so a multi-page file is refused with its
  // page count.
  if (page < 0 && TIFFNumberOfDirectories(tiff.get()) > 1)
    return {{}, "holds " + std::to_string(TIFFNumberOfDirectories(tiff.get())) +
                    " images; give --out-dir DIR to pack each into a file of its own"};
  // Pages count from 0 and the open sits on page 0. Messages count from 1: page 2 reads "image 3".
  if (page > 0 && !TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(page)))
    return {{}, "has no image " + std::to_string(page + 1)};
  const std::string where = page > 0 ? "image " + std::to_string(page + 1) + " " : "";
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, format = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  // The Defaulted calls fill in TIFF's defaults for missing tags: 1 bit, 1 sample, unsigned
  // format. A file without SampleFormat therefore counts as unsigned.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
  // For example, an 8-bit RGB file gives "holds 3 sample(s) of 8 bits per pixel".
  if (bits != 16 || samples != 1 || (format != SAMPLEFORMAT_INT && format != SAMPLEFORMAT_UINT))
    return {{}, where + "holds " + std::to_string(samples) + " sample(s) of " + std::to_string(bits) +
                    " bits per pixel; pack takes one 16-bit integer sample per pixel (signed or "
                    "unsigned)"};
  if (TIFFIsTiled(tiff.get())) return {{}, where + "is tiled; pack takes TIFF files in strips"};
  if (std::string why = cannot_pack(width, height); !why.empty()) return {{}, where + why};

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
      return {{}, where + "cannot read row " + std::to_string(r) + " (" + tiff_message + ")"};
    // Only width pixels of each row reach the image.
    std::copy_n(row.begin(), width, image.pixels.begin() + std::ptrdiff_t{r} * width);
  }
  return {std::move(image), ""};
}

namespace {

// Writes image as the current page of t: its tags, then its strips.
std::string write_page(TIFF *t, const Image &image, const TiffOptions &options) {
  // The same count sets ROWSPERSTRIP and steps the strip loop, so the two agree.
  const auto rows = static_cast<std::uint32_t>(rows_per_strip(image));
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.x));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.y));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, options.unsigned_pixels ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_INT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  if (std::string why = set_compression(t, options.compression); !why.empty()) return why;
  set_provenance(t, image, options);

  // libtiff may encode a strip in place (the predictor does): each goes
  // through a copy.
  std::vector<std::int16_t> strip(std::size_t{rows} * image.x);
  // With y 200 and 64 rows per strip, strips start at rows 0, 64, 128 and 192, and the last one
  // holds 8 rows.
  for (std::uint32_t first = 0, s = 0; first < static_cast<std::uint32_t>(image.y); first += rows, ++s) {
    const std::size_t n = std::size_t{std::min<std::uint32_t>(rows, image.y - first)} * image.x;
    std::copy_n(image.pixels.begin() + std::ptrdiff_t(first) * image.x, n, strip.begin());
    // The length is in bytes, two per pixel.
    if (TIFFWriteEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(2 * n)) < 0)
      return "cannot write: " + tiff_message;
  }
  return "";
}

} // namespace

std::string write_tiff(const std::string &path, const Image &image, const TiffOptions &options) {
  set_tiff_handlers();
  // memory is declared before tiff, so on any early return the TIFF closes before the buffer is
  // freed.
  MemoryFile memory;
  tiff_message.clear();
  // path only names the file in libtiff's messages; every byte goes to memory.
  Tiff tiff(TIFFClientOpen(path.c_str(), "w", &memory, memory_read, memory_write, memory_seek,
                           memory_close, memory_size, memory_map, memory_unmap));
  if (!tiff) return "cannot write: " + tiff_message;
  if (std::string why = write_page(tiff.get(), image, options); !why.empty()) return why;
  if (!TIFFFlush(tiff.get())) return "cannot write: " + tiff_message;
  // Closing writes the last of libtiff's data into memory before the bytes are handed to
  // write_file.
  tiff.reset();
  return write_file(path, memory.bytes.get(), memory.size);
}

TiffStack::TiffStack(const std::string &path, bool big) : path_(path), file_(path.c_str(), true) {
  set_tiff_handlers();
  if (file_.fd() < 0) {
    error_ = "cannot write: " + reason(errno);
    return;
  }
  // A stack is refused here, because libtiff seeks back to link each page's directory.
  if (file_.direct()) {
    error_ = "cannot write a stack into a FIFO or a device: it is written page by page, and seeks";
    return;
  }
  // libtiff closes the descriptor it is given; the file keeps its own.
  const int fd = ::dup(file_.fd());
  tiff_message.clear();
  // "w8" writes BigTIFF, whose offsets can pass 4 GiB.
  tiff_ = fd < 0 ? nullptr : TIFFFdOpen(fd, path.c_str(), big ? "w8" : "w");
  if (!tiff_) {
    // Only the duplicate is closed; file_ keeps its own descriptor.
    if (fd >= 0) ::close(fd);
    error_ = "cannot write: " + (fd < 0 ? reason(errno) : tiff_message);
  }
}

TiffStack::~TiffStack() {
  // Closes a stack that finish never closed, such as one that failed part way.
  if (tiff_) TIFFClose(tiff_);
}

std::string TiffStack::add(const Image &image, const TiffOptions &options) {
  // After the first error, every later add and finish return it without writing.
  if (!error_.empty()) return error_;
  tiff_message.clear();
  error_ = write_page(tiff_, image, options);
  // TIFFWriteDirectory ends this page, so the next add writes a new page.
  if (error_.empty() && !TIFFWriteDirectory(tiff_)) error_ = "cannot write: " + tiff_message;
  return error_;
}

std::string TiffStack::finish() {
  if (!error_.empty()) return error_;
  tiff_message.clear();
  const bool flushed = TIFFFlush(tiff_) != 0;
  // tiff_ is set to null after closing, so the destructor does not close it again.
  TIFFClose(tiff_);
  tiff_ = nullptr;
  if (!flushed) return error_ = "cannot write: " + tiff_message;
  // file_.place() runs only after libtiff has flushed and closed. Assigning error_ makes later
  // calls repeat the failure.
  if (!file_.place()) return error_ = "cannot write: " + reason(errno);
  return "";
}

} // namespace spot::spotimage
