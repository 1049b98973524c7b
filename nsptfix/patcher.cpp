#include "nsptfix/patcher.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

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

// Writes all of parts[0, count), however many calls that takes.
bool write_all(int fd, iovec *parts, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC; // no progress on a non-empty request
      return false;
    }
    for (; count > 0 && static_cast<std::size_t>(n) >= parts->iov_len; ++parts, --count)
      n -= static_cast<ssize_t>(parts->iov_len);
    if (count > 0) {
      parts->iov_base = static_cast<char *>(parts->iov_base) + n;
      parts->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// Reads a descriptor in blocks.  buf_[0, size_) holds the input from the
// absolute offset offset_ on; each block keeps the undecided tail of the last
// one (at most kPieceMax - 1 bytes) in front of the bytes newly read.
class BlockReader {
public:
  BlockReader(int fd, std::size_t block, int copy_to)
      : fd_(fd), copy_to_(copy_to), block_(block), buf_(new char[kPieceMax - 1 + block]) {}

  const char *begin() const { return buf_.get(); }
  const char *end() const { return buf_.get() + size_; }
  // The block ends the input.
  bool at_end() const { return at_end_; }

  // Drops the bytes before keep_from, moves the rest to the front and reads
  // the next block after them.  False once the block that ends the input
  // has been handed out, and on failure.
  bool advance(const char *keep_from) {
    if (at_end_ || result_.failure != PassResult::kDone) return false;
    line_start(keep_from);
    offset_ += static_cast<std::uint64_t>(keep_from - begin());
    size_ = static_cast<std::size_t>(end() - keep_from);
    std::memmove(buf_.get(), keep_from, size_);
    scanned_ = begin();
    ssize_t got;
    while ((got = read(fd_, buf_.get() + size_, block_)) < 0 && errno == EINTR) {}
    if (got < 0) return fail(PassResult::kReadFailed);
    iovec copy{buf_.get() + size_, static_cast<std::size_t>(got)};
    if (copy_to_ >= 0 && got > 0 && !write_all(copy_to_, &copy, 1))
      return fail(PassResult::kWriteFailed);
    at_end_ = got == 0;
    size_ += static_cast<std::size_t>(got);
    return true;
  }

  // Whether a piece begins at p.  Calls within a block go forward.
  bool is_piece_start(const char *p) { return (position(p) - line_start(p)) % kPieceMax == 0; }

  PassResult result() const { return result_; }

private:
  std::uint64_t position(const char *p) const {
    return offset_ + static_cast<std::uint64_t>(p - begin());
  }

  // The offset of the line that contains p; p never goes back within a
  // block, so each byte is searched once.
  std::uint64_t line_start(const char *p) {
    if (const void *newline = memrchr(scanned_, '\n', static_cast<std::size_t>(p - scanned_)))
      line_start_ = position(static_cast<const char *>(newline)) + 1;
    scanned_ = p;
    return line_start_;
  }

  bool fail(PassResult::Failure failure) {
    result_ = {failure, errno};
    return false;
  }

  int fd_, copy_to_;
  std::size_t block_;
  std::unique_ptr<char[]> buf_; // not cleared: only [0, size_) is read
  std::size_t size_ = 0;
  std::uint64_t offset_ = 0;
  // The line that contains scanned_ begins at line_start_.
  const char *scanned_ = buf_.get();
  std::uint64_t line_start_ = 0;
  bool at_end_ = false;
  PassResult result_;
};

// The end of the piece that starts at p, in a block that holds all of it.
const char *piece_end(const char *p, const char *end) {
  std::size_t limit = std::min(static_cast<std::size_t>(end - p), kPieceMax);
  const void *newline = std::memchr(p, '\n', limit);
  return newline ? static_cast<const char *>(newline) + 1 : p + limit;
}

// Calls visit(piece) for every piece of the reader's block that begins with
// keyword and is decided, in order, and returns the end of what it decided:
// the first byte the next block must keep.  A piece is decided when it ends
// inside the block: at the end of the input, or when it begins at least
// kPieceMax - 1 bytes before the block's end.
template <class Visit>
const char *for_each_keyword_piece(BlockReader &reader, std::string_view keyword, Visit visit) {
  static_assert(kPieceMax > 16, "a keyword fits in the undecided tail");
  const char *end = reader.end();
  const std::size_t undecided =
      reader.at_end() ? 0 : std::min<std::size_t>(end - reader.begin(), kPieceMax - 1);
  const char *decided = end - undecided;
  const char *next = reader.begin(); // the end of the last piece visited
  // Every keyword piece that begins before p has been visited.
  for (const char *p = next; p < decided;) {
    p = static_cast<const char *>(std::memchr(p, keyword[0], decided - p));
    if (!p) break;
    if (static_cast<std::size_t>(end - p) >= keyword.size() &&
        std::memcmp(p, keyword.data(), keyword.size()) == 0 && reader.is_piece_start(p)) {
      next = piece_end(p, end);
      visit(std::string_view(p, next - p));
      p = next;
    } else {
      ++p;
    }
  }
  return std::max(decided, next);
}

// " %8d"
char *put_field(char *out, int value) {
  char digits[16];
  const std::size_t n = std::to_chars(digits, digits + sizeof digits, value).ptr - digits;
  *out++ = ' ';
  for (std::size_t pad = n; pad < 8; ++pad) *out++ = ' ';
  std::memcpy(out, digits, n);
  return out + n;
}

// A descriptor written with writev: long runs of the input go out from where
// they lie, short runs and rewritten records are copied into a staging area.
// The first failure is kept; after it nothing more is written.
class Output {
public:
  explicit Output(int fd) : fd_(fd) {}

  // [begin, end) must stay unchanged until the next flush().
  void put(const char *begin, const char *end) {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (n >= kDirect) {
      make_room(0);
      append(begin, n);
    } else if (n > 0) {
      make_room(n);
      std::memcpy(stage_ + staged_, begin, n);
      commit_staged(n);
    }
  }

  // "NSPT %8d %8d %8d %8d %8d\n"
  void put_record(int nref, const NsptNumbers &kept) {
    make_room(kRecordMax);
    char *const record = stage_ + staged_;
    std::memcpy(record, "NSPT", 4);
    char *p = put_field(record + 4, nref);
    for (int value : kept) p = put_field(p, value);
    *p++ = '\n';
    commit_staged(static_cast<std::size_t>(p - record));
  }

  bool flush() {
    if (error_ == 0 && count_ > 0 && !write_all(fd_, parts_, count_)) error_ = errno;
    count_ = 0;
    staged_ = 0;
    return error_ == 0;
  }

  int error() const { return error_; }

private:
  static constexpr std::size_t kDirect = 4096, kStage = std::size_t{1} << 16;
  static constexpr std::size_t kRecordMax = 4 + 5 * 12 + 1; // "NSPT", five " %8d" of ints, "\n"
  static constexpr int kParts = 64;

  // After this, a part and n staged bytes are free.
  void make_room(std::size_t n) {
    if (count_ == kParts || staged_ + n > kStage) flush();
  }

  // Adds [p, p + n) to the parts, joined to the last part when it follows it.
  void append(const char *p, std::size_t n) {
    iovec *last = count_ > 0 ? &parts_[count_ - 1] : nullptr;
    if (last && static_cast<const char *>(last->iov_base) + last->iov_len == p) {
      last->iov_len += n;
    } else {
      parts_[count_++] = {const_cast<char *>(p), n};
    }
  }

  // The n bytes written at the end of the staging area join the output.
  void commit_staged(std::size_t n) {
    append(stage_ + staged_, n);
    staged_ += n;
  }

  int fd_;
  iovec parts_[kParts];
  int count_ = 0;
  char stage_[kStage];
  std::size_t staged_ = 0;
  int error_ = 0;
};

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

PassResult find_reflection_count(int in, int &nref, int copy_to, std::size_t block) {
  BlockReader reader(in, block, copy_to);
  for (const char *decided = reader.end(); reader.advance(decided);)
    decided = for_each_keyword_piece(reader, "REFLECTION", [&](std::string_view piece) {
      read_reflection_count(piece, nref);
    });
  return reader.result();
}

PassResult write_patched(int in, int out, int nref, std::size_t block) {
  BlockReader reader(in, block, -1);
  Output output(out);
  NsptNumbers kept{};
  for (const char *decided = reader.end(); reader.advance(decided);) {
    // Unchanged bytes go out in runs, up to unwritten.
    const char *unwritten = reader.begin();
    decided = for_each_keyword_piece(reader, "NSPT", [&](std::string_view piece) {
      read_nspt_numbers(piece, kept);
      output.put(unwritten, piece.data());
      output.put_record(nref, kept);
      unwritten = piece.data() + piece.size();
    });
    output.put(unwritten, decided);
    if (!output.flush()) return {PassResult::kWriteFailed, output.error()};
  }
  return reader.result();
}

} // namespace spot::nsptfix
