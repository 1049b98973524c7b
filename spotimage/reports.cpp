/*
 * Formats what info and check report about a frame that read_packed has filled in: a text
 * description, a one-line JSON record, a JSON line for each series gap, and the closing summary on
 * standard error. description and json_record both decide which values exist from has_header,
 * size_known and the Frame's decoded flag. In JSON a value that does not exist becomes null; the
 * key is never dropped. Completeness and the checksum state are only read from Packed fields here,
 * never worked out again. range_of scans just the pixels decoded, taken as signed values or as
 * unsigned counts.
 */
#include "spotimage/reports.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "crunch/crunch.h"
#include "crunch/fields.hpp"
#include "spotimage/json.hpp"

namespace spot::spotimage {
namespace {

// A pipe's size cannot be told: it looks smaller than its header.
bool size_known(const Packed &p) { return p.file_size >= p.data_start; }

// Bits of packed data per pixel, after the header: 300 x 200 pixels in 15000 data bytes give 8 *
// 15000 / 60000 = 2.000. Callers check size_known first, so file_size is never below data_start.
double bits_per_pixel(const Packed &p) {
  return 8.0 * static_cast<double>(p.file_size - p.data_start) /
         (static_cast<double>(p.image.x) * static_cast<double>(p.image.y));
}

// The text part's lines, each on a line of its own, indented.
std::string text_lines(const std::string &text) {
  // The empty case comes first because text.back() below needs at least one character.
  if (text.empty()) return "  text            none\n";
  // A last line without a newline still counts: "a\nb" gives 1 + 1 = 2 lines, and "a\n" gives 1.
  const auto lines = std::count(text.begin(), text.end(), '\n') + (text.back() != '\n');
  std::string out = "  text            " + std::to_string(lines) + (lines == 1 ? " line\n" : " lines\n");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t stop = std::min(text.find('\n', start), text.size());
    out.append("    ").append(text, start, stop - start).append("\n");
    // start steps past the newline; when the text ends in '\n', start reaches the end and no empty
    // last line is printed.
    start = stop + 1;
  }
  return out;
}

// Without a header, the library status names the case. With one, header-only and other-shape come
// before the completeness states.
const char *json_status(const Frame &f) {
  if (!has_header(f.packed)) {
    switch (f.packed.status) {
    case CRUNCH_NO_HEADER: return "no_header";
    case CRUNCH_BAD_DIMENSIONS: return "bad_dimensions";
    default: return "unreadable";
    }
  }
  if (!f.decoded) return "unchecked";
  if (f.other_shape) return "other_shape";
  switch (completeness(f.packed)) {
  case Completeness::complete: return "complete";
  case Completeness::damaged: return "damaged";
  case Completeness::writing: return "writing";
  case Completeness::truncated: break;
  }
  return "truncated";
}

// Whether the data matches the checksum line that seals it: "matches",
// "mismatch", "short" (the file holds fewer bytes than it seals), "none"
// (no line), or "" when the data was not read.
std::string seal_of(const Frame &f) {
  if (!f.decoded || !has_header(f.packed)) return "";
  if (!f.packed.sealed) return "none";
  // A sealed file that is damaged is reported as a mismatch before whole is looked at.
  if (f.packed.damaged()) return "mismatch";
  return f.packed.whole ? "matches" : "short";
}

// The text's fields as a JSON object, keys in their lines' order.
std::string json_fields(const std::string &text) {
  std::string out = "{";
  for (const auto &[key, value] : crunch::text_fields(text)) {
    // out is still just "{" until the first pair is added, so the comma goes before every pair but
    // the first.
    if (out.size() > 1) out += ',';
    out.append(json_string(key)).append(1, ':').append(json_string(value));
  }
  return out + "}";
}

} // namespace

// The lowest and the highest of the pixels read, in a loop the compiler
// vectorises (std::minmax_element, which keeps the positions, is many times
// slower; spotimage_check_benchmark measures a whole check).  GCC 12 leaves
// a loop of std::min and std::max unvectorised (their references look like
// control flow to it); these plain comparisons become packed minima and
// maxima.
template <class Pixel> Range range_in(const Pixel *pixels, std::int64_t n) {
  // pixels[0] is read before the loop, so n must be at least 1; range_of returns before this when
  // no pixel was read.
  Pixel low = pixels[0], high = pixels[0];
  for (std::int64_t i = 0; i < n; ++i) {
    const Pixel v = pixels[i];
    low = v < low ? v : low;
    high = v > high ? v : high;
  }
  return std::pair<std::int32_t, std::int32_t>(low, high);
}

