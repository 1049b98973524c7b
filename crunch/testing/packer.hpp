// A small packer for tests, fuzz seeds and benchmarks: any chunk layout,
// and a greedy one, written independently of the library's writer.  Streams
// are built byte by byte, least significant bit first, so they come out the
// same on every machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/testing/files.hpp"

namespace spot::crunch::testing {

// Bits written least significant first; the last byte is padded with zeros.
class BitWriter {
public:
  // Appends the low `bits` bits of value (bits from 0 to 32).
  void put(std::uint32_t value, unsigned bits);
  std::vector<std::uint8_t> finish();

private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pending_ = 0; // bits not yet in bytes_, first in bit 0
  unsigned count_ = 0;        // how many, always below 8 between calls
};

// A chunk's header: 2^exponent values (exponent 0 to 7), each a field of
// bitdecode[width_code] bits (width_code 0 to 7).
struct Chunk {
  unsigned exponent = 0;
  unsigned width_code = 0;
  bool operator==(const Chunk &) const = default;
};

// The prediction differences of an x-by-y image, from diff_words called
// run after run.
std::vector<std::int32_t> differences(std::span<const std::int16_t> image, int x, int y);

// The smallest width code whose field holds v exactly (0 only for v = 0).
unsigned narrowest_width_code(std::int32_t v);

// Writes values chunk by chunk.  Each chunk takes the next 2^exponent
// values; the last may announce more than remain and then holds only those.
// A value wider than its chunk's field is cut to the field's low bits.
// Chunks left over once the values are used up are not written.
std::vector<std::uint8_t> pack_chunks(std::span<const std::int32_t> values,
                                      std::span<const Chunk> chunks);

// How many of `values` values packed with chunks (as pack_chunks writes
// them) lie wholly in the first `bytes` bytes: the values up to the last
// whose field, and its chunk's header, ends there.
std::size_t values_held(std::span<const Chunk> chunks, std::size_t values, std::size_t bytes);

// A layout for values: each chunk the narrowest width for its values, its
// size the one that costs the fewest bits per value (the larger on a tie).
std::vector<Chunk> choose_chunks(std::span<const std::int32_t> values);

// pack_chunks with choose_chunks.
std::vector<std::uint8_t> pack(std::span<const std::int32_t> values);

// The packed data of an x-by-y image.
std::vector<std::uint8_t> pack_image(std::span<const std::int16_t> image, int x, int y);

// "CCP4 packed image, X: %04d, Y: %04d" and its newline.
std::string header_line(int x, int y);

// A whole packed file: text_before (lines of text, each ending in a
// newline), the header line, then the packed data.
std::string packed_file(std::span<const std::int16_t> image, int x, int y,
                        std::string_view text_before = {});

using spot::host::write_file;

void write_packed_file(const std::filesystem::path &path, std::span<const std::int16_t> image,
                       int x, int y, std::string_view text_before = {});

// A detector-like x-by-y image: a smooth noisy background, `spots` Gaussian
// spots of which the strongest saturate at 32767, a few dead pixels at -1
// and a row of negative pixels where detector modules meet.  A seed gives
// the same image each time (across machines up to the last bits of the
// maths library).
std::vector<std::int16_t> detector_image(int x, int y, int spots, std::uint32_t seed);

// A photon-counting x-by-y frame: a background of 0.3 counts at the edges
// to 3 at the centre, Poisson-distributed (mostly zeros and ones), and
// `spots` spots of up to a few thousand counts.  A seed gives the same frame
// each time, as detector_image does.
std::vector<std::int16_t> photon_counting_image(int x, int y, int spots, std::uint32_t seed);

// An x-by-y frame of Poisson counts of one mean (below about 700): flat
// noise, the hardest frame for the packer.  A seed gives the same frame
// each time, as detector_image does.
std::vector<std::int16_t> poisson_image(int x, int y, double mean, std::uint32_t seed);

// n pixels drawn uniformly from lo to hi; a seed gives the same pixels each
// time.
std::vector<std::int16_t> random_pixels(std::size_t n, int lo, int hi, std::uint32_t seed);

} // namespace spot::crunch::testing
