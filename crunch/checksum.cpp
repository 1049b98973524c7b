#include "crunch/checksum.hpp"

#include "crunch/checksum_variants.hpp"
#include "crunch/kernels/kernels.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// The hash functions compiled in here, header only: the library needs no
// xxHash at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace spot::crunch {
namespace {

constexpr char kPrefix[] = "packed data checksum: XXH3 ";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
constexpr std::size_t kHashDigits = 16, kByteDigits = 20;
// "<prefix><16 hex>, <20 digits> bytes\n"
static_assert(kChecksumLineLength == kPrefixLength + kHashDigits + 2 + kByteDigits + 7);

bool all_of(const char *text, std::size_t n, const char *allowed) {
  for (std::size_t i = 0; i < n; ++i)
    if (!text[i] || !std::strchr(allowed, text[i])) return false;
  return true;
}

XXH3_state_t *state_of(unsigned char *bytes) { return reinterpret_cast<XXH3_state_t *>(bytes); }

void update_default(void *state, const void *bytes, std::size_t n) {
  XXH3_64bits_update(static_cast<XXH3_state_t *>(state), bytes, n);
}

std::uint64_t digest_default(const void *state) {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t *>(state));
}

// All the variants of the build, widest first.
constexpr Xxh3 kVariants[] = {
#if SPOT_CRUNCH_HASH_AVX2
    {"AVX2", kAvx2, xxh3_update_avx2, xxh3_digest_avx2},
#endif
    {"default", 0, update_default, digest_default},
};

// The variant hashes use: the widest the processor has and may use (about
// a third of the default's time with AVX2; crunch_benchmark's BM_Sealed
// measures a sealed load).  Looked up at each use, a loop of two: a static
// would bring the C++ runtime's guards into the library.
const Xxh3 &xxh3() {
  for (const Xxh3 &variant : kVariants)
    if ((variant.features & ~usable_features()) == 0) return variant;
  return kVariants[std::size(kVariants) - 1];
}

} // namespace

std::span<const Xxh3> xxh3_variants() {
  std::size_t first = 0; // the variants are nested: each uses the features of those after it
  while ((kVariants[first].features & ~processor_features()) != 0) ++first;
  return std::span<const Xxh3>(kVariants).subspan(first);
}

void format_checksum_line(Checksum checksum, char *line) {
  char text[kChecksumLineLength + 1];
  std::snprintf(text, sizeof text, "%s%016" PRIx64 ", %020" PRIu64 " bytes\n", kPrefix,
                checksum.hash, checksum.bytes);
  std::memcpy(line, text, kChecksumLineLength);
}

std::optional<Checksum> parse_checksum_line(const char *text, std::size_t length) {
  if (length != kChecksumLineLength || std::memcmp(text, kPrefix, kPrefixLength) != 0)
    return std::nullopt;
  const char *hash = text + kPrefixLength, *bytes = hash + kHashDigits + 2;
  if (!all_of(hash, kHashDigits, "0123456789abcdef") || std::memcmp(hash + kHashDigits, ", ", 2) != 0 ||
      !all_of(bytes, kByteDigits, "0123456789") || std::memcmp(bytes + kByteDigits, " bytes\n", 7) != 0)
    return std::nullopt;
  Checksum checksum;
  for (std::size_t i = 0; i < kHashDigits; ++i)
    checksum.hash = checksum.hash << 4 | static_cast<unsigned>(std::strchr("0123456789abcdef", hash[i]) -
                                                                "0123456789abcdef");
  for (std::size_t i = 0; i < kByteDigits; ++i) {
    const unsigned digit = static_cast<unsigned>(bytes[i] - '0');
    if (checksum.bytes > (UINT64_MAX - digit) / 10) return std::nullopt;
    checksum.bytes = checksum.bytes * 10 + digit;
  }
  return checksum;
}

std::size_t without_checksum_line(const char *text, std::size_t length) {
  if (length < kChecksumLineLength) return length;
  const std::size_t start = length - kChecksumLineLength;
  const bool whole_line = start == 0 || text[start - 1] == '\n';
  return whole_line && parse_checksum_line(text + start, kChecksumLineLength) ? start : length;
}

Hasher::Hasher() {
  static_assert(sizeof state_ >= sizeof(XXH3_state_t) && alignof(XXH3_state_t) <= 64);
  XXH3_INITSTATE(new (state_) XXH3_state_t);
  XXH3_64bits_reset(state_of(state_));
}

void Hasher::update(const void *bytes, std::size_t n) {
  xxh3().update(state_, bytes, n);
  length_ += n;
}

std::uint64_t Hasher::digest() const { return xxh3().digest(state_); }

} // namespace spot::crunch
