// Threads inside a load: starting one, and one thread waiting for a count
// that another raises.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdint>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace spot::crunch {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Sleeps while *word still holds seen, for a millisecond at most (or
// returns at once if it no longer does); wakes every sleeper on word.
inline void sleep_on(std::uint32_t *word, std::uint32_t seen) {
#ifdef __linux__
  timespec timeout{0, 1000000};
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
#else
  (void)word, (void)seen;
  sched_yield();
#endif
}
inline void wake_all(std::uint32_t *word) {
#ifdef __linux__
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}

inline std::atomic_ref<std::uint32_t> atomic(std::uint32_t &word) {
  return std::atomic_ref<std::uint32_t>(word);
}

// The CPU the calling thread runs on, or kNoCpu when that is not known.
constexpr std::uint32_t kNoCpu = ~0u;
inline std::uint32_t current_cpu() {
#ifdef __linux__
  const int cpu = sched_getcpu();
  if (cpu >= 0) return static_cast<std::uint32_t>(cpu);
#endif
  return kNoCpu;
}

// A count that one thread raises and others wait on.
class Counter {
public:
  // Checks before sleeping, a few tens of microseconds: the threads wait
  // for each other every row, mostly for much less.
  static constexpr int kSpins = 4096;
  // Turns given to other threads first when the raiser shares the waiter's
  // CPU: spinning would only keep it from running.
  static constexpr int kYields = 64;

  void raise_to(std::uint32_t value) {
    // The raiser stores, then reads sleepers_; a sleeper counts itself in,
    // then reads the count: one of the two sees the other.
    atomic(value_).store(value, std::memory_order_seq_cst);
    if (atomic(sleepers_).load(std::memory_order_seq_cst) != 0) wake_all(&value_);
  }

  std::uint32_t value() { return atomic(value_).load(std::memory_order_acquire); }

  // Waits until the count is value or more; `shared_cpu` when the raiser
  // last ran on the waiter's CPU.
  void wait_for(std::uint32_t value, bool shared_cpu = false) {
    for (int spin = 0; atomic(value_).load(std::memory_order_acquire) < value; ++spin) {
      if (shared_cpu && spin < kYields) {
        sched_yield();
        continue;
      }
      if (spin < kSpins) {
        cpu_relax();
        continue;
      }
      atomic(sleepers_).fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t now = atomic(value_).load(std::memory_order_seq_cst);
      if (now < value) sleep_on(&value_, now);
      atomic(sleepers_).fetch_sub(1, std::memory_order_relaxed);
    }
  }

private:
  std::uint32_t value_ = 0;
  std::uint32_t sleepers_ = 0;
};

// Starts a thread that takes no signal meant for the host's own threads.
inline bool start_thread(pthread_t &thread, void *(*run)(void *), void *arg) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool started = pthread_create(&thread, nullptr, run, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

} // namespace spot::crunch
