// The fill of a pixel array that a test checks the library did not write:
// a value no decoded test image holds by chance, and how many such pixels
// follow the ones the library may write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spot::crunch::testing {

inline constexpr std::int16_t kSentinel = 0x5A5A;
inline constexpr std::size_t kGuard = 64;

} // namespace spot::crunch::testing
