// The packer.  Three passes, the first and last a block of values at a time:
//   search  the field width of every difference, and for every position j
//           the size of the last chunk of the cheapest layout of the values
//           before j (a shortest path over the eight chunk sizes), a
//           layout's cost being its bits plus a price for each chunk
//           (PackOptions);
//   trace   back from the end, the start and size of each chunk of the
//           cheapest layout of the whole image;
//   emit    the differences again, chunk by chunk, least significant bit
//           first.
// Only the search is serial; the differences, the widths and the widest
// field of every candidate chunk are plain loops over arrays.
#include "crunch/encoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "crunch/format.hpp"
#include "crunch/owned.hpp"

namespace spot::crunch {
namespace {

// Chunks of 2^0 to 2^7 values.
constexpr unsigned kSizes = 8;
constexpr std::size_t kMaxChunk = kMaxChunkValues;
static_assert(kMaxChunk == std::size_t{1} << (kSizes - 1));

// Values searched, or emitted, per pass over the arrays.
constexpr std::size_t kBlock = 2048;

// The decoder keeps the low 16 bits of prediction plus difference, so each
// difference is cut to 16 bits: the pixel is the same, and no field needs
// more than 16 bits.
using Difference = std::int16_t;

// The differences of pixels [from, to).
void differences(const std::int16_t *image, std::ptrdiff_t x, std::size_t from, std::size_t to,
                 Difference *out) {
  std::size_t i = from;
  if (i == 0 && i < to) *out++ = image[i++];
  for (const std::size_t end = std::min(to, static_cast<std::size_t>(x) + 1); i < end; ++i)
    *out++ = static_cast<Difference>(image[i] - image[i - 1]);
  for (; i < to; ++i)
    *out++ = static_cast<Difference>(image[i] - predict_interior(image + i, x, image[i - 1]));
}

// The narrowest field that holds d: 0 bits for 0, else 4, 5, 6, 7, 8 or 16.
// t is d for d >= 0 and -d - 1 below, so d fits n bits when t < 2^(n-1).
std::uint8_t field_width(Difference d) {
  const int t = d ^ (d >> 15);
  return static_cast<std::uint8_t>(4 * (d != 0) + (t >= 8) + (t >= 16) + (t >= 32) + (t >= 64) +
                                   8 * (t >= 128));
}

constexpr std::array<std::uint8_t, 17> kWidthCode = [] {
  std::array<std::uint8_t, 17> code{};
  for (std::uint8_t c = 0; c < 7; ++c) code[bitdecode[c]] = c;
  return code;
}();

// One byte per value, the plan: bits 0-4 the value's field width; bits 5-7
// an exponent p.  The search leaves in plan[j - 1] the p of the last chunk
// of the cheapest layout of values [0, j); the trace leaves, in the first
// value of each chunk of the chosen layout, that chunk's p.
constexpr unsigned kExponentShift = 5;
constexpr std::uint8_t kWidthMask = (1u << kExponentShift) - 1;

void set_exponent(std::uint8_t &plan, unsigned p) {
  plan = static_cast<std::uint8_t>((plan & kWidthMask) | p << kExponentShift);
}

// The cheapest layouts, as a shortest path: the cost of values [0, j) is
// the least, over the chunk sizes 2^p <= j, of the cost of [0, j - 2^p)
// plus that chunk's 6 + 2^p * (its widest field) bits and the price of a
// chunk.  A cost is kept as
// bits * 8 + p, so that one minimum both prices the best chunk and names it
// (equal costs go to the smaller chunk).
class Search {
public:
  explicit Search(unsigned chunk_cost) : chunk_bits_(kChunkHeaderBits + chunk_cost) {
    cost_.fill(kUnreachable);
    cost_[kMaxChunk] = 0;
  }

  // Searches positions b0 + 1 to b1; the plan holds the widths of values
  // before b0 and receives those of [b0, b1).
  void run(const std::int16_t *image, std::ptrdiff_t x, std::size_t b0, std::size_t b1,
           std::uint8_t *plan) {
    const std::size_t n = b1 - b0;
    differences(image, x, b0, b1, diffs_.data());
    for (std::size_t k = 0; k < n; ++k) plan[b0 + k] = field_width(diffs_[k]);
    price_chunks(b0, n, plan);
    // cost[t]: the cost of position b0 + t.  The chunks of 2 to 128 values
    // start where the previous step left off at the latest; only the
    // single-value chunk waits for it.
    // previous (in a register) is cost[k].
    std::uint64_t *cost = cost_.data() + kMaxChunk;
    std::uint64_t previous = cost[0];
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t *end = cost + k + 1;
      auto chunk = [&](unsigned p) { return end[-(std::ptrdiff_t{1} << p)] + price_[p][k]; };
      const std::uint64_t longer =
          std::min(std::min(std::min(chunk(1), chunk(2)), std::min(chunk(3), chunk(4))),
                   std::min(std::min(chunk(5), chunk(6)), chunk(7)));
      const std::uint64_t best = std::min(previous + price_[0][k], longer);
      previous = cost[k + 1] = best & ~std::uint64_t{7};
      exponent_[k] = static_cast<std::uint8_t>(best & 7);
    }
    std::copy(cost + n - kMaxChunk, cost + n + 1, cost_.begin());
    for (std::size_t k = 0; k < n; ++k) plan[b0 + k] |= exponent_[k] << kExponentShift;
  }

