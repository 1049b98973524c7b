// The library encoder's packed bytes, collected in memory, for the tests,
// fuzzers and benchmarks that look at what it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crunch/encoder.hpp"

namespace spot::crunch::testing {

class Collected final : public PackedOutput {
public:
  bool put(const std::uint8_t *bytes, std::size_t n) override {
    all.insert(all.end(), bytes, bytes + n);
    return true;
  }
  std::vector<std::uint8_t> all;
};

} // namespace spot::crunch::testing
