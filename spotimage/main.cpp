// spotimage COMMAND [OPTION]... FILE...
// Inspects, checks and converts packed detector images; kUsage and the
// commands' help below say how.  Exit status 0 when every file succeeded,
// 1 when any failed, 2 for a usage error.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "spotimage/batch.hpp"
#include "spotimage/images.hpp"

namespace spot::spotimage {
namespace {

namespace fs = std::filesystem;

constexpr const char *kUsage = R"(Usage: spotimage COMMAND [OPTION]... FILE...
Inspect, check and convert packed detector images.

Commands:
  info FILE...             dimensions, where the data starts, file size, bits per
                           pixel, pixel range and whether the data is complete
  check FILE...            read every file; name each one that is missing, has
                           no header or is truncated
  unpack IN.pck OUT        to a 16-bit TIFF (OUT.tif), raw pixels (OUT.raw) or
                           a PNG preview (OUT.png)
  unpack IN.pck... --out-dir DIR [--format tif|raw|png]
  pack IN OUT.pck          from a 16-bit TIFF, or raw pixels with --size XxY
  pack IN... --out-dir DIR

Files are read and written on all cores (-j N for N at most), with a progress
bar while standard error is a terminal.  Output files appear only once they
are complete; a failure leaves an older file of the name as it was.

'spotimage COMMAND --help' tells more about a command.
Exit status: 0 if every file succeeded, 1 if any failed, 2 for a usage error.
)";

struct Command {
  const char *name;
  const char *help;
  std::set<std::string_view> options; // long names
};

const Command kCommands[] = {
    {"info", R"(Usage: spotimage info [-j N] FILE...
Describe packed images: dimensions (X values per row, Y rows), the byte at
which the packed data starts (after the header line), the file size, the bits
per pixel of the packed data, the range of the pixel values, and whether the
file holds all X*Y pixels.

  -j, --jobs N   read N files at a time (default: one per core)
  -h, --help     show this help
)",
     {"jobs"}},
    {"check", R"(Usage: spotimage check [-j N] FILE...
Read every file and name on standard error each one that cannot be read, has
no packed image header, or is truncated (holds fewer than X*Y pixels); a
summary line follows.  Exit status 1 if any file is bad.

  -j, --jobs N   read N files at a time (default: one per core)
  -h, --help     show this help
)",
     {"jobs"}},
    {"unpack", R"(Usage: spotimage unpack [OPTION]... IN.pck OUT
  or:  spotimage unpack [OPTION]... IN.pck... --out-dir DIR
Convert packed images.  OUT's extension gives the format:
  .tif, .tiff  16-bit signed TIFF, one sample per pixel, in strips of 64 KiB
               or more; the packed file's text lines are its ImageDescription,
               its name the DocumentName, its modification time the DateTime
  .raw         the pixels as 16-bit two's complement, row after row,
               least significant byte first
  .png         a preview: 8-bit grey on a logarithmic scale, 0 and below
               black, white from the 99.9th percentile of the positive
               pixels up (a few hot pixels do not darken the rest)
A truncated file is not converted.

  --out-dir DIR        write DIR/NAME.EXT for each IN, NAME.pck
  --format tif|raw|png the format with --out-dir (default tif)
  --compress none|zlib|lzma|zstd
                       TIFF compression (default none), with libtiff's
                       codecs; tifffile needs imagecodecs to read zstd
  --unsigned           the pixels are counts 0 to 65535: unsigned TIFF, and
                       a preview that shows 32768 to 65535 as bright; raw
                       bytes are the same either way
  --bin N              a preview of N x N blocks, each as bright as its
                       brightest pixel (spots stay visible), for large frames
  --msb-first          raw output most significant byte first
  -j, --jobs N         convert N files at a time (default: one per core)
  -h, --help           show this help
)",
     {"out-dir", "format", "compress", "unsigned", "bin", "msb-first", "jobs"}},
    {"pack", R"(Usage: spotimage pack [OPTION]... IN OUT.pck
  or:  spotimage pack [OPTION]... IN... --out-dir DIR
Write packed images from 16-bit TIFF files (one image, one 16-bit integer
sample per pixel, signed or unsigned; unsigned counts keep their bits, so
65535 reads back as -1 unless read as unsigned) or, with --size, from raw
files of 16-bit pixels, row after row.  X and Y must be 1 to 9999.  A TIFF's
ImageDescription becomes the packed file's text lines, before its header.

  --text FILE     write FILE's lines before the header line instead (an
                  empty FILE, /dev/null, for none); a line that would read
                  as a packed image header, or a NUL byte, is refused
  --size XxY      the inputs are raw: X values per row, Y rows
  --offset N      raw pixels start after N bytes (default 0); the file must
                  hold exactly N + 2*X*Y bytes
  --msb-first     raw pixels most significant byte first
  --out-dir DIR   write DIR/NAME.pck for each IN, NAME.EXT
  -j, --jobs N    pack N files at a time (default: one per core)
  -h, --help      show this help
)",
     {"text", "size", "offset", "msb-first", "out-dir", "jobs"}},
};

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Options {
  const Command *command = nullptr;
  std::vector<std::string> files;
  std::optional<std::string> out_dir;
  std::optional<std::string> format;
  std::optional<RawLayout> raw; // --size given
  std::optional<std::uint64_t> offset;
  std::optional<Compression> compression;
  std::optional<std::int32_t> bin;
  std::optional<std::string> text_file;
  bool msb_first = false;
  bool unsigned_pixels = false;
  unsigned jobs = 0;
};