  // The number of values, 1 to 128, of the last chunk of the cheapest
  // layout of all n values: the last chunk may hold fewer values than its
  // header announces.
  std::size_t last_chunk(std::size_t n, const std::uint8_t *plan) const {
    std::uint64_t best = kUnreachable;
    std::size_t best_count = 0;
    std::uint8_t widest = 0;
    for (std::size_t c = 1; c <= std::min(n, kMaxChunk); ++c) {
      widest = std::max<std::uint8_t>(widest, plan[n - c] & kWidthMask);
      const std::uint64_t bits = cost_[kMaxChunk - c] / 8 + chunk_bits_ + c * widest;
      if (bits < best) {
        best = bits;
        best_count = c;
      }
    }
    return best_count;
  }

private:
  static constexpr std::uint64_t kUnreachable = ~std::uint64_t{0} / 2;

  // price_[p][k]: the chunk of 2^p values ending with value b0 + k, as a
  // cost (bits * 8 + p).  level[t] is the widest field among the 2^p values
  // ending with value b0 - 128 + t, built level by level from the one
  // below: the widest of two halves.  Values before 0 count as width 0;
  // their chunks start at unreachable positions.
  void price_chunks(std::size_t b0, std::size_t n, const std::uint8_t *plan) {
    std::uint8_t *level = levels_[0].data();
    std::uint8_t *next = levels_[1].data();
    for (std::size_t t = 0; t < kMaxChunk + n; ++t)
      level[t] = b0 + t >= kMaxChunk ? plan[b0 + t - kMaxChunk] & kWidthMask : 0;
    for (unsigned p = 0; p < kSizes; ++p) {
      if (p > 0) {
        // Only t >= 2^p is read later: t >= 128 here, t - 2^(p+1) above.
        const std::size_t half = std::size_t{1} << (p - 1);
        for (std::size_t t = half; t < kMaxChunk + n; ++t)
          next[t] = std::max(level[t], level[t - half]);
        std::swap(level, next);
      }
      for (std::size_t k = 0; k < n; ++k)
        price_[p][k] = static_cast<std::uint16_t>(
            (chunk_bits_ + (unsigned{level[kMaxChunk + k]} << p)) << 3 | p);
    }
  }

