// Running one job per file on several threads, with the results reported in
// the files' order and a progress bar on a terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace spot::spotimage {

// What a job has to say: out for standard output, err (one or more lines,
// each naming its file) for standard error.
struct Outcome {
  bool ok = true;
  std::string out;
  std::string err;
};

// How many of `count` jobs run at once when `jobs` may (0: one per core).
unsigned workers(std::size_t count, unsigned jobs);

// Writes bytes to standard output and flushes it; false after saying on
// standard error why it could not (a full disk, a closed pipe).
bool write_output(std::string_view bytes);

// Writes what a job has to say: its out to standard output, its err to
// standard error.  false when standard output could not be written.
bool report(const Outcome &outcome);

struct BatchEnd {
  std::size_t failed = 0; // jobs that failed
  bool output_lost = false; // standard output could not be written: the batch stopped
};

// Runs job(0) to job(count - 1) on workers(count, jobs) threads.
// Each outcome is written as soon as those before it are; while standard
// error is a terminal, a progress bar with the rate and the time left
// stands below them.  `what` names the work in the bar ("check").  A write
// to standard output that fails stops the batch once the jobs under way
// are done, after saying why.
BatchEnd run_batch(std::size_t count, unsigned jobs, const std::string &what,
                   const std::function<Outcome(std::size_t)> &job);

} // namespace spot::spotimage
