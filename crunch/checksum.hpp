// The checksum line that seals a packed file's data against silent damage
// (the format has no redundancy: one flipped bit changes every pixel after
// it).  Our writers put it as the last line of the text part, just before
// the header line:
//
//   packed data checksum: XXH3 0123456789abcdef, 00000000000007402315 bytes
//
// the XXH3 64-bit hash (seed 0) of the packed data, in 16 lower-case hex
// digits, and its length in bytes, in 20 decimal digits: the line has one
// length, so a writer can leave room for it before the data is packed.  It
// cannot read as the header line (it does not begin with the header's first
// word).  Readers verify the data against it when it stands just before the
// header line, and leave it out of the text part they show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace spot::crunch {

struct Checksum {
  std::uint64_t hash = 0;
  std::uint64_t bytes = 0;
};

// The line's length, its newline included.
inline constexpr std::size_t kChecksumLineLength = 72;

// The line for checksum, in line[0..kChecksumLineLength) (no terminator).
void format_checksum_line(Checksum checksum, char *line);

// The checksum of text[0..length) when it is a checksum line, its newline
// included, exactly as format_checksum_line writes it; else nothing.
std::optional<Checksum> parse_checksum_line(const char *text, std::size_t length);

// The length of text[0..length) less a checksum line that ends it.
std::size_t without_checksum_line(const char *text, std::size_t length);

// The XXH3 64-bit hash of bytes given in pieces.
class Hasher {
public:
  Hasher();
  void update(const void *bytes, std::size_t n);
  std::uint64_t digest() const;
  // The bytes given so far.
  std::uint64_t length() const { return length_; }

private:
  // XXH3's streaming state, held here (checksum.cpp checks that it fits).
  alignas(64) unsigned char state_[640];
  std::uint64_t length_ = 0;
};

} // namespace spot::crunch
