/*
 * Orders and groups file names that carry frame numbers. natural_less sorts names by comparing
 * digit runs as numbers; expand_patterns swaps each glob pattern that names no existing file for
 * its matches, in that order; and set_shape picks the commonest shape among the frames.
 * series_gaps groups names by the text around their last digit run and lists the number ranges
 * missing from each series, which describe_gap turns into a short line. The helpers cut names into
 * runs of digits and non-digits, and series_gaps keeps each series in the order its first name
 * appears.
 */
#include "spotimage/series.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace spot::spotimage {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run at s[at..): digits, or anything else up to the next digit.
std::string_view run_at(std::string_view s, std::size_t at) {
  std::size_t end = at;
  // s[at] must exist: each caller passes an at below s.size().
  const bool digits = is_digit(s[at]);
  while (end < s.size() && is_digit(s[end]) == digits) ++end;
  return s.substr(at, end - at);
}

// -1, 0 or 1 as the number of digits a is below, equal to or above b's.
int compare_numbers(std::string_view a, std::string_view b) {
  // Leading zeros are dropped before comparing; a run of only zeros leaves an empty view, so "000"
  // ranks as 0, below "1".
  const std::size_t a0 = std::min(a.find_first_not_of('0'), a.size());
  const std::size_t b0 = std::min(b.find_first_not_of('0'), b.size());
  const std::string_view na = a.substr(a0), nb = b.substr(b0);
  // More significant digits means a larger number, so "10" sorts after "9".
  if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
  if (const int c = na.compare(nb)) return c < 0 ? -1 : 1;
  // For equal values, the run with more leading zeros sorts after, so "7" < "07" < "007".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// A name cut around its last run of digits.
struct LastRun {
  std::string before, digits, after;
};

// "run_0012.cbf" gives before "run_", digits "0012" and after ".cbf"; a name without digits gives
// nullopt.
std::optional<LastRun> last_run(const std::string &name) {
  const std::size_t end = name.find_last_of("0123456789");
  if (end == std::string::npos) return std::nullopt;
  std::size_t start = end;
  while (start > 0 && is_digit(name[start - 1])) --start;
  return LastRun{name.substr(0, start), name.substr(start, end + 1 - start), name.substr(end + 1)};
}

// Numbers of more digits than this are no frame numbers.
constexpr std::size_t kMaxDigits = 18;

} // namespace

// Names are compared run by run: two digit runs by value, anything else byte by byte. So "a2b" <
// "a10": the runs "a" are equal, then 2 < 10.
bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::string_view ra = run_at(a, i), rb = run_at(b, j);
    const bool numbers = is_digit(ra[0]) && is_digit(rb[0]);
    if (const int c = numbers ? compare_numbers(ra, rb) : ra.compare(rb)) return c < 0;
    i += ra.size();
    j += rb.size();
  }
  // When one name runs out first with every run so far equal, the shorter one sorts first: "img" <
  // "img1".
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  return a < b;
}

// A name counts as a pattern only when it holds a glob character and lstat finds nothing of that
// exact name. A file really named "a*" (or a dangling symlink so named) is therefore taken as
// itself.
bool is_pattern(const std::string &name) {
  struct stat info {};
  return name.find_first_of("*?[") != std::string::npos && ::lstat(name.c_str(), &info) != 0;
}

std::vector<std::string> expand_pattern(const std::string &pattern) {
  glob_t found{};
  std::vector<std::string> names;
  // GLOB_NOSORT is used because natural_less sorts afterwards; any other return from glob, no
  // match included, leaves names empty.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0)
    names.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  ::globfree(&found);
  std::sort(names.begin(), names.end(), natural_less);
  return names;
}

std::vector<std::string> expand_patterns(const std::vector<std::string> &names) {
  std::vector<std::string> all;
  for (const std::string &name : names) {
    // A pattern that matches nothing is kept as given, so the later read reports that very name as
    // missing.
    std::vector<std::string> matched = is_pattern(name) ? expand_pattern(name) : std::vector<std::string>{};
    if (matched.empty())
      all.push_back(name);
    else
      all.insert(all.end(), matched.begin(), matched.end());
  }
  return all;
}

// Unknown shapes (nullopt) are skipped, and a tie goes to the shape seen first: {A, B, B, A} gives
// A, and {A, B, B} gives B.
std::optional<Shape> set_shape(const std::vector<std::optional<Shape>> &shapes) {
  std::vector<std::pair<Shape, std::size_t>> counts; // in the order first seen
  for (const std::optional<Shape> &shape : shapes) {
    if (!shape) continue;
    auto seen = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == *shape; });
    if (seen == counts.end())
      counts.emplace_back(*shape, 1);
    else
      ++seen->second;
  }
  if (counts.empty()) return std::nullopt;
  // max_element keeps the first of equal counts.
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto &a, const auto &b) { return a.second < b.second; })
      ->first;
}

std::vector<SeriesGap> series_gaps(const std::vector<std::string> &names) {
  struct Series {
    std::set<std::int64_t> numbers;
    std::set<std::size_t> widths;
    LastRun cut;
  };
  std::vector<std::string> order; // the series' keys in the order of their first names
  std::map<std::string, Series> series;
  for (const std::string &name : names) {
    const std::optional<LastRun> cut = last_run(name);
    // Names without digits, or with more than 18 digits in the run, are left out; 18 digits always
    // fit in the int64 that stoll returns.
    if (!cut || cut->digits.size() > kMaxDigits) continue;
    // The NUL between the two parts keeps different cuts apart: "ab" + "" and "a" + "b" give
    // different keys.
    const std::string key = cut->before + '\0' + cut->after;
    auto [at, added] = series.try_emplace(key);
    if (added) {
      order.push_back(key);
      at->second.cut = *cut;
    }
    at->second.numbers.insert(std::stoll(cut->digits));
    // The widths are collected so that mixed digit counts, such as "f_9" and "f_10", can be
    // detected.
    at->second.widths.insert(cut->digits.size());
  }
  std::vector<SeriesGap> gaps;
  for (const std::string &key : order) {
    const Series &s = series[key];
    // A series of a single number has no gap.
    if (s.numbers.size() < 2) continue;
    SeriesGap gap;
    // When every number in a series has the same digit count, the pattern shows that many '#'
    // (f_001 to f_010 give "f_###"); mixed widths show one '#'.
    const std::size_t width = s.widths.size() == 1 ? *s.widths.begin() : 1;
    gap.pattern = s.cut.before + std::string(width, '#') + s.cut.after;
    gap.first = *s.numbers.begin();
    gap.last = *s.numbers.rbegin();
    for (auto it = s.numbers.begin(); std::next(it) != s.numbers.end(); ++it)
      if (*std::next(it) > *it + 1) gap.missing.emplace_back(*it + 1, *std::next(it) - 1);
    if (!gap.missing.empty()) gaps.push_back(std::move(gap));
  }
  return gaps;
}

// The gap with missing [3, 4] and [7, 7], from 1 to 9, reads "3-4, 7 missing of 1-9".
std::string describe_gap(const SeriesGap &gap) {
  std::string out;
  for (const auto &[from, to] : gap.missing) {
    if (!out.empty()) out += ", ";
    out += std::to_string(from);
    if (to > from) out.append(1, '-').append(std::to_string(to));
  }
  out.append(" missing of ").append(std::to_string(gap.first)).append(1, '-');
  return out.append(std::to_string(gap.last));
}

} // namespace spot::spotimage
