// Loading a packed image file: the header search, the size query and the
// call of the decoder, under the host entry points get_crunch and
// get_crunch_size and the native crunch_size and crunch_load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "crunch/checksum.hpp"
#include "crunch/crunch.h"
#include "crunch/packed_input.hpp"

namespace spot::crunch {

struct Dimensions {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// What the header search found.  status is 0 for a header whose image can
// be loaded, else CRUNCH_UNREADABLE, CRUNCH_NO_HEADER or
// CRUNCH_BAD_DIMENSIONS; dims are the header's for 0 and
// CRUNCH_BAD_DIMENSIONS, 0 0 otherwise.
struct Header {
  std::int32_t status = CRUNCH_NO_HEADER;
  Dimensions dims;
  std::uint64_t data_start = 0; // where a header was found: the byte after its newline
  std::uint64_t text_end = 0;   // and where its line (its piece) began
  // The text part's length: text_end, less a checksum line just before the
  // header line, which seals the data (checksum.hpp).
  std::uint64_t text_length = 0;
  std::optional<Checksum> checksum;
};

// Matches text (a piece of the file preceded by one newline) against the
// header pattern by the rules of sscanf: a number read before the first
// mismatch keeps its value, the other stays 0.
Dimensions match_header(const char *text);

// 0 when an image of these dimensions can be loaded (both positive, X*Y
// within 32 bits), else CRUNCH_BAD_DIMENSIONS.
std::int32_t dimensions_status(Dimensions dims);

// The header search, the one reading of the header grammar: reads the
// input's text from its position, piece by piece, up to the first header
// line with two non-zero numbers, and leaves the input at the byte after
// that line's newline.  A read that fails before a header is found gives
// CRUNCH_UNREADABLE.
Header find_header(PackedInput &input);

// Opens path and searches its header; prints nothing.
Header read_header(const char *path);

// The first line of text (1 for the first) that the header search would
// take as a header line, when text is written before one; 0 when there is
// none.  A text that does not end in a newline is taken as if it did, as
// the writer ends it so.
std::size_t header_line_in(const char *text, std::size_t length);

// A packed image file read through one open file: the header is searched
// once, and the image decoded after it, so a caller sizes its array from the
// very header whose data it decodes, whatever is renamed over the path in
// between.
class PackedFile {
public:
  // Opens path for reading; with `verbose`, prints "Filename = <path>" once
  // it is open.  The file is not read yet.
  PackedFile(const char *path, bool verbose);
  PackedFile(const PackedFile &) = delete;
  PackedFile &operator=(const PackedFile &) = delete;

  // Whether the file opened (errno says why not).
  bool is_open() const { return file_ != nullptr; }

  // The header search, on the first call; later calls give the same answer.
  const Header &header();

  // Decodes the image after the header into image, which holds `capacity`
  // pixels and, unless `expected` is 0 0, was sized for an image of exactly
  // expected.x by expected.y pixels.  Returns the pixels read from the file
  // (X*Y when it is complete, the rest of the image set to 0) or a negative
  // status: the header's, CRUNCH_OTHER_SHAPE when the image is not of the
  // expected shape, CRUNCH_TOO_SMALL when X*Y exceeds capacity, or
  // CRUNCH_UNREADABLE for a failed read (errno says why), or for a second
  // load.  image is left untouched unless the header is accepted and fits.
  // With `verbose`, prints one line when the file cannot be read, holds only
  // part of the image or does not fit.
  std::int32_t load(std::int16_t *image, std::size_t capacity, Dimensions expected);

  // Whether the last load found the file sealed by a checksum line and
  // holding all the bytes it seals: a load of fewer than X*Y pixels then
  // means that the data itself ends early, not that the file was cut short.
  bool whole() const { return whole_; }

  // The pixels the last load decoded from the file, also when its status
  // was CRUNCH_DAMAGED.
  std::size_t decoded() const { return decoded_; }

  // What the last load found of the checksum line: a CRUNCH_SEAL_ value.
  std::int32_t seal() const { return seal_; }

  // The file's size in bytes, 0 when it cannot be told.
  std::uint64_t size() const;

  // The file's modification time, seconds since 1970 UTC; -1 when it cannot
  // be told.
  std::int64_t modified() const;

  // Whether the file was modified within CRUNCH_STILL_WRITING_SECONDS.
  bool changing() const;

  // The text part, the bytes before the header line, read again from the
  // open file: its length (header().text_end) once header() has found a
  // header, of which the first min(length, capacity) are copied to text;
  // else the header's negative status.  CRUNCH_UNREADABLE, errno set, when
  // the file cannot be read again (a pipe).
  std::int64_t text(char *text, std::size_t capacity);

private:
  // The status of a load of `held` pixels of `total` from a file sealed by
  // checksum, hasher having the bytes read so far: the load's, or
  // CRUNCH_DAMAGED, or CRUNCH_UNREADABLE when the rest cannot be read.
  std::int32_t check_seal(const Checksum &checksum, const Hasher &hasher, std::size_t held,
                          std::size_t total);

  const char *path_;
  bool verbose_;
  File file_;
  std::optional<PackedInput> input_;
  std::optional<Header> header_;
  bool loaded_ = false;
  bool whole_ = false;
  std::size_t decoded_ = 0;
  std::int32_t seal_ = CRUNCH_SEAL_NONE;
};

// Loads the packed image in path into image, which holds `capacity` pixels,
// through one PackedFile: its statuses and lines, with the file opened
// (CRUNCH_UNREADABLE when it cannot be) and its name printed first.  seal,
// when not null, receives the load's seal() (CRUNCH_SEAL_NONE when nothing
// was decoded).
std::int32_t load_packed(const char *path, std::int16_t *image, std::size_t capacity,
                         bool verbose, Dimensions expected = {}, std::int32_t *seal = nullptr);

} // namespace spot::crunch
