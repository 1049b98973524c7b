#include "nsptfix/patcher.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace spot::nsptfix {
namespace {

static_assert(sizeof(int) == 4, "counts are 32-bit ints");

// White space and digits as the C locale classifies them.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks a piece the way sscanf walks its string.
class FieldReader {
public:
  explicit FieldReader(std::string_view piece)
      : p_(piece.data()), end_(piece.data() + std::min(piece.find('\0'), piece.size())) {}

  // "%*s": white space, then one or more other characters.
  bool skip_word() {
    skip_space();
    const char *start = p_;
    while (p_ < end_ && !is_space(*p_)) ++p_;
    return p_ != start;
  }

  // "%d": white space, an optional sign, then one or more digits.  value is
  // written only when the digits are there.
  bool read_int(int &value) {
    skip_space();
    bool negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
    if (p_ == end_ || !is_digit(*p_)) return false;
    // magnitude stops at 2^31, which is past both ends of the int range.
    constexpr std::int64_t cap = std::int64_t{INT_MAX} + 1;
    std::int64_t magnitude = 0;
    for (; p_ < end_ && is_digit(*p_); ++p_) magnitude = std::min(magnitude * 10 + (*p_ - '0'), cap);
    value = static_cast<int>(negative ? -magnitude : std::min(magnitude, cap - 1));
    return true;
  }

  bool skip_int() {
    int ignored;
    return read_int(ignored);
  }

private:
  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  const char *p_;
  const char *end_;
};

// Hands out the file in spans of whole pieces.  Every span begins at a piece
// boundary; buf_[carry_begin_, carry_begin_ + carry_) is the start of a piece
// cut off by the end of the last block read, shorter than kPieceMax.
class PieceReader {
public:
  PieceReader(std::FILE *in, std::size_t block) : in_(in), block_(block), buf_(block + kPieceMax) {}

  // The next span of whole pieces; empty at the end of the file.
  std::string_view next() {
    while (!at_end_) {
      std::memmove(buf_.data(), buf_.data() + carry_begin_, carry_);
      std::size_t got = std::fread(buf_.data() + carry_, 1, block_, in_);
      std::size_t size = carry_ + got;
      at_end_ = got < block_; // end of file or read error
      std::size_t whole = at_end_ ? size : whole_pieces(size);
      carry_begin_ = whole;
      carry_ = size - whole;
      if (whole > 0) return {buf_.data(), whole};
    }
    return {};
  }

private:
  // The length of the longest prefix of buf_[0, size) that ends at a piece
  // boundary: after the last newline, pieces run kPieceMax long.
  std::size_t whole_pieces(std::size_t size) const {
    std::size_t line = size;
    while (line > 0 && buf_[line - 1] != '\n') --line;
    return line + (size - line) / kPieceMax * kPieceMax;
  }

  std::FILE *in_;
  std::size_t block_;
  std::vector<char> buf_;
  std::size_t carry_begin_ = 0, carry_ = 0;
  bool at_end_ = false;
};

// The end of the piece that starts at p, in a span [p, end) of whole pieces.
const char *piece_end(const char *p, const char *end) {
  std::size_t limit = std::min(static_cast<std::size_t>(end - p), kPieceMax);
  const void *newline = std::memchr(p, '\n', limit);
  return newline ? static_cast<const char *>(newline) + 1 : p + limit;
}

// Calls visit(piece) for every piece of a span of whole pieces, in order.
template <class Visit> void for_each_piece(std::string_view span, Visit visit) {
  const char *end = span.data() + span.size();
  for (const char *p = span.data(); p < end;) { // p is at a piece boundary
    const char *next = piece_end(p, end);
    visit(std::string_view(p, next - p));
    p = next;
  }
}

bool put(std::FILE *out, const char *begin, const char *end) {
  std::size_t n = end - begin;
  return std::fwrite(begin, 1, n, out) == n;
}

bool put_nspt(std::FILE *out, int nref, const NsptNumbers &kept) {
  char line[80]; // "NSPT" and five blanks, five ints of at most 11 characters, newline
  int n = std::snprintf(line, sizeof line, "NSPT %8d %8d %8d %8d %8d\n", nref, kept[0], kept[1],
                        kept[2], kept[3]);
  return put(out, line, line + n);
}

} // namespace

void read_reflection_count(std::string_view piece, int &nref) {
  FieldReader fields(piece);
  if (fields.skip_word() && fields.skip_word()) fields.read_int(nref);
}

void read_nspt_numbers(std::string_view piece, NsptNumbers &kept) {
  FieldReader fields(piece);
  if (!fields.skip_word() || !fields.skip_int()) return;
  for (int &value : kept)
    if (!fields.read_int(value)) return;
}

int find_reflection_count(std::FILE *in, int nref, std::size_t block) {
  PieceReader reader(in, block);
  for (std::string_view span; !(span = reader.next()).empty();)
    for_each_piece(span, [&](std::string_view piece) {
      if (piece.starts_with("REFLECTION")) read_reflection_count(piece, nref);
    });
  return nref;
}

bool write_patched(std::FILE *in, std::FILE *out, int nref, std::size_t block) {
  NsptNumbers kept{};
  PieceReader reader(in, block);
  for (std::string_view span; !(span = reader.next()).empty();) {
    // The span is written up to unwritten; unchanged pieces go out in runs.
    const char *unwritten = span.data();
    bool ok = true;
    for_each_piece(span, [&](std::string_view piece) {
      if (!piece.starts_with("NSPT")) return;
      read_nspt_numbers(piece, kept);
      ok = ok && put(out, unwritten, piece.data()) && put_nspt(out, nref, kept);
      unwritten = piece.data() + piece.size();
    });
    if (!ok || !put(out, unwritten, span.data() + span.size())) return false;
  }
  return std::fflush(out) == 0;
}

} // namespace spot::nsptfix
