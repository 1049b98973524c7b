// spotdemo [--values] [--unsigned] [--dead V[,V...]] [--png FILE] [IMAGE]
//
// Measures the strongest spots of a packed detector image (by default the
// demo's sample) with the spot libraries, playing the host's part:
// the libraries are loaded by file name and their entry points called by
// name with argc and argv, as an IDL-compatible host calls them (see
// host_libraries.hpp for the convention).  For each spot:
//   - its adapted profile is the sum, by `profile`, of the other measured
//     spots' background-subtracted boxes, each divided by its distance from
//     the spot (entry 0 of the stack is the spot itself, which `profile`
//     leaves out), divided by its maximum: `optcut` takes profiles whose
//     values lie below 2.147483647 in magnitude;
//   - `optcut` chooses the cutoff for fitting that profile, with the spot's
//     peak as M, the border pixels as the n background pixels of level B,
//     zero level 0 and both variance factors 1;
//   - the profile is fitted to the spot over the pixels at or above the
//     cutoff (spots.hpp), and `ext_dofprob` gives the chi-square probability
//     of the fit.
// Prints a table, and writes a PNG preview with the spots framed.  --values
// prints the same numbers one spot a line, floats in %.8E, for comparison
// with the host-language walk-through, which prints the same table.
//
// The program finds what it needs where an install puts it, relative to its
// own file PREFIX/bin/spotdemo: the libraries in PREFIX/lib (unless
// $SPOT_LIB_DIR names another folder), the sample in
// PREFIX/share/spotlibs/demo.  The build tree is laid out the same way
// (build/bin, build/lib, build/share), so no path is compiled in.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo/host_libraries.hpp"
#include "demo/preview.hpp"
#include "demo/spots.hpp"

namespace {

using namespace spot::demo;
namespace fs = std::filesystem;

constexpr std::size_t kMeasured = 16;

constexpr const char *kUsage =
    "usage: spotdemo [--values] [--unsigned] [--dead V[,V...]] [--png FILE] [IMAGE]\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  bool help = false;
  bool values = false;
  bool unsigned_counts = false;
  std::vector<int> dead;
  std::string png;   // empty: IMAGE's name with _spots.png, in the current folder
  std::string image; // empty: the sample
};

struct Measurement {
  Spot spot;
  float cutoff = 0.0f;
  Fit fit;
  float dof = 0.0f;
  float probability = 0.0f;
};

// PREFIX, the folder whose bin/ holds this program.
fs::path install_root() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error)
    throw std::runtime_error("cannot tell where this program is (/proc/self/exe: " +
                             error.message() + "): give IMAGE and set SPOT_LIB_DIR");
  return self.parent_path().parent_path();
}

std::string library_folder() {
  const char *folder = std::getenv("SPOT_LIB_DIR");
  return folder && *folder ? folder : (install_root() / "lib").string();
}

std::string sample_image() { return (install_root() / "share/spotlibs/demo/sample.pck").string(); }

// A --dead list, "V[,V...]", added to `dead`; each value must be a pixel
// value of the counts read (checked once every option is read).
void add_dead_values(const std::string &list, std::vector<int> &dead) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end || errno || value < -32768 || value > 65535)
      throw UsageError("--dead " + list + ": \"" + item + "\" is not a 16-bit pixel value");
    dead.push_back(static_cast<int>(value));
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

Options parse(int argc, char **argv) {
  Options options;
  bool have_image = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help") {
      options.help = true;
    } else if (arg == "--values") {
      options.values = true;
    } else if (arg == "--unsigned") {
      options.unsigned_counts = true;
    } else if (arg == "--dead" && has_value) {
      add_dead_values(argv[++i], options.dead);
    } else if (arg == "--png" && has_value) {
      options.png = argv[++i];
    } else if (arg.rfind("-", 0) == 0) {
      throw UsageError(arg == "--dead" || arg == "--png" ? arg + " needs a value"
                                                         : "unknown option " + arg);
    } else if (have_image) {
      throw UsageError("one image at a time: " + options.image + " and " + arg);
    } else {
      options.image = arg;
      have_image = true;
    }
  }
  const int lowest = options.unsigned_counts ? 0 : -32768;
  const int highest = options.unsigned_counts ? 65535 : 32767;
  for (const int value : options.dead)
    if (value < lowest || value > highest)
      throw UsageError("--dead " + std::to_string(value) + ": " +
                       (options.unsigned_counts
                            ? "counts lie in 0 to 65535"
                            : "pixels read as INT lie in -32768 to 32767 (--unsigned: counts "
                              "to 65535)"));
  return options;
}

