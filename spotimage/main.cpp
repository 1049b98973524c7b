// spotimage COMMAND [OPTION]... FILE...
// Inspects, checks and converts packed detector images; kUsage and the
// commands' help below say how.  Exit status 0 when every file succeeded,
// 1 when any failed, 2 for a usage error.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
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

#include "crunch/crunch.h"
#include "spotimage/batch.hpp"
#include "spotimage/images.hpp"
#include "spotimage/json.hpp"

namespace spot::spotimage {
namespace {

namespace fs = std::filesystem;

constexpr const char *kUsage = R"(Usage: spotimage COMMAND [OPTION]... FILE...
Inspect, check and convert packed detector images.

Commands:
  info FILE...             dimensions, where the data starts, file size, bits per
                           pixel, pixel range, whether the data is complete, and
                           the text lines before the header
  check FILE...            read every file; name each one that is missing, has
                           no header or is truncated
  unpack IN.pck OUT        to a 16-bit TIFF (OUT.tif), raw pixels (OUT.raw) or
                           a PNG preview (OUT.png)
  unpack IN.pck... --out-dir DIR [--format tif|raw|png]
  pack IN OUT.pck          from a 16-bit TIFF, or raw pixels with --size XxY
  pack IN... --out-dir DIR

Files are read and written on all cores (-j N for N at most), with a progress
bar while standard error is a terminal.  Output files appear only once they
are complete; a failure leaves an older file of the name as it was, and no
command writes over one of its own inputs.  Every command takes
--files-from LIST for more names than a command line holds.

'spotimage COMMAND --help' tells more about a command; 'spotimage --version'
the version.
Exit status: 0 if every file succeeded, 1 if any failed, 2 for a usage error.
)";

// The records of info --json and check --json.
constexpr const char *kJsonHelp = R"(
With --json each file is a line holding one JSON object with the keys
  path            the name as given
  x, y            the header's dimensions (null without a header)
  text            the lines before the header line (null without a header,
                  or when they cannot be read again: a pipe)
  size            the file's size in bytes (null when it cannot be read or
                  told: a pipe)
  bits_per_pixel  bits of packed data per pixel (null without a header or
                  a size)
  range           [lowest, highest] pixel value, or null (none read, or
                  --header-only)
  complete        whether the file holds all X*Y pixels (null with
                  --header-only)
  status          "complete", "truncated", "unchecked" (--header-only),
                  "unreadable", "no_header" or "bad_dimensions"
  error           null, or why the file is not complete
Strings are UTF-8; a byte XX of a name or text that is not UTF-8 is written as
the lone surrogate \udcXX, as Python's os.fsdecode gives it, so that
os.fsencode(json.loads(line)["path"]) is the name's bytes again.
)";

struct Command {
  const char *name;
  const char *help;
  std::set<std::string_view> options; // long names
  const char *more_help = "";
};

