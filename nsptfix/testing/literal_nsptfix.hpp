// The patcher's steps transcribed literally with fgets, sscanf and printf:
// the reference that the tests and the benchmark hold nsptfix to.  Writes to
// out what nsptfix writes to standard output, with the messages on standard
// error, and returns its exit status.  It differs from nsptfix where nsptfix
// is deliberately sounder: "%s" stops at a NUL byte, a number outside the int
// range is whatever this sscanf makes of it, read and write failures go
// unnoticed (a read error ends a pass as the end of the file does), and input
// that can be read only once (a pipe) leaves the second pass nothing to read.
#pragma once

#include <cstdio>
#include <cstring>

namespace spot::nsptfix::testing {

inline int literal_nsptfix(const char *path, std::FILE *out) {
  char line[500];
  int nref = 0;
  int a = 0, b = 0, c = 0, d = 0;

  std::FILE *f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, "Could not open %s \n", path);
    return 1;
  }
  while (std::fgets(line, 500, f))
    if (std::strncmp(line, "REFLECTION", 10) == 0) std::sscanf(line, "%*s %*s %d", &nref);
  std::fclose(f);

  f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, "Could not open %s \n", path);
    return 1;
  }
  while (std::fgets(line, 500, f)) {
    if (std::strncmp(line, "NSPT", 4) == 0) {
      std::sscanf(line, "%*s %*d %d %d %d %d", &a, &b, &c, &d);
      std::fprintf(out, "NSPT %8d %8d %8d %8d %8d\n", nref, a, b, c, d);
    } else {
      std::fprintf(out, "%s", line);
    }
  }
  std::fclose(f);
  return 0;
}

} // namespace spot::nsptfix::testing
