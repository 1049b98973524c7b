// The packer: an image's prediction differences in the chunk layout that
// takes the fewest bits, written through an output that takes the bytes in
// pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spot::crunch {

// Receives the packed bytes in order; put returns false to stop the packing.
class PackedOutput {
public:
  virtual bool put(const std::uint8_t *bytes, std::size_t n) = 0;

protected:
  ~PackedOutput() = default;
};

enum class PackResult {
  kDone,
  kNoMemory,     // the working memory (one byte per pixel) could not be had
  kOutputFailed, // out.put returned false
};

// How the packer weighs a layout: its bits plus chunk_cost bits for every
// chunk, a price for the time each chunk costs the decoder.  0 gives the
// fewest bits the format allows; the default, chosen from the curve of size
// against load time in docs/speed.md (crunch_benchmark's BM_ChunkCost), is
// the highest that keeps the benchmark's frames within 1% of their fewest
// bits.
struct PackOptions {
  static constexpr unsigned kDefaultChunkCost = 3;
  static constexpr unsigned kMaxChunkCost = 1024;
  unsigned chunk_cost = kDefaultChunkCost; // at most kMaxChunkCost
};

// Packs the x*y pixels of image (x and y positive) into the data that
// follows a header line: every chunk's size and width chosen so that the
// whole takes the fewest bits plus options.chunk_cost bits per chunk.  The decoder reads back
// exactly these pixels, except in an image one pixel wide with more than two
// rows, whose prediction reads the pixel being decoded.  Allocates with
// malloc only; throws nothing.
PackResult pack_image(const std::int16_t *image, std::int32_t x, std::int32_t y,
                      PackedOutput &out, PackOptions options = {});

} // namespace spot::crunch
