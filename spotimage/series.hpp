// A data set as a series of frames: names in natural order, quoted
// patterns, the shape the set's frames share, and the numbers a numbered
// series lacks.  The Python package follows the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spot::spotimage {

// Natural order: names compare run by run, a run of digits by its number
// (leading zeros aside; on equal numbers the shorter run first), anything
// else byte by byte; names equal so are in plain order.  img_2 < img_10.
bool natural_less(std::string_view a, std::string_view b);

// Whether name is a pattern: it names no file, and holds *, ? or [.
bool is_pattern(const std::string &name);

// The files a pattern matches, in natural order (none when none does).
std::vector<std::string> expand_pattern(const std::string &pattern);

// names with each pattern among them replaced by the files it matches, in
// natural order; a pattern that matches nothing stays, for the command to
// say it cannot be read.
std::vector<std::string> expand_patterns(const std::vector<std::string> &names);

struct Shape {
  std::int32_t x = 0, y = 0;
  bool operator==(const Shape &) const = default;
};

// The shape of a set of frames: the most common of the shapes given (those
// of the frames whose header reads), the first of them on a tie; none for
// no shape.
std::optional<Shape> set_shape(const std::vector<std::optional<Shape>> &shapes);

// The numbers a numbered series lacks between its first and last.  A
// series is the names that differ only in their last run of digits:
// "frame_0001.pck" ... "frame_0200.pck".
struct SeriesGap {
  std::string pattern;   // the names with the run as #: "frame_####.pck"
  std::int64_t first = 0, last = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> missing; // ranges, first to last included
};

// The series among names that lack numbers, in the order of their first
// names.
std::vector<SeriesGap> series_gaps(const std::vector<std::string> &names);

// "51-53, 60 missing of 1-200".
std::string describe_gap(const SeriesGap &gap);

} // namespace spot::spotimage