  // A chunk's header and the price of the chunk itself, in bits.
  unsigned chunk_bits_;
  // At most (6 + 1024 + 16 * 128) * 8 + 7: a price fits 16 bits.
  static_assert((kChunkHeaderBits + PackOptions::kMaxChunkCost + 16 * kMaxChunk) * 8 + 7 <= 0xFFFF);
  // Between blocks, cost_[128 - t] is the cost of the position t before
  // the next block; positions before 0 are unreachable.
  std::array<std::uint64_t, kMaxChunk + kBlock + 1> cost_;
  std::array<Difference, kBlock> diffs_;
  std::array<std::uint8_t, kBlock> exponent_;
  std::array<std::array<std::uint8_t, kMaxChunk + kBlock>, 2> levels_;
  std::array<std::array<std::uint16_t, kBlock>, kSizes> price_;
};

// Marks, from the end, where each chunk of the cheapest layout starts; the
// last chunk holds last_count values and announces the next power of two.
void trace(std::uint8_t *plan, std::size_t n, std::size_t last_count) {
  std::size_t start = n - last_count;
  set_exponent(plan[start], static_cast<unsigned>(std::bit_width(last_count - 1)));
  while (start > 0) {
    const unsigned p = plan[start - 1] >> kExponentShift;
    start -= std::size_t{1} << p;
    set_exponent(plan[start], p);
  }
}

void store_le64(std::uint8_t *p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// Bits written least significant first.
// Invariant: bits holds count pending bits, the first in bit 0, nothing
// above them; after flush, count < 8 and every byte before next is whole.
struct BitWriter {
  std::uint64_t bits = 0;
  unsigned count = 0;
  std::uint8_t *next;

  // v < 2^w; count + w must stay below 64.
  void put(std::uint32_t v, unsigned w) {
    bits |= std::uint64_t{v} << count;
    count += w;
  }
  // Stores 8 bytes at next; the whole ones are kept.
  void flush() {
    store_le64(next, bits);
    next += count >> 3;
    bits >>= count & ~7u;
    count &= 7;
  }
};

// Writes n fields of W bits, flushing after as many as fit in 56 bits.
template <unsigned W> void put_fields(BitWriter &out, const Difference *d, std::size_t n) {
  if constexpr (W > 0) {
    constexpr unsigned kGroup = 56 / W;
    constexpr std::uint32_t kMask = (1u << W) - 1;
    for (; n >= kGroup; n -= kGroup) {
      for (unsigned k = 0; k < kGroup; ++k) out.put(static_cast<std::uint16_t>(*d++) & kMask, W);
      out.flush();
    }
    for (; n > 0; --n) out.put(static_cast<std::uint16_t>(*d++) & kMask, W);
    out.flush();
  }
}

void put_fields(unsigned width_code, BitWriter &out, const Difference *d, std::size_t n) {
  switch (width_code) {
  case 0: return put_fields<bitdecode[0]>(out, d, n);
  case 1: return put_fields<bitdecode[1]>(out, d, n);
  case 2: return put_fields<bitdecode[2]>(out, d, n);
  case 3: return put_fields<bitdecode[3]>(out, d, n);
  case 4: return put_fields<bitdecode[4]>(out, d, n);
  case 5: return put_fields<bitdecode[5]>(out, d, n);
  default: return put_fields<bitdecode[6]>(out, d, n);
  }
}

// Writes the chunks of the traced plan, a block of chunk starts at a time,
// through a buffer handed to out whenever another block might not fit.
class Emitter {
public:
  bool run(const std::int16_t *image, std::ptrdiff_t x, std::size_t n, const std::uint8_t *plan,
           PackedOutput &out) {
    BitWriter bits{.next = bytes_.data()};
    for (std::size_t start = 0; start < n;) {
      // The chunks that start in [first, block_end) end before first +
      // kBlock + kMaxChunk.
      const std::size_t first = start;
      const std::size_t block_end = std::min(n, first + kBlock);
      differences(image, x, first, std::min(n, block_end + kMaxChunk), diffs_.data());
      while (start < block_end) {
        const unsigned p = plan[start] >> kExponentShift;
        const std::size_t count = std::min(std::size_t{1} << p, n - start);
        std::uint8_t widest = 0;
        for (std::size_t k = 0; k < count; ++k)
          widest = std::max<std::uint8_t>(widest, plan[start + k] & kWidthMask);
        const unsigned code = kWidthCode[widest];
        bits.put(p | code << 3, kChunkHeaderBits);
        bits.flush();
        put_fields(code, bits, diffs_.data() + (start - first), count);
        start += count;
      }
      if (static_cast<std::size_t>(bits.next - bytes_.data()) > kFlushAt || start == n) {
        if (start == n && bits.count > 0) ++bits.next; // the last byte, padded with zeros
        if (!out.put(bytes_.data(), static_cast<std::size_t>(bits.next - bytes_.data()))) return false;
        bits.next = bytes_.data(); // a partial byte stays in bits
      }
    }
    return true;
  }

private:
  // A block's chunks take at most this many bytes: 16-bit fields and a
  // header per value, and the 8 bytes of the last flush.
  static constexpr std::size_t kBlockBytes = (kBlock + kMaxChunk) * (16 + kChunkHeaderBits) / 8 + 8;
  static constexpr std::size_t kFlushAt = std::size_t{1} << 16;

  std::array<Difference, kBlock + kMaxChunk> diffs_;
  std::array<std::uint8_t, kFlushAt + kBlockBytes> bytes_;
};

// A workspace object made in malloc'd memory: no exception on failure, and
// kept off the caller's stack.
template <class T, class... Args> Owned<T> make_workspace(Args... args) {
  void *memory = std::malloc(sizeof(T));
  return Owned<T>(memory ? new (memory) T(args...) : nullptr);
}

} // namespace

PackResult pack_image(const std::int16_t *image, std::int32_t x, std::int32_t y,
                      PackedOutput &out, PackOptions options) {
  const auto n = static_cast<std::size_t>(pixel_count(x, y));
  if (n == 0) return PackResult::kDone;
  Owned<std::uint8_t> plan = allocate<std::uint8_t>(n);
  Owned<Search> search =
      make_workspace<Search>(std::min(options.chunk_cost, PackOptions::kMaxChunkCost));
  if (!plan || !search) return PackResult::kNoMemory;
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock)
    search->run(image, x, b0, std::min(n, b0 + kBlock), plan.get());
  trace(plan.get(), n, search->last_chunk(n, plan.get()));
  search.reset();

  Owned<Emitter> emitter = make_workspace<Emitter>();
  if (!emitter) return PackResult::kNoMemory;
  return emitter->run(image, x, n, plan.get(), out) ? PackResult::kDone : PackResult::kOutputFailed;
}

} // namespace spot::crunch
