// The reflection-count patcher.  A reflection-list file is taken in pieces,
// each what one read of a line into a 500-byte buffer yields: the line up to
// and including its newline, but at most 499 characters, so that a longer
// line arrives in several pieces.  Pieces therefore begin at every line start
// and every 499 bytes into a line.  The first pass takes the reflection count
// from the pieces that begin with "REFLECTION"; the second copies the file
// with every piece that begins with "NSPT" rewritten around that count.
//
// Both passes read a file descriptor with read(2) and look only at the
// places where a keyword occurs, so that a pass costs little more than
// reading the file.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace spot::nsptfix {

inline constexpr std::size_t kPieceMax = 499;
// The file is read in blocks this large: small enough that a block is still
// in the cache when it is scanned and written.
inline constexpr std::size_t kBlockSize = std::size_t{1} << 17;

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

// How a pass ended: kDone at the end of the input, otherwise the side that
// failed, with the errno of the failure in `error`.
struct PassResult {
  enum Failure { kDone, kReadFailed, kWriteFailed } failure = kDone;
  int error = 0;
};

// First pass: sets nref to the count of the last "REFLECTION" piece that
// carries one (nref is left as it is when none does).  With copy_to >= 0,
// every byte read is also written to that descriptor (a pipe's contents kept
// for the second pass); kWriteFailed then means that copy failed.
PassResult find_reflection_count(int in, int &nref, int copy_to = -1,
                                 std::size_t block = kBlockSize);

// Second pass: copies in to out byte for byte, except that every "NSPT" piece
// is written as "NSPT %8d %8d %8d %8d %8d\n" with nref and the kept numbers
// (0 until a record supplies them).  Stops at the first failure.
PassResult write_patched(int in, int out, int nref, std::size_t block = kBlockSize);

} // namespace spot::nsptfix
