// The choice of kernel: what the processor has, what the environment turns
// off, resolved once per process.
#include "crunch/kernels/kernels.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "crunch/kernels/kernel_builds.hpp"
#include "crunch/kernels/wide_rows.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace spot::crunch {
namespace {

// The 8 SSE2 lanes and the shuffle-free cutter, which every x86-64
// processor runs; elsewhere the four scalar lanes and one field at a time.
#if SPOT_CRUNCH_WIDE_ROWS
constexpr unsigned kSse2Lanes = 8;
constexpr WideDecode kSse2Decode = decode_wide_sse2;
constexpr FieldCut kPlainCut = FieldCut::spread;
#else
constexpr unsigned kSse2Lanes = 0;
constexpr WideDecode kSse2Decode = nullptr;
constexpr FieldCut kPlainCut = FieldCut::one_at_a_time;
#endif

// One row per kernel, fastest first.
constexpr Kernel kKernels[] = {
#if SPOT_CRUNCH_WIDE_ROWS
    {"AVX-512", kAvx512 | kSsse3, FieldCut::shuffled, 32, decode_wide_avx512},
#endif
#if SPOT_CRUNCH_HIGHWAY_ROWS && defined(__x86_64__)
    {"Highway AVX2", kAvx2 | kSsse3, FieldCut::shuffled, 16, decode_highway_avx2},
    {"Highway SSE4", kSse4 | kSsse3, FieldCut::shuffled, 8, decode_highway_sse4},
#endif
#if SPOT_CRUNCH_HIGHWAY_ROWS && defined(__aarch64__)
    {"Highway NEON", kNeon, FieldCut::one_at_a_time, 8, decode_highway_neon},
#endif
#if SPOT_CRUNCH_VECTOR_FIELDS
    // The plain kernel's lanes, its fields cut with shuffles.
    {"SSSE3", kSsse3, FieldCut::shuffled, kSse2Lanes, kSse2Decode},
#endif
    // What every processor of the family runs: no feature to turn off.
    {"plain", 0, kPlainCut, kSse2Lanes, kSse2Decode},
#if SPOT_CRUNCH_WIDE_ROWS
    // Never chosen (the one above uses no feature either), but tested: the
    // four scalar lanes and one field at a time, as elsewhere.
    {"scalar", 0, FieldCut::one_at_a_time, 0, nullptr},
#endif
};
constexpr std::size_t kKernelCount = sizeof kKernels / sizeof kKernels[0];

// What resolve() found; written once, before any reader.
Kernel here[kKernelCount];
std::size_t here_count = 0;
const Kernel *chosen = nullptr;
unsigned usable = 0;
std::atomic<const Kernel *> forced{nullptr};
pthread_once_t resolved = PTHREAD_ONCE_INIT;

void name_unknown(std::string_view name) {
  std::fprintf(stderr, "SPOT_DISABLE_CPU_FEATURES: unknown processor feature \"%.*s\", ignored\n",
               static_cast<int>(name.size()), name.data());
}

void resolve() {
  const unsigned features = processor_features();
  const char *list = std::getenv("SPOT_DISABLE_CPU_FEATURES");
  const unsigned disabled = list ? parse_features(list, name_unknown) : 0;
  for (const Kernel &kernel : kKernels)
    if ((kernel.features & ~features) == 0) here[here_count++] = kernel;
  chosen = &choose_kernel({here, here_count}, disabled);
  usable = features & ~disabled;
}

} // namespace

const Kernel &choose_kernel(std::span<const Kernel> kernels, unsigned disabled) {
  for (const Kernel &kernel : kernels)
    if ((kernel.features & disabled) == 0) return kernel;
  return kernels.back(); // not reached: the plain kernel uses no feature
}

unsigned processor_features() {
  unsigned features = 0;
#if defined(__x86_64__) || defined(__i386__)
  // The word the runtime fills in when the library is loaded; no test of
  // the processor anywhere else.
  // SSE4 and AVX2 with the extensions that came with them, which the
  // compiler may use where Highway's targets allow them: PCLMUL and AES;
  // BMI, BMI2 and FMA (and F16C, which every processor with AVX2 has and
  // not every compiler's builtin can name).
  if (__builtin_cpu_supports("ssse3")) features |= kSsse3;
  if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("aes"))
    features |= kSse4;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma"))
    features |= kAvx2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) features |= kAvx512;
#elif defined(__aarch64__)
  features |= kNeon; // every aarch64 processor has it
#if defined(__linux__)
  constexpr unsigned long kHwcapSve = 1ul << 22;
  if (getauxval(AT_HWCAP) & kHwcapSve) features |= kSve;
#endif
#endif
  return features;
}

std::span<const Kernel> kernels_here() {
  pthread_once(&resolved, resolve);
  return {here, here_count};
}

unsigned usable_features() {
  pthread_once(&resolved, resolve);
  return usable;
}

const Kernel &chosen_kernel() {
  pthread_once(&resolved, resolve);
  const Kernel *kernel = forced.load(std::memory_order_acquire);
  return kernel ? *kernel : *chosen;
}

ForcedKernel::ForcedKernel(const Kernel &kernel)
    : before_(forced.exchange(&kernel, std::memory_order_acq_rel)) {}
ForcedKernel::~ForcedKernel() { forced.store(before_, std::memory_order_release); }

} // namespace spot::crunch
