// crunch_fuzz_seeds loader|decoder|encoder FOLDER
// Writes the seed corpus of crunch_loader_fuzzer (whole packed files, with
// the header variants the loader tests use), of crunch_decoder_fuzzer (x
// and y as two 16-bit little-endian numbers, then packed data) or of
// crunch_encoder_fuzzer (x - 1 in two bytes, y - 1 in one, then the
// pixels) into FOLDER.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crunch/format.hpp"
#include "crunch/testing/packer.hpp"

namespace {

using namespace spot::crunch::testing;
using Pixels = std::vector<std::int16_t>;

struct Sample {
  Pixels image;
  int x, y;
};

// Small images with known bytes, a detector image, noise that needs the
// wide fields, a flat image (width code 0), one row and one column.
std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({{5, 7, 4, 6}, 2, 2});
  s.push_back({{-1, -2, -2, 0}, 2, 2});
  s.push_back({detector_image(64, 48, 6, 1), 64, 48});
  Pixels noise(40 * 30);
  std::uint32_t state = 12345;
  for (std::int16_t &p : noise) {
    state = state * 1664525u + 1013904223u;
    p = static_cast<std::int16_t>(state >> 16);
  }
  s.push_back({noise, 40, 30});
  s.push_back({Pixels(100 * 20, 123), 100, 20});
  s.push_back({Pixels{3, -4, 5, 300, -32768, 32767, 0}, 7, 1});
  s.push_back({Pixels{10, 20, 30, 40, 50}, 1, 5});
  return s;
}

std::string bytes_of(const std::vector<std::uint8_t> &v) { return {v.begin(), v.end()}; }

void loader_seeds(const std::filesystem::path &dir) {
  int n = 0;
  auto seed = [&](std::string_view contents) {
    write_file(dir / ("loader-" + std::to_string(n++)), contents);
  };
  for (const Sample &s : samples()) seed(packed_file(s.image, s.x, s.y));

  const Sample small = samples()[0];
  const std::string data = bytes_of(pack_image(small.image, small.x, small.y));
  seed(packed_file(small.image, 2, 2, "text before\n\n"));
  seed("CCP4 packed image, X: 0002, Y: 0002\r\n" + data);
  seed("\t CCP4\tpacked  image,X:2,Y:2\n" + data);
  seed(std::string(4095, 'a') + header_line(2, 2) + data);   // header piece of its own
  seed(std::string(4094, 'a') + header_line(2, 2) + data);   // header cut across pieces
  seed("CCP4 packed image, X: 00002, Y: 0002\n" + header_line(2, 2) + data);
  seed("CCP4 packed image, X: 0002, Y: abcd\n" + header_line(2, 2) + data);
  seed("CCP4 packed image, X: 0000, Y: 0002\n" + data);
  seed("CCP4 packed image, X: -002, Y: 0002\n" + data);
  seed(header_line(2, 2) + data + header_line(1, 1) + data);
  seed("CCP4 packed image, X: 0002, Y: 0002"); // no final newline
  const Sample detector = samples()[2];
  const std::string file = packed_file(detector.image, detector.x, detector.y);
  for (const std::size_t part : {file.size() / 2, file.size() - 1}) seed(file.substr(0, part));
  seed(header_line(2, 2));                      // no data at all
  seed(header_line(2, 2) + data.substr(0, 2));  // the last field missing
}

void decoder_seeds(const std::filesystem::path &dir) {
  int n = 0;
  auto seed = [&](int x, int y, const std::vector<std::uint8_t> &data) {
    std::string s = {char(x & 0xFF), char(x >> 8 & 0xFF), char(y & 0xFF), char(y >> 8 & 0xFF)};
    write_file(dir / ("decoder-" + std::to_string(n++)), s + bytes_of(data));
  };
  for (const Sample &s : samples()) seed(s.x, s.y, pack_image(s.image, s.x, s.y));

  // Every chunk header once, each over values that fit its width, and a last
  // chunk that announces 128 values when 3 remain.
  std::vector<std::int32_t> values;
  std::vector<Chunk> chunks;
  for (unsigned code = 0; code < 8; ++code)
    for (unsigned exponent = 0; exponent < 8; ++exponent) {
      chunks.push_back({exponent, code});
      const std::int32_t v = code == 0 ? 0 : -(1 << (spot::crunch::bitdecode[code] - 2));
      values.insert(values.end(), std::size_t{1} << exponent, v);
    }
  seed(51, 40, pack_chunks(values, chunks)); // 8 x 255 values
  const std::vector<std::int32_t> three = {7, -8, 1};
  const Chunk wide_last[] = {{7, 1}};
  seed(3, 1, pack_chunks(three, wide_last));
  seed(0, 5, {0xFF});
  seed(-3, 4, {0x4A, 0x49, 0x07});
}

void encoder_seeds(const std::filesystem::path &dir) {
  int n = 0;
  for (const Sample &s : samples()) {
    std::string seed = {char((s.x - 1) & 0xFF), char((s.x - 1) >> 8), char(s.y - 1)};
    for (const std::int16_t v : s.image) seed += {char(v & 0xFF), char(v >> 8 & 0xFF)};
    write_file(dir / ("encoder-" + std::to_string(n++)), seed);
  }
}

} // namespace

int main(int argc, char **argv) {
  const std::string_view kind = argc == 3 ? argv[1] : "";
  if (kind == "loader")
    loader_seeds(argv[2]);
  else if (kind == "decoder")
    decoder_seeds(argv[2]);
  else if (kind == "encoder")
    encoder_seeds(argv[2]);
  else {
    std::fprintf(stderr, "usage: crunch_fuzz_seeds loader|decoder|encoder FOLDER\n");
    return 1;
  }
  return 0;
}
