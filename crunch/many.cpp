// A stack of frames read by one call on every core: the entry point
// get_crunch_many over load_many, whose threads share the frames out one
// at a time and are all joined before it returns.
#include "crunch/many.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "crunch/crunch.h"
#include "crunch/format.hpp"
#include "crunch/owned.hpp"
#include "host/host.h"

namespace spot::crunch {
namespace {

// What the threads share: the frames, their planes and statuses, and the
// index of the next frame that no thread has taken.  Each frame is taken
// by exactly one thread, which alone writes its plane and its status.
struct Stack {
  NameOf name_of;
  const void *names;
  std::size_t count;
  std::int16_t *pixels;
  Dimensions shape;
  std::size_t plane; // pixels a frame
  std::int32_t *statuses;
  std::atomic<std::size_t> next{0};
};

void load_frame(Stack &s, std::size_t i) {
  std::int16_t *plane = s.pixels + i * s.plane;
  const std::int32_t status = load_packed(s.name_of(s.names, i), plane, s.plane, false, s.shape);
  if (status != static_cast<std::int32_t>(s.plane)) std::memset(plane, 0, s.plane * sizeof *plane);
  s.statuses[i] = status;
}

// A thread's work, the calling thread's too: frames until none is left.
void *load_frames(void *stack) {
  Stack &s = *static_cast<Stack *>(stack);
  for (std::size_t i; (i = s.next.fetch_add(1, std::memory_order_relaxed)) < s.count;)
    load_frame(s, i);
  return nullptr;
}

// Every signal but those a fault raises in the thread itself, which cannot
// wait: the host's signals (an interrupt key, a timer) go to its thread.
sigset_t host_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&set, fault);
  return set;
}

// Asks the kernel to back the 2 MiB blocks that lie wholly in the stack,
// which is written whole, with huge pages: one first-write fault for 512
// pages.  A new stack is memory the host has never touched, and in a
// virtual machine each fault is dear: on the machine of docs/speed.md,
// faulting in 128 MiB page by page took longer than decoding 16 frames
// into it (spot_bench_read_packed_many, a build without this advice).
// Advice only: the kernel may ignore it, and the pixels are the same.
void advise_huge_pages(void *stack, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(stack);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
  (void)stack;
  (void)bytes;
#endif
}

// Starts up to n threads that run load_frames on s, their handles in ids;
// returns how many started.
std::size_t start_helpers(pthread_t *ids, std::size_t n, Stack &s, StartThread start) {
  const sigset_t blocked = host_signals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  std::size_t started = 0;
  while (started < n && start(ids + started, nullptr, load_frames, &s) == 0) ++started;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

} // namespace

unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // A machine of more processors than a cpu_set_t holds.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

unsigned load_many(NameOf name_of, const void *names, std::size_t count, std::int16_t *stack,
                   Dimensions shape, std::int32_t *statuses, int threads, StartThread start) {
  if (count == 0) return 0;
  if (dimensions_status(shape) != 0) {
    std::fill_n(statuses, count, std::int32_t{CRUNCH_BAD_DIMENSIONS});
    return 0;
  }
  const auto plane = static_cast<std::size_t>(pixel_count(shape.x, shape.y));
  Stack s{name_of, names, count, stack, shape, plane, statuses};
  advise_huge_pages(stack, count * plane * sizeof *stack);
  const std::size_t wanted =
      std::min<std::size_t>(threads > 0 ? static_cast<unsigned>(threads) : usable_cores(), count);
  const Owned<pthread_t> ids = allocate<pthread_t>(wanted > 1 ? wanted - 1 : 0);
  const std::size_t helpers = wanted > 1 && ids ? start_helpers(ids.get(), wanted - 1, s, start) : 0;
  load_frames(&s);
  for (std::size_t k = 0; k < helpers; ++k) pthread_join(ids.get()[k], nullptr);
  return static_cast<unsigned>(helpers + 1);
}

} // namespace spot::crunch

namespace {
// The host passes a string array as its descriptors, one after another.
const char *host_name(const void *names, std::size_t i) {
  return spot::host::text_of(static_cast<const HostString *>(names) + i);
}
} // namespace

int get_crunch_many(int argc, void *argv[]) {
  using namespace spot::host;
  if (argc < 5) return -1; // a host call short of arguments has nowhere to put the statuses
  const std::int32_t count = scalar<std::int32_t>(argv[2]);
  const std::int32_t *shape = array<std::int32_t>(argv[3]);
  const int threads = argc >= 6 ? scalar<std::int32_t>(argv[5]) : 0;
  const unsigned used = spot::crunch::load_many(
      host_name, argv[1], count > 0 ? static_cast<std::size_t>(count) : 0,
      array<std::int16_t>(argv[0]), {shape[0], shape[1]}, array<std::int32_t>(argv[4]), threads);
  if (argc >= 7) scalar<std::int32_t>(argv[6]) = static_cast<std::int32_t>(used);
  return 0;
}
