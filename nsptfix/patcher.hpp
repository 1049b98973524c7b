// The reflection-count patcher.  A reflection-list file is taken in pieces,
// each what one read of a line into a 500-byte buffer yields: the line up to
// and including its newline, but at most 499 characters, so that a longer
// line arrives in several pieces.  The first pass takes the reflection count
// from the pieces that begin with "REFLECTION"; the second copies the file
// with every piece that begins with "NSPT" rewritten around that count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace spot::nsptfix {

inline constexpr std::size_t kPieceMax = 499;
// The file is read, and standard output written, in blocks this large.
inline constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// The four numbers after the count of an NSPT record, kept from one record to
// the next.
using NsptNumbers = std::array<int, 4>;

// The reads of a piece follow sscanf exactly: the text ends at the piece's
// first NUL, fields are separated by C-locale white space, and the first
// field that does not begin with an integer leaves its value untouched and
// ends the reading.  Integers outside the int range saturate, as strtol does
// with a 32-bit long.

// sscanf(piece, "%*s %*s %d", &nref).
void read_reflection_count(std::string_view piece, int &nref);
// sscanf(piece, "%*s %*d %d %d %d %d", &kept[0], &kept[1], &kept[2], &kept[3]).
void read_nspt_numbers(std::string_view piece, NsptNumbers &kept);

// First pass: the count of the last "REFLECTION" piece that carries one, or
// nref when none does.  A read error ends the pass as the end of the file does.
int find_reflection_count(std::FILE *in, int nref, std::size_t block = kBlockSize);

// Second pass: copies in to out byte for byte, except that every "NSPT" piece
// is written as "NSPT %8d %8d %8d %8d %8d\n" with nref and the kept numbers
// (0 until a record supplies them).  Returns false as soon as a write to out
// fails (errno tells why); out is flushed on success.
bool write_patched(std::FILE *in, std::FILE *out, int nref, std::size_t block = kBlockSize);

} // namespace spot::nsptfix
