// The seed of a randomized test, new on every run and replayable.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <source_location>
#include <string>

namespace spot::host {

// One seed per run of a test program: GoogleTest's --gtest_random_seed=N
// when given (GTEST_RANDOM_SEED=N in the environment does the same, under
// ctest too), otherwise a fresh number from 1 to 99999.  While it is alive,
// every failure of the test says how to replay the run:
//
//   const spot::host::RandomSeed seed;
//   std::mt19937 rng(seed);
class RandomSeed {
public:
  explicit RandomSeed(std::source_location where = std::source_location::current())
      : value_(of_this_run()),
        trace_(where.file_name(), static_cast<int>(where.line()),
               "replay with --gtest_random_seed=" + std::to_string(value_)) {}
  RandomSeed(const RandomSeed &) = delete;
  RandomSeed &operator=(const RandomSeed &) = delete;

  operator unsigned() const { return value_; }

private:
  static unsigned of_this_run() {
    static const unsigned seed = [] {
      const int given = GTEST_FLAG_GET(random_seed);
      return given != 0 ? static_cast<unsigned>(given) : std::random_device{}() % 99999 + 1;
    }();
    return seed;
  }

  unsigned value_;
  ::testing::ScopedTrace trace_;
};

} // namespace spot::host
