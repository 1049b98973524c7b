/*
 * Builds packed test streams independently of the library's writer. differences turns an image
 * into prediction differences through diff_words, choose_chunks picks a greedy chunk layout, and
 * pack_chunks writes each chunk's header and fields through BitWriter, least significant bit
 * first. packed_file puts the caller's text and the header line in front of the data. values_held
 * repeats pack_chunks' bit layout to count the values that fit in a byte prefix. The image
 * generators seed mt19937 and build frames that depend only on the seed.
 */
#include "crunch/testing/packer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "crunch/format.hpp"

namespace spot::crunch::testing {

void BitWriter::put(std::uint32_t value, unsigned bits) {
  // Masking with setbits keeps bits above the field out of pending_. count_ stays below 8 between
  // calls, so up to 39 live bits fit in the 64-bit word. For example, with count_ 5, putting 4
  // bits gives count_ 9: one byte is flushed and count_ returns to 1.
  pending_ |= std::uint64_t{value & setbits[bits]} << count_;
  count_ += bits;
  for (; count_ >= 8; count_ -= 8, pending_ >>= 8)
    bytes_.push_back(static_cast<std::uint8_t>(pending_));
}

std::vector<std::uint8_t> BitWriter::finish() {
  // The bits above count_ are already zero after the shifts in put, so the partial last byte is
  // padded with zeros.
  if (count_) bytes_.push_back(static_cast<std::uint8_t>(pending_));
  pending_ = 0;
  count_ = 0;
  return std::move(bytes_);
}

std::vector<std::int32_t> differences(std::span<const std::int16_t> image, int x, int y) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(pixel_count(x, y)));
  for (std::size_t start = 0; start < out.size();) {
    std::int32_t *first = out.data() + start;
    const std::int32_t *last =
        diff_words(image.data(), x, y, first, static_cast<std::int32_t>(start));
    // diff_words returns a pointer to the last value it wrote, so the next run starts just after
    // it. For example, five values written from start 0 give last = first + 4 and a new start of
    // 5.
    start += static_cast<std::size_t>(last - first) + 1;
  }
  return out;
}

namespace {

bool fits(std::int32_t v, unsigned width) {
  // A zero-width field holds only 0.
  if (width == 0) return v == 0;
  // Every int32 fits, and this also keeps the shift below from reaching bit 31.
  if (width == 32) return true;
  const std::int32_t half = std::int32_t{1} << (width - 1);
  // This is the two's-complement range. For width 4, half is 8, so -8 to 7 fit.
  return -half <= v && v < half;
}

} // namespace

unsigned narrowest_width_code(std::int32_t v) {
  unsigned code = 0;
  while (!fits(v, bitdecode[code])) ++code;
  return code;
}

std::vector<std::uint8_t> pack_chunks(std::span<const std::int32_t> values,
                                      std::span<const Chunk> chunks) {
  BitWriter out;
  std::size_t i = 0;
  for (const Chunk &chunk : chunks) {
    // Chunks left once the values run out write nothing, not even a header.
    if (i == values.size()) break;
    out.put(chunk.exponent | chunk.width_code << 3, kChunkHeaderBits);
    // The min lets the last chunk announce more values than remain and hold only those.
    const std::size_t end = std::min(values.size(), i + (std::size_t{1} << chunk.exponent));
    for (; i < end; ++i)
      out.put(static_cast<std::uint32_t>(values[i]), bitdecode[chunk.width_code]);
  }
  return out.finish();
}

std::size_t values_held(std::span<const Chunk> chunks, std::size_t values, std::size_t bytes) {
  std::uint64_t end = 0; // bit after the last field so far
  std::size_t held = 0, i = 0;
  for (const Chunk &chunk : chunks) {
    end += kChunkHeaderBits;
    // Header bits still add up for chunks past the last value, but held can no longer change.
    for (std::size_t k = 0; k < std::size_t{1} << chunk.exponent && i < values; ++k, ++i) {
      end += bitdecode[chunk.width_code];
      // A value counts only if its field ends within bytes * 8 bits. For example, with bytes 2, a
      // field ending at bit 17 is left out.
      if (end <= 8 * std::uint64_t{bytes}) held = i + 1;
    }
  }
  return held;
}

