// Writing packed image files: the header line and the packed data go to a
// temporary file beside the final one, which is renamed into place once it
// is complete.  The entry point put_crunch and the native crunch_save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crunch/crunch.h"
#include "crunch/encoder.hpp"
#include "host/host.h"

namespace spot::crunch {
namespace {

// The header's %04d fields are read as at most four characters.
constexpr std::int32_t kMaxDimension = 9999;

bool in_range(std::int32_t v) { return v >= 1 && v <= kMaxDimension; }

// Hands every byte to the file or fails with errno set.
class FileOutput final : public PackedOutput {
public:
  explicit FileOutput(int fd) : fd_(fd) {}

  bool put(const std::uint8_t *bytes, std::size_t n) override {
    while (n > 0) {
      const ssize_t done = ::write(fd_, bytes, n);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return false;
      bytes += done;
      n -= static_cast<std::size_t>(done);
    }
    return true;
  }

private:
  int fd_;
};

// A new file "<path>.<pid>-<n>.tmp" beside path, with the permissions of
// any new file (0666 less the umask), removed again unless it is renamed
// into place.  Cleaning up keeps errno as the failure left it.
class TemporaryFile {
public:
  explicit TemporaryFile(const char *path) : path_(path) {
    const std::size_t size = std::strlen(path) + 64;
    name_ = static_cast<char *>(std::malloc(size));
    if (!name_) return;
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::snprintf(name_, size, "%s.%ld-%u.tmp", path, static_cast<long>(getpid()), serial++);
      fd_ = ::open(name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    created_ = fd_ >= 0;
  }
  ~TemporaryFile() {
    const int saved = errno;
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !placed_) ::unlink(name_);
    std::free(name_);
    errno = saved;
  }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  bool no_memory() const { return !name_; }
  int fd() const { return fd_; }

  // Closes the file (where a late write error may still show) and renames
  // it to path.
  bool place() {
    const int fd = std::exchange(fd_, -1);
    placed_ = ::close(fd) == 0 && ::rename(name_, path_) == 0;
    return placed_;
  }

private:
  const char *path_;
  char *name_ = nullptr;
  int fd_ = -1;
  bool created_ = false;
  bool placed_ = false;
};

std::int32_t write_packed(TemporaryFile &file, const std::int16_t *image, std::int32_t x,
                          std::int32_t y) {
  FileOutput out(file.fd());
  char header[64];
  const int length = std::snprintf(header, sizeof header, "CCP4 packed image, X: %04d, Y: %04d\n", x, y);
  if (!out.put(reinterpret_cast<const std::uint8_t *>(header), static_cast<std::size_t>(length)))
    return CRUNCH_CANNOT_WRITE;
  switch (pack_image(image, x, y, out)) {
  case PackResult::kDone: break;
  case PackResult::kNoMemory: return CRUNCH_OUT_OF_MEMORY;
  case PackResult::kOutputFailed: return CRUNCH_CANNOT_WRITE;
  }
  return file.place() ? 0 : CRUNCH_CANNOT_WRITE;
}

bool can_hold(std::int32_t x, std::int32_t y) {
  return in_range(x) && in_range(y) && (x > 1 || y <= 2);
}

// The line put_crunch prints when crunch_save fails; errno as it left it.
void report_failure(const char *path, std::int32_t x, std::int32_t y, std::int32_t status) {
  if (status == CRUNCH_CANNOT_HOLD && x == 1 && in_range(y))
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
  using namespace spot::crunch;
  if (!image || !can_hold(x, y)) return CRUNCH_CANNOT_HOLD;
  if (!path || !*path) {
    errno = ENOENT;
    return CRUNCH_CANNOT_WRITE;
  }
  // A file we may not write is left alone, though the folder would let a
  // rename replace it.
  if (::access(path, W_OK) != 0 && errno != ENOENT) return CRUNCH_CANNOT_WRITE;
  TemporaryFile file(path);
  if (file.no_memory()) return CRUNCH_OUT_OF_MEMORY;
  if (file.fd() < 0) return CRUNCH_CANNOT_WRITE;
  return write_packed(file, image, x, y);
}

int put_crunch(int argc, void *argv[]) {
  using namespace spot::host;
  const char *path = text_of(argv[3]);
  const std::int32_t x = scalar<std::int32_t>(argv[1]);
  const std::int32_t y = scalar<std::int32_t>(argv[2]);
  const std::int32_t status = crunch_save(path, array<const std::int16_t>(argv[0]), x, y);
  if (status != 0) spot::crunch::report_failure(path, x, y, status);
  if (argc >= 5) scalar<std::int32_t>(argv[4]) = status;
  return 0;
}
