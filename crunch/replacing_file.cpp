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

// The signals a failed write may raise, blocked while a file is written:
// SIGXFSZ past the file-size limit, SIGPIPE into a FIFO nobody reads.
sigset_t write_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGXFSZ);
  sigaddset(&signals, SIGPIPE);
  return signals;
}

// Keeps ownership where the writer may: all of it (root), else the group.
void keep_owner(int fd, const struct stat &existing) {
  if (::fchown(fd, existing.st_uid, existing.st_gid) != 0)
    (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
}

} // namespace

ReplacingFile::ReplacingFile(const char *path, bool readable) : access_(readable ? O_RDWR : O_WRONLY) {
  const sigset_t signals = write_signals();
  pthread_sigmask(SIG_BLOCK, &signals, &old_mask_);
  sigemptyset(&already_pending_);
  sigpending(&already_pending_);
  open_file(path);
}

void ReplacingFile::open_node() {
  // A FIFO waits here for a reader, as a shell's redirection does; a signal
  // ends the wait (EINTR).
  fd_ = ::open(target_, access_ | O_NOCTTY | O_CLOEXEC);
  direct_ = fd_ >= 0;
}

void ReplacingFile::open_file(const char *path) {
  target_ = final_target(path);
  if (!target_) {
    no_memory_ = errno == ENOMEM;
    return;
  }
  struct stat existing {};
  const bool exists = ::stat(target_, &existing) == 0;
  if (!exists && errno != ENOENT) return;
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return;
  }
  if (exists && ::access(target_, W_OK) != 0) return;
  // A FIFO or a device stays one: a rename would put a file in its place.
  if (exists && !S_ISREG(existing.st_mode)) {
    open_node();
    return;
  }
  if (create_temporary() && exists) keep_attributes(existing);
}

bool ReplacingFile::create_temporary() {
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
    fd_ = ::open(name_, access_ | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  created_ = fd_ >= 0;
  return created_;
}

void ReplacingFile::keep_attributes(const struct stat &existing) {
  keep_owner(fd_, existing);
  // After the owner: a change of owner clears the set-user-ID bits.
  if (::fchmod(fd_, existing.st_mode & 07777) != 0) {
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    errno = saved;
  }
}

ReplacingFile::~ReplacingFile() {
  const int saved = errno;
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !placed_) ::unlink(name_);
  std::free(name_);
  std::free(target_);
  // A write past the file-size limit, or into a FIFO without a reader, left
  // SIGXFSZ or SIGPIPE pending: it has been answered with EFBIG or EPIPE,
  // so it is taken off before the mask lets it through.
  sigset_t raised = write_signals(), pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (const int signal : {SIGXFSZ, SIGPIPE})
    if (!sigismember(&pending, signal) || sigismember(&already_pending_, signal))
      sigdelset(&raised, signal);
  const timespec now{0, 0};
  while (!sigisemptyset(&raised) && (sigtimedwait(&raised, nullptr, &now) > 0 || errno == EINTR)) {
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

bool ReplacingFile::write_at(std::uint64_t offset, const void *bytes, std::size_t n) {
  const auto *next = static_cast<const char *>(bytes);
  while (n > 0) {
    const ssize_t done = ::pwrite(fd_, next, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    next += done;
    offset += static_cast<std::uint64_t>(done);
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool ReplacingFile::place() {
  const int fd = std::exchange(fd_, -1);
  if (direct_) {
    // A FIFO or a character device has nothing to flush (fsync gives
    // EINVAL); a block device has.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    const int saved = errno;
    placed_ = ::close(fd) == 0 && synced;
    if (!synced) errno = saved;
    return placed_;
  }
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
