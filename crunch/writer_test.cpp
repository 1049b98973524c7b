// crunch_save and put_crunch on files: round trips through get_crunch, the
// dimensions the format cannot hold, and failures that must leave an older
// file as it was.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/testing/packer.hpp"
#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/random_seed.hpp"
#include "host/testing/stdout.hpp"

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
    Pixels image(pixels, 0x5A5A);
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
  std::uniform_int_distribution<int> any(-32768, 32767);
  Pixels noise(500 * 300);
  for (auto &v : noise) v = static_cast<std::int16_t>(any(rng));
  const std::tuple<int, int, Pixels> images[] = {
      {1000, 800, detector_image(1000, 800, 200, rng())},
      {500, 300, noise},
      {9999, 1, Pixels(9999, -32768)},
      {1, 2, {32767, -32768}},
  };
  const fs::path path = dir_ / "image.pck";
  for (const auto &[x, y, pixels] : images) {
    SCOPED_TRACE(testing::Message() << x << " x " << y);
    ASSERT_EQ(crunch_save(path.c_str(), pixels.data(), x, y), 0);
    const std::string file = read_file(path);
    EXPECT_EQ(file.substr(0, file.find('\n') + 1), spot::crunch::testing::header_line(x, y));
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

} // namespace
