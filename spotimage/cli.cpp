/*
 * Parses spotimage's command line into Options. The first argument picks a Command. Its option
 * names are looked up in the shared kOptions table to build getopt_long's tables, and each
 * returned val leads back to the entry whose set function checks the value and stores it. The
 * remaining arguments, plus names read from each --files-from list, become the files, and patterns
 * are expanded unless following. Help and version print and exit, bad usage throws UsageError, and
 * an unreadable list throws Failure.
 */
#include "spotimage/cli.hpp"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "spotimage/batch.hpp"
#include "spotimage/help.hpp"
#include "spotimage/series.hpp"

namespace spot::spotimage {
namespace {

// A whole decimal number from lo to hi, else nothing.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
  // The 19-digit cap keeps strtoull from overflowing 64 bits. The digit check also rejects the
  // signs and spaces strtoull would accept; "08" gives 8.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  const std::uint64_t v = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return v >= lo && v <= hi ? std::optional(v) : std::nullopt;
}

void set_print(Options &o, Print print) {
  // Repeating the same print option is accepted; asking for good and bad together is refused.
  if (o.print != Print::kNothing && o.print != print)
    throw UsageError("--print-good and --print-bad go one at a time");
  o.print = print;
}

// An option of any command: its long name, its one-letter name (0 for
// none), whether it takes a value, and what it sets ("" for a flag).
struct OptionSpec {
  const char *name;
  char letter;
  bool takes_value;
  // Receives the option's value, or an empty string for a flag.
  void (*set)(Options &, const std::string &value);
};

const OptionSpec kOptions[] = {
    {"jobs", 'j', true,
     [](Options &o, const std::string &v) {
       const auto n = number(v, 1, 4096);
       if (!n) throw UsageError("--jobs takes a number of jobs, 1 or more, not '" + v + "'");
       o.jobs = static_cast<unsigned>(*n);
     }},
    {"null", '0', false, [](Options &o, const std::string &) { o.null = true; }},
    {"files-from", 0, true, [](Options &o, const std::string &v) { o.lists.push_back(v); }},
    {"header-only", 0, false, [](Options &o, const std::string &) { o.header_only = true; }},
    {"json", 0, false, [](Options &o, const std::string &) { o.json = true; }},
    {"print-good", 0, false, [](Options &o, const std::string &) { set_print(o, Print::kGood); }},
    {"print-bad", 0, false, [](Options &o, const std::string &) { set_print(o, Print::kBad); }},
    {"out-dir", 0, true, [](Options &o, const std::string &v) { o.out_dir = v; }},
    {"format", 0, true,
     [](Options &o, const std::string &v) {
       if (v != "tif" && v != "raw" && v != "png")
         throw UsageError("--format is tif, raw or png, not '" + v + "'");
       o.format = v;
     }},
    {"compress", 0, true,
     [](Options &o, const std::string &v) {
       // Built once, on first use.
       static const std::map<std::string, Compression> named = {{"none", Compression::none},
                                                                {"zlib", Compression::zlib},
                                                                {"lzma", Compression::lzma},
                                                                {"zstd", Compression::zstd}};
       const auto found = named.find(v);
       if (found == named.end())
         throw UsageError("--compress is none, zlib, lzma or zstd, not '" + v + "'");
       o.compression = found->second;
     }},
    {"unsigned", 0, false, [](Options &o, const std::string &) { o.unsigned_pixels = true; }},
    {"bin", 0, true,
     [](Options &o, const std::string &v) {
       const auto n = number(v, 1, 9999);
       if (!n) throw UsageError("--bin takes a block size from 1 to 9999 pixels, not '" + v + "'");
       o.bin = static_cast<std::int32_t>(*n);
     }},
    {"msb-first", 0, false, [](Options &o, const std::string &) { o.msb_first = true; }},
    {"text", 0, true, [](Options &o, const std::string &v) { o.text_file = v; }},
    {"stack", 0, true, [](Options &o, const std::string &v) { o.stack = v; }},
    {"bigtiff", 0, false, [](Options &o, const std::string &) { o.bigtiff = true; }},
    {"any-shape", 0, false, [](Options &o, const std::string &) { o.any_shape = true; }},
    {"follow", 0, false, [](Options &o, const std::string &) { o.follow = true; }},
    {"expect", 0, true,
     [](Options &o, const std::string &v) {
       const auto n = number(v, 1, std::uint64_t{1} << 40);
       if (!n) throw UsageError("--expect takes a number of frames, 1 or more, not '" + v + "'");
       o.expect = static_cast<std::size_t>(*n);
     }},
    {"idle", 0, true,
     [](Options &o, const std::string &v) {
       char *end = nullptr;
       const double seconds = std::strtod(v.c_str(), &end);
       // *end catches trailing text such as "1s". !(seconds >= 0) rejects NaN and negatives, and
       // "inf" fails the 1e9 bound; "0.5" passes.
       if (v.empty() || *end || !(seconds >= 0) || seconds > 1e9)
         throw UsageError("--idle takes a number of seconds, not '" + v + "'");
       o.idle = seconds;
     }},
    {"size", 0, true,
     [](Options &o, const std::string &v) {
       // "300x200" splits at the first x or X into 300 and 200. Without one, y is empty and the
       // value is refused.
       const std::size_t by = v.find_first_of("xX");
       const auto x = number(std::string_view(v).substr(0, by), 1, 9999);
       const auto y = by == v.npos ? std::nullopt : number(std::string_view(v).substr(by + 1), 1, 9999);
       if (!x || !y) throw UsageError("--size is XxY, each from 1 to 9999, not '" + v + "'");
       o.raw = RawLayout{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
     }},
    {"offset", 0, true,
     [](Options &o, const std::string &v) {
       // Kept aside here; parse copies it into the raw layout only when --size gave one.
       o.offset = number(v, 0, std::uint64_t{1} << 62);
       if (!o.offset) throw UsageError("--offset takes a number of bytes, not '" + v + "'");
     }},
};

// A command naming an option missing from kOptions is a mistake in the program's tables, not in
// the user's input, so it aborts rather than throwing UsageError.
const OptionSpec &option_named(std::string_view name) {
  for (const OptionSpec &spec : kOptions)
    if (name == spec.name) return spec;
  std::fprintf(stderr, "spotimage: a command lists the option '%.*s', which is not in the table\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// The exit status is 1 when standard output cannot be written.
[[noreturn]] void print_and_exit(const std::string &text) { std::exit(write_output(text) ? 0 : 1); }

[[noreturn]] void version() { print_and_exit("spotimage (spotlibs) " SPOT_VERSION "\n"); }

// getopt_long's tables for one command: each option's val is its index in
// kOptions plus kFirstVal (letters keep their own), and -h, --help and
// --version, which every command takes.
constexpr int kFirstVal = 256;
// kVersion is 255, just below every option index's val, so it never collides with one.
enum : int { kHelp = 'h', kVersion = kFirstVal - 1 };

struct GetoptTables {
  std::vector<option> longs;
  // The leading ':' makes getopt_long return ':' for a missing value instead of '?'.
  std::string letters = ":h"; // ':': a missing value is told apart
};

GetoptTables tables_for(const Command &command) {
  GetoptTables t;
  for (std::string_view name : command.options) {
    const OptionSpec &spec = option_named(name);
    // option_named returns a reference into kOptions, so subtracting the array's start gives the
    // index.
    const int index = static_cast<int>(&spec - kOptions);
    t.longs.push_back({spec.name, spec.takes_value ? required_argument : no_argument, nullptr,
                       spec.letter ? spec.letter : kFirstVal + index});
    if (spec.letter) t.letters += std::string(1, spec.letter) + (spec.takes_value ? ":" : "");
  }
  t.longs.push_back({"help", no_argument, nullptr, kHelp});
  t.longs.push_back({"version", no_argument, nullptr, kVersion});
  // The all-zero entry ends getopt_long's array.
  t.longs.push_back({nullptr, 0, nullptr, 0});
  return t;
}

// The option that getopt_long's val stands for, or null.
const OptionSpec *option_of(int val) {
  // A val from kFirstVal up maps straight to its index; otherwise the letter is matched, so 'j'
  // finds jobs. Also used with optopt to name the option in errors.
  if (val >= kFirstVal && val < kFirstVal + static_cast<int>(std::size(kOptions)))
    return &kOptions[val - kFirstVal];
  for (const OptionSpec &spec : kOptions)
    if (spec.letter && spec.letter == val) return &spec;
  return nullptr;
}

// The names from every --files-from list, added to the command line's: one
// a line, or each ended by a NUL byte with -0; empty names are no files.  A
// line holding a NUL byte is a list made for -0 (find -print0): its names
// would be cut short, so it is refused.
void add_listed_files(Options &o) {
  const char end = o.null ? '\0' : '\n';
  for (const std::string &list : o.lists) {
    const std::string where = list == "-" ? "standard input" : list;
    std::string bytes;
    if (const int error = read_file(list, bytes, true); error != 0)
      throw Failure("cannot read the list of names " + where + ": " + std::strerror(error));
    std::size_t line = 1;
    // "a b.pck\n\nbad.pck\n" yields "a b.pck", an empty name that is skipped, and "bad.pck". A
    // last name with no separator is still taken, because npos is clamped to the size.
    for (std::size_t start = 0; start < bytes.size(); ++line) {
      const std::size_t stop = std::min(bytes.find(end, start), bytes.size());
      const std::string_view name(bytes.data() + start, stop - start);
      // Checked only without -0, where NUL is not the separator.
      if (!o.null && name.find('\0') != name.npos)
        throw UsageError("line " + std::to_string(line) + " of the list " +
                         (list == "-" ? std::string("on standard input") : list) +
                         " holds a NUL byte; give -0 for names ended by NUL bytes");
      if (!name.empty()) o.files.emplace_back(name);
      start = stop + 1;
    }
  }
}

// Appends the rest of file to bytes: 0, or the errno of a failed read.
int read_all(std::FILE *file, std::string &bytes) {
  errno = 0;
  char block[65536];
  // Reads 64 KiB at a time until fread returns 0; ferror then tells a failed read from the end of
  // the file.
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, got);
  return std::ferror(file) ? (errno ? errno : EIO) : 0;
}

} // namespace

int read_file(const std::string &path, std::string &bytes, bool stdin_allowed) {
  // "-" is standard input only where allowed; elsewhere it is a file named "-".
  if (stdin_allowed && path == "-") return read_all(stdin, bytes);
  errno = 0;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) return errno ? errno : EIO;
  const int error = read_all(file, bytes);
  std::fclose(file);
  return error;
}

Options parse(int argc, char **argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string_view first = argv[1];
  // Help and version without a command are recognized only as the first argument.
  if (first == "-h" || first == "--help") print_and_exit(kUsage);
  if (first == "--version") version();
  Options o;
  for (const Command &c : commands())
    if (first == c.name) o.command = &c;
  if (!o.command) throw UsageError("unknown command '" + std::string(first) + "'");

  const GetoptTables t = tables_for(*o.command);
  const std::string command(o.command->name);
  // Options and names in any order, from argv[2] on; "--" ends the options.
  optind = 2;
  opterr = 0;
  for (int val; (val = getopt_long(argc, argv, t.letters.c_str(), t.longs.data(), nullptr)) != -1;) {
    // The argument getopt_long just stepped past, used to name the offending option in the errors
    // below.
    const std::string given = argv[optind - 1];
    if (val == kHelp) print_and_exit(std::string(o.command->help) + o.command->more_help);
    if (val == kVersion) version();
    // After ':' or '?', optopt holds the val of the option concerned, if it was recognized.
    const OptionSpec *spec = option_of(optopt);
    if (val == ':') throw UsageError("--" + std::string(spec ? spec->name : "?") + " needs a value");
    // A flag given as --flag=value is reported as taking no value rather than as unknown.
    if (val == '?' && spec && !spec->takes_value && given.find('=') != given.npos)
      throw UsageError("--" + std::string(spec->name) + " takes no value");
    if (val == '?') // an unknown option, or one of another command
      throw UsageError(command + " has no option '" + given + "'");
    option_of(val)->set(o, optarg ? optarg : "");
  }
  // After the loop, the names follow optind because getopt_long has permuted them there.
  o.files.assign(argv + optind, argv + argc);
  add_listed_files(o);
  // An --idle given as exactly 30 cannot be told apart from no --idle here.
  if ((o.expect || o.idle != 30) && !o.follow) throw UsageError("--expect and --idle go with --follow");
  // Following, the patterns are expanded again at every look.
  if (!o.follow) o.files = expand_patterns(o.files);
  // Offset and byte order reach the raw layout only when --size made one.
  if (o.raw && o.offset) o.raw->offset = *o.offset;
  if (o.raw) o.raw->msb_first = o.msb_first;
  return o;
}

} // namespace spot::spotimage
