// PNG previews, through libpng.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "spotimage/files.hpp"
#include "spotimage/images.hpp"

namespace spot::spotimage {
namespace {

// An image's pixels as values, row-major: x values per row, y rows.
struct Grid {
  std::int32_t x = 0, y = 0;
  std::vector<std::int32_t> values;
};

// The brightest pixel of each bin x bin block, the blocks at the right and
// bottom edges cut short.  The brightest rather than the mean: a spot of a
// few pixels stays as bright as it is, where a mean would spread it thin.
Grid bin_max(const Image &image, const PreviewOptions &options) {
  const std::int32_t bin = std::max(options.bin, 1);
  Grid grid{(image.x + bin - 1) / bin, (image.y + bin - 1) / bin, {}};
  grid.values.assign(std::size_t(grid.x) * grid.y, std::numeric_limits<std::int32_t>::min());
  for (std::int32_t r = 0; r < image.y; ++r) {
    const std::int16_t *row = image.pixels.data() + std::ptrdiff_t{r} * image.x;
    std::int32_t *out = grid.values.data() + std::ptrdiff_t{r / bin} * grid.x;
    for (std::int32_t c = 0; c < image.x; ++c) {
      const std::int32_t v = options.unsigned_pixels ? std::int32_t{static_cast<std::uint16_t>(row[c])}
                                                     : std::int32_t{row[c]};
      out[c / bin] = std::max(out[c / bin], v);
    }
  }
  return grid;
}

// The kWhitePercentile-th percentile of the positive values (the nearest
// rank below), at least 1.
std::int32_t white_point(const std::vector<std::int32_t> &values) {
  std::vector<std::int32_t> positive;
  std::copy_if(values.begin(), values.end(), std::back_inserter(positive),
               [](std::int32_t v) { return v > 0; });
  if (positive.empty()) return 1;
  const auto rank = static_cast<std::size_t>(kWhitePercentile / 100 * double(positive.size() - 1));
  std::nth_element(positive.begin(), positive.begin() + std::ptrdiff_t(rank), positive.end());
  return positive[rank];
}

// The grey of each value 0 to 65535: log(1 + v) / log(1 + white), 255 from
// white up.
std::vector<std::uint8_t> grey_scale(std::int32_t white) {
  std::vector<std::uint8_t> grey(65536);
  const double log_white = std::log1p(white);
  for (std::size_t v = 1; v < grey.size(); ++v)
    grey[v] = static_cast<std::uint8_t>(std::lround(std::min(255.0, 255.0 * std::log1p(double(v)) / log_white)));
  return grey;
}

} // namespace

std::string write_png_preview(const std::string &path, const Image &image,
                              const PreviewOptions &options) {
  const Grid binned = bin_max(image, options);
  const std::vector<std::uint8_t> grey_of = grey_scale(white_point(binned.values));
  std::vector<std::uint8_t> grey(binned.values.size());
  for (std::size_t i = 0; i < grey.size(); ++i)
    grey[i] = binned.values[i] <= 0 ? 0 : grey_of[static_cast<std::size_t>(binned.values[i])];
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(binned.x);
  png.height = static_cast<png_uint_32>(binned.y);
  png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, grey.data(), 0, nullptr))
    return std::string("cannot make the PNG: ") + png.message;
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, grey.data(), 0, nullptr))
    return std::string("cannot make the PNG: ") + png.message;
  return write_file(path, bytes.data(), size);
}

} // namespace spot::spotimage
