// XXH3 with AVX2, for the checksum where the processor has it: this file
// alone is compiled for AVX2 (crunch/CMakeLists.txt), and holds nothing but
// xxHash's functions, each private to it.
#include "crunch/checksum_variants.hpp"

#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace spot::crunch {

void xxh3_update_avx2(void *state, const void *bytes, std::size_t n) {
  XXH3_64bits_update(static_cast<XXH3_state_t *>(state), bytes, n);
}

std::uint64_t xxh3_digest_avx2(const void *state) {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t *>(state));
}

} // namespace spot::crunch