// A whole decimal number from lo to hi, else nothing.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  const std::uint64_t v = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return v >= lo && v <= hi ? std::optional(v) : std::nullopt;
}

void set_option(Options &o, std::string_view name, const std::string &value) {
  const std::string option = "--" + std::string(name);
  if (name == "jobs") {
    const auto n = number(value, 1, 4096);
    if (!n) throw UsageError(option + " takes a number of jobs, 1 or more, not '" + value + "'");
    o.jobs = static_cast<unsigned>(*n);
  } else if (name == "out-dir") {
    o.out_dir = value;
  } else if (name == "format") {
    if (value != "tif" && value != "raw" && value != "png")
      throw UsageError("--format is tif, raw or png, not '" + value + "'");
    o.format = value;
  } else if (name == "size") {
    const std::size_t by = value.find_first_of("xX");
    const auto x = number(std::string_view(value).substr(0, by), 1, 9999);
    const auto y = by == value.npos ? std::nullopt : number(std::string_view(value).substr(by + 1), 1, 9999);
    if (!x || !y) throw UsageError("--size is XxY, each from 1 to 9999, not '" + value + "'");
    o.raw = RawLayout{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
  } else if (name == "compress") {
    const std::map<std::string, Compression> named = {{"none", Compression::none},
                                                       {"zlib", Compression::zlib},
                                                       {"lzma", Compression::lzma},
                                                       {"zstd", Compression::zstd}};
    const auto found = named.find(value);
    if (found == named.end()) throw UsageError("--compress is none, zlib, lzma or zstd, not '" + value + "'");
    o.compression = found->second;
  } else if (name == "bin") {
    const auto n = number(value, 1, 9999);
    if (!n) throw UsageError("--bin takes a block size from 1 to 9999 pixels, not '" + value + "'");
    o.bin = static_cast<std::int32_t>(*n);
  } else if (name == "text") {
    o.text_file = value;
  } else if (name == "offset") {
    o.offset = number(value, 0, std::uint64_t{1} << 62);
    if (!o.offset) throw UsageError("--offset takes a number of bytes, not '" + value + "'");
  }
}

[[noreturn]] void help(const char *text) {
  std::fputs(text, stdout);
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

Options parse(int argc, char **argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string_view first = argv[1];
  if (first == "-h" || first == "--help") help(kUsage);
  Options o;
  for (const Command &c : kCommands)
    if (first == c.name) o.command = &c;
  if (!o.command) throw UsageError("unknown command '" + std::string(first) + "'");

  const std::map<std::string_view, bool> takes_value = {
      {"jobs", true}, {"out-dir", true}, {"format", true}, {"size", true}, {"offset", true},
      {"text", true}, {"compress", true}, {"bin", true}, {"unsigned", false}, {"msb-first", false}};
  bool options_end = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg == "-" || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") help(o.command->help);
    std::string name, value;
    std::optional<std::string> attached; // --name=value, -jN
    if (arg.rfind("-j", 0) == 0) {
      name = "jobs";
      if (arg.size() > 2) attached = arg.substr(2);
    } else if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      name = arg.substr(2, eq == arg.npos ? arg.npos : eq - 2);
      if (eq != arg.npos) attached = arg.substr(eq + 1);
    }
    const auto known = takes_value.find(name);
    if (known == takes_value.end() || !o.command->options.count(name))
      throw UsageError(std::string(o.command->name) + " has no option '" + arg + "'");
    if (!known->second) {
      if (attached) throw UsageError("--" + name + " takes no value");
      (name == "unsigned" ? o.unsigned_pixels : o.msb_first) = true;
      continue;
    }
    if (attached)
      value = *attached;
    else if (++i < argc)
      value = argv[i];
    else
      throw UsageError("--" + name + " needs a value");
    set_option(o, name, value);
  }
  return o;
}

