// What info and check print about a frame: the description, the JSON
// record and the summary line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "spotimage/images.hpp"
#include "spotimage/series.hpp"

namespace spot::spotimage {

// The lowest and the highest pixel value read, if any: -32768 to 32767, or
// counts 0 to 65535.
using Range = std::optional<std::pair<std::int32_t, std::int32_t>>;

// A file as info and check see it.
struct Frame {
  const Packed &packed;
  std::string error; // why it cannot be read, or is not complete; "" for neither
  Range range;       // of the pixels read
  bool decoded;      // not --header-only
  bool other_shape = false; // not of the set's shape (error says so)
};

// The range of the pixels of p read from its file, taken as counts from 0
// to 65535 when unsigned_pixels.
Range range_of(const Packed &p, bool unsigned_pixels);

// "N of M pixels".
std::string pixels_of(std::int64_t part, std::int64_t whole);

bool has_header(const Packed &p);

// info's description: the file's name, then its fields a line each.
std::string description(const std::string &path, const Frame &f);

// One line of JSON, with the keys kJsonHelp lists.
std::string json_record(const std::string &path, const Frame &f);

// A numbered series' gap as a line of JSON: {"series": pattern, "first",
// "last", "missing": [[from, to], ...]}.
std::string json_gap(const SeriesGap &gap);

// The last line of a batch on standard error: "spotimage check: 3 files,
// 2 complete, 1 bad".
void summary(const char *command, std::size_t files, std::size_t failed, const char *good,
             const char *bad);

} // namespace spot::spotimage