Range range_of(const Packed &p, bool unsigned_pixels) {
  if (p.pixels_read == 0) return std::nullopt;
  const std::int16_t *pixels = p.image.pixels.data();
  // Reading the int16 buffer as uint16 keeps the bits and turns them into counts, so -1 becomes
  // 65535.
  return unsigned_pixels ? range_in(reinterpret_cast<const std::uint16_t *>(pixels), p.pixels_read)
                         : range_in(pixels, p.pixels_read);
}

std::string pixels_of(std::int64_t part, std::int64_t whole) {
  return std::to_string(part) + " of " + std::to_string(whole) + " pixels";
}

// A damaged file still had its header read, so it counts as having one.
bool has_header(const Packed &p) { return p.status == 0 || p.damaged(); }

std::string description(const std::string &path, const Frame &f) {
  const Packed &p = f.packed;
  const std::int64_t total = std::int64_t{p.image.x} * p.image.y;
  char text[256];
  std::snprintf(text, sizeof text, "  dimensions      %d x %d\n  data starts at  byte %" PRIu64 "\n",
                p.image.x, p.image.y, p.data_start);
  std::string out = path + "\n" + text;
  // The text buffer is reused: when the size is unknown it still holds the lines above, so the
  // next line picks the literal instead.
  if (size_known(p))
    std::snprintf(text, sizeof text, "  file size       %" PRIu64 " bytes\n  bits per pixel  %.3f\n",
                  p.file_size, bits_per_pixel(p));
  out += size_known(p) ? text : "  file size       unknown (not a regular file)\n";
  // The pixel range, completeness and checksum are printed only when the pixels were decoded.
  if (f.decoded) {
    out += "  pixel range     " +
           (f.range ? std::to_string(f.range->first) + " to " + std::to_string(f.range->second) : "none") +
           "\n";
    out += "  complete        " + std::string(p.complete() ? "yes, " : "no, ") +
           pixels_of(p.pixels_read, total) + "\n";
    out += "  checksum        " + seal_of(f) + "\n";
  }
  // Text that cannot be read again is replaced by its reason rather than listed.
  return out + (p.text_error.empty() ? text_lines(p.image.text)
                                     : "  text            cannot be read again: " + p.text_error + "\n");
}

std::string json_record(const std::string &path, const Frame &f) {
  const Packed &p = f.packed;
  const bool header = has_header(p);
  // A header refused for bad dimensions still gives its x and y to the record.
  const bool dims = header || p.status == CRUNCH_BAD_DIMENSIONS;
  // An unreadable file gives no size, and neither does one whose size looks smaller than its
  // header.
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
  const bool text = header && p.text_error.empty();
  out += ",\"text\":" + (text ? json_string(p.image.text) : "null");
  out += ",\"fields\":" + (text ? json_fields(p.image.text) : "null");
  out += ",\"size\":" + (sized ? number(p.file_size) : "null");
  // Bits per pixel needs both data_start from a header and a known size.
  out += ",\"bits_per_pixel\":" + (header && sized ? decimal(bits_per_pixel(p)) : "null");
  out += ",\"range\":" +
         (f.range ? "[" + number(f.range->first) + "," + number(f.range->second) + "]" : "null");
  // complete is null for header-only runs, and false for a decoded file without a header.
  out += ",\"complete\":" + std::string(!f.decoded ? "null" : header && p.complete() ? "true" : "false");
  const std::string seal = seal_of(f);
  // An empty seal becomes null; any other seal is one plain word, so it is quoted without
  // escaping.
  out += ",\"checksum\":" + (seal.empty() ? "null" : "\"" + seal + "\"");
  out += ",\"status\":\"" + std::string(json_status(f)) + "\"";
  out += ",\"error\":" + (f.error.empty() ? "null" : json_string(f.error));
  return out + "}\n";
}

// Gives, for example, {"series":"f_###.img","first":1,"last":9,"missing":[[3,4],[7,8]]}.
std::string json_gap(const SeriesGap &gap) {
  std::string out = "{\"series\":" + json_string(gap.pattern) + ",\"first\":" + std::to_string(gap.first) +
                    ",\"last\":" + std::to_string(gap.last) + ",\"missing\":[";
  for (std::size_t i = 0; i < gap.missing.size(); ++i) {
    if (i) out += ',';
    out.append(1, '[').append(std::to_string(gap.missing[i].first)).append(1, ',');
    out.append(std::to_string(gap.missing[i].second)).append(1, ']');
  }
  return out + "]}\n";
}

void summary(const char *command, std::size_t files, std::size_t failed, const char *good,
             const char *bad) {
  // failed must not exceed files, since their difference is unsigned: ("check", 3, 1, "complete",
  // "bad") prints "spotimage check: 3 files, 2 complete, 1 bad".
  std::fprintf(stderr, "spotimage %s: %zu file%s, %zu %s, %zu %s\n", command, files,
               files == 1 ? "" : "s", files - failed, good, failed, bad);
}

} // namespace spot::spotimage
