// Writing packed image files: the text part, the checksum line that seals
// the data (checksum.hpp), the header line and the packed data, through a
// file that replaces an older one only once complete.  The entry point
// put_crunch and the native crunch_save.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crunch/checksum.hpp"
#include "crunch/crunch.h"
#include "crunch/encoder.hpp"
#include "crunch/loader.hpp"
#include "crunch/replacing_file.hpp"
#include "host/host.h"

namespace spot::crunch {
namespace {

// The header's %04d fields are read as at most four characters.
constexpr std::int32_t kMaxDimension = 9999;

bool in_range(std::int32_t v) { return v >= 1 && v <= kMaxDimension; }

// Writes to the file in pieces of kWriteBytes: a file written in large
// pieces lies in the page cache in large pages, from where it loads faster
// than one written in the encoder's small ones (crunch_benchmark's
// BM_Sealed compares).  Without the memory, it writes each piece as it
// comes.
class FileOutput final : public PackedOutput {
public:
  static constexpr std::size_t kWriteBytes = std::size_t{4} << 20;

  explicit FileOutput(ReplacingFile &file)
      : file_(file), buffer_(static_cast<std::uint8_t *>(std::malloc(kWriteBytes))) {}
  ~FileOutput() { std::free(buffer_); }
  FileOutput(const FileOutput &) = delete;
  FileOutput &operator=(const FileOutput &) = delete;

  bool put(const std::uint8_t *bytes, std::size_t n) override {
    if (!buffer_) return file_.write(bytes, n);
    while (n > 0) {
      const std::size_t taken = std::min(n, kWriteBytes - held_);
      std::memcpy(buffer_ + held_, bytes, taken);
      held_ += taken;
      bytes += taken;
      n -= taken;
      if (held_ == kWriteBytes && !flush()) return false;
    }
    return true;
  }

  // Writes what it holds.
  bool flush() {
    const bool written = file_.write(buffer_, held_);
    held_ = 0;
    return written;
  }

private:
  ReplacingFile &file_;
  std::uint8_t *buffer_;
  std::size_t held_ = 0;
};

// The packed data held in memory, for a FIFO or a device, where the
// checksum line cannot be written after the data.
class MemoryOutput final : public PackedOutput {
public:
  ~MemoryOutput() { std::free(bytes_); }
  bool put(const std::uint8_t *bytes, std::size_t n) override {
    if (size_ + n > capacity_) {
      const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
      auto *grown = static_cast<std::uint8_t *>(std::realloc(bytes_, capacity));
      if (!grown) return no_memory_ = true, false;
      bytes_ = grown;
      capacity_ = capacity;
    }
    std::memcpy(bytes_ + size_, bytes, n);
    size_ += n;
    return true;
  }
  const std::uint8_t *bytes() const { return bytes_; }
  std::size_t size() const { return size_; }
  bool no_memory() const { return no_memory_; }

private:
  std::uint8_t *bytes_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
  bool no_memory_ = false;
};

// Hashes the packed data on its way to another output.
class SealingOutput final : public PackedOutput {
public:
  explicit SealingOutput(PackedOutput &to) : to_(to) {}
  bool put(const std::uint8_t *bytes, std::size_t n) override {
    hasher_.update(bytes, n);
    return to_.put(bytes, n);
  }
  Checksum checksum() const { return {hasher_.digest(), hasher_.length()}; }

private:
  PackedOutput &to_;
  Hasher hasher_;
};

bool put_text(PackedOutput &out, const char *text, std::size_t n) {
  return out.put(reinterpret_cast<const std::uint8_t *>(text), n);
}

std::int32_t pack_status(PackResult result, bool no_memory) {
  if (result == PackResult::kNoMemory || no_memory) return CRUNCH_OUT_OF_MEMORY;
  return result == PackResult::kDone ? 0 : CRUNCH_CANNOT_WRITE;
}

// The text part, the checksum line, the header line and the data.  Into a
// file the checksum line is written last, over the room left for it; into a
// FIFO or a device, which cannot seek, the data is packed in memory first.
std::int32_t write_packed(ReplacingFile &file, const std::int16_t *image, std::int32_t x,
                          std::int32_t y, const char *text, std::size_t length) {
  FileOutput out(file);
  // A text carried from a sealed frame never carries its old checksum.
  length = without_checksum_line(text, length);
  const bool ends_line = length == 0 || text[length - 1] == '\n';
  if (!put_text(out, text, length) || !put_text(out, "\n", ends_line ? 0 : 1))
    return CRUNCH_CANNOT_WRITE;
  const std::uint64_t line_at = length + (ends_line ? 0 : 1);
  char line[kChecksumLineLength];
  char header[64];
  const auto header_length = static_cast<std::size_t>(
      std::snprintf(header, sizeof header, "CCP4 packed image, X: %04d, Y: %04d\n", x, y));
  if (file.direct()) {
    MemoryOutput data;
    SealingOutput sealed(data);
    if (const std::int32_t status = pack_status(pack_image(image, x, y, sealed), data.no_memory()))
      return status;
    format_checksum_line(sealed.checksum(), line);
    if (!put_text(out, line, sizeof line) || !put_text(out, header, header_length) ||
        !out.put(data.bytes(), data.size()) || !out.flush())
      return CRUNCH_CANNOT_WRITE;
  } else {
    std::memset(line, ' ', sizeof line - 1);
    line[sizeof line - 1] = '\n';
    if (!put_text(out, line, sizeof line) || !put_text(out, header, header_length))
      return CRUNCH_CANNOT_WRITE;
    SealingOutput sealed(out);
    if (const std::int32_t status = pack_status(pack_image(image, x, y, sealed), false)) return status;
    format_checksum_line(sealed.checksum(), line);
    if (!out.flush() || !file.write_at(line_at, line, sizeof line)) return CRUNCH_CANNOT_WRITE;
  }
  return file.place() ? 0 : CRUNCH_CANNOT_WRITE;
}

bool can_hold(std::int32_t x, std::int32_t y) {
  return in_range(x) && in_range(y) && (x > 1 || y <= 2);
}

// The line put_crunch prints when crunch_save fails; errno as it left it.
void report_failure(const char *path, std::int32_t x, std::int32_t y, std::int32_t status,
                    const char *text) {
  const std::size_t length = text ? std::strlen(text) : 0;
  if (status == CRUNCH_BAD_TEXT)
    std::printf("put_crunch: cannot write %s: line %zu of its text reads as the header line; a "
                "file must load the image written\n",
                path, header_line_in(text, length));
  else if (status == CRUNCH_CANNOT_HOLD && x == 1 && in_range(y))
    std::printf("put_crunch: cannot write %s: an image 1 pixel wide and %d rows high does not "
                "read back; write its values as one row (X = %d, Y = 1)\n",
                path, y, y);
  else if (status == CRUNCH_CANNOT_HOLD)
    std::printf("put_crunch: cannot write %s: %d x %d pixels; X and Y must be 1 to 9999\n", path,
                x, y);
  else if (status == CRUNCH_OUT_OF_MEMORY)
    std::printf("put_crunch: cannot write %s: not enough memory for %d x %d pixels\n", path, x, y);
  else
    std::printf("put_crunch: cannot write %s: %s\n", path, std::strerror(errno));
  std::fflush(stdout);
}

} // namespace
} // namespace spot::crunch