const Command kCommands[] = {
    {"info", R"(Usage: spotimage info [OPTION]... FILE...
Describe packed images: dimensions (X values per row, Y rows), the byte at
which the packed data starts (after the header line), the file size, the bits
per pixel of the packed data, the range of the pixel values, whether the
file holds all X*Y pixels, and the text part: the lines before the header
line, as they stand, each on a line of its own indented by four.

  --header-only        read the header and the text only, not the pixels:
                       no range, no completeness
  --json               one JSON object a file, a line each (below)
  --files-from LIST    read names from the file LIST too (- for standard
                       input), one a line, or ended by NUL bytes with -0
  -0, --null           names in LIST end with a NUL byte
  -j, --jobs N         read N files at a time (default: one per core)
  -h, --help           show this help
)",
     {"jobs", "header-only", "json", "files-from", "null"},
     kJsonHelp},
    {"check", R"(Usage: spotimage check [OPTION]... FILE...
Read every file and name on standard error each one that cannot be read, has
no packed image header, or is truncated (holds fewer than X*Y pixels); a
summary line follows.  Exit status 1 if any file is bad.

  --print-good         print the name of each good file on standard output
  --print-bad          print the name of each bad file on standard output
  -0, --null           those names, and the names in LIST, end with a NUL
                       byte instead of a newline ('| xargs -0 ...')
  --json               one JSON object a file, a line each (below)
  --files-from LIST    read names from the file LIST too (- for standard
                       input), one a line, or ended by NUL bytes with -0
  -j, --jobs N         read N files at a time (default: one per core)
  -h, --help           show this help
)",
     {"jobs", "print-good", "print-bad", "null", "json", "files-from"},
     kJsonHelp},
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
  --files-from LIST    read input names from the file LIST too (- for
                       standard input), one a line (NUL-ended with -0)
  -j, --jobs N         convert N files at a time (default: one per core)
  -h, --help           show this help
)",
     {"out-dir", "format", "compress", "unsigned", "bin", "msb-first", "jobs", "files-from", "null"}},
    {"pack", R"(Usage: spotimage pack [OPTION]... IN OUT.pck
  or:  spotimage pack [OPTION]... IN... --out-dir DIR
Write packed images from 16-bit TIFF files (one image, one 16-bit integer
sample per pixel, signed or unsigned; unsigned counts keep their bits, so
65535 reads back as -1 unless read as unsigned) or, with --size, from raw
files of 16-bit pixels, row after row.  X and Y must be 1 to 9999.  A TIFF's
ImageDescription becomes the packed file's text lines, before its header.
With two names the second is the output and must end in .pck.

  --text FILE     write FILE's lines before the header line instead (an
                  empty FILE, /dev/null, for none); a line that would read
                  as a packed image header, or a NUL byte, is refused
  --size XxY      the inputs are raw: X values per row, Y rows
  --offset N      raw pixels start after N bytes (default 0); the file must
                  hold exactly N + 2*X*Y bytes
  --msb-first     raw pixels most significant byte first
  --out-dir DIR   write DIR/NAME.pck for each IN, NAME.EXT
  --files-from LIST  read input names from the file LIST too (- for
                  standard input), one a line (NUL-ended with -0)
  -j, --jobs N    pack N files at a time (default: one per core)
  -h, --help      show this help
)",
     {"text", "size", "offset", "msb-first", "out-dir", "jobs", "files-from", "null"}},
};

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A failure before any file is read (a list of names that cannot be read).
class Failure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class Print { kNothing, kGood, kBad }; // check's lists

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
  bool header_only = false;
  bool json = false;
  Print print = Print::kNothing;
  bool null = false; // names in lists and check's output end with NUL
  std::vector<std::string> lists; // --files-from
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
  } else if (name == "files-from") {
    o.lists.push_back(value);
  }
}

void set_flag(Options &o, std::string_view name) {
  if (name == "msb-first") o.msb_first = true;
  if (name == "unsigned") o.unsigned_pixels = true;
  if (name == "header-only") o.header_only = true;
  if (name == "json") o.json = true;
  if (name == "null") o.null = true;
  if (name == "print-good" || name == "print-bad") {
    const Print print = name == "print-good" ? Print::kGood : Print::kBad;
    if (o.print != Print::kNothing && o.print != print)
      throw UsageError("--print-good and --print-bad go one at a time");
    o.print = print;
  }
}

[[noreturn]] void help(const std::string &text) { std::exit(write_output(text) ? 0 : 1); }

[[noreturn]] void version() { help("spotimage (spotlibs) " SPOT_VERSION "\n"); }

Options parse(int argc, char **argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string_view first = argv[1];
  if (first == "-h" || first == "--help") help(kUsage);
  if (first == "--version") version();
  Options o;
  for (const Command &c : kCommands)
    if (first == c.name) o.command = &c;
  if (!o.command) throw UsageError("unknown command '" + std::string(first) + "'");

  const std::map<std::string_view, bool> takes_value = {
      {"jobs", true},        {"out-dir", true},     {"format", true},       {"size", true},
      {"offset", true},      {"text", true},        {"compress", true},     {"bin", true},
      {"files-from", true},  {"unsigned", false},   {"msb-first", false},   {"header-only", false},
      {"json", false},       {"null", false},       {"print-good", false},  {"print-bad", false}};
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
    if (arg == "-h" || arg == "--help") help(std::string(o.command->help) + o.command->more_help);
    if (arg == "--version") version();
    std::string name, value;
    std::optional<std::string> attached; // --name=value, -jN
    if (arg == "-0") {
      name = "null";
    } else if (arg.rfind("-j", 0) == 0) {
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
      set_flag(o, name);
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

// Appends the rest of file to bytes: 0, or the errno of a failed read.
int read_all(std::FILE *file, std::string &bytes) {
  errno = 0;
  char block[65536];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, got);
  return std::ferror(file) ? (errno ? errno : EIO) : 0;
}

// The whole of the file at path into bytes ("-" standard input where
// allowed): 0, or the errno of the failed open or read.
int read_file(const std::string &path, std::string &bytes, bool stdin_allowed) {
  if (stdin_allowed && path == "-") return read_all(stdin, bytes);
  errno = 0;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) return errno ? errno : EIO;
  const int error = read_all(file, bytes);
  std::fclose(file);
  return error;
}

