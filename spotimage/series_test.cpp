// The series view's rules, as tables: natural order, patterns, the set's
// shape and the gaps of numbered series.
#include <gtest/gtest.h>

#include <algorithm>

#include "spotimage/series.hpp"
#include "spotimage/testing/fixture.hpp"

namespace {

using namespace spot::spotimage;

// Each pair is compared both ways, so the list must be strictly increasing in natural order; i ==
// j checks that no name is less than itself. "img_1" precedes "img_01" because equal numbers put
// the shorter run first.
TEST(Series, NaturalOrder) {
  const std::vector<std::string> sorted = {
      "img_1.pck", "img_01.pck", "img_2.pck", "img_10.pck", "img_10b.pck", "img_11.pck",
      "img_100.pck", "img_a.pck", "run2/img_1.pck", "run10/img_1.pck"};
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(natural_less(sorted[i], sorted[j]), i < j) << sorted[i] << " < " << sorted[j];
  // std::sort needs natural_less to be a strict weak order. "f9a" sorts before "f0009": the runs 9
  // and 0009 are equal numbers, so the shorter one wins before the letter is reached.
  std::vector<std::string> shuffled = {"f10", "f9", "f", "f0009", "f9a"};
  std::sort(shuffled.begin(), shuffled.end(), natural_less);
  EXPECT_EQ(shuffled, (std::vector<std::string>{"f", "f9", "f9a", "f0009", "f10"}));
}

TEST(Series, TheSetsShapeIsTheMostCommon) {
  const Shape a{3000, 3000}, b{3072, 2048};
  const struct {
    std::vector<std::optional<Shape>> shapes;
    std::optional<Shape> set;
  } cases[] = {
      {{a, b, a}, a},
      {{b, a, a, b, b}, b},
      {{b, a}, b}, // a tie: the first
      {{std::nullopt, a, std::nullopt}, a},
      {{std::nullopt}, std::nullopt},
      {{}, std::nullopt},
  };
  // Shapes given as nullopt do not count toward any shape, so a list of only nullopt, or an empty
  // list, gives no shape.
  for (const auto &c : cases) EXPECT_EQ(set_shape(c.shapes), c.set);
}

TEST(Series, GapsOfNumberedSeries) {
  // Builds stem + zero-padded number + ".pck": for example, 7 at width 4 gives "0007". std::max
  // keeps the padding at zero when the number has more digits than width, and width 0 gives no
  // padding at all.
  const auto frames = [](const std::string &stem, std::initializer_list<int> numbers, int width) {
    std::vector<std::string> names;
    for (const int n : numbers) {
      std::string digits = std::to_string(n);
      digits.insert(0, static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0');
      names.push_back(stem + digits + ".pck");
    }
    return names;
  };
  const struct {
    const char *what;
    std::vector<std::string> names;
    std::vector<std::string> gaps; // pattern: description
  } cases[] = {
      {"none missing", frames("frame_", {1, 2, 3}, 4), {}},
      {"a run and one", frames("frame_", {1, 2, 6, 8, 9}, 4), {"frame_####.pck: 3-5, 7 missing of 1-9"}},
      {"given out of order", frames("frame_", {9, 1}, 4), {"frame_####.pck: 2-8 missing of 1-9"}},
      {"not zero-padded", frames("img_", {1, 10, 3}, 0), {"img_#.pck: 2, 4-9 missing of 1-10"}},
      {"one frame", frames("frame_", {5}, 4), {}},
      {"no digits", {"a.pck", "b.pck"}, {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> got;
    // Each gap is rendered as "pattern: description", so an expected empty list means no series
    // lacks a number.
    for (const SeriesGap &gap : series_gaps(c.names)) got.push_back(gap.pattern + ": " + describe_gap(gap));
    EXPECT_EQ(got, c.gaps) << c.what;
  }
  // Two series of a run each, by the last run of digits.
  std::vector<std::string> two = frames("run1_", {1, 3}, 3);
  const std::vector<std::string> run2 = frames("run2_", {1, 2, 4}, 3);
  two.insert(two.end(), run2.begin(), run2.end());
  // Besides their last run, the names also differ in an earlier digit run, so they form two series
  // rather than one. The series come in the order of their first names.
  const std::vector<SeriesGap> gaps = series_gaps(two);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].pattern + " " + describe_gap(gaps[0]), "run1_###.pck 2 missing of 1-3");
  EXPECT_EQ(gaps[1].pattern + " " + describe_gap(gaps[1]), "run2_###.pck 3 missing of 1-4");
}

TEST(Series, PatternsExpandInNaturalOrder) {
  const spot::host::ScratchFolder dir("spotimage-series");
  for (const char *name : {"img_10.pck", "img_2.pck", "img_1.pck", "[odd].pck"})
    spot::host::write_file(dir / name, "x");
  // The trailing slash lets the test join the folder and a file name into a pattern.
  const std::string folder = dir.path().string() + "/";
  EXPECT_EQ(expand_patterns({folder + "img_*.pck"}),
            (std::vector<std::string>{folder + "img_1.pck", folder + "img_2.pck", folder + "img_10.pck"}));
  // A name that is a file is that file, however it reads.
  EXPECT_EQ(expand_patterns({folder + "[odd].pck"}), std::vector<std::string>{folder + "[odd].pck"});
  // A pattern that matches nothing stays as given.
  EXPECT_EQ(expand_patterns({folder + "none_*.pck"}), std::vector<std::string>{folder + "none_*.pck"});
}

} // namespace
