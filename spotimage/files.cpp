/*
 * Helpers that the image readers and writers share: the text of an errno value, of dimensions and
 * of why a size cannot be packed, and writing a whole file through ReplacingFile.
 */
#include "spotimage/files.hpp"

#include <cerrno>
#include <cstring>

#include "crunch/replacing_file.hpp"

namespace spot::spotimage {

std::string reason(int error) { return std::strerror(error ? error : EIO); }

std::string dims(std::int64_t x, std::int64_t y) {
  return std::to_string(x) + " x " + std::to_string(y);
}

std::string cannot_pack(std::int64_t x, std::int64_t y) {
  if (x < 1 || y < 1 || x > kMaxDimension || y > kMaxDimension)
    return dims(x, y) + " pixels; a packed image holds 1 to 9999 values per row and rows";
  // A width of 1 still packs with 1 or 2 rows; 1 x 3 is the first size refused here.
  if (x == 1 && y > 2)
    return "an image 1 pixel wide and " + std::to_string(y) +
           " rows high does not read back from a packed file; make it one row";
  return "";
}

std::string write_file(const std::string &path, const void *bytes, std::size_t n) {
  crunch::ReplacingFile file(path.c_str());
  // errno is read only after one of the three steps has failed, so the reason given is that
  // step's.
  if (file.fd() < 0 || !file.write(bytes, n) || !file.place()) return "cannot write: " + reason(errno);
  return "";
}

} // namespace spot::spotimage