// The whole of the list of names at path, "-" standard input.
std::string read_list(const std::string &path) {
  std::string bytes;
  if (const int error = read_file(path, bytes, true); error != 0)
    throw Failure("cannot read the list of names " + (path == "-" ? "standard input" : path) +
                  ": " + std::strerror(error));
  return bytes;
}

// Adds the names of each --files-from list to the command line's: one a
// line, or each ended by a NUL byte; empty names are no files.  A line
// holding a NUL byte is a list made for -0 (find -print0): its names would
// be cut short, so it is refused.
void add_listed_files(Options &o) {
  const char end = o.null ? '\0' : '\n';
  for (const std::string &list : o.lists) {
    const std::string bytes = read_list(list);
    std::size_t line = 1;
    for (std::size_t start = 0; start < bytes.size(); ++line) {
      const std::size_t stop = std::min(bytes.find(end, start), bytes.size());
      const std::string_view name(bytes.data() + start, stop - start);
      if (!o.null && name.find('\0') != name.npos)
        throw UsageError("line " + std::to_string(line) + " of the list " +
                         (list == "-" ? std::string("on standard input") : list) +
                         " holds a NUL byte; give -0 for names ended by NUL bytes");
      if (!name.empty()) o.files.emplace_back(name);
      start = stop + 1;
    }
  }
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

// Refuses outputs that are inputs (the images, --text, the lists of names),
// whatever name leads to them (a symlink, a hard link, another spelling of
// the path): a write would replace the input.
void refuse_writing_over_inputs(const std::vector<std::pair<std::string, std::string>> &pairs,
                                const Options &o) {
  std::vector<const std::string *> names;
  for (const auto &pair : pairs) names.push_back(&pair.first);
  if (o.text_file) names.push_back(&*o.text_file);
  for (const std::string &list : o.lists)
    if (list != "-") names.push_back(&list);
  std::map<std::pair<dev_t, ino_t>, const std::string *> inputs;
  struct stat info {};
  for (const std::string *name : names)
    if (::stat(name->c_str(), &info) == 0) inputs.emplace(std::pair(info.st_dev, info.st_ino), name);
  for (const auto &pair : pairs) {
    if (::stat(pair.second.c_str(), &info) != 0) continue;
    const auto input = inputs.find(std::pair(info.st_dev, info.st_ino));
    if (input != inputs.end())
      throw UsageError("'" + pair.second + "' is the input '" + *input->second +
                       "': an output never replaces an input");
  }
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

using Range = std::optional<std::pair<std::int16_t, std::int16_t>>;

// The lowest and the highest of the pixels read, in a loop the compiler
// vectorises: under 1 ms for a frame of 3000 x 3000, where
// std::minmax_element, which keeps the positions, takes 20 to 40 ms.  GCC 12
// leaves a loop of std::min and std::max unvectorised (their references look
// like control flow to it); these plain comparisons become packed minima and
// maxima.
Range range_of(const Packed &p) {
  if (p.pixels_read == 0) return std::nullopt;
  const std::int16_t *pixels = p.image.pixels.data();
  std::int16_t low = pixels[0], high = pixels[0];
  for (std::int64_t i = 0; i < p.pixels_read; ++i) {
    const std::int16_t v = pixels[i];
    low = v < low ? v : low;
    high = v > high ? v : high;
  }
  return std::pair(low, high);
}

// A file as info and check see it.
struct Frame {
  const Packed &packed;
  std::string error; // why it cannot be read, or is not complete; "" for neither
  Range range;       // of the pixels read
  bool decoded;      // not --header-only
};

Frame read_frame(const std::string &path, bool header_only) {
  Packed &p = packed_buffer();
  std::string error = read_packed(path, p, header_only);
  if (error.empty() && !header_only && !p.complete()) error = truncation(p);
  return {p, std::move(error), header_only ? std::nullopt : range_of(p), !header_only};
}

bool has_header(const Packed &p) { return p.status == 0; }

// A pipe's size cannot be told: it looks smaller than its header.
bool size_known(const Packed &p) { return p.file_size >= p.data_start; }

double bits_per_pixel(const Packed &p) {
  return 8.0 * static_cast<double>(p.file_size - p.data_start) /
         (static_cast<double>(p.image.x) * static_cast<double>(p.image.y));
}

// The text part's lines, each on a line of its own, indented.
std::string text_lines(const std::string &text) {
  if (text.empty()) return "  text            none\n";
  const auto lines = std::count(text.begin(), text.end(), '\n') + (text.back() != '\n');
  std::string out = "  text            " + std::to_string(lines) + (lines == 1 ? " line\n" : " lines\n");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t stop = std::min(text.find('\n', start), text.size());
    out.append("    ").append(text, start, stop - start).append("\n");
    start = stop + 1;
  }
  return out;
}

std::string description(const std::string &path, const Frame &f) {
  const Packed &p = f.packed;
  const std::int64_t total = std::int64_t{p.image.x} * p.image.y;
  char text[256];
  std::snprintf(text, sizeof text, "  dimensions      %d x %d\n  data starts at  byte %" PRIu64 "\n",
                p.image.x, p.image.y, p.data_start);
  std::string out = path + "\n" + text;
  if (size_known(p))
    std::snprintf(text, sizeof text, "  file size       %" PRIu64 " bytes\n  bits per pixel  %.3f\n",
                  p.file_size, bits_per_pixel(p));
  out += size_known(p) ? text : "  file size       unknown (not a regular file)\n";
  if (f.decoded) {
    out += "  pixel range     " +
           (f.range ? std::to_string(f.range->first) + " to " + std::to_string(f.range->second) : "none") +
           "\n";
    out += "  complete        " + std::string(p.complete() ? "yes, " : "no, ") +
           pixels_of(p.pixels_read, total) + "\n";
  }
  return out + (p.text_error.empty() ? text_lines(p.image.text)
                                     : "  text            cannot be read again: " + p.text_error + "\n");
}

const char *json_status(const Frame &f) {
  switch (f.packed.status) {
  case 0: return !f.decoded ? "unchecked" : f.packed.complete() ? "complete" : "truncated";
  case CRUNCH_NO_HEADER: return "no_header";
  case CRUNCH_BAD_DIMENSIONS: return "bad_dimensions";
  default: return "unreadable";
  }
}

// One line of JSON; kJsonHelp lists the keys.
std::string json_record(const std::string &path, const Frame &f) {
  const Packed &p = f.packed;
  const bool header = has_header(p);
  const bool dims = header || p.status == CRUNCH_BAD_DIMENSIONS;
  const bool sized = p.status != CRUNCH_UNREADABLE && size_known(p);
  const auto number = [](auto v) { return std::to_string(v); };
  const auto decimal = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return std::string(text);
  };
  std::string out = "{\"path\":" + json_string(path);
  out += ",\"x\":" + (dims ? number(p.image.x) : "null");
  out += ",\"y\":" + (dims ? number(p.image.y) : "null");
  out += ",\"text\":" + (header && p.text_error.empty() ? json_string(p.image.text) : "null");
  out += ",\"size\":" + (sized ? number(p.file_size) : "null");
  out += ",\"bits_per_pixel\":" + (header && sized ? decimal(bits_per_pixel(p)) : "null");
  out += ",\"range\":" +
         (f.range ? "[" + number(f.range->first) + "," + number(f.range->second) + "]" : "null");
  out += ",\"complete\":" + std::string(!f.decoded ? "null" : header && p.complete() ? "true" : "false");
  out += ",\"status\":\"" + std::string(json_status(f)) + "\"";
  out += ",\"error\":" + (f.error.empty() ? "null" : json_string(f.error));
  return out + "}\n";
}

