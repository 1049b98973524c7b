// The fast chunk loop (chunk_loop.hpp) for each way of cutting fields: the
// loop is chunk_loop.inc's, compiled in one namespace per way with that
// way's cut_fields.
#include "crunch/kernels/chunk_loop.hpp"

#include "crunch/bit_reader.hpp"
#include "crunch/kernels/kernel_builds.hpp"
#include "crunch/kernels/vector_fields.hpp"

namespace spot::crunch {
namespace {

// n fields of `width` bits (1 to 32) from bit `bit` of data, each from a
// 64-bit load at its byte, which holds it from its bit in that byte.
inline void cut_one_at_a_time(const std::uint8_t *data, std::uint64_t bit, unsigned width,
                              unsigned n, std::int16_t *d) {
  for (unsigned k = 0; k < n; ++k, bit += width) {
    const std::uint64_t v = load_le64(data + bit / 8) >> (bit % 8);
    d[k] = static_cast<std::int16_t>(static_cast<std::int64_t>(v << (64 - width)) >> (64 - width));
  }
}

// Fields of width 0 or 4 to 8 bits, and of 16, one at a time.
inline void cut_groups_one_at_a_time(const std::uint8_t *p, unsigned s, unsigned code, unsigned n,
                                     std::int16_t *d) {
  if (code == 0) {
    for (unsigned k = 0; k < n; ++k) d[k] = 0;
    return;
  }
  cut_one_at_a_time(p, s, bitdecode[code], n, d);
}
inline void cut_sixteen_one_at_a_time(const std::uint8_t *p, unsigned s, unsigned n,
                                      std::int16_t *d) {
  cut_one_at_a_time(p, s, 16, n, d);
}

namespace one_at_a_time {
#define SPOT_CHUNKS
#define SPOT_CUT_GROUPS cut_groups_one_at_a_time
#define SPOT_CUT_SIXTEEN cut_sixteen_one_at_a_time
#include "crunch/kernels/chunk_loop.inc"
} // namespace one_at_a_time

#if SPOT_CRUNCH_VECTOR_FIELDS
namespace spread {
#define SPOT_CHUNKS [[gnu::target("sse2")]]
#define SPOT_CUT_GROUPS cut_groups_spread
#define SPOT_CUT_SIXTEEN cut_sixteen_bit_fields
#include "crunch/kernels/chunk_loop.inc"
} // namespace spread

namespace shuffled {
#define SPOT_CHUNKS [[gnu::target("ssse3")]]
#define SPOT_CUT_GROUPS cut_groups_shuffled
#define SPOT_CUT_SIXTEEN cut_sixteen_bit_fields
#include "crunch/kernels/chunk_loop.inc"
} // namespace shuffled
#endif

} // namespace

ChunksCut cut_chunks(FieldCut cut, const std::uint8_t *data, std::uint64_t bit,
                     std::uint64_t limit, std::int16_t *d, std::size_t want) {
#if SPOT_CRUNCH_VECTOR_FIELDS
  if (cut == FieldCut::shuffled) return shuffled::cut_chunks(data, bit, limit, d, want);
  if (cut == FieldCut::spread) return spread::cut_chunks(data, bit, limit, d, want);
#else
  (void)cut;
#endif
  return one_at_a_time::cut_chunks(data, bit, limit, d, want);
}

} // namespace spot::crunch
