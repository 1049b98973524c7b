// The kernels that decode the rows of a packed image, and the one choice
// among them.
//
// A kernel is a way of doing the two steps of a row: cutting the
// differences out of the packed data (one field at a time from the bit
// reader, or eight at a time in a vector register) and adding up the pixels
// (four scalar lanes, or 32, 16 or 8 lanes of a vector register).  Every kernel
// gives the same pixels; they differ in the instructions they use and so in
// the processors that run them.  The choice is made once per process, here
// and nowhere else: the fastest kernel the processor runs, skipping every
// kernel that uses a feature named in SPOT_DISABLE_CPU_FEATURES.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace spot::crunch {

// The processor features a kernel may use, by the names
// SPOT_DISABLE_CPU_FEATURES gives them.
enum Feature : unsigned {
  kSsse3 = 1u << 0,
  kSse4 = 1u << 1,
  kAvx2 = 1u << 2,
  kAvx512 = 1u << 3, // F and BW
  kNeon = 1u << 4,
  kSve = 1u << 5,
};

// Decodes a stretch of a row in wide lanes, on WideRows' memory
// (wide_rows.hpp): one for each instruction set that has them.
using WideDecode = void (*)(std::int16_t *row, const std::int16_t *above, const std::int16_t *d,
                            std::size_t n, std::int16_t *differences, std::int16_t *above_columns,
                            std::int16_t *pixel_columns, std::int16_t *row_memory,
                            bool above_held);

// How a kernel cuts fields of 4 to 8 bits (vector_fields.hpp).
enum class FieldCut : unsigned char {
  one_at_a_time, // from the bit reader
  spread,        // eight at a time without shuffles (x86-64)
  shuffled,      // eight at a time with byte shuffles (SSSE3)
};

// The kernels of a build are a table in kernels.cpp, fastest first; the
// plain one uses no feature and runs on every processor of the family (on
// x86-64 a scalar one follows it, for tests only).
struct Kernel {
  const char *name;
  unsigned features;   // every feature whose instructions it uses
  FieldCut fields;     // how fields of 4 to 8 bits are cut
  unsigned wide_lanes; // long stretches added up in 32, 16 or 8 lanes (wide_rows.hpp), or 0
  WideDecode wide_decode; // how, when wide_lanes is not 0
};

// The features this processor has, of those above.
unsigned processor_features();

// The kernels this processor runs, fastest first, whatever
// SPOT_DISABLE_CPU_FEATURES says: those that tests compare.
std::span<const Kernel> kernels_here();

// The first of kernels that uses none of the features disabled; a kernel
// that uses none ends every list of them.
const Kernel &choose_kernel(std::span<const Kernel> kernels, unsigned disabled);

// The features this processor has, less those SPOT_DISABLE_CPU_FEATURES
// names: what any code may use that chooses by feature (the checksum's hash).
unsigned usable_features();

// The kernel that loads use: the first of kernels_here() that uses no
// feature in SPOT_DISABLE_CPU_FEATURES, as the variable stood at the first
// call.  Unknown names in it are named on standard error at that call.
const Kernel &chosen_kernel();

// For tests: makes chosen_kernel() give `kernel` while it lives.
class ForcedKernel {
public:
  explicit ForcedKernel(const Kernel &kernel);
  ~ForcedKernel();
  ForcedKernel(const ForcedKernel &) = delete;
  ForcedKernel &operator=(const ForcedKernel &) = delete;

private:
  const Kernel *before_;
};

// The features named in a list of names separated by blanks or commas, in
// any case; unknown(name) is called for each name that is none of them.
template <class Unknown> unsigned parse_features(std::string_view list, Unknown &&unknown) {
  struct Name {
    std::string_view name;
    unsigned features;
  };
  static constexpr Name kNames[] = {
      {"SSSE3", kSsse3},   {"SSE4", kSse4},       {"SSE41", kSse4},      {"SSE42", kSse4},
      {"AVX2", kAvx2},     {"AVX512", kAvx512},   {"AVX512F", kAvx512},  {"AVX512BW", kAvx512},
      {"NEON", kNeon},     {"ASIMD", kNeon},      {"SVE", kSve},
  };
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
      if (c != b[i]) return false;
    }
    return true;
  };
  unsigned features = 0;
  constexpr std::string_view kSeparators = " \t\n,";
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t begin = list.find_first_not_of(kSeparators, at);
    if (begin == std::string_view::npos) break;
    const std::size_t end = std::min(list.find_first_of(kSeparators, begin), list.size());
    const std::string_view word(list.data() + begin, end - begin);
    unsigned found = 0;
    for (const Name &n : kNames)
      if (same(word, n.name)) found = n.features;
    if (found == 0) unknown(word);
    features |= found;
    at = end;
  }
  return features;
}

} // namespace spot::crunch
