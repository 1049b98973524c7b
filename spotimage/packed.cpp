// Packed images, through libcrunch.
#include <cerrno>
#include <ctime>
#include <string>

#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "spotimage/files.hpp"
#include "spotimage/images.hpp"

namespace spot::spotimage {
namespace {

// The reason for a read's negative status: the library's phrase, with the
// header's numbers or errno's reason where the status leaves them open.
std::string read_status(std::int32_t status, std::int32_t x, std::int32_t y, int error) {
  const char *phrase = crunch_status_text(status, 0);
  const std::string text = phrase ? phrase : "status " + std::to_string(status);
  // Only two statuses get more than the phrase: bad dimensions add the header's x and y through
  // dims, and an unreadable file adds errno's reason.
  if (status == CRUNCH_BAD_DIMENSIONS) return text + " (" + dims(x, y) + ")";
  if (status == CRUNCH_UNREADABLE) return text + ": " + reason(error);
  return text;
}

} // namespace

// packed is reset to a fresh record, but its old pixel vector is moved in first, so reading frame
// after frame into one Packed reuses that capacity. The result is "" on success, damaged data
// included, or the reason the file cannot be read.
std::string read_packed(const std::string &path, Packed &packed, bool header_only) {
  Packed fresh; // keeping the pixel storage of the last
  fresh.image.pixels = std::move(packed.image.pixels);
  packed = std::move(fresh);
  // errno is cleared so that a nonzero value after the open comes from this read, and read_status
  // does not report a stale reason.
  errno = 0;
  crunch::PackedFile file(path.c_str(), false);
  const crunch::Header &header = file.header();
  const auto [x, y] = header.dims;
  packed.image.x = x;
  packed.image.y = y;
  // Dimensions, status and size are stored before the status check, so a caller can still report
  // them for a refused header.
  packed.status = header.status;
  packed.file_size = file.size();
  if (header.status < 0) return read_status(header.status, x, y, errno);
  packed.data_start = header.data_start;
  packed.modified = file.modified(); // of the file whose data is decoded
  packed.changing = file.changing();
  std::string &text = packed.image.text;
  text.resize(header.text_length);
  // A failed text read is kept apart in text_error and the text is cleared; decoding goes on,
  // because the pixel data can be read without the text.
  if (file.text(text.data(), text.size()) < 0) { // the data can still be read
    text.clear();
    packed.text_error = reason(errno);
  }
  // header_only returns here, before the x * y pixel vector is allocated.
  if (header_only) return "";
  // x is widened to size_t before the multiply, so x * y is not computed in 32 bits.
  packed.image.pixels.resize(static_cast<std::size_t>(x) * y);
  errno = 0;
  const std::int32_t read = file.load(packed.image.pixels.data(), packed.image.pixels.size(), {x, y});
  packed.sealed = header.checksum.has_value();
  packed.whole = file.whole();
  // CRUNCH_DAMAGED is not taken as a failure: the pixels decoded so far are kept and status
  // records the damage, which completeness reads later. Any other negative result ends the read
  // with its reason.
  if (read < 0 && read != CRUNCH_DAMAGED) {
    packed.status = read;
    return read_status(read, x, y, errno);
  }
  packed.status = read < 0 ? read : 0;
  packed.pixels_read = static_cast<std::int64_t>(file.decoded());
  return "";
}

// Damage ranks above truncation: a file whose data is all present (whole) yet did not decode in
// full counts as damaged. Otherwise a file still changing is "writing", and anything else is
// truncated.
Completeness completeness(const Packed &p) {
  if (p.complete()) return Completeness::complete;
  if (p.damaged() || p.whole) return Completeness::damaged;
  return p.changing ? Completeness::writing : Completeness::truncated;
}

std::string incompleteness(const Packed &p) {
  const std::string held = std::to_string(p.pixels_read) + " of " +
                           std::to_string(std::int64_t{p.image.x} * p.image.y) + " pixels";
  switch (completeness(p)) {
  case Completeness::complete: return "";
  case Completeness::damaged:
    // Damage uses the library's phrase; a whole file that decoded short says where its data ends,
    // e.g. "the packed data ends after 100 of 200 pixels".
    return p.damaged() ? crunch_status_text(CRUNCH_DAMAGED, 0) : "the packed data ends after " + held;
  case Completeness::writing: return "still being written: holds " + held;
  case Completeness::truncated: break;
  }
  return "truncated: holds " + held;
}

// cannot_pack runs first, so a shape pack refuses (one pixel wide and many rows high, in the
// tests) never reaches crunch_save_text and never touches path.
std::string write_packed(const std::string &path, const Image &image) {
  if (std::string why = cannot_pack(image.x, image.y); !why.empty()) return why;
  errno = 0;
  const std::int32_t status = crunch_save_text(path.c_str(), image.pixels.data(), image.x, image.y,
                                               image.text.data(), image.text.size());
  if (status == 0) return "";
  const char *phrase = crunch_status_text(status, 1);
  const std::string text = phrase ? phrase : "status " + std::to_string(status);
  // For refused text the reason is worked out again from the text itself, so the message names the
  // NUL byte or the header line.
  if (status == CRUNCH_BAD_TEXT) return "the text: " + text_refusal(image.text);
  if (status == CRUNCH_CANNOT_WRITE) return text + ": " + reason(errno);
  return text;
}

std::string text_refusal(const std::string &text) {
  // The byte position counts from 1: "a\0b\n" gives byte 2, as the pack tests expect.
  if (const std::size_t nul = text.find('\0'); nul != text.npos)
    return "byte " + std::to_string(nul + 1) + " is a NUL byte, which the text of a packed file cannot hold";
  // header_line_in gives a line number counted from 1, or 0 for none, and the if reads 0 as false.
  if (const std::size_t line = crunch::header_line_in(text.data(), text.size()))
    return "line " + std::to_string(line) +
           " reads as a packed image header line, which the text of a packed file cannot hold";
  return "";
}

// True only when the header reads with status 0 and all of its data is present.
bool whole_frame(const std::string &path) {
  crunch::PackedFile file(path.c_str(), false);
  const crunch::Header &header = file.header();
  if (header.status != 0) return false;
  // A sealed frame says how long its data is: no need to decode it.
  if (header.checksum) return file.size() >= header.data_start + header.checksum->bytes;
  // The buffer is thread_local and is resized for each frame, so checking frame after frame on one
  // thread reuses its storage.
  thread_local std::vector<std::int16_t> pixels;
  pixels.resize(static_cast<std::size_t>(header.dims.x) * header.dims.y);
  // The frame is whole only when load decodes exactly x * y pixels; a short or damaged read
  // returns fewer, or a negative status.
  return file.load(pixels.data(), pixels.size(), header.dims) == static_cast<std::int32_t>(pixels.size());
}

} // namespace spot::spotimage
