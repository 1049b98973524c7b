// crunch_save and put_crunch on files: round trips through get_crunch, the
// dimensions the format cannot hold, and failures that must leave an older
// file as it was.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/testing/guard.hpp"
#include "crunch/testing/packer.hpp"
#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/random_seed.hpp"
#include "host/testing/stdout.hpp"

// The hash, written out independently of the library's.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

using Pixels = std::vector<std::int16_t>;
namespace fs = std::filesystem;
using spot::crunch::testing::detector_image;
using spot::host::read_file;
using spot::host::write_file;

class Writer : public testing::Test {
protected:
  // get_crunch's pixels, from an array that starts as sentinels.
  static Pixels load(const fs::path &path, std::size_t pixels) {
    Pixels image(pixels, spot::crunch::testing::kSentinel);
    spot::host::TestString name(path.string());
    spot::host::flushed_output_of([&] { spot::host::call(get_crunch, image, name); });
    return image;
  }

  // The names in the folder: a failed write leaves no temporary file.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto &entry : fs::directory_iterator(dir_.path())) all.push_back(entry.path().filename());
    std::sort(all.begin(), all.end());
    return all;
  }

  spot::host::ScratchFolder dir_{"crunch-writer"};
};

TEST_F(Writer, RoundTripsThroughTheLoader) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  const std::tuple<int, int, Pixels> images[] = {
      {1000, 800, detector_image(1000, 800, 200, rng())},
      {500, 300, spot::crunch::testing::random_pixels(500 * 300, -32768, 32767, rng())},
      {9999, 1, Pixels(9999, -32768)},
      {1, 2, {32767, -32768}},
  };
  const fs::path path = dir_ / "image.pck";
  for (const auto &[x, y, pixels] : images) {
    SCOPED_TRACE(testing::Message() << x << " x " << y);
    ASSERT_EQ(crunch_save(path.c_str(), pixels.data(), x, y), 0);
    // The checksum line (the XXH3 of the data, and its length), the header
    // line, the data.
    const std::string file = read_file(path), header = spot::crunch::testing::header_line(x, y);
    const std::size_t line_end = file.find('\n') + 1;
    EXPECT_EQ(file.substr(line_end, header.size()), header);
    const std::string data = file.substr(line_end + header.size());
    char line[128];
    std::snprintf(line, sizeof line, "packed data checksum: XXH3 %016llx, %020zu bytes\n",
                  static_cast<unsigned long long>(XXH3_64bits(data.data(), data.size())), data.size());
    EXPECT_EQ(file.substr(0, line_end), line);
    EXPECT_EQ(load(path, pixels.size()), pixels);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"image.pck"});
}

// Nothing is written, and an older file stays as it was.
TEST_F(Writer, RefusesWhatTheFormatCannotHold) {
  const fs::path path = dir_ / "old.pck";
  write_file(path, "older file");
  const Pixels pixels(3 * 10000, 1);
  const std::pair<int, int> sizes[] = {{0, 5}, {5, 0}, {-1, 5}, {5, -1}, {10000, 1},
                                       {1, 10000}, {1, 3}, {1, 9999}};
  for (auto [x, y] : sizes) {
    EXPECT_EQ(crunch_save(path.c_str(), pixels.data(), x, y), CRUNCH_CANNOT_HOLD) << x << " x " << y;
  }
  EXPECT_EQ(crunch_save(path.c_str(), nullptr, 2, 2), CRUNCH_CANNOT_HOLD);
  EXPECT_EQ(read_file(path), "older file");
  EXPECT_EQ(names(), std::vector<std::string>{"old.pck"});
}

TEST_F(Writer, ReportsWhatCannotBeWritten) {
  const Pixels pixels(4, 7);
  write_file(dir_ / "old.pck", "older file");
  fs::create_directory(dir_ / "folder");
  const std::pair<fs::path, int> cases[] = {
      {dir_ / "no such folder" / "image.pck", ENOENT},
      {dir_ / "folder", EISDIR},
      {"", ENOENT},
  };
  for (const auto &[path, error] : cases) {
    errno = 0;
    EXPECT_EQ(crunch_save(path.c_str(), pixels.data(), 2, 2), CRUNCH_CANNOT_WRITE) << path;
    EXPECT_EQ(errno, error) << path;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "old.pck"}));
}

