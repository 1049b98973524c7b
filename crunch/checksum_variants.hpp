// XXH3 in each instruction set the checksum runs with, on XXH3's streaming
// state: checksum.cpp chooses the widest the processor has (and
// SPOT_DISABLE_CPU_FEATURES leaves), and the tests run each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crunch/kernels/kernel_builds.hpp"

namespace spot::crunch {

struct Xxh3 {
  const char *name;
  unsigned features; // the processor features it uses (kernels.hpp)
  void (*update)(void *state, const void *bytes, std::size_t n);
  std::uint64_t (*digest)(const void *state);
};

// The variants this processor runs, widest first; the last uses no feature.
std::span<const Xxh3> xxh3_variants();

#if SPOT_CRUNCH_HASH_AVX2
void xxh3_update_avx2(void *state, const void *bytes, std::size_t n);
std::uint64_t xxh3_digest_avx2(const void *state);
#endif

} // namespace spot::crunch