// info succeeds for a truncated file: it says so.
Outcome info(const std::string &path, const Options &o) {
  const Frame f = read_frame(path, o.header_only);
  const bool read = has_header(f.packed);
  Outcome outcome = read ? Outcome{} : failure(path, f.error);
  if (o.json)
    outcome.out = json_record(path, f);
  else if (read)
    outcome.out = description(path, f);
  return outcome;
}

Outcome check(const std::string &path, const Options &o) {
  const Frame f = read_frame(path, false);
  Outcome outcome = f.error.empty() ? Outcome{} : failure(path, f.error);
  if (o.json)
    outcome.out = json_record(path, f);
  else if (o.print == (outcome.ok ? Print::kGood : Print::kBad))
    outcome.out = path + (o.null ? '\0' : '\n');
  return outcome;
}

Outcome unpack(const std::string &in, const std::string &out, const std::string &format,
               const Options &o) {
  Packed &p = packed_buffer();
  if (std::string error = read_packed(in, p); !error.empty()) return failure(in, error);
  if (!p.complete()) return failure(in, truncation(p) + "; not converted");
  if (format == "tif" && !p.text_error.empty()) // a TIFF keeps the text
    return failure(in, "the text lines cannot be read again (" + p.text_error + "); not converted");
  // An ImageDescription ends at its first NUL byte: the rest would be lost.
  if (const std::size_t nul = p.image.text.find('\0'); format == "tif" && nul != std::string::npos)
    return failure(in, "byte " + std::to_string(nul + 1) +
                           " of the text lines is a NUL byte, where a TIFF ImageDescription ends; "
                           "not converted");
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
  std::string text;
  if (const int error = read_file(path, text, false); error != 0)
    return {{}, std::string("cannot read: ") + std::strerror(error)};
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
    if (o.json && o.print != Print::kNothing)
      throw UsageError("--json and --print-" + std::string(o.print == Print::kGood ? "good" : "bad") +
                       " both write to standard output; give one");
    const BatchEnd end = run_batch(o.files.size(), o.jobs, command, [&](std::size_t i) {
      return command == "info" ? info(o.files[i], o) : check(o.files[i], o);
    });
    if (end.output_lost) return 1;
    if (command == "check") summary("check", o.files.size(), end.failed, "complete", "bad");
    return end.failed ? 1 : 0;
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
    job = [&, format](std::size_t i) {
      return unpack(pairs[i].first, pairs[i].second, format, o);
    };
  } else {
    if (!o.raw && (o.offset || o.msb_first))
      throw UsageError("--offset and --msb-first are for raw input, which needs --size XxY");
    pairs = conversions(o, ".pck");
    if (!o.out_dir && !has_extension(pairs[0].second, {".pck"}))
      throw UsageError("pack writes OUT.pck, and '" + pairs[0].second +
                       "' does not end in .pck; give --out-dir DIR to pack several files");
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
  refuse_writing_over_inputs(pairs, o);
  if (!make_out_dir(o)) return 1;
  const BatchEnd end = run_batch(pairs.size(), o.jobs, command, job);
  if (pairs.size() > 1) summary(command.c_str(), pairs.size(), end.failed, "written", "failed");
  return end.failed ? 1 : 0;
}

} // namespace
} // namespace spot::spotimage

int main(int argc, char **argv) {
  using namespace spot::spotimage;
  try {
    Options o = parse(argc, argv);
    add_listed_files(o);
    if (o.raw && o.offset) o.raw->offset = *o.offset;
    if (o.raw) o.raw->msb_first = o.msb_first;
    return run(o);
  } catch (const UsageError &e) {
    std::string help = "spotimage";
    for (const Command &c : kCommands)
      if (argc >= 2 && std::string_view(argv[1]) == c.name) help += std::string(" ") + c.name;
    std::fprintf(stderr, "spotimage: %s\nTry '%s --help'.\n", e.what(), help.c_str());
    return 2;
  } catch (const Failure &e) {
    std::fprintf(stderr, "spotimage: %s\n", e.what());
    return 1;
  }
}
