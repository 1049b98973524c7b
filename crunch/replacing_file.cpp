#include "crunch/replacing_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace spot::crunch {

ReplacingFile::ReplacingFile(const char *path) : path_(path) {
  if (::access(path, W_OK) != 0 && errno != ENOENT) return;
  const std::size_t size = std::strlen(path) + 64;
  name_ = static_cast<char *>(std::malloc(size));
  if (!name_) {
    no_memory_ = true;
    errno = ENOMEM;
    return;
  }
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::snprintf(name_, size, "%s.%ld-%u.tmp", path, static_cast<long>(getpid()), serial++);
    fd_ = ::open(name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  created_ = fd_ >= 0;
}

ReplacingFile::~ReplacingFile() {
  const int saved = errno;
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !placed_) ::unlink(name_);
  std::free(name_);
  errno = saved;
}

bool ReplacingFile::write(const void *bytes, std::size_t n) {
  const auto *next = static_cast<const char *>(bytes);
  while (n > 0) {
    const ssize_t done = ::write(fd_, next, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    next += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool ReplacingFile::place() {
  const int fd = std::exchange(fd_, -1);
  // The data reaches the disk before the name does: after a crash the final
  // name holds the old file or the whole new one, never an empty one.
  const bool synced = ::fsync(fd) == 0;
  const int saved = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) errno = saved;
  placed_ = synced && closed && ::rename(name_, path_) == 0;
  return placed_;
}

} // namespace spot::crunch
