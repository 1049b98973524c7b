// Standard output around calls into the libraries, for tests and benchmarks.
// Both helpers swap file descriptor 1 underneath the stdio stream.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace spot::host {

// What `call` wrote to standard output and flushed before returning.  The
// sink is read before the stream is flushed again, so text the callee left
// in the stream's buffer is missing from the result (under ctest standard
// output is a pipe, fully buffered).
template <class F> std::string flushed_output_of(F call) {
  std::fflush(stdout);
  std::FILE *sink = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  call();
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = pread(fileno(sink), buffer, sizeof buffer, off_t(text.size()))) > 0;)
    text.append(buffer, std::size_t(got));
  std::fflush(stdout); // what was left behind goes to the sink, not to the report
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(sink);
  return text;
}

// Sends standard output to /dev/null while alive: entry points that name
// their file on every call would otherwise fill a benchmark's report.
class QuietStdout {
public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

private:
  int saved_;
};

} // namespace spot::host
