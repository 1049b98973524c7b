// What the image formats' readers and writers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace spot::spotimage {

// X and Y must be 1 to kMaxDimension: the packed header holds four digits.
constexpr std::int32_t kMaxDimension = 9999;

// strerror(error), and of EIO for none.
std::string reason(int error);

// "X x Y".
std::string dims(std::int64_t x, std::int64_t y);

// The reason an image of x by y pixels cannot be packed, or "".
std::string cannot_pack(std::int64_t x, std::int64_t y);

// Writes bytes as the whole file at path, through ReplacingFile: "", or the
// reason it could not.
std::string write_file(const std::string &path, const void *bytes, std::size_t n);

} // namespace spot::spotimage