void print_help() {
  std::printf("%s", kUsage);
  std::printf(
      "Measures the %zu strongest spots of a packed detector image with the spot\n"
      "libraries, called as an IDL-compatible host calls them; prints a table and\n"
      "writes a PNG preview with the spots framed.\n\n"
      "  IMAGE           the packed image (default: the demo's sample,\n"
      "                  %s)\n"
      "  --unsigned      pixels are counts from 0 to 65535, of a detector that counts\n"
      "                  above 32767; by default they are INT, -32768 to 32767, as\n"
      "                  the host reads them\n"
      "  --dead V[,V...] more pixel values that mark dead pixels, besides the\n"
      "                  negative ones (0 with --unsigned); spots whose box holds a\n"
      "                  dead pixel or an overloaded one (32767, 65535 with\n"
      "                  --unsigned) are left out\n"
      "  --png FILE      the preview (default: IMAGE's name ending in _spots.png,\n"
      "                  in the current folder)\n"
      "  --values        the numbers one spot a line, to compare with spotdemo.pro\n\n"
      "The libraries come from $SPOT_LIB_DIR, else from %s.\n"
      "Exit status: 0 when the spots were measured, 1 when the image cannot be read,\n"
      "is truncated or holds no measurable spot, 2 for a usage error.\n",
      kMeasured, sample_image().c_str(), (install_root() / "lib").c_str());
}

// Why a packed file gave a negative status.
std::string unreadable(const std::string &path, std::int32_t status, std::int32_t x,
                       std::int32_t y) {
  switch (status) {
  case -1: return "cannot read " + path;
  case -2: return "no packed image header in " + path;
  default:
    return path + ": the header gives " + std::to_string(x) + " by " + std::to_string(y) +
           " pixels, which no image array can hold";
  }
}

// The host sizes its array from the header line, then lets get_crunch fill it
// and checks that the file held every pixel.
Image load_image(const SpotLibraries &libraries, const std::string &path, bool unsigned_counts) {
  const SpotLibraries::PackedSize size = libraries.get_crunch_size(path);
  if (size.status != 0) throw std::runtime_error(unreadable(path, size.status, size.x, size.y));
  std::vector<std::int16_t> bits(static_cast<std::size_t>(size.x) * size.y);
  const std::int32_t pixels = libraries.get_crunch(bits, path);
  if (pixels < 0) throw std::runtime_error(unreadable(path, pixels, size.x, size.y));
  if (static_cast<std::size_t>(pixels) < bits.size())
    throw std::runtime_error(path + " is truncated: it holds " + std::to_string(pixels) +
                             " of its " + std::to_string(bits.size()) + " pixels");
  return image_of_bits(size.x, size.y, bits, unsigned_counts);
}
std::vector<float> adapted_profile(const SpotLibraries &libraries, const std::vector<Spot> &spots,
                                   std::size_t which) {
  std::vector<std::int32_t> stack;
  std::vector<float> x, y;
  auto add = [&](const Spot &s) {
    const std::vector<std::int32_t> box = background_subtracted(s);
    stack.insert(stack.end(), box.begin(), box.end());
    x.push_back(static_cast<float>(s.x));
    y.push_back(static_cast<float>(s.y));
  };
  add(spots[which]);
  for (std::size_t i = 0; i < spots.size(); ++i)
    if (i != which) add(spots[i]);

  std::vector<float> adapted(kBoxPixels, 0.0f);
  libraries.profile(adapted, stack, x, y, x[0], y[0], kBoxSize, kBoxSize);
  normalise(adapted);
  return adapted;
}

Measurement measure(const SpotLibraries &libraries, const std::vector<Spot> &spots,
                    std::size_t which) {
  Measurement m;
  m.spot = spots[which];
  const std::vector<float> adapted = adapted_profile(libraries, spots, which);
  m.cutoff = libraries.optcut(adapted, static_cast<float>(m.spot.peak), kBorderPixels,
                              m.spot.background, 0.0f, 1.0f, 1.0f, kBoxSize, kBoxSize);
  m.fit = fit_profile(m.spot, adapted, m.cutoff);
  m.dof = static_cast<float>(m.fit.pixels - 1);
  m.probability = libraries.dofprob(m.fit.chi2, m.dof);
  return m;
}

void print_values(const Image &image, std::size_t maxima, const std::vector<Measurement> &table) {
  std::printf("image %d %d %zu\n", image.width, image.height, maxima);
  for (const Measurement &m : table)
    std::printf("spot %d %d %d %d %.0f %.8E %.8E %.8E %.8E %.8E %.8E\n", m.spot.x, m.spot.y,
                m.spot.peak, m.fit.pixels, m.dof, m.spot.background, m.cutoff, m.fit.summed,
                m.fit.fitted, m.fit.chi2, m.probability);
  std::printf("end\n");
}

