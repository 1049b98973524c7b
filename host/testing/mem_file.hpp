// A file held in memory (a memfd) and named by its /proc/self/fd path, for
// fuzz targets: the code under test opens files by name, and rewriting one
// memory file for every input keeps millions of inputs off the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace spot::host {

class MemFile {
public:
  MemFile() : fd_(memfd_create("spot-input", 0)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { close(fd_); }
  MemFile(const MemFile &) = delete;
  MemFile &operator=(const MemFile &) = delete;

  // Makes the file hold exactly these bytes.  Every fopen of path() starts
  // at its first byte.
  void assign(const std::uint8_t *data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  const char *path() const { return path_.c_str(); }

private:
  int fd_;
  std::string path_;
};

} // namespace spot::host
