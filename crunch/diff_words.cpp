// The packer's difference stage: each pixel minus its prediction, exact in
// 32 bits, for one run of at most kRun pixels.
#include <algorithm>

#include "crunch/format.hpp"

namespace {
constexpr std::int64_t kRun = 16384;
}

std::int32_t *diff_words(const std::int16_t *image, std::int32_t x, std::int32_t y,
                         std::int32_t *out, std::int32_t start) {
  std::int64_t i = start;
  const std::int64_t end = std::min(spot::crunch::pixel_count(x, y), i + kRun);
  std::int32_t *o = out;
  if (i >= end) return out - 1;
  if (i == 0) *o++ = image[i++];
  for (const std::int64_t first_end = std::min<std::int64_t>(end, std::int64_t{x} + 1);
       i < first_end; ++i)
    *o++ = image[i] - image[i - 1];
  for (; i < end; ++i) *o++ = image[i] - spot::crunch::predict_interior(image + i, x, image[i - 1]);
  return o - 1;
}
