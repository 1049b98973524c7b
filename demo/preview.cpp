/*
 * Renders an Image as an RGB PNG through libpng's simplified write API. Canvas holds tightly
 * packed RGB rows at kZoom times the image size, and set drops points off the canvas, so frames
 * and labels near an edge are clipped. write_preview paints log-scaled grey, then a frame and a
 * numbered label per spot, then writes the file.
 */
#include "demo/preview.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace spot::demo {

namespace {

constexpr int kZoom = 2;

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kFrame{255, 40, 40};

class Canvas {
public:
  Canvas(int width, int height)
      : width_(width), height_(height), rgb_(static_cast<std::size_t>(width) * height * 3) {}

  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
    rgb_[at] = c.r;
    rgb_[at + 1] = c.g;
    rgb_[at + 2] = c.b;
  }

  void frame(int x0, int y0, int x1, int y1, Rgb c) {
    for (int x = x0; x <= x1; ++x) set(x, y0, c), set(x, y1, c);
    for (int y = y0; y <= y1; ++y) set(x0, y, c), set(x1, y, c);
  }

  void write_png(const std::string &path) const {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width_);
    png.height = static_cast<png_uint_32>(height_);
    png.format = PNG_FORMAT_RGB;
    // Row stride 0 makes libpng take each row as width times three bytes, the layout set uses for
    // rgb_.
    const bool ok = png_image_write_to_file(&png, path.c_str(), 0, rgb_.data(), 0, nullptr);
    if (!ok) throw std::runtime_error("cannot write " + path + ": " + png.message);
  }

private:
  int width_, height_;
  std::vector<std::uint8_t> rgb_;
};

// Digits 3 font pixels wide and 5 high, each row's bits from the left.
constexpr std::array<std::array<std::uint8_t, 5>, 10> kDigits = {{
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 3, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
}};
constexpr int kFontScale = 2;                        // canvas pixels per font pixel
constexpr int kDigitAdvance = 4 * kFontScale;        // a digit and a column of space
constexpr int kLabelHeight = 5 * kFontScale;

// Writes number with its top-left corner at (x, y), on a black background
// one font pixel wider all round, so it reads over bright pixels too.
void label(Canvas &canvas, int x, int y, int number, Rgb colour) {
  const std::string digits = std::to_string(number);
  // The last digit has no trailing space column; for "12", 2*8 - 2 = 14 canvas pixels.
  const int width = static_cast<int>(digits.size()) * kDigitAdvance - kFontScale;
  for (int dy = -kFontScale; dy < kLabelHeight + kFontScale; ++dy)
    for (int dx = -kFontScale; dx < width + kFontScale; ++dx) canvas.set(x + dx, y + dy, {0, 0, 0});
  for (std::size_t d = 0; d < digits.size(); ++d)
    for (int row = 0; row < 5; ++row)
      for (int column = 0; column < 3; ++column) {
        // Bit 2 - column of the row value is tested, so a value of 4 lights only the left column.
        if (!(kDigits[static_cast<std::size_t>(digits[d] - '0')][static_cast<std::size_t>(row)] >> (2 - column) & 1))
          continue;
        for (int sy = 0; sy < kFontScale; ++sy)
          for (int sx = 0; sx < kFontScale; ++sx)
            canvas.set(x + static_cast<int>(d) * kDigitAdvance + column * kFontScale + sx,
                       y + row * kFontScale + sy, colour);
      }
}

// log(1 + counts) spreads background and strong spots over the grey scale.
std::uint8_t grey(int counts, double log_top) {
  if (counts <= 0) return 0;
  // Dividing by log_top maps the image maximum to 255; with top 999, counts 99 give 255 * ln 100 /
  // ln 1000 = 170.
  return static_cast<std::uint8_t>(std::lround(255.0 * std::log1p(counts) / log_top));
}

} // namespace

void write_preview(const std::string &path, const Image &image, const std::vector<Spot> &spots) {
  Canvas canvas(image.width * kZoom, image.height * kZoom);
  // The floor of 1 keeps log_top positive, so an image whose pixels are all 0 or below divides by
  // log 2, not zero.
  const int top = std::max(1, static_cast<int>(*std::max_element(image.pixels.begin(),
                                                                  image.pixels.end())));
  const double log_top = std::log1p(top);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t g = grey(image.at(x, y), log_top);
      for (int dy = 0; dy < kZoom; ++dy)
        for (int dx = 0; dx < kZoom; ++dx) canvas.set(x * kZoom + dx, y * kZoom + dy, {g, g, g});
    }
  int row = 0;
  for (const Spot &s : spots) {
    // The frame runs one canvas pixel outside the box on every side; with kBoxHalf 7 and spot x
    // 20, the box covers canvas x 26..55 and the frame sits at 25 and 56.
    const int left = (s.x - kBoxHalf) * kZoom - 1, top = (s.y - kBoxHalf) * kZoom - 1;
    const int bottom = (s.y + kBoxHalf + 1) * kZoom;
    canvas.frame(left, top, (s.x + kBoxHalf + 1) * kZoom, bottom, kFrame);
    // The table's row number above the box, or below it at the top edge.
    const int above = top - kLabelHeight - 2 * kFontScale;
    // above is 14 pixels over the frame; it needs room for the label's 2-pixel black backing,
    // otherwise the label goes 4 below the frame's bottom.
    label(canvas, left + 1, above >= kFontScale ? above : bottom + 2 * kFontScale, ++row, kFrame);
  }
  canvas.write_png(path);
}

} // namespace spot::demo
