// The decoder's fast chunk loop: whole chunks cut from memory that holds
// them, one after the other, into a row's differences.
//
// A chunk costs the loop its header and its fields.  The only chain from one
// chunk to the next is the bit position: the header's 6 bits are read at
// it, a table gives the chunk's length in bits, and the sum is the next
// position; cutting the fields hangs off that chain, so the processor cuts
// one chunk while it finds the next.  Fields of 0 to 8 bits are cut in
// groups of eight by one code path for every width (vector_fields.hpp on
// x86; one 64-bit load per field elsewhere), so that widths changing from
// chunk to chunk cost no branch per width; 16- and 32-bit fields, rare in
// detector frames, take a branch of their own.  Bounds are checked once per
// chunk, against a limit the caller sets where the widest chunk still lies
// in memory it owns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crunch/format.hpp"
#include "crunch/kernels/kernels.hpp"

namespace spot::crunch {

// The field widths as the bytes of one word, width code c in byte c: the
// width of a header is a shift of it, which is quicker than a load from a
// table on the chain from chunk to chunk.
inline constexpr std::uint64_t kWidthBytes = [] {
  std::uint64_t bytes = 0;
  for (unsigned c = 0; c < 8; ++c) bytes |= std::uint64_t{bitdecode[c]} << (8 * c);
  return bytes;
}();

// The length in bits of the chunk of a header (its 6 bits).
inline unsigned chunk_length(unsigned header) {
  const auto width = static_cast<unsigned>(kWidthBytes >> (header & 0x38)) & 0xFF;
  return kChunkHeaderBits + (width << (header & 7));
}

// Bytes from the byte of a chunk's header on that cutting the chunk may
// read: the widest chunk, and 17 bytes more for the loads of its last group
// of fields (at most 8 of them the chunk's own).
inline constexpr std::size_t kChunkReach = (kMaxChunkBits + 7) / 8 + 17;
// The width codes cut in groups of eight: widths 0 and 4 to 8.
inline constexpr unsigned kGroupWidthCodes = 6;
static_assert(bitdecode[kGroupWidthCodes - 1] == 8 && bitdecode[kGroupWidthCodes] == 16);

// Values past a chunk's own that cutting it may write.
inline constexpr std::size_t kChunkSlack = 7;

struct ChunksCut {
  std::uint64_t bit;  // the bit after the last chunk cut
  std::size_t values; // the values of the chunks cut
};

// Cuts whole chunks from bit `bit` of data into d, as long as fewer than
// `want` values are cut and the next header begins before bit `limit`, in
// the way `cut` names.  The chunks' values are in d[0..values); d[values ..
// values + kChunkSlack) may be written too.  Every byte from data to
// kChunkReach bytes past the byte of bit `limit` must be readable.
ChunksCut cut_chunks(FieldCut cut, const std::uint8_t *data, std::uint64_t bit,
                     std::uint64_t limit, std::int16_t *d, std::size_t want);

} // namespace spot::crunch
