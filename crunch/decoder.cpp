// The packed-data decoder: the bit reader's runs (bit_reader.hpp) over a
// window of the file; the first row (left prediction) and the rest (four
// neighbours) run as separate loops, the rest through a kernel
// (kernels.hpp) where rows are wide enough: the differences of a row cut
// into a buffer, by the fast chunk loop (chunk_loop.hpp) wherever the
// window holds the widest chunk with room to spare, then its pixels added
// up in lanes: the wide lanes where the kernel has them (32, 16 or 8,
// wide_rows.hpp), else four (lanes.hpp).
#include <algorithm>
#include <cstring>

#include "crunch/bit_reader.hpp"
#include "crunch/kernels/chunk_loop.hpp"
#include "crunch/format.hpp"
#include "crunch/kernels/kernels.hpp"
#include "crunch/kernels/lanes.hpp"
#include "crunch/owned.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/kernels/wide_rows.hpp"

// Exported for other native code.  The decoder itself does not read it:
// inside the library an exported variable is still reached through the
// symbol table and could bind to another library's table of that name.
const std::uint32_t setbits[33] = {
    0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000F, 0x0000001F, 0x0000003F,
    0x0000007F, 0x000000FF, 0x000001FF, 0x000003FF, 0x000007FF, 0x00000FFF, 0x00001FFF,
    0x00003FFF, 0x00007FFF, 0x0000FFFF, 0x0001FFFF, 0x0003FFFF, 0x0007FFFF, 0x000FFFFF,
    0x001FFFFF, 0x003FFFFF, 0x007FFFFF, 0x00FFFFFF, 0x01FFFFFF, 0x03FFFFFF, 0x07FFFFFF,
    0x0FFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

namespace spot::crunch {
namespace {

// Bytes the decoder may touch for one chunk: next advances at most over the
// chunk's bits plus the 63 held before it, and a refill reads 8 bytes there.
constexpr std::size_t kChunkWindow = (63 + kMaxChunkBits) / 8 + 8;
static_assert(kChunkWindow <= PackedInput::kSmallCapacity);
// The window the fast chunk loop asks for, the largest there is: the loop
// runs on all but its last kChunkReach bytes, even in the small buffer.
constexpr std::size_t kFastWindow = PackedInput::kSmallCapacity;
static_assert(kChunkReach < kFastWindow);

// The most pixels of a row decoded through terms at once.
constexpr std::size_t kPiece = 4096;

// Decodes row[0..n) as decode_stretch does, in the wide lanes where the
// stretch is long enough for them and they are there.
void decode_terms(WideRows &wide, std::int16_t *row, const std::int16_t *above,
                  const Terms &terms, std::size_t n) {
  if (n < WideRows::kMinPixels || !wide.decode(row, above, terms.d, n))
    decode_stretch(row, above, terms, n);
}

class Decoder {
public:
  Decoder(PackedInput &input, std::int16_t *image, std::ptrdiff_t x, const Kernel &kernel)
      : input_(input), image_(image), x_(x), fields_(kernel.fields) {
    bits_.next = held_from_ = input.position();
  }

  // Decodes pixels [i, end) with one prediction rule.  Returns the end of
  // the pixels decoded: end, or the first pixel whose field the file does
  // not hold.
  template <class Predict> std::size_t decode(std::size_t i, std::size_t end) {
    while (i < end) {
      if (chunk_.pending == 0 && !start_chunk()) return i;
      const auto n = static_cast<unsigned>(std::min<std::size_t>(chunk_.pending, end - i));
      const std::int32_t left = i ? image_[i - 1] : 0;
      decode_run<Predict>(chunk_.width_code, bits_, image_ + i, n, x_, left);
      chunk_.pending -= n;
      i += n;
    }
    return i;
  }

  // decode<FourNeighbourPrediction> for pixels [i, end) (i > x), a row (or
  // a piece of one, at most `piece` pixels) at a time: first the piece's
  // differences into terms, then its pixels in lanes.
  std::size_t decode_rows(std::size_t i, std::size_t end, const Terms &terms, std::size_t piece,
                          WideRows &wide) {
    const auto x = static_cast<std::size_t>(x_);
    while (i < end) {
      const std::size_t column = i % x;
      const std::size_t piece_end = std::min({end, i - column + x, i + piece});
      const std::size_t held = read_differences(i, piece_end, terms.d);
      std::int16_t *p = image_ + i;
      Terms t = terms;
      std::size_t n = held - i;
      if (column == 0 && n > 0) {
        // The first pixel of a row: its neighbours wrap to the row above.
        *p = add_difference(predict_interior(p, x_, p[-1]), t.d[0]);
        ++p, t = t + 1, --n;
      }
      decode_terms(wide, p, p - x_, t, n);
      if (held < piece_end) return held;
      i = piece_end;
    }
    return i;
  }

  // Cuts the differences of pixels [i, end) into d, as decode would decode
  // them; may write d[end - i .. end - i + kMaxChunkValues + kChunkSlack).
  // Returns as decode does.
  std::size_t read_differences(std::size_t i, std::size_t end, std::int16_t *d) {
    const std::size_t carried = take_carried(end - i, d);
    i += carried, d += carried;
    while (i < end) {
      if (chunk_.pending == 0) {
        const std::size_t cut = cut_whole_chunks(end - i, d);
        i += cut, d += cut;
        if (cut > 0) continue;
      }
      if (chunk_.pending == 0 && !start_chunk()) return i;
      const auto n = static_cast<unsigned>(std::min<std::size_t>(chunk_.pending, end - i));
      read_fields(chunk_.width_code, bits_, d, n);
      chunk_.pending -= n;
      i += n;
      d += n;
    }
    return i;
  }

private:
  // Values of the chunk loop's last chunk that lie past the pixels it was
  // asked for: the next pixels' differences.
  struct Carried {
    std::int16_t d[kMaxChunkValues + kChunkSlack];
    std::size_t from = 0, to = 0;
  };

  // Moves up to `want` carried values to d; returns how many.
  std::size_t take_carried(std::size_t want, std::int16_t *d) {
    const std::size_t n = std::min(want, carried_.to - carried_.from);
    std::memcpy(d, carried_.d + carried_.from, n * sizeof(std::int16_t));
    carried_.from += n;
    return n;
  }

  // Cuts whole chunks from the reader's position (a chunk's header) into
  // d with the fast chunk loop, while the window holds the widest chunk
  // with room to spare, until at least `want` values are cut; values past
  // `want` are carried.  Returns the values put in d (0 when no chunk lay
  // so far from the end of the file's bytes, or the bytes of the position
  // have left the window).
  std::size_t cut_whole_chunks(std::size_t want, std::int16_t *d) {
    if (file_ended_) return 0;
    // The position: the byte that holds it and its bit there.
    const std::uint8_t *at = bits_.next - (bits_.bitsleft + 7) / 8;
    const unsigned bit = (8 - bits_.bitsleft % 8) % 8;
    if (at < held_from_) return 0;
    const std::uint8_t *data = input_.window(at, kFastWindow);
    // The bytes before the window stay where they were unless it moved.
    if (data != at) held_from_ = data;
    bits_ = BitReader::at(data, bit);
    const std::ptrdiff_t room = input_.file_bytes_from(data) - static_cast<std::ptrdiff_t>(kChunkReach);
    if (room <= 0) return 0;
    const ChunksCut cut = cut_chunks(fields_, data, bit, static_cast<std::uint64_t>(room) * 8, d, want);
    bits_ = BitReader::at(data, cut.bit);
    if (cut.values > want) {
      carried_.from = 0;
      carried_.to = cut.values - want;
      std::memcpy(carried_.d, d + want, carried_.to * sizeof(std::int16_t));
      return want;
    }
    return cut.values;
  }

  // Makes the whole chunk readable in the window, then reads its header.
  // Returns false when the file holds no further header.
  bool start_chunk() {
    if (file_ended_) return false;
    const std::uint8_t *next = input_.window(bits_.next, kChunkWindow);
    // The bytes before the window stay where they were unless it moved.
    if (next != bits_.next) held_from_ = next;
    bits_.next = next;
    bits_.refill();
    const std::ptrdiff_t held_bytes = input_.file_bytes_from(bits_.next);
    chunk_ = bits_.chunk_header();
    // A window of the file's own bytes holds the widest chunk; only near the
    // end of the file is the chunk measured against it.
    if (held_bytes < static_cast<std::ptrdiff_t>(kChunkWindow)) [[unlikely]]
      return fit_to_file(held_bytes * 8 + bits_.bitsleft + kChunkHeaderBits);
    return true;
  }

  // Keeps of the chunk just started only the values whose whole field lies
  // in the file, given the bits of the file from its header on; the file
  // ends with it when some are missing.  False when the header itself is
  // not wholly in the file.
  bool fit_to_file(std::ptrdiff_t held_bits) {
    if (held_bits < static_cast<std::ptrdiff_t>(kChunkHeaderBits)) return false;
    const unsigned width = bitdecode[chunk_.width_code];
    const std::ptrdiff_t field_bits = held_bits - kChunkHeaderBits;
    if (width != 0 && field_bits < static_cast<std::ptrdiff_t>(chunk_.pending * width)) {
      chunk_.pending = static_cast<unsigned>(field_bits / width);
      file_ended_ = true;
    }
    return true;
  }

  PackedInput &input_;
  std::int16_t *image_;
  std::ptrdiff_t x_;
  FieldCut fields_;
  BitReader bits_;
  // Every byte from here to the window's end is the stream's byte at that
  // place: the window, and the bytes before it back to where the window
  // last moved to (or the data's start).
  const std::uint8_t *held_from_;
  Chunk chunk_;
  Carried carried_;
  bool file_ended_ = false;
};

// Decodes pixels [first, total) (first > x) with the decoder: through
// terms, a row or a piece of one at a time, when rows are wide enough for
// lanes and memory for the terms is there; else pixel after pixel.
std::size_t decode_four_neighbour(Decoder &decoder, std::size_t first, std::size_t total,
                                  std::size_t x, const Kernel &kernel) {
  const std::size_t piece = std::min(x, kPiece);
  if (piece < kLanes * kMinLane) return decoder.decode<FourNeighbourPrediction>(first, total);
  const Owned<std::int32_t> sums = allocate<std::int32_t>(piece);
  const Owned<std::int16_t> d = allocate<std::int16_t>(piece + kMaxChunkValues + kChunkSlack);
  if (!sums || !d) return decoder.decode<FourNeighbourPrediction>(first, total);
  WideRows wide(piece, kernel);
  return decoder.decode_rows(first, total, {sums.get(), d.get()}, piece, wide);
}

} // namespace

std::size_t unpack_word(PackedInput &input, std::int32_t x, std::int32_t y, std::int16_t *image,
                        const Kernel &kernel) {
  const auto total = static_cast<std::size_t>(pixel_count(x, y));
  if (total == 0) return 0;
  // Pixels 0 to x (the first row and the first pixel of the second) are
  // predicted from the left, all later ones from four neighbours.
  const std::size_t first = std::min(total, static_cast<std::size_t>(x) + 1);
  Decoder decoder(input, image, x, kernel);
  std::size_t decoded = decoder.decode<LeftPrediction>(0, first);
  if (decoded == first) decoded = decode_four_neighbour(decoder, first, total, x, kernel);
  std::fill(image + decoded, image + total, std::int16_t{0});
  return decoded;
}

} // namespace spot::crunch