bool has_extension(const std::string &path, std::initializer_list<std::string_view> extensions) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

std::string format_of(const std::string &path) {
  if (has_extension(path, {".tif", ".tiff"})) return "tif";
  if (has_extension(path, {".raw"})) return "raw";
  if (has_extension(path, {".png"})) return "png";
  throw UsageError("cannot tell the format of '" + path + "': name it .tif, .raw or .png");
}

// The inputs and their outputs: IN OUT, or each IN into the output folder
// under its own name with the extension `ext`.
std::vector<std::pair<std::string, std::string>> conversions(const Options &o, const std::string &ext) {
  const char *name = o.command->name;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!o.out_dir) {
    if (o.files.size() != 2)
      throw UsageError(std::string(name) + " takes IN and OUT, or inputs and --out-dir DIR");
    pairs.emplace_back(o.files[0], o.files[1]);
    return pairs;
  }
  if (o.files.empty()) throw UsageError(std::string(name) + " needs at least one input file");
  std::set<std::string> outputs;
  for (const std::string &in : o.files) {
    const std::string out = (fs::path(*o.out_dir) / fs::path(in).stem()).string() + ext;
    if (!outputs.insert(out).second)
      throw UsageError("two inputs would both be written to '" + out + "'");
    pairs.emplace_back(in, out);
  }
  return pairs;
}

