// Where spotimage writes: folders it may not write, FIFOs, the file-size
// limit, and never over one of its inputs.
#include <gtest/gtest.h>

#include "spotimage/testing/fixture.hpp"

namespace {

using namespace spot::spotimage::testing;

// Nothing is written into a folder the user may not write; an older file
// stays as it was.
TEST_F(Spotimage, ReadOnlyOutputFolder) {
  save("a.pck", image());
  fs::create_directory(at("locked"));
  write_file(at("locked/a.tif"), "older file");
  fs::permissions(at("locked"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const Finished r = run("unpack a.pck locked/a.tif", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "spotimage: locked/a.tif: cannot write: Permission denied\n");
  write_file(at("small.raw"), std::string(8, '\1'));
  const Finished batch = run("pack --out-dir locked --size 2x2 small.raw", true);
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(batch.err, "spotimage: locked/small.pck: cannot write: Permission denied\n");
  EXPECT_EQ(read_file(at("locked/a.tif")), "older file");
  EXPECT_EQ(std::distance(fs::directory_iterator(at("locked")), fs::directory_iterator()), 1);
}

// A name that is a FIFO is written straight into, and stays one: its
// reader gets what a file would hold (the reader gives up after 20 s, so a
// write that misses the FIFO cannot hang the test).
TEST_F(Spotimage, WritesIntoAFifo) {
  save("frame.pck", image());
  ASSERT_EQ(run("unpack frame.pck frame.tif").status, 0);
  ASSERT_EQ(run("pack frame.tif again.pck").status, 0);
  const std::pair<const char *, const char *> cases[] = {
      {"pack frame.tif fifo.pck", "again.pck"},
      {"unpack frame.pck fifo.tif", "frame.tif"},
  };
  for (const auto &[arguments, same_as] : cases) {
    const std::string fifo = std::string(arguments).substr(std::string(arguments).rfind(' ') + 1);
    const Finished r = run_script("mkfifo " + fifo + " && { timeout 20 cat " + fifo + " > copy & } && " +
                                  kProgram + " " + arguments + "; status=$?; wait; exit $status");
    EXPECT_EQ(r.status, 0) << arguments << r.err;
    EXPECT_TRUE(read_file(at("copy")) == read_file(at(same_as))) << arguments;
    EXPECT_TRUE(fs::is_fifo(at(fifo))) << arguments;
  }
}

// Beyond the file-size limit (ulimit -f) a write fails with the reason; an
// older file of the name stays as it was and no temporary file is left.
TEST_F(Spotimage, FileSizeLimit) {
  save("frame.pck", image());
  ASSERT_EQ(run("unpack frame.pck frame.tif").status, 0);
  for (const char *name : {"old.tif", "old.raw", "old.pck"}) write_file(at(name), "older file");
  for (const char *arguments : {"unpack frame.pck old.tif", "unpack frame.pck old.raw", "pack frame.tif old.pck"}) {
    // 20 blocks of 512 bytes (sh) or 1024 (bash): below each output's size.
    const Finished r = run_script("ulimit -f 20; " + kProgram + " " + arguments);
    const std::string out = std::string(arguments).substr(std::string(arguments).rfind(' ') + 1);
    EXPECT_EQ(r.status, 1) << arguments;
    EXPECT_EQ(r.err, "spotimage: " + out + ": cannot write: File too large\n");
    EXPECT_EQ(read_file(at(out)), "older file");
  }
  for (const auto &entry : fs::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// No command writes over one of its inputs, whatever name leads to it.
TEST_F(Spotimage, NeverWritesOverAnInput) {
  save("frame.pck", image());
  ASSERT_EQ(run("unpack frame.pck frame.tif").status, 0);
  fs::create_symlink("frame.tif", at("link.pck"));
  fs::create_hard_link(at("frame.pck"), at("hard.raw"));
  write_file(at("small.pck"), std::string(8, '\1'));
  write_file(at("notes.pck"), "wavelength 0.9795\n");
  write_file(at("list.pck"), "list.pck\n"); // names the output after frame.tif
  const std::pair<const char *, const char *> cases[] = {
      {"pack frame.tif link.pck", "'link.pck' is the input 'frame.tif'"},
      {"unpack frame.pck hard.raw", "'hard.raw' is the input 'frame.pck'"},
      {"unpack --out-dir . --format raw hard.raw", "'./hard.raw' is the input 'hard.raw'"},
      {"pack --size 2x2 --out-dir . small.pck", "'./small.pck' is the input 'small.pck'"},
      {"pack --text notes.pck frame.tif notes.pck", "'notes.pck' is the input 'notes.pck'"},
      {"pack --files-from list.pck frame.tif", "'list.pck' is the input 'list.pck'"},
  };
  const std::string tif = read_file(at("frame.tif")), pck = read_file(at("frame.pck"));
  for (auto [arguments, message] : cases) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_EQ(r.err.rfind(std::string("spotimage: ") + message + ": an output never replaces an input\n", 0), 0u)
        << r.err;
  }
  EXPECT_EQ(read_file(at("frame.tif")), tif);
  EXPECT_EQ(read_file(at("frame.pck")), pck);
  EXPECT_EQ(read_file(at("small.pck")), std::string(8, '\1'));
  EXPECT_EQ(read_file(at("notes.pck")), "wavelength 0.9795\n");
  EXPECT_TRUE(fs::is_symlink(at("link.pck")));
}

} // namespace
