// The commands of spotimage, one function each, and the table that names
// them with their options and help.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "spotimage/batch.hpp"
#include "spotimage/cli.hpp"
#include "spotimage/help.hpp"
#include "spotimage/images.hpp"
#include "spotimage/follow.hpp"
#include "spotimage/reports.hpp"
#include "spotimage/series.hpp"
#include "spotimage/files.hpp"

namespace spot::spotimage {
namespace {

namespace fs = std::filesystem;

// An input and its output; page: the image of a multi-page TIFF input, -1
// for a file of one.
struct Conversion {
  std::string in, out;
  int page = -1;
};
using Conversions = std::vector<Conversion>;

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

// Throws a usage error when two conversions would write one output.
void refuse_shared_outputs(const Conversions &conversions) {
  std::set<std::string> outputs;
  for (const Conversion &c : conversions)
    if (!outputs.insert(c.out).second)
      throw UsageError("two inputs would both be written to '" + c.out + "'");
}

// The inputs and their outputs: IN OUT, or each IN into the output folder
// under its own name with the extension `ext` (no dot).
Conversions conversions(const Options &o, const std::string &ext) {
  const std::string name(o.command->name);
  if (!o.out_dir) {
    if (o.files.size() != 2)
      throw UsageError(std::string(name) + " takes IN and OUT, or inputs and --out-dir DIR");
    return {{o.files[0], o.files[1]}};
  }
  if (o.files.empty()) throw UsageError(std::string(name) + " needs at least one input file");
  Conversions all;
  for (const std::string &in : o.files)
    all.push_back({in, (fs::path(*o.out_dir) / fs::path(in).stem()).string() + '.' + ext});
  refuse_shared_outputs(all);
  return all;
}

// The name of a page's frame: its DocumentName's (a name, never a path),
// else STACK_0001 for page 0 of STACK.tif.
std::string page_name(const std::string &document_name, const std::string &stack, int page,
                      std::size_t pages) {
  const fs::path named = fs::path(document_name).filename();
  if (!named.empty() && named != "." && named != "..") return named.stem().string();
  const std::size_t width = std::max<std::size_t>(4, std::to_string(pages).size());
  std::string number = std::to_string(page + 1);
  number.insert(0, width - std::min(width, number.size()), '0');
  return fs::path(stack).stem().string() + "_" + number;
}

// Each multi-page TIFF input as a conversion a page, into the output
// folder under each page's name; a TIFF that cannot be read stays whole,
// for pack to say why.
Conversions with_pages(Conversions all, const Options &o) {
  if (!o.out_dir || o.raw) return all;
  Conversions expanded;
  for (Conversion &c : all) {
    const Result<std::vector<std::string>> pages = tiff_pages(c.in);
    if (!pages.value || pages.value->size() < 2) {
      expanded.push_back(std::move(c));
      continue;
    }
    const std::vector<std::string> &names = *pages.value;
    for (std::size_t i = 0; i < names.size(); ++i)
      expanded.push_back({c.in,
                          (fs::path(*o.out_dir) / page_name(names[i], c.in, static_cast<int>(i), names.size()))
                                  .string() + ".pck",
                          static_cast<int>(i)});
  }
  refuse_shared_outputs(expanded);
  return expanded;
}

// Refuses outputs that are inputs (the images, --text, the lists of names),
// whatever name leads to them (a symlink, a hard link, another spelling of
// the path): a write would replace the input.
void refuse_writing_over_inputs(const Conversions &conversions, const Options &o) {
  std::vector<const std::string *> names;
  for (const Conversion &c : conversions) names.push_back(&c.in);
  if (o.text_file) names.push_back(&*o.text_file);
  for (const std::string &list : o.lists)
    if (list != "-") names.push_back(&list);
  std::map<std::pair<dev_t, ino_t>, const std::string *> inputs;
  struct stat info {};
  for (const std::string *name : names)
    if (::stat(name->c_str(), &info) == 0) inputs.emplace(std::pair(info.st_dev, info.st_ino), name);
  for (const Conversion &c : conversions) {
    if (::stat(c.out.c_str(), &info) != 0) continue;
    const auto input = inputs.find(std::pair(info.st_dev, info.st_ino));
    if (input != inputs.end())
      throw UsageError("'" + c.out + "' is the input '" + *input->second +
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

// The packed image last read on this thread, its storage reused.
Packed &packed_buffer() {
  thread_local Packed packed;
  return packed;
}


Frame read_frame(const std::string &path, const Options &o) {
  Packed &p = packed_buffer();
  std::string error = read_packed(path, p, o.header_only);
  if (error.empty() && !o.header_only) error = incompleteness(p);
  return {p, std::move(error), o.header_only ? std::nullopt : range_of(p, o.unsigned_pixels),
          !o.header_only};
}


// info succeeds for a truncated file: it says so.
Outcome info(const std::string &path, const Options &o) {
  const Frame f = read_frame(path, o);
  const bool read = has_header(f.packed);
  Outcome outcome = read ? Outcome{} : failure(path, f.error);
  if (o.json)
    outcome.out = json_record(path, f);
  else if (read)
    outcome.out = description(path, f);
  return outcome;
}

// A frame judged alone, or against the shape of the set it is in.
Outcome check(const std::string &path, const Options &o, const std::optional<Shape> &set) {
  Frame f = read_frame(path, o);
  const Packed &p = f.packed;
  if (f.error.empty() && set && !(Shape{p.image.x, p.image.y} == *set)) {
    f.error = "is " + dims(p.image.x, p.image.y) + " pixels, not the set's " + dims(set->x, set->y);
    f.other_shape = true;
  }
  Outcome outcome = f.error.empty() ? Outcome{} : failure(path, f.error);
  if (o.json)
    outcome.out = json_record(path, f);
  else if (o.print == (outcome.ok ? Print::kGood : Print::kBad))
    outcome.out = path + (o.null ? '\0' : '\n');
  return outcome;
}

// Why a frame read cannot be converted to format, "" when it can: it is not
// complete, or a TIFF would lose its text.
std::string unconvertible(const Packed &p, const std::string &format) {
  if (!p.complete()) return incompleteness(p) + "; not converted";
  if (format == "tif" && !p.text_error.empty()) // a TIFF keeps the text
    return "the text lines cannot be read again (" + p.text_error + "); not converted";
  // An ImageDescription ends at its first NUL byte: the rest would be lost.
  if (const std::size_t nul = p.image.text.find('\0'); format == "tif" && nul != std::string::npos)
    return "byte " + std::to_string(nul + 1) +
           " of the text lines is a NUL byte, where a TIFF ImageDescription ends; not converted";
  return "";
}

TiffOptions tiff_options(const std::string &in, const Packed &p, const Options &o) {
  return {o.compression.value_or(Compression::none), o.unsigned_pixels, fs::path(in).filename().string(),
          p.modified};
}

Outcome unpack(const Conversion &c, const std::string &format, const Options &o) {
  Packed &p = packed_buffer();
  if (std::string error = read_packed(c.in, p); !error.empty()) return failure(c.in, error);
  if (std::string why = unconvertible(p, format); !why.empty()) return failure(c.in, why);
  std::string error;
  if (format == "tif")
    error = write_tiff(c.out, p.image, tiff_options(c.in, p, o));
  else if (format == "raw")
    error = write_raw(c.out, p.image, o.msb_first);
  else
    error = write_png_preview(c.out, p.image, {o.bin.value_or(1), o.unsigned_pixels});
  return error.empty() ? Outcome{} : failure(c.out, error);
}

// text: what --text gave, else the TIFF's ImageDescription is the text.
Outcome pack(const Conversion &c, const Options &o, const std::optional<std::string> &text) {
  const std::string &in = c.in, &out = c.out;
  Result<Image> read = o.raw ? read_raw(in, *o.raw) : read_tiff(in, c.page);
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

// Runs job for each of `count` files on the batch's threads; the summary
// line when there is more than one (always for check).  The exit status.
int run_jobs(const Options &o, std::size_t count, const char *good, const char *bad,
             const std::function<Outcome(std::size_t)> &job, bool always_summary = false) {
  const std::string command(o.command->name);
  const BatchEnd end = run_batch(count, o.jobs, command, job);
  if (end.output_lost) return 1;
  if (count > 1 || always_summary) summary(command.c_str(), count, end.failed, good, bad);
  return end.failed ? 1 : 0;
}

// info and check read the files named, no output files.
void need_files(const Options &o) {
  if (o.files.empty()) throw UsageError(std::string(o.command->name) + " needs at least one file");
}

FollowOptions follow_options(const Options &o) { return {o.expect, o.idle, std::string(o.command->name)}; }

// Whether a follow ended with fewer whole frames than --expect asked for;
// says so.
bool fell_short(const FollowEnd &end, const Options &o) {
  if (!o.expect || end.whole >= *o.expect) return false;
  std::fprintf(stderr, "spotimage: --expect %zu: %zu frame%s whole when the wait ended (nothing changed for %g s)\n",
               *o.expect, end.whole, end.whole == 1 ? " was" : "s were", o.idle);
  return true;
}

int run_info(const Options &o) {
  need_files(o);
  const auto job = [&](const std::string &path) { return info(path, o); };
  if (o.follow) {
    const FollowEnd end = follow(o.files, follow_options(o), job);
    return end.output_lost || fell_short(end, o) || end.failed ? 1 : 0;
  }
  const BatchEnd end = run_batch(o.files.size(), o.jobs, "info", [&](std::size_t i) { return job(o.files[i]); });
  return end.output_lost || end.failed ? 1 : 0;
}

// The shape of the set of frames, from their headers: the most common.
std::optional<Shape> shape_of_set(const std::vector<std::string> &files) {
  std::vector<std::optional<Shape>> shapes;
  for (const std::string &path : files) {
    Shape shape;
    shapes.push_back(crunch_size(path.c_str(), &shape.x, &shape.y) == 0 ? std::optional(shape) : std::nullopt);
  }
  return set_shape(shapes);
}

// Says what each numbered series among names lacks: a line on standard
// error, and with --json a record on standard output.  Whether any lacks
// a number.
bool report_gaps(const std::vector<std::string> &names, const Options &o) {
  const std::vector<SeriesGap> gaps = series_gaps(names);
  for (const SeriesGap &gap : gaps) {
    std::fprintf(stderr, "spotimage: %s: %s\n", gap.pattern.c_str(), describe_gap(gap).c_str());
    if (o.json) (void)write_output(json_gap(gap));
  }
  return !gaps.empty();
}

int run_check(const Options &o) {
  need_files(o);
  if (o.json && o.print != Print::kNothing)
    throw UsageError("--json and --print-" + std::string(o.print == Print::kGood ? "good" : "bad") +
                     " both write to standard output; give one");
  std::vector<std::string> names = o.files;
  std::size_t failed = 0;
  bool lost = false, short_of = false;
  if (o.follow) {
    // The set's shape is the first whole frame's: the rest are to come.
    std::optional<Shape> set;
    const FollowEnd end = follow(o.files, follow_options(o), [&](const std::string &path) {
      Outcome outcome = check(path, o, set);
      const Packed &p = packed_buffer();
      if (!set && !o.any_shape && outcome.ok) set = Shape{p.image.x, p.image.y};
      return outcome;
    });
    names = end.handled;
    failed = end.failed;
    short_of = fell_short(end, o);
    lost = end.output_lost;
  } else {
    const std::optional<Shape> set = o.any_shape ? std::nullopt : shape_of_set(o.files);
    const BatchEnd end = run_batch(o.files.size(), o.jobs, "check",
                                   [&](std::size_t i) { return check(o.files[i], o, set); });
    failed = end.failed;
    lost = end.output_lost;
  }
  if (lost) return 1;
  const bool gaps = report_gaps(names, o);
  summary("check", names.size(), failed, "complete", "bad");
  return failed || gaps || short_of ? 1 : 0;
}

// The outputs made ready: none of them an input, their folder there.
// false after saying why not.
bool prepare_outputs(const Conversions &conversions, const Options &o) {
  refuse_writing_over_inputs(conversions, o);
  return make_out_dir(o);
}

int run_unpack_stack(const Options &o);

int run_unpack(const Options &o) {
  if (o.stack && o.follow) throw UsageError("--stack writes frames that are there; --follow goes without it");
  if (o.stack) return run_unpack_stack(o);
  if (o.format && !o.out_dir) throw UsageError("--format goes with --out-dir; else OUT's extension tells");
  const Conversions all = conversions(o, o.format.value_or("tif"));
  const std::string format = o.out_dir ? o.format.value_or("tif") : format_of(all[0].out);
  if (o.msb_first && format != "raw") throw UsageError("--msb-first is for raw output");
  if (o.compression && format != "tif") throw UsageError("--compress is for TIFF output");
  if (o.bin && format != "png") throw UsageError("--bin is for PNG previews");
  if (o.bigtiff) throw UsageError("--bigtiff goes with --stack");
  if (!prepare_outputs(all, o)) return 1;
  if (o.follow) {
    // Each frame as it comes, into the output folder, or IN into OUT.
    const auto output = [&](const std::string &in) {
      return o.out_dir ? (fs::path(*o.out_dir) / fs::path(in).stem()).string() + '.' + format : all[0].out;
    };
    const std::vector<std::string> watched = o.out_dir ? o.files : std::vector<std::string>{all[0].in};
    const FollowEnd end = follow(watched, follow_options(o), [&](const std::string &in) {
      return unpack({in, output(in)}, format, o);
    });
    if (end.handled.size() > 1) summary("unpack", end.handled.size(), end.failed, "written", "failed");
    return end.output_lost || fell_short(end, o) || end.failed ? 1 : 0;
  }
  return run_jobs(o, all.size(), "written", "failed",
                  [&](std::size_t i) { return unpack(all[i], format, o); });
}

// The bytes a stack of these frames takes in a TIFF file, at least: their
// pixels and texts, and room for each page's tags.
std::uint64_t stack_bytes(const std::vector<Packed> &headers) {
  std::uint64_t bytes = 0;
  for (const Packed &p : headers)
    bytes += 2 * std::uint64_t(p.image.x) * std::uint64_t(p.image.y) + p.image.text.size() + 4096;
  return bytes;
}

// unpack --stack OUT.tif FRAME...: every frame a page, in the order given,
// written only when every frame is whole and of the first one's shape.
int run_unpack_stack(const Options &o) {
  if (o.out_dir || o.format || o.msb_first || o.bin)
    throw UsageError("--stack writes one TIFF file; --out-dir, --format, --msb-first and --bin go "
                     "without it");
  if (format_of(*o.stack) != "tif") throw UsageError("--stack writes a TIFF file: name it .tif");
  if (o.files.empty()) throw UsageError("unpack --stack needs at least one frame");
  Conversions all;
  for (const std::string &in : o.files) all.push_back({in, *o.stack});
  if (!prepare_outputs(all, o)) return 1;
  // The headers first: the shape every page must have, and whether the
  // stack needs BigTIFF's 64-bit offsets.
  std::vector<Packed> headers(o.files.size());
  for (std::size_t i = 0; i < o.files.size(); ++i) (void)read_packed(o.files[i], headers[i], true);
  const Packed *first = nullptr;
  for (const Packed &p : headers)
    if (has_header(p) && !first) first = &p;
  TiffStack stack(*o.stack, o.bigtiff || stack_bytes(headers) > kClassicTiffBytes);
  std::size_t bad = 0;
  const BatchEnd end = run_batch(o.files.size(), 1, "unpack", [&](std::size_t i) {
    const std::string &in = o.files[i];
    Packed &p = packed_buffer();
    if (std::string error = read_packed(in, p); !error.empty()) return ++bad, failure(in, error);
    if (first && (p.image.x != first->image.x || p.image.y != first->image.y))
      return ++bad, failure(in, "is " + std::to_string(p.image.x) + " x " + std::to_string(p.image.y) +
                                    " pixels, not the stack's " + std::to_string(first->image.x) + " x " +
                                    std::to_string(first->image.y));
    if (std::string why = unconvertible(p, "tif"); !why.empty()) return ++bad, failure(in, why);
    if (bad) return Outcome{}; // the stack is not written: the others are only checked
    const std::string error = stack.add(p.image, tiff_options(in, p, o));
    return error.empty() ? Outcome{} : failure(*o.stack, error);
  });
  if (end.failed) {
    std::fprintf(stderr, "spotimage: %s: not written: %zu of the %zu frames %s bad\n", o.stack->c_str(),
                 end.failed, o.files.size(), end.failed == 1 ? "is" : "are");
    return 1;
  }
  if (const std::string error = stack.finish(); !error.empty()) {
    std::fprintf(stderr, "spotimage: %s: %s\n", o.stack->c_str(), error.c_str());
    return 1;
  }
  return 0;
}

int run_pack(const Options &o) {
  if (!o.raw && (o.offset || o.msb_first))
    throw UsageError("--offset and --msb-first are for raw input, which needs --size XxY");
  const Conversions given = conversions(o, "pck");
  if (!o.out_dir && !has_extension(given[0].out, {".pck"}))
    throw UsageError("pack writes OUT.pck, and '" + given[0].out +
                     "' does not end in .pck; give --out-dir DIR to pack several files");
  for (const Conversion &c : given)
    if (!o.raw && !has_extension(c.in, {".tif", ".tiff"}))
      throw UsageError("'" + c.in + "' is not a .tif file; give --size XxY to read raw pixels");
  const Conversions all = with_pages(given, o);
  Result<std::string> text;
  if (o.text_file) {
    text = read_text(*o.text_file);
    if (!text.value) {
      std::fprintf(stderr, "spotimage: %s: %s\n", o.text_file->c_str(), text.error.c_str());
      return 1;
    }
  }
  if (!prepare_outputs(all, o)) return 1;
  return run_jobs(o, all.size(), "written", "failed",
                  [&](std::size_t i) { return pack(all[i], o, text.value); });
}

} // namespace

std::span<const Command> commands() {
  static const Command table[] = {
      {"info", kInfoHelp,
       {"jobs", "header-only", "json", "unsigned", "follow", "expect", "idle", "files-from", "null"}, run_info,
       kJsonHelp},
      {"check", kCheckHelp,
       {"jobs", "print-good", "print-bad", "null", "json", "unsigned", "any-shape", "follow", "expect", "idle",
        "files-from"},
       run_check, kJsonHelp},
      {"unpack", kUnpackHelp,
       {"out-dir", "format", "stack", "bigtiff", "compress", "unsigned", "bin", "msb-first", "follow", "expect",
        "idle", "jobs", "files-from", "null"},
       run_unpack},
      {"pack", kPackHelp,
       {"text", "size", "offset", "msb-first", "out-dir", "jobs", "files-from", "null"}, run_pack},
  };
  return table;
}

} // namespace spot::spotimage
