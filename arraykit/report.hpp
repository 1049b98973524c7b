// The toolkit's one way of writing a line of text.
#pragma once

#include <cstdio>

namespace spot::arraykit {

// Writes `line` (which carries its own newline) to standard output and flushes
// it before returning, so that it appears in order with the host's own output.
inline void report(const char *line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

} // namespace spot::arraykit
