// Raw 16-bit pixels, either byte order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "spotimage/files.hpp"
#include "spotimage/images.hpp"

namespace spot::spotimage {

// The file size must equal offset + 2 * x * y exactly, so a wrong --size or offset is refused
// before any byte is read: 30 x 20 pixels from byte 0 need 1200 bytes.
Result<Image> read_raw(const std::string &path, const RawLayout &layout) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, "cannot read: " + reason(errno)};
  // FdCloser closes the descriptor on every return path below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {{}, "cannot read: " + reason(errno)};
  // Only regular files are taken, since the exact-size test below relies on st_size.
  if (!S_ISREG(info.st_mode)) return {{}, "cannot read: not a regular file"};
  // The 64-bit products keep x * y and the byte count from overflowing.
  const std::uint64_t pixels = std::uint64_t(layout.x) * std::uint64_t(layout.y);
  const std::uint64_t needed = layout.offset + 2 * pixels;
  if (static_cast<std::uint64_t>(info.st_size) != needed)
    return {{}, "holds " + std::to_string(info.st_size) + " bytes; " + dims(layout.x, layout.y) +
                    " pixels from byte " + std::to_string(layout.offset) + " need " +
                    std::to_string(needed)};
  std::vector<std::uint8_t> bytes(2 * pixels);
  // pread may return fewer bytes than asked, so the loop goes on until every byte is in. EINTR is
  // retried, and a 0 return (the file shrank after fstat) is reported as EIO.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(layout.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {{}, "cannot read: " + reason(got < 0 ? errno : EIO)};
    done += static_cast<std::size_t>(got);
  }
  Image image{layout.x, layout.y, std::vector<std::int16_t>(pixels), ""};
  // high is the index of the high byte in each pair: bytes 12 34 (hex) give 0x1234 when msb_first,
  // and 0x3412 otherwise.
  const int high = layout.msb_first ? 0 : 1;
  for (std::size_t i = 0; i < pixels; ++i)
    image.pixels[i] = static_cast<std::int16_t>(bytes[2 * i + high] << 8 | bytes[2 * i + 1 - high]);
  return {std::move(image), ""};
}

std::string write_raw(const std::string &path, const Image &image, bool msb_first) {
  std::vector<std::uint8_t> bytes(2 * image.pixels.size());
  const int high = msb_first ? 0 : 1;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // Going through uint16 shifts the bit pattern of a negative pixel, so -1 is written as FF FF,
    // which read_raw turns back into -1.
    const auto v = static_cast<std::uint16_t>(image.pixels[i]);
    bytes[2 * i + high] = static_cast<std::uint8_t>(v >> 8);
    bytes[2 * i + 1 - high] = static_cast<std::uint8_t>(v);
  }
  return write_file(path, bytes.data(), bytes.size());
}

} // namespace spot::spotimage
