// The packed stream's bit reader and the exact run decoder.  Differences
// are cut out of a 64-bit bit buffer a whole group at a time, in a loop
// specialised for each field width, and added to their predictions as they
// come (decode_run), or handed on to be added up in lanes (lanes.hpp).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crunch/format.hpp"

namespace spot::crunch {

inline std::uint64_t load_le64(const std::uint8_t *p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The packed stream, least significant bit first.
// Invariant: bitbuf holds bitsleft valid bits, the next bit of the stream in
// bit 0; any bits above them are 0 or the stream's bits that follow.  next
// is the first byte not yet wholly in bitbuf.
struct BitReader {
  // A refill leaves at least this many valid bits.
  static constexpr unsigned kRefillBits = 56;

  std::uint64_t bitbuf = 0;
  unsigned bitsleft = 0;
  const std::uint8_t *next = nullptr;

  // A reader at bit `bit` of data; the 8 bytes from bit / 8 on must be
  // readable.
  static BitReader at(const std::uint8_t *data, std::uint64_t bit) {
    BitReader r;
    r.next = data + bit / 8;
    r.refill();
    r.skip(static_cast<unsigned>(bit % 8));
    return r;
  }

  // Puts the 8 bytes at next above the valid bits and counts the whole
  // bytes that fit: bitsleft becomes 56 to 63, next moves past them.
  void refill() {
    bitbuf |= load_le64(next) << bitsleft;
    next += (63 - bitsleft) >> 3;
    bitsleft |= kRefillBits;
  }
  void skip(unsigned n) {
    bitbuf >>= n;
    bitsleft -= n;
  }
  // The chunk whose header is next; at least kChunkHeaderBits valid bits.
  Chunk chunk_header() {
    const auto h = static_cast<unsigned>(bitbuf) & ((1u << kChunkHeaderBits) - 1);
    skip(kChunkHeaderBits);
    return chunk_of_header(h);
  }
  // A W-bit two's-complement field, sign-extended.
  template <unsigned W> std::int32_t field() {
    static_assert(W >= 1 && W <= 32);
    const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(bitbuf) << (32 - W)) >>
                   (32 - W);
    skip(W);
    return v;
  }
};

struct LeftPrediction {
  static std::int32_t at(const std::int16_t *, std::ptrdiff_t, std::int32_t left) { return left; }
};
struct FourNeighbourPrediction {
  static std::int32_t at(const std::int16_t *p, std::ptrdiff_t x, std::int32_t left) {
    return predict_interior(p, x, left);
  }
};

// The pixel of a prediction and a difference: the sum is taken modulo 2^32
// (a 32-bit difference may overflow it); only its low 16 bits are kept.
inline std::int16_t add_difference(std::int32_t prediction, std::int32_t d) {
  return static_cast<std::int16_t>(static_cast<std::uint32_t>(prediction) +
                                   static_cast<std::uint32_t>(d));
}

// Passes the next n fields of width W (n no more than the chunk has left)
// to put, in order, each sign-extended.
template <unsigned W, class Put> void for_each_field(BitReader &reader, unsigned n, Put put) {
  if constexpr (W == 0) {
    while (n--) put(0);
  } else {
    constexpr unsigned kGroup = BitReader::kRefillBits / W;
    BitReader bits = reader;
    // Each pass: one refill (56 bits or more), then kGroup fields cut from
    // the buffer at fixed shifts.
    for (; n >= kGroup; n -= kGroup) {
      bits.refill();
      const std::uint64_t buffer = bits.bitbuf;
      [&]<unsigned... K>(std::integer_sequence<unsigned, K...>) {
        (put(static_cast<std::int32_t>(static_cast<std::int64_t>(buffer << (64 - (K + 1) * W)) >>
                                       (64 - W))),
         ...);
      }(std::make_integer_sequence<unsigned, kGroup>{});
      bits.skip(kGroup * W);
    }
    bits.refill();
    for (unsigned k = 0; k < n; ++k) put(bits.template field<W>());
    reader = bits;
  }
}

// Decodes n values of width W (n no more than the chunk has left) into
// out[0..n).  left is the pixel before out[0] (0 before pixel 0); it is
// carried in a register, since the pixel just stored is the next one's
// left neighbour.
template <unsigned W, class Predict>
void decode_run(BitReader &reader, std::int16_t *out, unsigned n, std::ptrdiff_t x,
                std::int32_t left) {
  for_each_field<W>(reader, n, [&](std::int32_t d) {
    left = add_difference(Predict::at(out, x, left), d);
    *out++ = static_cast<std::int16_t>(left);
  });
}

// Calls f.template operator()<W>() with the field width W of width_code.
template <class F> void with_width(unsigned width_code, F &&f) {
  switch (width_code) {
  case 0: return f.template operator()<bitdecode[0]>();
  case 1: return f.template operator()<bitdecode[1]>();
  case 2: return f.template operator()<bitdecode[2]>();
  case 3: return f.template operator()<bitdecode[3]>();
  case 4: return f.template operator()<bitdecode[4]>();
  case 5: return f.template operator()<bitdecode[5]>();
  case 6: return f.template operator()<bitdecode[6]>();
  default: return f.template operator()<bitdecode[7]>();
  }
}

template <class Predict>
void decode_run(unsigned width_code, BitReader &bits, std::int16_t *out, unsigned n,
                std::ptrdiff_t x, std::int32_t left) {
  with_width(width_code, [&]<unsigned W>() { decode_run<W, Predict>(bits, out, n, x, left); });
}

} // namespace spot::crunch