std::int32_t crunch_save(const char *path, const std::int16_t *image, std::int32_t x,
                         std::int32_t y) {
  return crunch_save_text(path, image, x, y, nullptr, 0);
}

std::int32_t crunch_save_text(const char *path, const std::int16_t *image, std::int32_t x,
                              std::int32_t y, const char *text, std::size_t length) {
  using namespace spot::crunch;
  if (!image || !can_hold(x, y)) return CRUNCH_CANNOT_HOLD;
  if (length > 0 && (!text || std::memchr(text, '\0', length) || header_line_in(text, length)))
    return CRUNCH_BAD_TEXT;
  if (!path || !*path) {
    errno = ENOENT;
    return CRUNCH_CANNOT_WRITE;
  }
  ReplacingFile file(path);
  if (file.no_memory()) return CRUNCH_OUT_OF_MEMORY;
  if (file.fd() < 0) return CRUNCH_CANNOT_WRITE;
  return write_packed(file, image, x, y, text, length);
}

int put_crunch(int argc, void *argv[]) {
  using namespace spot::host;
  const char *path = text_of(argv[3]);
  const std::int32_t x = scalar<std::int32_t>(argv[1]);
  const std::int32_t y = scalar<std::int32_t>(argv[2]);
  const char *text = argc >= 6 ? text_of(argv[5]) : "";
  const std::int32_t status =
      crunch_save_text(path, array<const std::int16_t>(argv[0]), x, y, text, std::strlen(text));
  const char *reason = status == CRUNCH_CANNOT_WRITE ? std::strerror(errno) : "";
  if (status != 0) spot::crunch::report_failure(path, x, y, status, text);
  if (argc >= 5) scalar<std::int32_t>(argv[4]) = status;
  // The reason, cut to the room the host's BYTE array has.
  const std::int32_t room = argc >= 8 ? scalar<std::int32_t>(argv[7]) : 0;
  if (room > 0) std::snprintf(array<char>(argv[6]), static_cast<std::size_t>(room), "%s", reason);
  return 0;
}
