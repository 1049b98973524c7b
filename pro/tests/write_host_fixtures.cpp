// write_host_fixtures DIR
// Writes the packed images that the GDL and Python tests read through the
// real host:
//   image.pck       a detector-like image
//   header_*.pck    small images behind header lines that the loader
//                   accepts or passes over
//   truncated.pck   image.pck with the second half of its packed data cut
//                   off, and header_only.pck with all of it (not in the
//                   index)
// The index packed.txt gives, one line each, "NAME X Y": the dimensions the
// loader settles on, 0 0 when it finds no header.  Where both are positive
// NAME.raw holds the pixels (16-bit two's complement, least significant byte
// first, X values per row).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crunch/testing/packer.hpp"

namespace {

using spot::crunch::testing::detector_image;
using spot::crunch::testing::header_line;
using spot::crunch::testing::pack_image;
using spot::crunch::testing::write_file;
using Pixels = std::vector<std::int16_t>;
namespace fs = std::filesystem;

std::string raw_of(const Pixels &image) {
  std::string raw;
  for (const std::int16_t v : image) {
    const auto u = static_cast<std::uint16_t>(v);
    raw += static_cast<char>(u & 0xFF);
    raw += static_cast<char>(u >> 8);
  }
  return raw;
}

std::string data_of(const Pixels &image, int x, int y) {
  const std::vector<std::uint8_t> data = pack_image(image, x, y);
  return std::string(data.begin(), data.end());
}

struct HeaderCase {
  const char *name;
  std::string text; // everything before the packed data
  int x, y;         // what the loader settles on
  bool data = true; // whether packed data follows the text
};

void write_fixtures(const fs::path &dir) {
  fs::create_directories(dir);

  constexpr int kX = 300, kY = 200;
  const Pixels image = detector_image(kX, kY, 40, 6);
  const std::string data = data_of(image, kX, kY);
  write_file(dir / "image.pck", "detector frame 6\n" + header_line(kX, kY) + data);
  write_file(dir / "image.raw", raw_of(image));
  write_file(dir / "truncated.pck", header_line(kX, kY) + data.substr(0, data.size() / 2));
  write_file(dir / "header_only.pck", "detector frame 6\n" + header_line(kX, kY));
  // Files written long ago: a short one is truncated, not still being
  // written, however soon after this the tests read it.
  for (const char *name : {"truncated.pck", "header_only.pck"})
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::ofstream index(dir / "packed.txt", std::ios::trunc);
  index << "image " << kX << ' ' << kY << '\n';

  // A small image that every accepted header below precedes, and a second
  // one of other dimensions for headers that the loader must pass over.
  constexpr int kSmallX = 24, kSmallY = 16, kOtherX = 20, kOtherY = 12;
  const std::string header = header_line(kSmallX, kSmallY);
  const std::string x4095(4095, 'x');
  const HeaderCase cases[] = {
      {"plain", header, kSmallX, kSmallY},
      {"text_before", "\n# frame 12\n\nexposure 30 s\n" + header, kSmallX, kSmallY},
      {"white_space", "  CCP4 \t packed  image,\tX:\t24,Y:16   \n", kSmallX, kSmallY},
      {"crlf", "CCP4 packed image, X: 0024, Y: 0016\r\n", kSmallX, kSmallY},
      {"signed", "CCP4 packed image, X: +024, Y: +016\n", kSmallX, kSmallY},
      {"y_missing_first", "CCP4 packed image, X: 0024, Y: none\n" + header, kSmallX, kSmallY},
      {"five_digits_first", "CCP4 packed image, X: 00024, Y: 0016\n" + header, kSmallX, kSmallY},
      {"zero_first", "CCP4 packed image, X: 0000, Y: 0016\n" + header, kSmallX, kSmallY},
      // After 4095 characters the header text starts a piece of its own.
      {"after_4095", x4095 + header, kSmallX, kSmallY},
      // After 4094 it is split across two pieces and never matched: the
      // header on the next line counts.
      {"split_by_4094", x4095.substr(1) + header + header_line(kOtherX, kOtherY), kOtherX,
       kOtherY},
      {"no_header", "a text line\nanother\n", 0, 0},
      {"negative", "CCP4 packed image, X: -024, Y: 0016\n", -24, 16},
      // The header as the file's last line, without its newline.
      {"unterminated", "comment\nCCP4 packed image, X: 0024, Y: 0016", 0, 0, false},
  };
  const Pixels small = detector_image(kSmallX, kSmallY, 3, 7);
  const Pixels other = detector_image(kOtherX, kOtherY, 3, 8);
  for (const HeaderCase &c : cases) {
    const bool is_other = c.x == kOtherX && c.y == kOtherY;
    const Pixels &packed = is_other ? other : small;
    const int px = is_other ? kOtherX : kSmallX, py = is_other ? kOtherY : kSmallY;
    const std::string file = std::string("header_") + c.name;
    write_file(dir / (file + ".pck"), c.data ? c.text + data_of(packed, px, py) : c.text);
    if (c.x > 0 && c.y > 0) write_file(dir / (file + ".raw"), raw_of(packed));
    index << file << ' ' << c.x << ' ' << c.y << '\n';
  }
  write_file(dir / "header_empty.pck", "");
  index << "header_empty 0 0\n";
  if (!index.flush()) throw std::runtime_error("cannot write the index in " + dir.string());
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_host_fixtures DIR\n");
    return 1;
  }
  try {
    write_fixtures(argv[1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "write_host_fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}
