// Test suites run once with every kernel this processor runs: a fixture
// that makes its parameter the kernel loads use, and the instantiation.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "crunch/kernels/kernels.hpp"

namespace spot::crunch {

// Names the kernel in the messages of a failed test.
inline void PrintTo(const Kernel &kernel, std::ostream *os) { *os << kernel.name; }

namespace testing {

class EveryKernel : public ::testing::TestWithParam<Kernel> {
private:
  ForcedKernel forced_{GetParam()};
};

// The kernel's name with only its letters and digits ("AVX512").
inline std::string kernel_test_name(const ::testing::TestParamInfo<Kernel> &info) {
  std::string name;
  for (const char *c = info.param.name; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
}

} // namespace testing
} // namespace spot::crunch

// Runs every TEST_P of Suite (derived from EveryKernel) with each kernel.
#define SPOT_EVERY_KERNEL(Suite)                                                                 \
  INSTANTIATE_TEST_SUITE_P(Kernel, Suite, ::testing::ValuesIn(spot::crunch::kernels_here()),     \
                           spot::crunch::testing::kernel_test_name)
