#include "crunch/replacing_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace spot::crunch {
namespace {

// Symlinks followed before giving up, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// The length of the folder part of path, up to and including its last '/'.
std::size_t folder_length(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
}

// The file that path names once its symlinks are followed, as a malloc'd
// path (a dangling link gives the file it would create); null with errno
// set when it cannot be told.
char *final_target(const char *path) {
  char *target = strdup(path);
  for (int links = 0; target; ++links) {
    struct stat info {};
    if (::lstat(target, &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    if (links == kMaxLinks) {
      std::free(target);
      errno = ELOOP;
      return nullptr;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target, link, sizeof link - 1);
    if (n < 0) {
      std::free(target);
      return nullptr;
    }
    link[n] = '\0';
    // A relative link is read from the link's own folder.
    const std::size_t folder = link[0] == '/' ? 0 : folder_length(target);
    char *next = static_cast<char *>(std::malloc(folder + static_cast<std::size_t>(n) + 1));
    if (next) {
      std::memcpy(next, target, folder);
      std::memcpy(next + folder, link, static_cast<std::size_t>(n) + 1);
    }
    std::free(target);
    target = next;
  }
  errno = ENOMEM;
  return nullptr;
}

// The longest name the folder of path takes.
std::size_t name_limit(const char *path, std::size_t folder) {
  char *dir = strndup(path, folder);
  long limit = -1;
  if (dir) limit = ::pathconf(folder ? dir : ".", _PC_NAME_MAX);
  std::free(dir);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

bool signal_pending(int signal) {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

} // namespace

ReplacingFile::ReplacingFile(const char *path) {
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &file_size, &old_mask_);
  signal_was_pending_ = signal_pending(SIGXFSZ);
  created_ = create(path);
}

bool ReplacingFile::create(const char *path) {
  target_ = final_target(path);
  if (!target_) {
    no_memory_ = errno == ENOMEM;
    return false;
  }
  struct stat existing {};
  const bool exists = ::stat(target_, &existing) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && ::access(target_, W_OK) != 0) return false;

  // "<folder><name>.<pid>-<n>.tmp", the name cut to leave room for the rest.
  const std::size_t folder = folder_length(target_);
  const char *base = target_ + folder;
  char suffix[48];
  const int suffix_max = std::snprintf(suffix, sizeof suffix, ".%ld-%u.tmp",
                                       static_cast<long>(getpid()), ~0u);
  const std::size_t limit = name_limit(target_, folder);
  const std::size_t room = limit > static_cast<std::size_t>(suffix_max) ? limit - suffix_max : 0;
  const std::size_t kept = std::min(std::strlen(base), room);
  const std::size_t size = folder + kept + sizeof suffix;
  name_ = static_cast<char *>(std::malloc(size));
  if (!name_) {
    no_memory_ = true;
    errno = ENOMEM;
    return false;
  }
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::snprintf(name_, size, "%.*s.%ld-%u.tmp", static_cast<int>(folder + kept), target_,
                  static_cast<long>(getpid()), serial++);
    fd_ = ::open(name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) return false;
  if (exists && ::fchmod(fd_, existing.st_mode & 07777) != 0) {
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(name_);
    errno = saved;
    return false;
  }
  return true;
}

ReplacingFile::~ReplacingFile() {
  const int saved = errno;
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !placed_) ::unlink(name_);
  std::free(name_);
  std::free(target_);
  // A write past the file-size limit left SIGXFSZ pending on this thread:
  // it has been answered with EFBIG, so it is taken off before the mask
  // lets it through.
  if (!signal_was_pending_ && signal_pending(SIGXFSZ)) {
    sigset_t file_size;
    sigemptyset(&file_size);
    sigaddset(&file_size, SIGXFSZ);
    const timespec now{0, 0};
    while (sigtimedwait(&file_size, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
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
  placed_ = synced && closed && ::rename(name_, target_) == 0;
  return placed_;
}

} // namespace spot::crunch
