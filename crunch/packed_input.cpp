#include "crunch/packed_input.hpp"

#include <cstring>

namespace crunch {

PackedInput::PackedInput(std::FILE *file)
    : file_(file), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity)) {}

// Appends what the file still holds, up to the capacity; notes its end.
std::size_t PackedInput::read_more() {
  if (at_eof_) return 0;
  const std::size_t want = kCapacity - end_;
  const std::size_t got = std::fread(buffer_.get() + end_, 1, want, file_);
  end_ += got;
  if (got < want) at_eof_ = true;
  return got;
}

int PackedInput::underflow() {
  pos_ = end_ = 0;
  return read_more() ? buffer_[pos_++] : EOF;
}

void PackedInput::refill(std::size_t n) {
  std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  while (end_ < n && read_more()) {
  }
  if (end_ < n) {
    std::memset(buffer_.get() + end_, kFill, kCapacity - end_);
    end_ = kCapacity;
  }
}

} // namespace crunch
