// A file written under a temporary name beside its final one and renamed
// into place once complete: no reader ever sees it half-written, and a
// failure leaves an older file of that name as it was.
#pragma once

#include <cstddef>

namespace spot::crunch {

class ReplacingFile {
public:
  // Creates "<path>.<pid>-<n>.tmp" with the permissions of any new file
  // (0666 less the umask).  fd() is -1 when it cannot (errno says why, and
  // no_memory() whether that was for want of memory for its name).  A path
  // naming a file that exists and that we may not write is refused (errno
  // EACCES or the like): the folder alone would let a rename replace it.
  explicit ReplacingFile(const char *path);
  // Removes the temporary file unless it was placed; keeps errno.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile &) = delete;
  ReplacingFile &operator=(const ReplacingFile &) = delete;

  int fd() const { return fd_; }
  bool no_memory() const { return no_memory_; }

  // Writes all n bytes, or fails with errno set.
  bool write(const void *bytes, std::size_t n);

  // Flushes the file to the disk, closes it (where a late write error may
  // still show) and renames it to the final path.  false with errno set on
  // failure.
  bool place();

private:
  const char *path_;
  char *name_ = nullptr;
  int fd_ = -1;
  bool no_memory_ = false;
  bool created_ = false;
  bool placed_ = false;
};

} // namespace spot::crunch
