// nsptfix FILE: writes the reflection list FILE to standard output with its
// reflection count copied into every NSPT record.  Exit status 1 after a
// message on standard error, 0 otherwise.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nsptfix/patcher.hpp"

namespace {

std::FILE *open_or_exit(const char *path) {
  std::FILE *in = std::fopen(path, "r");
  if (!in) {
    std::fprintf(stderr, "Could not open %s \n", path);
    std::exit(1);
  }
  return in;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s <filename>\n", argv[0]);
    return 1;
  }
  const char *path = argv[1];

  std::FILE *in = open_or_exit(path);
  int nref = spot::nsptfix::find_reflection_count(in, 0);
  std::fclose(in);

  in = open_or_exit(path);
  // A reader that goes away must show up as a failed write, not end the
  // program before it can say so.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOFBF, spot::nsptfix::kBlockSize);
  bool written = spot::nsptfix::write_patched(in, stdout, nref);
  int write_error = errno;
  std::fclose(in);
  if (!written) {
    std::fprintf(stderr, "Could not write standard output: %s\n", std::strerror(write_error));
    return 1;
  }
  return 0;
}