// Makes the output folder; false after saying why.
bool make_out_dir(const Options &o) {
  if (!o.out_dir) return true;
  std::error_code error;
  fs::create_directories(*o.out_dir, error);
  if (error) {
    std::fprintf(stderr, "spotimage: cannot make the folder %s: %s\n", o.out_dir->c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

Outcome failure(const std::string &path, const std::string &why) {
  return {false, "", "spotimage: " + path + ": " + why + "\n"};
}

std::string pixels_of(std::int64_t part, std::int64_t whole) {
  return std::to_string(part) + " of " + std::to_string(whole) + " pixels";
}

std::string truncation(const Packed &p) {
  return "truncated: holds " + pixels_of(p.pixels_read, std::int64_t{p.image.x} * p.image.y);
}

// The packed image last read on this thread, its storage reused.
Packed &packed_buffer() {
  thread_local Packed packed;
  return packed;
}

Outcome describe(const std::string &path, unsigned threads) {
  Packed &p = packed_buffer();
  if (std::string error = read_packed(path, p, threads); !error.empty()) return failure(path, error);
  const std::int64_t total = std::int64_t{p.image.x} * p.image.y;
  const auto held = p.image.pixels.begin() + p.pixels_read;
  const auto [low, high] = std::minmax_element(p.image.pixels.begin(), held);
  char text[512];
  std::snprintf(text, sizeof text,
                "%s\n  dimensions      %d x %d\n  data starts at  byte %" PRIu64
                "\n  file size       %" PRIu64 " bytes\n  bits per pixel  %.3f\n",
                path.c_str(), p.image.x, p.image.y, p.data_start, p.file_size,
                8.0 * static_cast<double>(p.file_size - p.data_start) / static_cast<double>(total));
  std::string out = text;
  out += "  pixel range     " +
         (p.pixels_read ? std::to_string(*low) + " to " + std::to_string(*high) : "none") + "\n";
  out += "  complete        " + std::string(p.complete() ? "yes, " : "no, ") +
         pixels_of(p.pixels_read, total) + "\n";
  return {true, out, ""};
}

Outcome check(const std::string &path, unsigned threads) {
  Packed &p = packed_buffer();
  if (std::string error = read_packed(path, p, threads); !error.empty()) return failure(path, error);
  return p.complete() ? Outcome{} : failure(path, truncation(p));
}

Outcome unpack(const std::string &in, const std::string &out, const std::string &format,
               const Options &o, unsigned threads) {
  Packed &p = packed_buffer();
  if (std::string error = read_packed(in, p, threads); !error.empty()) return failure(in, error);
  if (!p.complete()) return failure(in, truncation(p) + "; not converted");
  std::string error;
  if (format == "tif")
    error = write_tiff(out, p.image,
                       {o.compression.value_or(Compression::none), o.unsigned_pixels,
                        fs::path(in).filename().string(), p.modified});
  else if (format == "raw")
    error = write_raw(out, p.image, o.msb_first);
  else
    error = write_png_preview(out, p.image, {o.bin.value_or(1), o.unsigned_pixels});
  return error.empty() ? Outcome{} : failure(out, error);
}

// text: what --text gave, else the TIFF's ImageDescription is the text.
Outcome pack(const std::string &in, const std::string &out, const Options &o,
             const std::optional<std::string> &text) {
  Result<Image> read = o.raw ? read_raw(in, *o.raw) : read_tiff(in);
  if (!read.value) return failure(in, read.error);
  Image &image = *read.value;
  if (text)
    image.text = *text;
  else if (std::string why = text_refusal(image.text); !why.empty())
    return failure(in, "ImageDescription: " + why + "; give --text FILE (/dev/null for none)");
  const std::string error = write_packed(out, image);
  return error.empty() ? Outcome{} : failure(out, error);
}

// The whole of the --text file, checked to be a packed file's text.
Result<std::string> read_text(const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) return {{}, std::string("cannot read: ") + std::strerror(errno)};
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  const bool failed = std::ferror(file);
  const int error = errno;
  std::fclose(file);
  if (failed) return {{}, std::string("cannot read: ") + std::strerror(error)};
  if (std::string why = text_refusal(text); !why.empty()) return {{}, why};
  return {std::move(text), ""};
}

void summary(const char *command, std::size_t files, std::size_t failed, const char *good,
             const char *bad) {
  std::fprintf(stderr, "spotimage %s: %zu file%s, %zu %s, %zu %s\n", command, files,
               files == 1 ? "" : "s", files - failed, good, failed, bad);
}

int run(const Options &o) {
  const std::string command = o.command->name;
  if (command == "info" || command == "check") {
    if (o.files.empty()) throw UsageError(command + " needs at least one file");
    const unsigned threads = threads_per_job(o.files.size(), o.jobs);
    const std::size_t failed = run_batch(o.files.size(), o.jobs, command, [&](std::size_t i) {
      return command == "info" ? describe(o.files[i], threads) : check(o.files[i], threads);
    });
    if (command == "check") summary("check", o.files.size(), failed, "complete", "bad");
    return failed ? 1 : 0;
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  std::function<Outcome(std::size_t)> job;
  Result<std::string> text; // pack --text
  if (command == "unpack") {
    if (o.format && !o.out_dir) throw UsageError("--format goes with --out-dir; else OUT's extension tells");
    pairs = conversions(o, "." + o.format.value_or("tif"));
    const std::string format = o.out_dir ? o.format.value_or("tif") : format_of(pairs[0].second);
    if (o.msb_first && format != "raw") throw UsageError("--msb-first is for raw output");
    if (o.compression && format != "tif") throw UsageError("--compress is for TIFF output");
    if (o.bin && format != "png") throw UsageError("--bin is for PNG previews");
    const unsigned threads = threads_per_job(pairs.size(), o.jobs);
    job = [&, format, threads](std::size_t i) {
      return unpack(pairs[i].first, pairs[i].second, format, o, threads);
    };
  } else {
    if (!o.raw && (o.offset || o.msb_first))
      throw UsageError("--offset and --msb-first are for raw input, which needs --size XxY");
    pairs = conversions(o, ".pck");
    for (const auto &[in, out] : pairs)
      if (!o.raw && !has_extension(in, {".tif", ".tiff"}))
        throw UsageError("'" + in + "' is not a .tif file; give --size XxY to read raw pixels");
    if (o.text_file) {
      text = read_text(*o.text_file);
      if (!text.value) {
        std::fprintf(stderr, "spotimage: %s: %s\n", o.text_file->c_str(), text.error.c_str());
        return 1;
      }
    }
    job = [&](std::size_t i) { return pack(pairs[i].first, pairs[i].second, o, text.value); };
  }
  if (!make_out_dir(o)) return 1;
  const std::size_t failed = run_batch(pairs.size(), o.jobs, command, job);
  if (pairs.size() > 1) summary(command.c_str(), pairs.size(), failed, "written", "failed");
  return failed ? 1 : 0;
}

} // namespace
} // namespace spot::spotimage

int main(int argc, char **argv) {
  using namespace spot::spotimage;
  try {
    Options o = parse(argc, argv);
    if (o.raw && o.offset) o.raw->offset = *o.offset;
    if (o.raw) o.raw->msb_first = o.msb_first;
    return run(o);
  } catch (const UsageError &e) {
    std::string help = "spotimage";
    for (const Command &c : kCommands)
      if (argc >= 2 && std::string_view(argv[1]) == c.name) help += std::string(" ") + c.name;
    std::fprintf(stderr, "spotimage: %s\nTry '%s --help'.\n", e.what(), help.c_str());
    return 2;
  }
}
