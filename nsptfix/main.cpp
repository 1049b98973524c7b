// nsptfix FILE: writes the reflection list FILE to standard output with its
// reflection count copied into every NSPT record.
//
// A regular file is read twice, opened afresh for the second pass.  Input
// that cannot be read twice (a pipe, a FIFO, a terminal, "-" for standard
// input unless it is a regular file) is read once and copied on the way into
// an unlinked temporary file in $TMPDIR (or /tmp), which the second pass
// reads: memory stays bounded whatever the size of the list, and the copy
// disappears with the program however it ends.
//
// Exit status 1 after a message on standard error, 0 otherwise.  A command
// line of other than one argument prints "Usage: PROGRAM <filename>" and a
// file that cannot be opened (on the first open or the second) "Could not
// open FILE " (with its blank), alone, as scripts may match them; other
// failures say "nsptfix: " and the reason.  A reader of standard output that goes away ends the
// program the way it ends other filters: by SIGPIPE, or, when SIGPIPE is
// ignored, with status 1 and the message that standard output cannot be
// written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nsptfix/patcher.hpp"

namespace {

using spot::nsptfix::PassResult;

constexpr char kUsage[] = "Usage: %s <filename>\n";

// Writes what was printed to standard output; false after saying why it
// could not be.
bool flush_output() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "nsptfix: cannot write standard output: %s\n", std::strerror(errno ? errno : EIO));
  return false;
}

void print_help(const char *program) {
  std::printf(kUsage, program);
  std::printf("Writes the reflection list <filename> to standard output with the reflection\n"
              "count (the third field of the last REFLECTION record) as the first number of\n"
              "every NSPT record.  <filename> may be a pipe or a FIFO; - reads standard input.\n"
              "--version tells the version.\n"
              "Exit status: 0 on success, 1 on failure.\n");
}

int open_or_exit(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "Could not open %s \n", path);
    std::exit(1);
  }
  return fd;
}

[[noreturn]] void fail_reading(const char *name, int error) {
  std::fprintf(stderr, "nsptfix: %s: cannot read: %s\n", name, std::strerror(error));
  std::exit(1);
}

const char *temporary_folder() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// An unlinked, empty file in dir; -1 with errno set when none can be made.
int temporary_file(const char *dir) {
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(dir) + "/nsptfix-XXXXXX"; // file systems without O_TMPFILE
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

[[noreturn]] void fail_copying(const char *name, const char *dir, int error) {
  std::fprintf(stderr, "nsptfix: cannot keep a temporary copy of %s in %s: %s\n", name, dir,
               std::strerror(error));
  std::exit(1);
}

// The first pass over input that can be read only once: the reflection count,
// and a descriptor of the copy, positioned at its start, for the second.
int copy_and_count(int in, const char *name, int &nref) {
  const char *dir = temporary_folder();
  int copy = temporary_file(dir);
  if (copy < 0) fail_copying(name, dir, errno);
  PassResult first = spot::nsptfix::find_reflection_count(in, nref, copy);
  if (first.failure == PassResult::kReadFailed) fail_reading(name, first.error);
  if (first.failure == PassResult::kWriteFailed) fail_copying(name, dir, first.error);
  if (lseek(copy, 0, SEEK_SET) != 0) fail_copying(name, dir, errno);
  return copy;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_help(argv[0]);
    return flush_output() ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("nsptfix (spotlibs) " SPOT_VERSION "\n", stdout);
    return flush_output() ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 1;
  }
  const char *path = argv[1];
  const bool from_stdin = std::strcmp(path, "-") == 0;
  const char *name = from_stdin ? "standard input" : path;

  int in = from_stdin ? STDIN_FILENO : open_or_exit(path);
  struct stat st;
  const bool regular = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  // Standard input from a regular file is read twice from where it stands.
  const off_t start = regular && from_stdin ? lseek(in, 0, SEEK_CUR) : 0;
  const bool read_twice = regular && start >= 0;

  int nref = 0;
  if (read_twice) {
    posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    PassResult first = spot::nsptfix::find_reflection_count(in, nref);
    if (first.failure != PassResult::kDone) fail_reading(name, first.error);
    if (from_stdin) {
      if (lseek(in, start, SEEK_SET) != start) fail_reading(name, errno);
    } else {
      close(in);
      in = open_or_exit(path);
    }
  } else {
    in = copy_and_count(in, name, nref);
  }
  const std::string second_name = read_twice ? name : "the temporary copy of " + std::string(name);

  PassResult second = spot::nsptfix::write_patched(in, STDOUT_FILENO, nref);
  if (second.failure == PassResult::kReadFailed) fail_reading(second_name.c_str(), second.error);
  if (second.failure == PassResult::kWriteFailed) {
    std::fprintf(stderr, "nsptfix: cannot write standard output: %s\n", std::strerror(second.error));
    return 1;
  }
  return 0;
}