// A write that fails half-way (here the file-size limit, as a full disk
// would) leaves the older file and no temporary one.  The limit's signal,
// whose default ends the process (a host session with it), must not be
// raised: the write fails with EFBIG, and the signal is neither left
// pending nor left blocked.
TEST_F(Writer, AFailedWriteKeepsTheOlderFile) {
  const fs::path path = dir_ / "frame.pck";
  write_file(path, "older file");
  const Pixels image = detector_image(700, 500, 100, 5);
  ASSERT_EQ(std::signal(SIGXFSZ, SIG_DFL), SIG_DFL);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &small);
  errno = 0;
  const std::int32_t status = crunch_save(path.c_str(), image.data(), 700, 500);
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(status, CRUNCH_CANNOT_WRITE);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(read_file(path), "older file");
  EXPECT_EQ(names(), std::vector<std::string>{"frame.pck"});
  sigset_t pending, blocked;
  sigpending(&pending);
  pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&pending, SIGXFSZ));
  EXPECT_FALSE(sigismember(&blocked, SIGXFSZ));
}

// Replacing a file keeps what the user set up around it: its permission
// bits, and symlinks (relative, absolute, chained), which keep pointing at
// the replaced file.  A new file gets the umask's bits.
TEST_F(Writer, ReplacingKeepsModesAndLinks) {
  const Pixels image = {5, 7, 4, 6};
  const fs::path frame = dir_ / "frame.pck";
  struct Case {
    const char *what;
    fs::path written;        // the name given to crunch_save
    fs::perms mode;          // of frame.pck before
  } cases[] = {
      {"private file", frame, fs::perms(0600)},
      {"group-writable file", frame, fs::perms(0664)},
      {"relative link", dir_ / "link.pck", fs::perms(0640)},
      {"absolute link", dir_ / "absolute.pck", fs::perms(0600)},
      {"link to a link", dir_ / "chain.pck", fs::perms(0600)},
  };
  fs::create_symlink("frame.pck", dir_ / "link.pck");
  fs::create_symlink(frame, dir_ / "absolute.pck");
  fs::create_symlink("link.pck", dir_ / "chain.pck");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(frame, "older file");
    fs::permissions(frame, c.mode);
    ASSERT_EQ(crunch_save(c.written.c_str(), image.data(), 2, 2), 0);
    EXPECT_EQ(load(frame, 4), image);
    EXPECT_EQ(fs::status(frame).permissions(), c.mode);
    for (const char *link : {"link.pck", "absolute.pck", "chain.pck"})
      EXPECT_TRUE(fs::is_symlink(dir_ / link)) << link;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"absolute.pck", "chain.pck", "frame.pck", "link.pck"}));

  const mode_t umask_was = umask(027);
  ASSERT_EQ(crunch_save((dir_ / "new.pck").c_str(), image.data(), 2, 2), 0);
  umask(umask_was);
  EXPECT_EQ(fs::status(dir_ / "new.pck").permissions(), fs::perms(0640));

  // A dangling link gets the file it names, as open() would make it.
  fs::create_symlink("made.pck", dir_ / "dangling.pck");
  ASSERT_EQ(crunch_save((dir_ / "dangling.pck").c_str(), image.data(), 2, 2), 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.pck"));
  EXPECT_EQ(load(dir_ / "made.pck", 4), image);
}

// Reads a FIFO on a thread of its own: opened before the writer comes (so
// the writer's open finds a reader), read to the end, or given up after
// kPatience without a byte, so that a writer that never writes into the
// FIFO cannot hang the test.  With `keep`, it reads that many bytes and
// goes away.
class FifoReader {
public:
  static constexpr int kPatience = 10000; // ms
  explicit FifoReader(const fs::path &fifo, std::size_t keep = SIZE_MAX)
      : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)), thread_([this, keep] { read(keep); }) {}
  ~FifoReader() { join(); }
  // Everything it read.
  const std::string &join() {
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

private:
  void read(std::size_t keep) {
    for (pollfd p{fd_, POLLIN, 0}; bytes_.size() < keep && ::poll(&p, 1, kPatience) > 0;) {
      char block[4096];
      const ssize_t got = ::read(fd_, block, std::min(sizeof block, keep - bytes_.size()));
      if (got == 0 || (got < 0 && errno != EAGAIN)) break;
      if (got > 0) bytes_.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd_);
  }
  int fd_;
  std::string bytes_;
  std::thread thread_;
};