std::vector<Chunk> choose_chunks(std::span<const std::int32_t> values) {
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < values.size();) {
    Chunk best;
    // The first size tried is always taken, because the inner loop runs at least once while values
    // remain.
    double best_cost = HUGE_VAL;
    std::size_t best_count = 0;
    unsigned code = 0; // widest code among the values covered so far
    std::size_t covered = 0;
    // Sizes 1, 2, 4 and so on up to 128 are tried. code grows over the widening prefix, so each
    // value is scanned only once.
    for (unsigned p = 0; p < 8 && covered < values.size() - i; ++p) {
      // The last chunk is clipped to what remains. With 3 values left, the counts tried are 1, 2
      // and 3, and the exponent for 3 is 2.
      const std::size_t count = std::min(values.size() - i, std::size_t{1} << p);
      for (; covered < count; ++covered)
        code = std::max(code, narrowest_width_code(values[i + covered]));
      const double cost =
          (kChunkHeaderBits + static_cast<double>(count) * bitdecode[code]) / count;
      // Using <= makes a later, larger chunk win a tie.
      if (cost <= best_cost) {
        best = {p, code};
        best_cost = cost;
        best_count = count;
      }
    }
    chunks.push_back(best);
    i += best_count;
  }
  return chunks;
}

std::vector<std::uint8_t> pack(std::span<const std::int32_t> values) {
  return pack_chunks(values, choose_chunks(values));
}

std::vector<std::uint8_t> pack_image(std::span<const std::int16_t> image, int x, int y) {
  return pack(differences(image, x, y));
}

std::string header_line(int x, int y) {
  char line[64];
  // %04d pads each size to at least four digits.
  std::snprintf(line, sizeof line, "CCP4 packed image, X: %04d, Y: %04d\n", x, y);
  return line;
}

std::string packed_file(std::span<const std::int16_t> image, int x, int y,
                        std::string_view text_before) {
  const std::vector<std::uint8_t> data = pack_image(image, x, y);
  std::string file(text_before);
  file += header_line(x, y);
  file.append(data.begin(), data.end());
  return file;
}

void write_packed_file(const std::filesystem::path &path, std::span<const std::int16_t> image,
                       int x, int y, std::string_view text_before) {
  write_file(path, packed_file(image, x, y, text_before));
}

std::vector<std::int16_t> detector_image(int x, int y, int spots, std::uint32_t seed) {
  // Integer draws from mt19937 only: the distributions of <random> differ
  // between standard libraries.
  std::mt19937 rng(seed);
  // A modulo of raw mt19937 output gives the same draws with every standard library.
  auto uniform = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
  const auto nx = static_cast<std::size_t>(x);
  std::vector<double> level(nx * static_cast<std::size_t>(y));
  for (int j = 0; j < y; ++j)
    for (int i = 0; i < x; ++i) {
      // Background falling off from the centre, with Poisson-like noise.
      const double dx = i - x / 2.0, dy = j - y / 2.0;
      // The background is 200 at the centre and falls toward 40 far from it.
      const double background = 40.0 + 160.0 / (1.0 + (dx * dx + dy * dy) / (x * x / 16.0 + 1));
      // The noise is spread over about -1.7 to 1.7. Scaling it by sqrt(background) makes the
      // spread grow like a Poisson count's.
      const double noise = (uniform(0, 1 << 20) / double(1 << 20) - 0.5) * 3.4;
      level[j * nx + i] = background + noise * std::sqrt(background);
    }
  for (int s = 0; s < spots; ++s) {
    const int cx = uniform(0, x - 1), cy = uniform(0, y - 1);
    // Exponents of 2.00 to 5.00 give peaks of 100 to 100000.
    const double peak = std::pow(10.0, uniform(200, 500) / 100.0); // 100 to 100000
    const double sigma = uniform(8, 25) / 10.0;
    // Sigma runs from 0.8 to 2.5, which gives radii of 4 to 11 pixels.
    const int r = static_cast<int>(4 * sigma) + 1;
    for (int j = std::max(0, cy - r); j <= std::min(y - 1, cy + r); ++j)
      for (int i = std::max(0, cx - r); i <= std::min(x - 1, cx + r); ++i) {
        const double d2 = (i - cx) * (i - cx) + (j - cy) * (j - cy);
        level[j * nx + i] += peak * std::exp(-d2 / (2 * sigma * sigma));
      }
  }
  std::vector<std::int16_t> image(level.size());
  for (std::size_t k = 0; k < level.size(); ++k)
    image[k] = static_cast<std::int16_t>(std::min(32767.0, std::floor(level[k])));
  // At least one pixel is set to -1, and a pixel may be drawn twice.
  for (int k = 0; k < x * y / 10000 + 1; ++k) image[rng() % image.size()] = -1;
  const std::size_t gap = nx * static_cast<std::size_t>(y / 2);
  // Row y / 2 becomes -2.
  for (std::size_t i = 0; i < nx; ++i) image[gap + i] = -2;
  return image;
}

