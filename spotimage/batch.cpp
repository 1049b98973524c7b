/*
 * Runs indexed jobs on a pool of threads and writes their outcomes strictly in index order.
 * Workers take indices from a shared atomic counter, store each outcome under a mutex and signal a
 * condition variable. The calling thread waits on that signal, writes every outcome that has
 * become contiguous from the front, frees it and redraws the progress bar. When a write to
 * standard output fails, the calling thread moves the counter past the end so no new job starts,
 * then joins the workers.
 */
#include "spotimage/batch.hpp"

#include "crunch/many.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace spot::spotimage {
namespace {

using Clock = std::chrono::steady_clock;

// "1:05" or "2:01:05".
std::string clock_time(double seconds) {
  // Rounds to the nearest second: 3725.4 becomes 3725, printed as "1:02:05".
  const auto s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// The last line of standard error while it is a terminal:
//   check  42/100 [===========>                ]  11.8 files/s, 0:05 left
class ProgressBar {
public:
  ProgressBar(const std::string &what, std::size_t total)
      : what_(what), total_(total), start_(Clock::now()), on_(isatty(STDERR_FILENO) == 1) {}

  void show(std::size_t done) {
    if (!on_) return;
    constexpr std::size_t kWidth = 30;
    // With a total of 0 the bar is drawn full instead of dividing by zero. For 42 of 100 files, 30
    // * 42 / 100 fills 12 cells.
    const std::size_t filled = total_ ? kWidth * done / total_ : kWidth;
    std::string bar(filled, '=');
    // The '>' takes one of the empty cells, so the bar stays kWidth wide.
    if (filled < kWidth) bar += '>' + std::string(kWidth - filled - 1, ' ');
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    // Remaining files divided by the mean rate so far. Until a file finishes the rate is 0, and
    // "-:--" is shown.
    const std::string left = rate > 0 ? clock_time(static_cast<double>(total_ - done) / rate) : "-:--";
    // \r returns to the start of the line and \033[K erases what a longer earlier line left
    // behind.
    std::fprintf(stderr, "\r%s %zu/%zu [%s] %.1f files/s, %s left\033[K", what_.c_str(), done,
                 total_, bar.c_str(), rate, left.c_str());
    std::fflush(stderr);
  }
  void clear() {
    if (on_) std::fputs("\r\033[K", stderr);
  }

private:
  std::string what_;
  std::size_t total_;
  Clock::time_point start_;
  // Fixed at construction; when standard error is not a terminal, show and clear do nothing.
  bool on_;
};


Outcome run_one(const std::function<Outcome(std::size_t)> &job, std::size_t i) {
  try {
    return job(i);
  } catch (const std::exception &e) {
    // A job that throws a std::exception becomes a failed outcome whose message goes to standard
    // error.
    return {false, "", std::string("spotimage: ") + e.what() + "\n"};
  }
}

} // namespace

bool write_output(std::string_view bytes) {
  // errno is cleared so a stale value is not reported; a failure that sets none is reported as
  // EIO.
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0)
    return true;
  std::fprintf(stderr, "spotimage: cannot write standard output: %s\n", std::strerror(errno ? errno : EIO));
  return false;
}

bool report(const Outcome &outcome) {
  // Standard error is written even after standard output has failed.
  const bool written = outcome.out.empty() || write_output(outcome.out);
  std::fputs(outcome.err.c_str(), stderr);
  return written;
}

unsigned workers(std::size_t count, unsigned jobs) {
  // Bounded below by 1 and above by jobs, or by the usable cores when jobs is 0. For example,
  // count 3 with jobs 8 gives 3.
  return static_cast<unsigned>(std::clamp<std::size_t>(count, 1, jobs ? jobs : crunch::usable_cores()));
}

BatchEnd run_batch(std::size_t count, unsigned jobs, const std::string &what,
                   const std::function<Outcome(std::size_t)> &job) {
  std::vector<Outcome> outcomes(count);
  std::vector<char> done(count, 0);
  std::size_t finished = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic post-increment hands each index to exactly one worker.
    for (std::size_t i; (i = next++) < count;) {
      Outcome outcome = run_one(job, i);
      const std::lock_guard lock(mutex);
      outcomes[i] = std::move(outcome);
      done[i] = 1;
      ++finished;
      changed.notify_one();
    }
  };
  std::vector<std::thread> threads;
  // The min with count starts no threads for an empty batch, although workers(0, jobs) returns 1.
  for (std::size_t w = 0, n = std::min<std::size_t>(count, workers(count, jobs)); w < n; ++w)
    threads.emplace_back(work);

  // Outcomes are written in the files' order, the bar redrawn below them.
  ProgressBar bar(what, count);
  BatchEnd end;
  std::unique_lock lock(mutex);
  for (std::size_t written = 0; written < count && !end.output_lost;) {
    // Wakes when the next outcome in order is stored, or every 200 ms so the rate and time left
    // keep updating.
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return done[written] != 0; });
    // The bar is cleared before writing so outcomes do not land on its line.
    if (done[written]) bar.clear();
    for (; written < count && done[written] && !end.output_lost; ++written) {
      const Outcome &o = outcomes[written];
      end.output_lost = !report(o);
      end.failed += !o.ok;
      // Frees each written outcome, so memory holds only outcomes that finished out of order.
      outcomes[written] = {};
    }
    if (!end.output_lost) bar.show(finished);
  }
  // Workers finish their current job but take no new index.
  next = count; // no more jobs begin
  // Workers need the mutex to store outcomes, so joining while holding it would deadlock.
  lock.unlock();
  for (std::thread &t : threads) t.join();
  bar.clear();
  return end;
}

} // namespace spot::spotimage
