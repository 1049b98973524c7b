// spotdemo [--values] [--png FILE] [IMAGE]
//
// Measures the strongest spots of a packed detector image (by default the
// bundled demo/sample.pck) with the spot libraries, playing the host's part:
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
// Prints a table, and writes a PNG preview with the spots framed (by default
// into the build tree).  --values prints the same numbers one spot a line,
// floats in %.8E, for comparison with the host-language walk-through.
//
// The libraries come from $SPOT_LIB_DIR, else from this build's lib folder.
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

constexpr std::size_t kMeasured = 16;

struct Options {
  bool values = false;
  std::string png = SPOT_DEMO_PNG;
  std::string image = SPOT_DEMO_SAMPLE;
};

struct Measurement {
  Spot spot;
  float cutoff = 0.0f;
  Fit fit;
  float dof = 0.0f;
  float probability = 0.0f;
};

bool parse(int argc, char **argv, Options &options) {
  bool have_image = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--values") {
      options.values = true;
    } else if (arg == "--png" && i + 1 < argc) {
      options.png = argv[++i];
    } else if (arg.rfind("-", 0) != 0 && !have_image) {
      options.image = arg;
      have_image = true;
    } else {
      return false;
    }
  }
  return true;
}

std::string library_folder() {
  const char *folder = std::getenv("SPOT_LIB_DIR");
  return folder && *folder ? folder : SPOT_DEMO_LIB_DIR;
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
Image load_image(const SpotLibraries &libraries, const std::string &path) {
  const SpotLibraries::PackedSize size = libraries.get_crunch_size(path);
  if (size.status != 0) throw std::runtime_error(unreadable(path, size.status, size.x, size.y));
  Image image{size.x, size.y, std::vector<std::int16_t>(static_cast<std::size_t>(size.x) * size.y)};
  const std::int32_t pixels = libraries.get_crunch(image.pixels, path);
  if (pixels < 0) throw std::runtime_error(unreadable(path, pixels, size.x, size.y));
  if (static_cast<std::size_t>(pixels) < image.pixels.size())
    throw std::runtime_error(path + " is truncated: it holds " + std::to_string(pixels) +
                             " of its " + std::to_string(image.pixels.size()) + " pixels");
  return image;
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

void print_table(const Options &options, const Image &image, std::size_t maxima,
                 const std::vector<Measurement> &table) {
  std::printf("\n%s: %d x %d pixels, %zu local maxima; the %zu strongest measurable spots:\n\n",
              std::filesystem::path(options.image).filename().c_str(), image.width,
              image.height, maxima, table.size());
  std::printf("  #    x    y   peak  backgr  cutoff  pixels    I(sum)    I(fit)      chi2  dof"
              "  P(chi2)\n");
  int row = 0;
  for (const Measurement &m : table)
    std::printf("%3d  %3d  %3d  %5d  %6.1f  %5.1f%%  %6d  %8.0f  %8.0f  %8.1f  %3.0f  %7.4f\n",
                ++row, m.spot.x, m.spot.y, m.spot.peak, m.spot.background, m.cutoff,
                m.fit.pixels, m.fit.summed, m.fit.fitted, m.fit.chi2, m.dof, m.probability);
  std::printf("\nBoxes of %d x %d pixels, background from the %d border pixels.  The adapted\n"
              "profile of each spot sums the other spots' boxes weighted by 1/distance and\n"
              "is scaled to a maximum of 1; it is fitted over the pixels at or above the\n"
              "cutoff (0.1%% stands for 0).\n"
              "P(chi2): the probability that chi-square with dof degrees of freedom stays\n"
              "below chi2; near 1 the profile fits worse than counting noise explains.\n",
              kBoxSize, kBoxSize, kBorderPixels);
}

int run(const Options &options) {
  const SpotLibraries libraries(library_folder());
  const Image image = load_image(libraries, options.image);
  const std::vector<Spot> maxima = find_spots(image);
  const std::vector<Spot> spots = strongest(maxima, kMeasured);
  if (spots.empty()) throw std::runtime_error("no measurable spots on " + options.image);

  std::vector<Measurement> table;
  for (std::size_t i = 0; i < spots.size(); ++i) table.push_back(measure(libraries, spots, i));

  if (options.values)
    print_values(image, maxima.size(), table);
  else
    print_table(options, image, maxima.size(), table);
  write_preview(options.png, image, spots);
  std::printf("\npreview: %s\n", options.png.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: spotdemo [--values] [--png FILE] [IMAGE]\n");
    return 1;
  }
  try {
    return run(options);
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "spotdemo: %s\n", e.what());
    return 1;
  }
}