// A name that is a FIFO or a device (or a link to one) is written straight
// into and stays what it is: the reader of a FIFO gets the very bytes a
// file would hold.  A reader that goes away makes the write fail with EPIPE,
// and its signal, whose default ends the process, is neither raised nor left
// pending.
TEST_F(Writer, FifosAndDevicesAreWrittenInto) {
  // More than a pipe holds, so that the writer waits for the reader.
  const Pixels image = detector_image(1000, 800, 100, 3);
  const fs::path file = dir_ / "file.pck";
  ASSERT_EQ(crunch_save(file.c_str(), image.data(), 1000, 800), 0);
  const fs::path fifo = dir_ / "fifo.pck";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("fifo.pck", dir_ / "link.pck");
  for (const fs::path &name : {fifo, dir_ / "link.pck"}) {
    SCOPED_TRACE(name.string());
    FifoReader reader(fifo);
    EXPECT_EQ(crunch_save(name.c_str(), image.data(), 1000, 800), 0);
    EXPECT_TRUE(reader.join() == read_file(file)) << reader.join().size() << " bytes read";
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  // A device of our own, the null device's (only root may make one).
  const fs::path device = dir_ / "device.pck";
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    EXPECT_EQ(crunch_save(device.c_str(), image.data(), 1000, 800), 0);
    EXPECT_TRUE(fs::is_character_file(device));
    fs::remove(device);
  }

  std::int32_t status = 0;
  int error = 0;
  {
    FifoReader leaving(fifo, 16);
    errno = 0;
    status = crunch_save(fifo.c_str(), image.data(), 1000, 800);
    error = errno;
  }
  EXPECT_EQ(status, CRUNCH_CANNOT_WRITE);
  EXPECT_EQ(error, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo.pck", "file.pck", "link.pck"}));
}

// A file replaced by root keeps its owner and group, as it keeps its mode.
TEST_F(Writer, ReplacingKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  const Pixels image = {5, 7, 4, 6};
  const fs::path path = dir_ / "frame.pck";
  write_file(path, "older file");
  ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  ASSERT_EQ(crunch_save(path.c_str(), image.data(), 2, 2), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(load(path, 4), image);
}

// Every name the folder takes can be written: the temporary name is cut to
// fit beside it.
TEST_F(Writer, NamesUpToTheLimit) {
  const Pixels image = {5, 7, 4, 6};
  const long limit = pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 20);
  for (const long length : {limit - 20, limit - 1, limit}) {
    const fs::path path = dir_ / std::string(static_cast<std::size_t>(length), 'f');
    EXPECT_EQ(crunch_save(path.c_str(), image.data(), 2, 2), 0) << length << " characters";
    EXPECT_EQ(load(path, 4), image) << length << " characters";
    fs::remove(path);
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// The text part goes before the header line, ended by a newline when it
// has none, and comes back whole through the same open file the load reads;
// the image loads as written whatever the text.
TEST_F(Writer, TextPartRoundTrips) {
  const Pixels image = {5, 7, 4, 6};
  const fs::path path = dir_ / "frame.pck";
  const std::string long_line(5000, 'w');
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"", ""},
      {"wavelength 0.9793\ndistance 250.0\n", "wavelength 0.9793\ndistance 250.0\n"},
      {"no final newline", "no final newline\n"},
      {"\n\n", "\n\n"},
      {"CCP4 packed image, X: 0000, Y: 0002\n", "CCP4 packed image, X: 0000, Y: 0002\n"},
      {"CCP4 packed image, X: 0012, Y: abcd\n", "CCP4 packed image, X: 0012, Y: abcd\n"},
      {std::string(4094, 'a') + "\nCCP4 packed image, X: 0012\n",
       std::string(4094, 'a') + "\nCCP4 packed image, X: 0012\n"},
      {long_line, long_line + "\n"},
      {"caf\xc3\xa9 \r\n\xff", "caf\xc3\xa9 \r\n\xff\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ASSERT_EQ(crunch_save_text(path.c_str(), image.data(), 2, 2, c.text.data(), c.text.size()), 0);
    EXPECT_EQ(read_file(path).substr(0, c.stored.size()), c.stored);
    crunch_file *file = crunch_open(path.c_str(), 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(crunch_text(file, nullptr, 0), static_cast<std::int64_t>(c.stored.size()));
    std::string text(c.stored.size() + 8, '?');
    EXPECT_EQ(crunch_text(file, text.data(), text.size()), static_cast<std::int64_t>(c.stored.size()));
    EXPECT_EQ(text.substr(0, c.stored.size()), c.stored);
    Pixels loaded(4);
    EXPECT_EQ(crunch_read(file, loaded.data(), loaded.size()), 4);
    EXPECT_EQ(loaded, image);
    crunch_close(file);
  }
}

// A text that would make the file load something else is refused and
// nothing is written: a NUL byte, or a line the header search takes as the
// header (any two non-zero numbers, however it is spaced, wherever it
// falls, a piece of a long line included).
TEST_F(Writer, RefusesTextThatReadsAsAHeader) {
  const Pixels image = {5, 7, 4, 6};
  const fs::path path = dir_ / "frame.pck";
  write_file(path, "older file");
  struct Case {
    std::string text;
    std::size_t line;
  } cases[] = {
      {"CCP4 packed image, X: 0002, Y: 0002\n", 1},
      {"first\n  CCP4\tpacked image,X:3,Y:-4\n", 2},
      {"a\nb\nCCP4 packed image, X: 0002, Y: 0002", 3},
      {"a\nCCP4 packed image, X: 0002, Y: 0002\r\n", 2},
      {std::string(4095, 'a') + "CCP4 packed image, X: 0002, Y: 0002\n", 1},
      {std::string("nul\0byte\n", 9), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(crunch_save_text(path.c_str(), image.data(), 2, 2, c.text.data(), c.text.size()),
              CRUNCH_BAD_TEXT);
    if (c.line) {
      EXPECT_EQ(spot::crunch::header_line_in(c.text.data(), c.text.size()), c.line);
    }
  }
  EXPECT_EQ(read_file(path), "older file");
  EXPECT_EQ(names(), std::vector<std::string>{"frame.pck"});

  // Through the entry point: the line says which line of the text.
  Pixels pixels = image;
  std::int32_t x = 2, y = 2, status = 0;
  spot::host::TestString name(path.string()), text("run 7\nCCP4 packed image, X: 0002, Y: 0002\n");
  EXPECT_EQ(spot::host::flushed_output_of(
                [&] { spot::host::call(put_crunch, pixels, x, y, name, status, text); }),
            "put_crunch: cannot write " + path.string() +
                ": line 2 of its text reads as the header line; a file must load the image "
                "written\n");
  EXPECT_EQ(status, CRUNCH_BAD_TEXT);
}

// The host's text query: the length always, the bytes as far as the array
// holds them; a negative status where the header search fails.
TEST_F(Writer, HostTextQuery) {
  const Pixels image = {5, 7, 4, 6};
  const fs::path path = dir_ / "frame.pck";
  Pixels pixels = image;
  std::int32_t x = 2, y = 2, status = 99;
  spot::host::TestString name(path.string()), text("run 7\nphi 0.5");
  spot::host::call(put_crunch, pixels, x, y, name, status, text);
  ASSERT_EQ(status, 0);
  for (const std::int32_t capacity : {0, 4, 14, 64}) {
    std::vector<char> bytes(64, '?');
    std::int32_t cap = capacity, length = 99;
    spot::host::call(get_crunch_text, name, bytes, cap, length);
    const std::string expected = std::string("run 7\nphi 0.5\n").substr(0, static_cast<std::size_t>(capacity));
    EXPECT_EQ(length, 14) << capacity;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
  }
  write_file(path, "no header\n");
  std::vector<char> bytes(8);
  std::int32_t cap = 8, length = 99;
  spot::host::call(get_crunch_text, name, bytes, cap, length);
  EXPECT_EQ(length, CRUNCH_NO_HEADER);
  spot::host::TestString missing((dir_ / "missing.pck").string());
  spot::host::call(get_crunch_text, missing, bytes, cap, length);
  EXPECT_EQ(length, CRUNCH_UNREADABLE);
  // A call short of its length argument is refused before any argument is read.
  void *short_argv[] = {spot::host::address_of(name), bytes.data(), &cap};
  EXPECT_EQ(get_crunch_text(3, short_argv), -1);
}

// put_crunch(image, x, y, name [, status]): the status when asked for, and
// one line naming the file and the reason on every failure.
TEST_F(Writer, EntryPoint) {
  Pixels image = {5, 7, 4, 6};
  std::int32_t x = 2, y = 2, status = 99;
  spot::host::TestString name((dir_ / "image.pck").string());
  EXPECT_EQ(spot::host::flushed_output_of([&] { spot::host::call(put_crunch, image, x, y, name, status); }), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(load(dir_ / "image.pck", 4), image);

  const std::string missing = (dir_ / "none" / "image.pck").string();
  struct Case {
    std::int32_t x, y;
    std::string path, line;
  } cases[] = {
      {2, 2, missing, "cannot write " + missing + ": No such file or directory"},
      {10000, 2, missing, "cannot write " + missing + ": 10000 x 2 pixels; X and Y must be 1 to 9999"},
      {1, 4, missing, "cannot write " + missing + ": an image 1 pixel wide and 4 rows high does not "
                      "read back; write its values as one row (X = 4, Y = 1)"},
  };
  for (Case &c : cases) {
    spot::host::TestString path(c.path);
    const std::string line = "put_crunch: " + c.line + "\n";
    status = 99;
    EXPECT_EQ(spot::host::flushed_output_of([&] { spot::host::call(put_crunch, image, c.x, c.y, path, status); }), line);
    EXPECT_EQ(status, c.x == 2 ? CRUNCH_CANNOT_WRITE : CRUNCH_CANNOT_HOLD);
    EXPECT_EQ(spot::host::flushed_output_of([&] { spot::host::call(put_crunch, image, c.x, c.y, path); }), line);
  }
}

// put_crunch(image, x, y, name, status, text, reason, room): the system's
// reason of a file that cannot be written, as the line printed gives it, in
// a BYTE array of room bytes, cut to fit and ended by a NUL; "" for any
// other outcome.  Without room the array is not touched.
TEST_F(Writer, EntryPointGivesTheSystemsReason) {
  fs::create_symlink("loop.pck", dir_ / "loop.pck");
  fs::create_symlink("no such folder/image.pck", dir_ / "into_missing.pck");
  const std::string missing = strerror(ENOENT), loop = strerror(ELOOP);
  struct Case {
    fs::path path;
    std::int32_t x, room;
    std::string reason; // what the array holds up to its NUL
  } cases[] = {
      {dir_ / "none" / "image.pck", 2, 256, missing},
      {dir_ / "loop.pck", 2, 256, loop},
      {dir_ / "into_missing.pck", 2, 256, missing},
      {dir_ / "loop.pck", 2, 5, loop.substr(0, 4)},
      {dir_ / "loop.pck", 2, 1, ""},
      {dir_ / "image.pck", 2, 256, ""},
      {dir_ / "image.pck", 10000, 256, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.string() + " room " + std::to_string(c.room));
    Pixels image = {5, 7, 4, 6};
    std::int32_t x = c.x, y = 2, status = 99, room = c.room;
    spot::host::TestString name(c.path.string()), text("");
    std::vector<char> reason(260, '?');
    reason.back() = '\0';
    const std::string line = spot::host::flushed_output_of(
        [&] { spot::host::call(put_crunch, image, x, y, name, status, text, reason, room); });
    EXPECT_EQ(std::string(reason.data()), c.reason);
    EXPECT_EQ(reason[static_cast<std::size_t>(c.room)], '?') << "written past the room";
    if (status == CRUNCH_CANNOT_WRITE) {
      EXPECT_NE(line.find(": " + c.reason), std::string::npos) << line;
    }
  }
  // The two arguments go together: a reason without its room is not written.
  Pixels image = {5, 7, 4, 6};
  std::int32_t x = 2, y = 2, status = 99;
  spot::host::TestString name((dir_ / "loop.pck").string()), text("");
  std::vector<char> reason(8, '?');
  spot::host::flushed_output_of([&] { spot::host::call(put_crunch, image, x, y, name, status, text, reason); });
  EXPECT_EQ(status, CRUNCH_CANNOT_WRITE);
  EXPECT_EQ(reason, std::vector<char>(8, '?'));
}

} // namespace
