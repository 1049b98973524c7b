// rawread_fuzz_seeds FOLDER
// Writes the seed corpus of rawread_fuzzer into FOLDER: the reader, count,
// offset and scale of the reader tests' cases, each followed by a short file.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Seed {
  std::uint8_t reader; // as the fuzzer reads byte 0
  std::int32_t count, offset;
  float scale;
  std::vector<std::uint8_t> file;
};

void put32(std::string &s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> 8 * i & 0xFF);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rawread_fuzz_seeds FOLDER\n");
    return 1;
  }
  std::vector<std::uint8_t> ramp;
  for (int i = 0; i < 200; ++i) ramp.push_back(static_cast<std::uint8_t>(i * 37));
  const std::vector<std::uint8_t> order = {0x34, 0x12, 0xFF, 0xFF, 0x01, 0x00};
  const Seed seeds[] = {
      {0, 3, 0, 1.0f, order},
      {1, 3, 0, 1.0f, order},
      {2, 3, 0, 0.5f, {0x03, 0x00, 0x01, 0x10, 0x01, 0x10}},
      {2, 2, 0, 0.25f, {0x50, 0xC3, 0xFF, 0xFF}},
      {2, 2, 0, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}}, // saturates
      {3, 1, 0, std::bit_cast<float>(0x7FC00000u), {0x02, 0x00}},
      {0, 100, 1, 1.0f, ramp},     // odd offset
      {1, 99, 2, 1.0f, ramp},      // skips one value
      {0, 65537, 0, 1.0f, ramp},   // two blocks, most of them past the end
      {1, 131080, 3, 1.0f, ramp},  // three
      {0, 4, 500, 1.0f, ramp},     // offset past the end
      {1, 4, -6, 1.0f, ramp},      // offset before the start: nothing read
      {0, 0, 0, 1.0f, ramp},
      {2, -1, 0, 1.0f, ramp},
      {4, 8, 0, 1.0f, ramp},       // no such file
      {0, 5, 0, 1.0f, {0x01}},     // a lone byte
      {8, 100, 1, 1.0f, ramp},     // with a status: short
      {8 | 16 | 32 | 2, 50, 0, 0.5f, ramp}, // status and a non-zero quiet
      {8 | 1, 4, -2, 1.0f, ramp},  // status of a negative offset
      {8 | 4, 3, 0, 1.0f, ramp},   // status of a missing file
      {8, -3, 0, 1.0f, ramp},      // status of a negative count
  };
  int n = 0;
  for (const Seed &s : seeds) {
    std::string bytes(1, static_cast<char>(s.reader));
    put32(bytes, static_cast<std::uint32_t>(s.count));
    put32(bytes, static_cast<std::uint32_t>(s.offset));
    put32(bytes, std::bit_cast<std::uint32_t>(s.scale));
    bytes.append(s.file.begin(), s.file.end());
    const auto path = std::filesystem::path(argv[1]) / ("raw-" + std::to_string(n++));
    if (!(std::ofstream(path, std::ios::binary) << bytes)) return 1;
  }
  return 0;
}
