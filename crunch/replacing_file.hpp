// A file written under a temporary name beside its final one and renamed
// into place once complete: no reader ever sees it half-written, and a
// failure leaves an older file of that name as it was.  A name that is a
// FIFO or a device (or leads to one) is written straight into instead: the
// node stays what it is, and a reader of the FIFO gets the bytes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace spot::crunch {

class ReplacingFile {
public:
  // Creates a temporary file in the folder of the file that path names.
  // When path is a symlink that is the file it leads to, so the link stays a
  // link to the new file.  The temporary name is "<name>.<pid>-<n>.tmp",
  // the name cut short where that would exceed the folder's limit on names.
  // A file that exists keeps its permission bits, and its owner and group
  // as far as the writer may set them (root may; another user keeps the
  // group where it is one of theirs); a new one gets the bits of any new
  // file (0666 less the umask).  fd() is -1 when it cannot be made (errno
  // says why, and no_memory() whether that was for want of memory).  An
  // existing file that we may not write is refused (errno EACCES or the
  // like): the folder alone would let a rename replace it; so is a folder
  // (EISDIR).
  //
  // A FIFO or a device is opened for writing as it is; a FIFO waits for a
  // reader, as a shell's redirection into it does.
  //
  // While the object lives, SIGXFSZ and SIGPIPE are blocked on the calling
  // thread, so that a write beyond the file-size limit (ulimit -f) fails
  // with EFBIG, and one into a FIFO whose reader went away with EPIPE,
  // instead of ending the process; such a signal that the writes raised is
  // discarded before the signal mask is restored.
  // With readable, the file is opened for reading too (a writer that reads
  // back what it wrote: libtiff linking its pages).
  explicit ReplacingFile(const char *path, bool readable = false);
  // Removes the temporary file unless it was placed; keeps errno.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile &) = delete;
  ReplacingFile &operator=(const ReplacingFile &) = delete;

  int fd() const { return fd_; }
  bool no_memory() const { return no_memory_; }

  // Writes all n bytes, or fails with errno set.
  bool write(const void *bytes, std::size_t n);

  // Writes n bytes over those at offset, written before (a regular file
  // only), or fails with errno set.
  bool write_at(std::uint64_t offset, const void *bytes, std::size_t n);

  // Whether it writes straight into a FIFO or a device, which cannot seek.
  bool direct() const { return direct_; }

  // Flushes the file to the disk, closes it (where a late write error may
  // still show) and renames it over the final file (a FIFO or device is
  // only closed).  false with errno set on failure.
  bool place();

private:
  void open_file(const char *path);
  void open_node();
  bool create_temporary();

  int access_ = O_WRONLY; // or O_RDWR
  void keep_attributes(const struct stat &existing);

  char *target_ = nullptr; // the file replaced: path, or where its symlinks lead
  char *name_ = nullptr;   // the temporary file
  int fd_ = -1;
  bool no_memory_ = false;
  bool created_ = false; // the temporary file exists
  bool placed_ = false;
  bool direct_ = false; // writing straight into a FIFO or device
  sigset_t old_mask_{};
  sigset_t already_pending_{}; // of the blocked signals, before the writes

};

} // namespace spot::crunch
