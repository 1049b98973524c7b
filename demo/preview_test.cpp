// The preview's labels: each box carries its spot's row in the table, drawn
// in the frame's colour above the box (below it where the box touches the
// top), so that a reader matches boxes to the printed rows.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "demo/preview.hpp"
#include "host/testing/files.hpp"

namespace {

using spot::demo::Image;
using spot::demo::Spot;

struct Rgb {
  std::vector<std::uint8_t> bytes;
  int width = 0;
  bool red(int x, int y) const {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return bytes[at] == 255 && bytes[at + 1] == 40 && bytes[at + 2] == 40;
  }
};

Rgb read_png(const std::string &path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&png, path.c_str())) << png.message;
  png.format = PNG_FORMAT_RGB;
  Rgb rgb{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png)), static_cast<int>(png.width)};
  EXPECT_TRUE(png_image_finish_read(&png, nullptr, rgb.bytes.data(), 0, nullptr)) << png.message;
  return rgb;
}

// The label's font pixels as rows of '#' and '.', read at every other
// canvas pixel (the font is drawn two canvas pixels a font pixel).
std::vector<std::string> glyphs(const Rgb &rgb, int x, int y, int columns) {
  std::vector<std::string> rows;
  for (int row = 0; row < 5; ++row) {
    std::string line;
    for (int column = 0; column < columns; ++column) line += rgb.red(x + 2 * column, y + 2 * row) ? '#' : '.';
    rows.push_back(line);
  }
  return rows;
}

TEST(Preview, LabelsBoxesWithTheirRows) {
  Image image{80, 60, std::vector<std::int32_t>(80 * 60, 100)};
  std::vector<Spot> spots(12);
  for (std::size_t i = 0; i < spots.size(); ++i) spots[i].x = 60, spots[i].y = 40;
  spots[0].x = 20, spots[0].y = 30; // label above the box
  spots[11].x = 40, spots[11].y = 7; // the box touches the top: label below
  const spot::host::ScratchFolder dir("demo-preview");
  const std::string path = (dir / "preview.png").string();
  spot::demo::write_preview(path, image, spots);
  const Rgb rgb = read_png(path);
  // Box of spot 1: left edge at canvas x (20 - 7) * 2 - 1 = 25, top at 45;
  // the label starts one pixel right of the edge, 14 pixels above the top.
  EXPECT_EQ(glyphs(rgb, 26, 45 - 14, 3), (std::vector<std::string>{".#.", "##.", ".#.", ".#.", "###"}));
  // Box of spot 12: left at 65, bottom at (7 + 8) * 2 = 30; the label 4 below.
  EXPECT_EQ(glyphs(rgb, 66, 30 + 4, 7),
            (std::vector<std::string>{".#..###", "##....#", ".#..###", ".#..#..", "###.###"}));
}

} // namespace
