#include "crunch/packed_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace spot::crunch {

PackedInput::PackedInput(std::FILE *file, std::size_t capacity)
    : file_(file),
      buffer_(capacity > kSmallCapacity ? static_cast<std::uint8_t *>(std::malloc(capacity))
                                        : nullptr),
      capacity_(capacity) {
  if (!buffer_) {
    buffer_ = small_;
    capacity_ = kSmallCapacity;
  }
}

PackedInput::~PackedInput() {
  if (buffer_ != small_) std::free(buffer_);
}

// Hashes the sealed bytes among the file's bytes [from, to), which the
// buffer holds.
void PackedInput::hash_read(std::uint64_t from, std::uint64_t to) {
  from = std::max(from, sealed_);
  to = std::min(to, seal_end_);
  if (!hasher_ || from >= to) return;
  hasher_->update(buffer_ + (from - base_), static_cast<std::size_t>(to - from));
  sealed_ = to;
}

// Appends what the file still holds, up to the capacity; notes its end.
// Called only while no fill is held (file_end_ == end_).
std::size_t PackedInput::read_more() {
  if (at_eof_) return 0;
  const std::size_t want = capacity_ - end_;
  const std::size_t got = std::fread(buffer_ + end_, 1, want, file_);
  hash_read(base_ + end_, base_ + end_ + got);
  end_ += got;
  file_end_ = static_cast<std::ptrdiff_t>(end_);
  if (got < want) {
    at_eof_ = true;
    failed_ = std::ferror(file_) != 0;
  }
  return got;
}

int PackedInput::underflow() {
  base_ += end_;
  pos_ = end_ = 0;
  file_end_ = 0;
  return read_more() ? buffer_[pos_++] : EOF;
}

void PackedInput::refill(std::size_t n) {
  std::memmove(buffer_, buffer_ + pos_, end_ - pos_);
  base_ += pos_;
  end_ -= pos_;
  file_end_ -= static_cast<std::ptrdiff_t>(pos_);
  pos_ = 0;
  while (end_ < n && read_more()) {
  }
  if (end_ < n) {
    std::memset(buffer_ + end_, kFill, capacity_ - end_);
    end_ = capacity_;
  }
}

void PackedInput::seal(std::uint64_t offset, std::uint64_t count, Hasher &hasher) {
  hasher_ = &hasher;
  seal_begin_ = sealed_ = offset;
  seal_end_ = offset + count;
  hash_read(offset, base_ + static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(file_end_, 0)));
}

std::uint64_t PackedInput::finish_seal() {
  // What the decoder left in the buffer is hashed; read on past it.
  while (hasher_ && sealed_ < seal_end_ && !at_eof_) {
    base_ += end_;
    pos_ = end_ = 0;
    file_end_ = 0;
    read_more();
  }
  return sealed_ - seal_begin_;
}

std::size_t PackedInput::read(std::uint8_t *dst, std::size_t n) {
  const auto buffered = static_cast<std::size_t>(
      std::max<std::ptrdiff_t>(0, file_end_ - static_cast<std::ptrdiff_t>(pos_)));
  const std::size_t copied = std::min(n, buffered);
  std::memcpy(dst, buffer_ + pos_, copied);
  pos_ += copied;
  if (copied == n || at_eof_) return copied;
  // The buffer is used up: empty it, so that offset() counts on from here.
  base_ += end_;
  pos_ = end_ = 0;
  file_end_ = 0;
  const std::size_t want = n - copied;
  const std::size_t got = std::fread(dst + copied, 1, want, file_);
  if (hasher_ && base_ + got > sealed_ && base_ < seal_end_) {
    const std::uint64_t from = std::max(base_, sealed_), to = std::min(base_ + got, seal_end_);
    hasher_->update(dst + copied + (from - base_), static_cast<std::size_t>(to - from));
    sealed_ = to;
  }
  base_ += got;
  if (got < want) {
    at_eof_ = true;
    failed_ = std::ferror(file_) != 0;
  }
  return copied + got;
}

} // namespace spot::crunch
