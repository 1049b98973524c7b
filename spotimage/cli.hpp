// spotimage's command line: the commands, the options each takes, and the
// names of the files, from the arguments and from lists of names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "spotimage/images.hpp"

namespace spot::spotimage {

// A command line that cannot be run: exit status 2 after the reason.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A failure before any file is read (a list of names that cannot be read):
// exit status 1 after the reason.
class Failure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class Print { kNothing, kGood, kBad }; // check's lists

struct Command;

// What the command line asks for.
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
  std::optional<std::string> stack; // unpack --stack OUT.tif
  bool bigtiff = false;
  bool any_shape = false;            // check judges frames alone
  bool follow = false;               // files and patterns watched while written
  std::optional<std::size_t> expect; // --follow until this many frames are whole
  double idle = 30;                  // --follow until nothing changed for this long
  bool msb_first = false;
  bool unsigned_pixels = false;
  unsigned jobs = 0;
  bool header_only = false;
  bool json = false;
  Print print = Print::kNothing;
  bool null = false;              // names in lists and check's output end with NUL
  std::vector<std::string> lists; // --files-from
};

// A command: its name, its --help, the long names of the options it takes
// (cli.cpp's table has them all), what runs it (giving the exit status),
// and more of its --help, shared with other commands.
struct Command {
  std::string_view name;
  const char *help;
  std::vector<std::string_view> options;
  int (*run)(const Options &);
  const char *more_help = "";
};

// The commands, in commands.cpp.
std::span<const Command> commands();

// The options of argv (argv[1] the command), the names of --files-from
// lists added to its files.  --help and --version print their text and end
// the program.  Throws UsageError or Failure.
Options parse(int argc, char **argv);

// The whole of the file at path into bytes ("-" standard input where
// allowed): 0, or the errno of the failed open or read.
int read_file(const std::string &path, std::string &bytes, bool stdin_allowed);

} // namespace spot::spotimage
