// A packed image file read through one fixed buffer: byte by byte for the
// text part, then in windows for the decoder.  Both share the buffer, so the
// decoder starts exactly at the byte after the header line.  Past the end of
// the file a window holds fill bytes, and the input tells where the file's
// own bytes end, so that the decoder can count them instead of trusting the
// packed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "crunch/checksum.hpp"

namespace spot::crunch {

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
// A stdio file that closes itself.
using File = std::unique_ptr<std::FILE, FileCloser>;

class PackedInput {
public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 16;
  // The buffer held inside the object, used when kCapacity bytes cannot be
  // had: it still takes the widest chunk, so the decoder only refills more
  // often and the values are the same.
  static constexpr std::size_t kSmallCapacity = 1024;
  // Bytes past the end of the file read as this.
  static constexpr std::uint8_t kFill = 0xFF;

  // Reads from file's current position; does not own it.  A capacity of
  // kSmallCapacity or less uses the inner buffer from the start.
  explicit PackedInput(std::FILE *file, std::size_t capacity = kCapacity);
  ~PackedInput();
  PackedInput(const PackedInput &) = delete;
  PackedInput &operator=(const PackedInput &) = delete;

  // The next byte of the file, or EOF at its end.
  int get() { return pos_ < end_ ? buffer_[pos_++] : underflow(); }

  // The current position, for a decoder to start from.
  const std::uint8_t *position() const { return buffer_ + pos_; }

  // The offset in the file of the next byte get() hands out.
  std::uint64_t offset() const { return base_ + pos_; }

  // Whether a read failed (an I/O error, or a folder opened as a file); the
  // input then reads on as if the file ended there.
  bool failed() const { return failed_; }

  // Marks everything before `from` (a pointer into the last window or
  // position()) as consumed and returns the same stream position with at
  // least n <= kSmallCapacity readable bytes; those past the end of the file
  // are kFill.  Once a window reaches past the end, get() returns kFill
  // bytes too: the text part is over by then.
  const std::uint8_t *window(const std::uint8_t *from, std::size_t n) {
    pos_ = static_cast<std::size_t>(from - buffer_);
    if (end_ - pos_ < n) refill(n);
    return buffer_ + pos_;
  }

  // Reads up to n of the file's bytes from the position on into dst, the
  // buffered ones first, the rest straight from the file; returns how many
  // it got, fewer only at the end of the file or on a failed read.  The
  // position moves past them.  For a reader that takes the data whole
  // after the text part.
  std::size_t read(std::uint8_t *dst, std::size_t n);

  // The file read from, for what the input does not tell (its size).
  std::FILE *file() const { return file_; }

  // Hashes the file's bytes [offset, offset + count) into hasher as they
  // are read, each piece while it is fresh in the cache, those held already
  // at once.  offset is not past the position.
  void seal(std::uint64_t offset, std::uint64_t count, Hasher &hasher);

  // Reads what is left of the sealed bytes, hashing them; how many of them
  // the file held.  The input is used up.
  std::uint64_t finish_seal();

  // How many of the file's own bytes lie from p (a pointer into the last
  // window) on, up to the end of the bytes held; negative once p is past the
  // end of the file.  Within a window of n bytes, a result below n means
  // that the file ends inside it.
  std::ptrdiff_t file_bytes_from(const std::uint8_t *p) const {
    return static_cast<std::ptrdiff_t>(file_end_) - (p - buffer_);
  }

private:
  int underflow();
  void refill(std::size_t n);
  std::size_t read_more();
  void hash_read(std::uint64_t from, std::uint64_t to);

  std::FILE *file_;
  // malloc'd, not new'd: a failed new would throw through the host's C
  // call and end its session.
  std::uint8_t *buffer_;
  std::size_t capacity_;
  std::uint64_t base_ = 0; // offset in the file of buffer_[0]
  std::size_t pos_ = 0;    // next byte to hand out
  std::size_t end_ = 0;    // end of the bytes held, fill included
  // End of the file's own bytes; those from it to end_ are kFill.  It lies
  // before the buffer (negative) once the fill alone is held.
  std::ptrdiff_t file_end_ = 0;
  bool at_eof_ = false;
  bool failed_ = false;
  // The sealed bytes, by their offsets in the file: hashed up to sealed_.
  Hasher *hasher_ = nullptr;
  std::uint64_t seal_begin_ = 0, sealed_ = 0, seal_end_ = 0;
  std::uint8_t small_[kSmallCapacity];
};

} // namespace spot::crunch
