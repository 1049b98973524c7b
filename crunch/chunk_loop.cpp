// The fast chunk loop (chunk_loop.hpp) for each way of cutting fields: the
// loop is chunk_loop.inc's, compiled in one namespace per way with that
// way's cut_fields.
#include "crunch/chunk_loop.hpp"

#include "crunch/bit_reader.hpp"
#include "crunch/kernel_builds.hpp"
#include "crunch/vector_fields.hpp"

namespace spot::crunch {
namespace {

// Field k of n, as a 64-bit load at its byte; any width from 1 to 32 bits
// lies within the 57 bits of the load from its bit in that byte.
inline void cut_one_at_a_time(const std::uint8_t *data, std::uint64_t bit, unsigned width,
                              unsigned n, std::int16_t *d) {
  for (unsigned k = 0; k < n; ++k, bit += width) {
    const std::uint64_t v = load_le64(data + bit / 8) >> (bit % 8);
    d[k] = static_cast<std::int16_t>(static_cast<std::int64_t>(v << (64 - width)) >> (64 - width));
  }
}

namespace one_at_a_time {

#define SPOT_CHUNKS

inline void cut_fields(const std::uint8_t *data, std::uint64_t bit, unsigned code, unsigned n,
                       std::int16_t *d) {
  if (code == 0) {
    for (unsigned k = 0; k < n; ++k) d[k] = 0;
    return;
  }
  cut_one_at_a_time(data, bit, bitdecode[code], n, d);
}

#include "crunch/chunk_loop.inc"
#undef SPOT_CHUNKS

} // namespace one_at_a_time

#if SPOT_CRUNCH_VECTOR_FIELDS

namespace spread {

#define SPOT_CHUNKS [[gnu::target("sse2")]]

SPOT_CHUNKS inline void cut_fields(const std::uint8_t *data, std::uint64_t bit, unsigned code,
                                   unsigned n, std::int16_t *d) {
  const std::uint8_t *p = data + bit / 8;
  const auto s = static_cast<unsigned>(bit % 8);
  if (code < kGroupWidthCodes) [[likely]]
    return cut_groups_spread(p, s, code, n, d);
  if (bitdecode[code] == 16) return cut_sixteen_bit_fields(p, s, n, d);
  cut_one_at_a_time(data, bit, bitdecode[code], n, d);
}

#include "crunch/chunk_loop.inc"
#undef SPOT_CHUNKS

} // namespace spread

namespace shuffled {

#define SPOT_CHUNKS [[gnu::target("ssse3")]]

SPOT_CHUNKS inline void cut_fields(const std::uint8_t *data, std::uint64_t bit, unsigned code,
                                   unsigned n, std::int16_t *d) {
  const std::uint8_t *p = data + bit / 8;
  const auto s = static_cast<unsigned>(bit % 8);
  if (code < kGroupWidthCodes) [[likely]]
    return cut_groups_shuffled(p, s, code, n, d);
  if (bitdecode[code] == 16) return cut_sixteen_bit_fields(p, s, n, d);
  cut_one_at_a_time(data, bit, bitdecode[code], n, d);
}

#include "crunch/chunk_loop.inc"
#undef SPOT_CHUNKS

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
