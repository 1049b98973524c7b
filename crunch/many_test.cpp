// get_crunch_many and load_many: a stack of frames decoded on threads of
// the library's own, each frame as crunch_load_shape gives it alone,
// whatever the number of threads, bad frames as zeros with their statuses,
// and threads that cannot start leaving their frames to the others.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/many.hpp"
#include "crunch/testing/packer.hpp"
#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"

namespace {

using Pixels = std::vector<std::int16_t>;
using spot::crunch::Dimensions;
using spot::crunch::load_many;
using spot::crunch::testing::detector_image;
using spot::crunch::testing::packed_file;
using spot::host::write_file;

constexpr int kX = 90, kY = 60;
constexpr std::size_t kPlane = kX * kY;
constexpr std::int16_t kSentinel = 0x5A5A;

const char *name_in(const void *names, std::size_t i) {
  return static_cast<const std::string *>(names)[i].c_str();
}

class Many : public testing::Test {
protected:
  // Frame i of the good ones: an image of its own.
  static Pixels image(int i) { return detector_image(kX, kY, 5, static_cast<std::uint32_t>(i)); }

  std::string good(int i) const {
    const std::string path = (dir_ / ("frame" + std::to_string(i) + ".pck")).string();
    write_file(path, packed_file(image(i), kX, kY, "frame " + std::to_string(i) + "\n"));
    return path;
  }

  // The stack load_many gives (kSentinel where it wrote nothing), its
  // statuses in statuses and the threads that ran in used.
  static Pixels load(const std::vector<std::string> &names, int threads,
                     std::vector<std::int32_t> &statuses, unsigned &used,
                     spot::crunch::StartThread start = pthread_create) {
    Pixels stack(names.size() * kPlane, kSentinel);
    statuses.assign(names.size(), 99);
    used = load_many(name_in, names.data(), names.size(), stack.data(), {kX, kY}, statuses.data(),
                     threads, start);
    return stack;
  }

  static Pixels plane(const Pixels &stack, std::size_t i) {
    return Pixels(stack.begin() + static_cast<std::ptrdiff_t>(i * kPlane),
                  stack.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPlane));
  }

  spot::host::ScratchFolder dir_{"crunch-many"};
};

TEST_F(Many, FramesAsLoadedAloneWhateverTheThreads) {
  constexpr int kFrames = 7;
  std::vector<std::string> names;
  for (int i = 0; i < kFrames; ++i) names.push_back(good(i));
  const unsigned cores = spot::crunch::usable_cores();
  for (const int threads : {1, 2, 3, kFrames, 64, 0, -5}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<std::int32_t> statuses;
    unsigned used = 0;
    const Pixels stack = load(names, threads, statuses, used);
    EXPECT_EQ(used, std::min<unsigned>(threads > 0 ? static_cast<unsigned>(threads) : cores, kFrames));
    EXPECT_EQ(statuses, std::vector<std::int32_t>(kFrames, kPlane));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(plane(stack, static_cast<std::size_t>(i)), image(i)) << i;
  }
}

// Each bad frame gets the status crunch_load_shape gives it and a plane of
// zeros; the good frames around it are exact.
TEST_F(Many, BadFramesAreZerosWithTheirStatus) {
  const std::string whole = packed_file(image(0), kX, kY);
  struct Case {
    const char *what;
    std::string contents; // written as the frame; none for "missing"
    std::int32_t status;   // the status, or 0 for "as crunch_load_shape"
  } cases[] = {
      {"missing", "", CRUNCH_UNREADABLE},
      {"no header", "a text line\n", CRUNCH_NO_HEADER},
      {"negative dimension", "CCP4 packed image, X: -090, Y: 0060\n", CRUNCH_BAD_DIMENSIONS},
      {"other shape", packed_file(image(0), kY, kX), CRUNCH_OTHER_SHAPE},
      {"same pixels, other shape", packed_file(image(0), kX * 2, kY / 2), CRUNCH_OTHER_SHAPE},
      {"truncated", whole.substr(0, whole.size() / 2), 0},
      {"header alone", whole.substr(0, whole.find('\n') + 1), 0},
  };
  std::vector<std::string> names = {good(1)};
  for (const Case &c : cases) {
    names.push_back((dir_ / c.what).string());
    if (c.status != CRUNCH_UNREADABLE) write_file(names.back(), c.contents);
  }
  names.push_back(dir_.path().string()); // a folder
  names.push_back("");
  names.push_back(good(2));
  for (const int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<std::int32_t> statuses;
    unsigned used = 0;
    const Pixels stack = load(names, threads, statuses, used);
    EXPECT_EQ(plane(stack, 0), image(1));
    EXPECT_EQ(plane(stack, names.size() - 1), image(2));
    EXPECT_EQ(statuses.front(), kPlane);
    EXPECT_EQ(statuses.back(), kPlane);
    for (std::size_t i = 1; i + 1 < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      Pixels alone(kPlane);
      const std::int32_t want = crunch_load_shape(names[i].c_str(), alone.data(), kX, kY);
      EXPECT_EQ(statuses[i], want);
      EXPECT_LT(statuses[i], static_cast<std::int32_t>(kPlane));
      if (i <= std::size(cases) && cases[i - 1].status != 0) {
        EXPECT_EQ(statuses[i], cases[i - 1].status);
      }
      EXPECT_EQ(plane(stack, i), Pixels(kPlane, 0));
    }
  }
}

