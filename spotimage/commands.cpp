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
#include "spotimage/reports.hpp"

namespace spot::spotimage {
namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>; // inputs and their outputs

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
// under its own name with the extension `ext` (no dot).
Pairs conversions(const Options &o, const std::string &ext) {
  const std::string name(o.command->name);
  Pairs pairs;
  if (!o.out_dir) {
    if (o.files.size() != 2)
      throw UsageError(std::string(name) + " takes IN and OUT, or inputs and --out-dir DIR");
    pairs.emplace_back(o.files[0], o.files[1]);
    return pairs;
  }
  if (o.files.empty()) throw UsageError(std::string(name) + " needs at least one input file");
  std::set<std::string> outputs;
  for (const std::string &in : o.files) {
    const std::string out = (fs::path(*o.out_dir) / fs::path(in).stem()).string() + '.' + ext;
    if (!outputs.insert(out).second)
      throw UsageError("two inputs would both be written to '" + out + "'");
    pairs.emplace_back(in, out);
  }
  return pairs;
}

// Refuses outputs that are inputs (the images, --text, the lists of names),
// whatever name leads to them (a symlink, a hard link, another spelling of
// the path): a write would replace the input.
void refuse_writing_over_inputs(const Pairs &pairs,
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

Outcome check(const std::string &path, const Options &o) {
  const Frame f = read_frame(path, o);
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
  if (!p.complete()) return failure(in, incompleteness(p) + "; not converted");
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

int run_info(const Options &o) {
  need_files(o);
  const BatchEnd end =
      run_batch(o.files.size(), o.jobs, "info", [&](std::size_t i) { return info(o.files[i], o); });
  return end.output_lost || end.failed ? 1 : 0;
}

int run_check(const Options &o) {
  need_files(o);
  if (o.json && o.print != Print::kNothing)
    throw UsageError("--json and --print-" + std::string(o.print == Print::kGood ? "good" : "bad") +
                     " both write to standard output; give one");
  return run_jobs(o, o.files.size(), "complete", "bad",
                  [&](std::size_t i) { return check(o.files[i], o); }, true);
}

// The outputs made ready: none of them an input, their folder there.
// false after saying why not.
bool prepare_outputs(const Pairs &pairs, const Options &o) {
  refuse_writing_over_inputs(pairs, o);
  return make_out_dir(o);
}

int run_unpack(const Options &o) {
  if (o.format && !o.out_dir) throw UsageError("--format goes with --out-dir; else OUT's extension tells");
  const Pairs pairs = conversions(o, o.format.value_or("tif"));
  const std::string format = o.out_dir ? o.format.value_or("tif") : format_of(pairs[0].second);
  if (o.msb_first && format != "raw") throw UsageError("--msb-first is for raw output");
  if (o.compression && format != "tif") throw UsageError("--compress is for TIFF output");
  if (o.bin && format != "png") throw UsageError("--bin is for PNG previews");
  if (!prepare_outputs(pairs, o)) return 1;
  return run_jobs(o, pairs.size(), "written", "failed", [&](std::size_t i) {
    return unpack(pairs[i].first, pairs[i].second, format, o);
  });
}

int run_pack(const Options &o) {
  if (!o.raw && (o.offset || o.msb_first))
    throw UsageError("--offset and --msb-first are for raw input, which needs --size XxY");
  const Pairs pairs = conversions(o, "pck");
  if (!o.out_dir && !has_extension(pairs[0].second, {".pck"}))
    throw UsageError("pack writes OUT.pck, and '" + pairs[0].second +
                     "' does not end in .pck; give --out-dir DIR to pack several files");
  for (const auto &[in, out] : pairs)
    if (!o.raw && !has_extension(in, {".tif", ".tiff"}))
      throw UsageError("'" + in + "' is not a .tif file; give --size XxY to read raw pixels");
  Result<std::string> text;
  if (o.text_file) {
    text = read_text(*o.text_file);
    if (!text.value) {
      std::fprintf(stderr, "spotimage: %s: %s\n", o.text_file->c_str(), text.error.c_str());
      return 1;
    }
  }
  if (!prepare_outputs(pairs, o)) return 1;
  return run_jobs(o, pairs.size(), "written", "failed", [&](std::size_t i) {
    return pack(pairs[i].first, pairs[i].second, o, text.value);
  });
}

} // namespace

std::span<const Command> commands() {
  static const Command table[] = {
      {"info", kInfoHelp, {"jobs", "header-only", "json", "unsigned", "files-from", "null"}, run_info,
       kJsonHelp},
      {"check", kCheckHelp, {"jobs", "print-good", "print-bad", "null", "json", "unsigned", "files-from"},
       run_check, kJsonHelp},
      {"unpack", kUnpackHelp,
       {"out-dir", "format", "compress", "unsigned", "bin", "msb-first", "jobs", "files-from", "null"},
       run_unpack},
      {"pack", kPackHelp,
       {"text", "size", "offset", "msb-first", "out-dir", "jobs", "files-from", "null"}, run_pack},
  };
  return table;
}

} // namespace spot::spotimage
