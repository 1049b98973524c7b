#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>

#include "crunch/format.hpp"
#include "crunch/kernels/kernels.hpp"
#include "crunch/loader.hpp"
#include "crunch/owned.hpp"
#include "crunch/packed_input.hpp"
#include "host/host.h"

namespace spot::crunch {
namespace {

// The pattern's blanks and newlines match any run of white space, none
// included; each %04d reads at most four characters, a sign among them.
constexpr char kHeaderPattern[] = "\nCCP4 packed image, X: %04d, Y: %04d\n";

// A line longer than this is searched in pieces of this many characters.
constexpr std::size_t kPieceChars = 4095;

// A piece as it is matched: the newline that stands before every piece, up
// to kPieceChars characters and the terminator.
using Piece = std::array<char, 1 + kPieceChars + 1>;

// Opens path for reading through a PackedInput, which buffers for itself: a
// second buffer in stdio would only copy.  Null when it cannot be opened.
File open_packed(const char *path) {
  File file(path ? std::fopen(path, "rb") : nullptr);
  if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

// A piece of text as the header search reads it.
struct PieceRead {
  bool at_end = false;              // the piece ended at the end of the file
  Dimensions dims;                  // of a header line; 0 0 for any other piece
  std::optional<Checksum> checksum; // of a checksum line
  bool line_ended = false;          // the piece ends in a newline
};

// Reads the next piece: up to and including a newline, or kPieceChars
// characters, or to the end of the file.  A piece ending in a newline is
// matched against the header, and read as a checksum line.
PieceRead read_piece(PackedInput &input, Piece &piece) {
  PieceRead read;
  for (std::size_t n = 1; n <= kPieceChars; ++n) {
    const int c = input.get();
    if (c == EOF) {
      read.at_end = true;
      return read;
    }
    piece[n] = static_cast<char>(c);
    if (c == '\n') {
      piece[n + 1] = '\0';
      read.dims = match_header(piece.data());
      read.checksum = parse_checksum_line(piece.data() + 1, n);
      read.line_ended = true;
      return read;
    }
  }
  return read;
}

// The search's result when it finds no header: status says why.
Header no_header(std::int32_t status) {
  Header header;
  header.status = status;
  return header;
}

} // namespace

Dimensions match_header(const char *text) {
  Dimensions dims;
  std::sscanf(text, kHeaderPattern, &dims.x, &dims.y);
  return dims;
}

std::int32_t dimensions_status(Dimensions dims) {
  const bool loadable = dims.x > 0 && dims.y > 0 &&
                        std::int64_t{dims.x} * dims.y <= std::numeric_limits<std::int32_t>::max();
  return loadable ? 0 : CRUNCH_BAD_DIMENSIONS;
}

Header find_header(PackedInput &input) {
  Piece piece;
  piece[0] = '\n';
  // The checksum line of the piece before, and where it began; a piece is
  // a whole line when the one before ended one.
  std::optional<Checksum> checksum;
  std::uint64_t checksum_start = 0;
  for (bool line_start = true;;) {
    const std::uint64_t piece_start = input.offset();
    PieceRead read = read_piece(input, piece);
    const Dimensions dims = read.dims;
    // A piece that yields one non-zero number, or none, is text like any other.
    if (dims.x != 0 && dims.y != 0)
      return {dimensions_status(dims), dims, input.offset(), piece_start,
              checksum ? checksum_start : piece_start, checksum};
    if (read.at_end) return no_header(input.failed() ? CRUNCH_UNREADABLE : CRUNCH_NO_HEADER);
    checksum = line_start ? read.checksum : std::nullopt;
    checksum_start = piece_start;
    line_start = read.line_ended;
  }
}

Header read_header(const char *path) {
  const File file = open_packed(path);
  if (!file) return no_header(CRUNCH_UNREADABLE);
  PackedInput input(file.get());
  return find_header(input);
}

std::size_t header_line_in(const char *text, std::size_t length) {
  Piece piece;
  piece[0] = '\n';
  std::size_t line = 1;
  for (std::size_t at = 0; at < length;) {
    // A piece as read_piece cuts it, ended by the newline the writer adds.
    std::size_t n = 0;
    while (n < kPieceChars && at < length && text[at] != '\n') piece[1 + n++] = text[at++];
    const bool line_ends = n < kPieceChars;
    if (line_ends) {
      piece[1 + n++] = '\n';
      at += at < length; // the newline, where the text has one
    }
    piece[1 + n] = '\0';
    if (line_ends) {
      const Dimensions dims = match_header(piece.data());
      if (dims.x != 0 && dims.y != 0) return line;
      ++line;
    }
  }
  return 0;
}

PackedFile::PackedFile(const char *path, bool verbose)
    : path_(path ? path : ""), verbose_(verbose), file_(open_packed(path)) {
  if (!file_) return;
  input_.emplace(file_.get());
  if (verbose_) {
    std::printf("Filename = %s\n", path_);
    std::fflush(stdout);
  }
}

const Header &PackedFile::header() {
  if (!header_) header_ = file_ ? find_header(*input_) : no_header(CRUNCH_UNREADABLE);
  return *header_;
}

std::int32_t PackedFile::load(std::int16_t *image, std::size_t capacity, Dimensions expected) {
  const Header &found = header();
  const auto [x, y] = found.dims;
  const auto total = static_cast<std::size_t>(pixel_count(x, y));
  const bool shape_given = expected.x != 0 || expected.y != 0;
  std::int32_t status = found.status;
  if (status == 0 && loaded_) {
    status = CRUNCH_UNREADABLE;
    errno = EINVAL;
  } else if (status == 0 && shape_given && (x != expected.x || y != expected.y)) {
    status = CRUNCH_OTHER_SHAPE;
  } else if (status == 0 && capacity < total) {
    status = CRUNCH_TOO_SMALL;
  }
  if (status == 0) {
    loaded_ = true;
    Hasher hasher;
    if (found.checksum) input_->seal(found.data_start, found.checksum->bytes, hasher);
    const std::size_t held = decoded_ = unpack_word(*input_, x, y, image, chosen_kernel());
    // A read that fails after the last byte needed costs nothing, unless
    // those bytes are sealed.
    status = held < total && input_->failed() ? CRUNCH_UNREADABLE : static_cast<std::int32_t>(held);
    if (status >= 0 && found.checksum) status = check_seal(*found.checksum, hasher, held, total);
    if (verbose_ && status >= 0 && held < total && whole_)
      std::printf("File %s: its packed data ends after %zu of the %zu pixels; the others are set "
                  "to 0\n",
                  path_, held, total);
    else if (verbose_ && status >= 0 && held < total)
      std::printf("File %s is truncated: it holds %zu of the %zu pixels; the others are set to 0\n",
                  path_, held, total);
    if (verbose_ && status == CRUNCH_DAMAGED)
      std::printf("File %s is damaged: its packed data does not match its checksum\n", path_);
  }
  if (verbose_ && status == CRUNCH_UNREADABLE && file_) std::printf("Error in reading file %s\n", path_);
  if (verbose_ && status == CRUNCH_TOO_SMALL)
    std::printf("File %s holds %zu pixels, more than the array's %zu; nothing is read\n", path_,
                total, capacity);
  if (verbose_ && status == CRUNCH_OTHER_SHAPE)
    std::printf("File %s is %d x %d pixels, not the %d x %d the array was sized for; nothing is "
                "read\n",
                path_, x, y, expected.x, expected.y);
  if (verbose_) std::fflush(stdout);
  return status;
}

std::int32_t PackedFile::check_seal(const Checksum &checksum, const Hasher &hasher,
                                    std::size_t held, std::size_t total) {
  const std::uint64_t sealed = input_->finish_seal();
  if (input_->failed()) return CRUNCH_UNREADABLE;
  whole_ = sealed == checksum.bytes;
  // A file cut short holds fewer pixels: it is truncated, not damaged.
  seal_ = CRUNCH_SEAL_SHORT;
  if (!whole_ && held < total) return static_cast<std::int32_t>(held);
  seal_ = whole_ && hasher.digest() == checksum.hash ? CRUNCH_SEAL_MATCHES : CRUNCH_SEAL_MISMATCH;
  return seal_ == CRUNCH_SEAL_MATCHES ? static_cast<std::int32_t>(held) : CRUNCH_DAMAGED;
}

std::uint64_t PackedFile::size() const {
  struct stat info {};
  if (!file_ || ::fstat(fileno(file_.get()), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

bool PackedFile::changing() const {
  struct stat info {};
  timespec now{};
  if (!file_ || ::fstat(fileno(file_.get()), &info) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return false;
  const double age = static_cast<double>(now.tv_sec - info.st_mtim.tv_sec) +
                     1e-9 * static_cast<double>(now.tv_nsec - info.st_mtim.tv_nsec);
  return age < CRUNCH_STILL_WRITING_SECONDS;
}

std::int64_t PackedFile::modified() const {
  struct stat info {};
  if (!file_ || ::fstat(fileno(file_.get()), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_mtime);
}

std::int64_t PackedFile::text(char *text, std::size_t capacity) {
  const Header &found = header();
  if (found.status != 0 && found.status != CRUNCH_BAD_DIMENSIONS) return found.status;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(found.text_length, capacity));
  for (std::size_t done = 0; done < want;) {
    const ssize_t got = ::pread(fileno(file_.get()), text + done, want - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO; // the file was cut short since the search
      return CRUNCH_UNREADABLE;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(found.text_length);
}

std::int32_t load_packed(const char *path, std::int16_t *image, std::size_t capacity,
                         bool verbose, Dimensions expected, std::int32_t *seal) {
  PackedFile file(path, verbose);
  const std::int32_t status =
      file.is_open() ? file.load(image, capacity, expected) : std::int32_t{CRUNCH_UNREADABLE};
  if (seal) *seal = file.seal();
  return status;
}

} // namespace spot::crunch

namespace {
// The pixels the host's array holds: the size passed (a negative one holds
// none), else unbounded, the host having sized it from the header.
std::size_t host_capacity(int argc, void *argv[]) {
  if (argc < 5) return std::numeric_limits<std::size_t>::max();
  const std::int32_t size = spot::host::scalar<std::int32_t>(argv[4]);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// The X and Y the host sized its array for, when it says.
spot::crunch::Dimensions host_shape(int argc, void *argv[]) {
  if (argc < 6) return {};
  const std::int32_t *dims = spot::host::array<std::int32_t>(argv[5]);
  return {dims[0], dims[1]};
}

// The host's LONG that receives the load's seal, when it passes one.
std::int32_t *host_seal(int argc, void *argv[]) {
  return argc >= 7 ? &spot::host::scalar<std::int32_t>(argv[6]) : nullptr;
}
} // namespace

// The handle of the native one-open interface.  Its path is its own copy,
// which the PackedFile's messages name.
struct crunch_file {
  spot::crunch::Owned<char> path;
  spot::crunch::PackedFile file;
  crunch_file(char *copy, bool verbose) : path(copy), file(copy, verbose) {}
};

int get_crunch(int argc, void *argv[]) {
  using namespace spot::host;
  const bool quiet = argc >= 4 && scalar<std::int32_t>(argv[3]) != 0;
  const std::int32_t status = spot::crunch::load_packed(
      text_of(argv[1]), array<std::int16_t>(argv[0]), host_capacity(argc, argv), !quiet,
      host_shape(argc, argv), host_seal(argc, argv));
  if (argc >= 3) scalar<std::int32_t>(argv[2]) = status;
  return 0;
}

int get_crunch_size(int argc, void *argv[]) {
  using namespace spot::host;
  const spot::crunch::Header header = spot::crunch::read_header(text_of(argv[0]));
  if (argc >= 2) {
    array<std::int32_t>(argv[1])[0] = header.dims.x;
    array<std::int32_t>(argv[1])[1] = header.dims.y;
  }
  if (argc >= 3) scalar<std::int32_t>(argv[2]) = header.status;
  return 0;
}

int32_t crunch_size(const char *path, int32_t *x, int32_t *y) {
  const spot::crunch::Header header = spot::crunch::read_header(path);
  if (x) *x = header.dims.x;
  if (y) *y = header.dims.y;
  return header.status;
}

int32_t crunch_load(const char *path, int16_t *image, size_t capacity) {
  return spot::crunch::load_packed(path, image, capacity, false);
}

int32_t crunch_load_shape(const char *path, int16_t *image, int32_t x, int32_t y) {
  const auto capacity = static_cast<size_t>(spot::crunch::pixel_count(x, y));
  return spot::crunch::load_packed(path, image, capacity, false, {x, y});
}

crunch_file *crunch_open(const char *path, int verbose) {
  if (!path) {
    errno = ENOENT;
    return nullptr;
  }
  // malloc, not new: the library carries none of the C++ runtime's
  // allocation failures.
  char *copy = strdup(path);
  void *memory = copy ? std::malloc(sizeof(crunch_file)) : nullptr;
  if (!memory) {
    std::free(copy);
    errno = ENOMEM;
    return nullptr;
  }
  auto *file = new (memory) crunch_file(copy, verbose != 0);
  if (file->file.is_open()) return file;
  crunch_close(file);
  return nullptr;
}

int32_t crunch_header(crunch_file *file, int32_t *x, int32_t *y) {
  const spot::crunch::Header &header = file->file.header();
  if (x) *x = header.dims.x;
  if (y) *y = header.dims.y;
  return header.status;
}

int32_t crunch_read(crunch_file *file, int16_t *image, size_t capacity) {
  return file->file.load(image, capacity, {});
}

int64_t crunch_decoded(const crunch_file *file, int32_t *seal) {
  if (seal) *seal = file->file.seal();
  return static_cast<int64_t>(file->file.decoded());
}

const int32_t crunch_still_writing_seconds = CRUNCH_STILL_WRITING_SECONDS;

int crunch_changing(const crunch_file *file) { return file->file.changing() ? 1 : 0; }

int get_crunch_changing(int argc, void *argv[]) {
  using namespace spot::host;
  if (argc < 2) return -1;
  const spot::crunch::PackedFile file(text_of(argv[0]), false);
  scalar<std::int32_t>(argv[1]) = file.is_open() && file.changing() ? 1 : 0;
  return 0;
}

int64_t crunch_text(crunch_file *file, char *text, size_t capacity) {
  return file->file.text(text, capacity);
}

int get_crunch_text(int argc, void *argv[]) {
  using namespace spot::host;
  if (argc < 4) return -1;  // a host call short of arguments has nowhere to put the length
  spot::crunch::PackedFile file(text_of(argv[0]), false);
  const std::int32_t capacity = scalar<std::int32_t>(argv[2]);
  const std::size_t room = capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{0};
  const std::int64_t length =
      file.is_open() ? file.text(array<char>(argv[1]), room) : std::int64_t{CRUNCH_UNREADABLE};
  scalar<std::int32_t>(argv[3]) = static_cast<std::int32_t>(
      std::min<std::int64_t>(length, std::numeric_limits<std::int32_t>::max()));
  return 0;
}

void crunch_close(crunch_file *file) {
  if (!file) return;
  const int saved = errno;
  file->~crunch_file();
  std::free(file);
  errno = saved;
}