namespace {

// A Poisson count of mean m (below about 700), by inversion of one 32-bit
// draw: one draw per count whatever the mean, and only integer draws from
// mt19937 (see detector_image).
int poisson_count(std::mt19937 &rng, double m) {
  // u lies in [0, 1).
  const double u = rng() / 4294967296.0;
  double p = std::exp(-m), below = p;
  int k = 0;
  // k grows until the cumulative probability passes u. For m 1 and u 0.5, below rises from 0.368
  // to 0.736, giving k 1. The p > 0 test stops the loop if the terms underflow to zero.
  while (u >= below && p > 0) {
    ++k;
    p *= m / k;
    below += p;
  }
  return k;
}

} // namespace

std::vector<std::int16_t> photon_counting_image(int x, int y, int spots, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto nx = static_cast<std::size_t>(x);
  std::vector<double> mean(nx * static_cast<std::size_t>(y));
  for (int j = 0; j < y; ++j)
    for (int i = 0; i < x; ++i) {
      const double dx = (i - x / 2.0) / (x / 2.0), dy = (j - y / 2.0) / (y / 2.0);
      // The mean is 3 at the centre, about 0.84 at the middle of an edge and 0.6 at a corner.
      mean[j * nx + i] = 0.3 + 2.7 / (1.0 + 4.0 * (dx * dx + dy * dy));
    }
  for (int s = 0; s < spots; ++s) {
    const int cx = static_cast<int>(rng() % static_cast<unsigned>(x));
    const int cy = static_cast<int>(rng() % static_cast<unsigned>(y));
    // Peaks run from 1 to about 309 counts.
    const double peak = std::pow(10.0, (rng() % 250) / 100.0); // 1 to 300 counts
    const double sigma = (8 + rng() % 10) / 10.0;
    const int r = static_cast<int>(4 * sigma) + 1;
    for (int j = std::max(0, cy - r); j <= std::min(y - 1, cy + r); ++j)
      for (int i = std::max(0, cx - r); i <= std::min(x - 1, cx + r); ++i) {
        const double d2 = (i - cx) * (i - cx) + (j - cy) * (j - cy);
        mean[j * nx + i] += peak * std::exp(-d2 / (2 * sigma * sigma));
      }
  }
  std::vector<std::int16_t> image(mean.size());
  for (std::size_t k = 0; k < mean.size(); ++k)
    image[k] = static_cast<std::int16_t>(poisson_count(rng, mean[k]));
  return image;
}

std::vector<std::int16_t> poisson_image(int x, int y, double mean, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int16_t> image(static_cast<std::size_t>(x) * static_cast<std::size_t>(y));
  for (auto &v : image) v = static_cast<std::int16_t>(poisson_count(rng, mean));
  return image;
}

std::vector<std::int16_t> random_pixels(std::size_t n, int lo, int hi, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Unlike the generators above, the values come through uniform_int_distribution, whose output is
  // left to each standard library.
  std::uniform_int_distribution<int> value(lo, hi);
  std::vector<std::int16_t> p(n);
  for (auto &v : p) v = static_cast<std::int16_t>(value(rng));
  return p;
}

} // namespace spot::crunch::testing