// A stand-in for pthread_create that lets the first `allowed` starts of a
// call through and refuses the rest, as a system out of threads would.
std::atomic<int> starts_allowed{0};
int start_some(pthread_t *id, const pthread_attr_t *attr, void *(*run)(void *), void *arg) {
  if (starts_allowed.fetch_sub(1) <= 0) return EAGAIN;
  return pthread_create(id, attr, run, arg);
}

TEST_F(Many, ThreadsThatCannotStartLeaveTheirFramesToTheOthers) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back(good(i));
  for (const int allowed : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(allowed) + " threads may start");
    starts_allowed = allowed;
    std::vector<std::int32_t> statuses;
    unsigned used = 0;
    const Pixels stack = load(names, 4, statuses, used, start_some);
    EXPECT_EQ(used, static_cast<unsigned>(allowed) + 1);
    EXPECT_EQ(statuses, std::vector<std::int32_t>(names.size(), kPlane));
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(plane(stack, i), image(static_cast<int>(i)));
  }
}

// By default one thread for each processor the process may run on: a
// thread pinned to one processor decodes alone.
TEST_F(Many, ThreadsFollowTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(spot::crunch::usable_cores(), static_cast<unsigned>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::vector<std::string> names = {good(0), good(1), good(2)};
  std::vector<std::int32_t> statuses;
  unsigned used = 0;
  const Pixels stack = load(names, 0, statuses, used);
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(plane(stack, 2), image(2));
}

// The host's call: its string descriptors one after another (an empty
// string with a null text pointer among them), the optional arguments,
// and shapes that cannot be loaded, for which no pixel is written.
TEST_F(Many, EntryPoint) {
  std::vector<std::string> texts = {good(3), good(4)};
  std::vector<HostString> names;
  for (std::string &t : texts) names.push_back({0x5a5a5a5a, t.data()});
  names.push_back({0x5a5a5a5a, nullptr});
  std::int32_t count = 3, threads = 2, used = -9;
  std::vector<std::int32_t> shape = {kX, kY}, statuses(3, 99);
  Pixels stack(3 * kPlane, kSentinel);
  spot::host::call(get_crunch_many, stack, names, count, shape, statuses, threads, used);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{kPlane, kPlane, CRUNCH_UNREADABLE}));
  EXPECT_EQ(plane(stack, 0), image(3));
  EXPECT_EQ(plane(stack, 1), image(4));
  EXPECT_EQ(plane(stack, 2), Pixels(kPlane, 0));

  stack.assign(stack.size(), kSentinel);
  statuses.assign(3, 99);
  spot::host::call(get_crunch_many, stack, names, count, shape, statuses);
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{kPlane, kPlane, CRUNCH_UNREADABLE}));
  EXPECT_EQ(plane(stack, 1), image(4));

  for (std::vector<std::int32_t> bad : {std::vector<std::int32_t>{0, kY}, {kX, -1}, {65536, 65536}}) {
    statuses.assign(3, 99);
    stack.assign(stack.size(), kSentinel);
    used = -9;
    spot::host::call(get_crunch_many, stack, names, count, bad, statuses, threads, used);
    EXPECT_EQ(statuses, std::vector<std::int32_t>(3, CRUNCH_BAD_DIMENSIONS));
    EXPECT_EQ(stack, Pixels(3 * kPlane, kSentinel));
    EXPECT_EQ(used, 0);
  }
  count = 0;
  spot::host::call(get_crunch_many, stack, names, count, shape, statuses, threads, used);
  EXPECT_EQ(used, 0);

  // Short of its statuses, the call reads nothing.
  void *short_argv[] = {stack.data(), names.data(), &count, shape.data()};
  EXPECT_EQ(get_crunch_many(4, short_argv), -1);
}

} // namespace