// The table's columns, each as wide as its widest cell and at least as wide
// as in the sample's table; the host-language walk-through prints the same.
struct Column {
  const char *heading;
  std::size_t width;
};
constexpr std::array<Column, 12> kColumns = {{{"#", 3}, {"x", 3}, {"y", 3}, {"peak", 5},
                                               {"backgr", 6}, {"cutoff", 6}, {"pixels", 6},
                                               {"I(sum)", 8}, {"I(fit)", 8}, {"chi2", 8},
                                               {"dof", 3}, {"P(chi2)", 7}}};
using Row = std::array<std::string, kColumns.size()>;

// value with `decimals` decimals, as the host writes it (F format).
std::string fixed(float value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
  return text;
}

Row cells(int row, const Measurement &m) {
  return {std::to_string(row),        std::to_string(m.spot.x),
          std::to_string(m.spot.y),   std::to_string(m.spot.peak),
          fixed(m.spot.background, 1), fixed(m.cutoff, 1) + "%",
          std::to_string(m.fit.pixels), fixed(m.fit.summed, 0),
          fixed(m.fit.fitted, 0),     fixed(m.fit.chi2, 1),
          std::to_string(m.fit.pixels - 1), fixed(m.probability, 4)};
}

void print_rows(const std::vector<Row> &rows) {
  std::array<std::size_t, kColumns.size()> width{};
  Row headings;
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    headings[c] = kColumns[c].heading;
    width[c] = std::max(kColumns[c].width, headings[c].size());
    for (const Row &row : rows) width[c] = std::max(width[c], row[c].size());
  }
  auto print = [&](const Row &row) {
    for (std::size_t c = 0; c < row.size(); ++c)
      std::printf("%s%*s", c ? "  " : "", static_cast<int>(width[c]), row[c].c_str());
    std::printf("\n");
  };
  print(headings);
  for (const Row &row : rows) print(row);
}

// The values of dead and gap pixels, as "negative", "0 or 65534", ...
std::string dead_values(const Detector &detector) {
  std::vector<std::string> values{detector.lowest == 0 ? "negative" : "0"};
  for (const int value : detector.dead) values.push_back(std::to_string(value));
  std::string text = values[0];
  for (std::size_t i = 1; i < values.size(); ++i)
    text += (i + 1 == values.size() ? " or " : ", ") + values[i];
  return text;
}

void print_table(const std::string &image_path, const Image &image, const Detector &detector,
                 std::size_t maxima, const std::vector<Measurement> &table) {
  std::printf("\n%s: %d x %d pixels, %zu local maxima; the %zu strongest measurable spots:\n\n",
              fs::path(image_path).filename().c_str(), image.width, image.height, maxima,
              table.size());
  std::vector<Row> rows;
  for (const Measurement &m : table) rows.push_back(cells(static_cast<int>(rows.size()) + 1, m));
  print_rows(rows);
  std::printf("\nBoxes of %d x %d pixels, background from the %d border pixels.  The adapted\n"
              "profile of each spot sums the other spots' boxes weighted by 1/distance and\n"
              "is scaled to a maximum of 1; it is fitted over the pixels at or above the\n"
              "cutoff (0.1%% stands for 0).\n"
              "P(chi2): the probability that chi-square with dof degrees of freedom stays\n"
              "below chi2; near 1 the profile fits worse than counting noise explains.\n"
              "Left out: spots whose box holds an overloaded pixel (%d) or a dead or\n"
              "gap one (%s).\n",
              kBoxSize, kBoxSize, kBorderPixels, detector.overload, dead_values(detector).c_str());
}

int run(const Options &options) {
  const Detector detector = options.unsigned_counts ? Detector::unsigned_counts(options.dead)
                                                    : Detector::signed_counts(options.dead);
  const std::string image_path = options.image.empty() ? sample_image() : options.image;
  const SpotLibraries libraries(library_folder());
  const Image image = load_image(libraries, image_path, options.unsigned_counts);
  const std::vector<Spot> maxima = find_spots(image);
  const std::vector<Spot> spots = strongest(maxima, kMeasured, detector);
  if (spots.empty()) throw std::runtime_error("no measurable spots on " + image_path);

  std::vector<Measurement> table;
  for (std::size_t i = 0; i < spots.size(); ++i) table.push_back(measure(libraries, spots, i));

  if (options.values)
    print_values(image, maxima.size(), table);
  else
    print_table(image_path, image, detector, maxima.size(), table);
  const std::string png = options.png.empty()
                              ? fs::path(image_path).stem().string() + "_spots.png"
                              : options.png;
  write_preview(png, image, spots);
  std::printf("\npreview: %s\n", png.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  try {
    const Options options = parse(argc, argv);
    if (!options.help) return run(options);
    print_help();
    return 0;
  } catch (const UsageError &e) {
    std::fprintf(stderr, "spotdemo: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "spotdemo: %s\n", e.what());
    return 1;
  }
}
