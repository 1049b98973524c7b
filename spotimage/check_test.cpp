// spotimage check: the bad files named, the good or bad ones listed.
#include <gtest/gtest.h>

#include "spotimage/testing/fixture.hpp"

namespace {

using namespace spot::spotimage::testing;

// The good file passes, each bad one is named with its reason; the order
// is the files' order whatever the number of jobs.  A short file that
// changed a moment ago is still being written; one bit flipped in a sealed
// frame is found by its checksum.
TEST_F(Spotimage, CheckNamesEveryBadFile) {
  save("good.pck", image());
  const std::string good = read_file(at("good.pck"));
  write_file(at("truncated.pck"), good.substr(0, good.size() / 2));
  make_old("truncated.pck");
  write_file(at("writing.pck"), good.substr(0, good.size() / 2));
  write_file(at("no_header.pck"), "not a packed image\n" + good.substr(good.find("CCP4") + 4));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  write_file(at("flipped.pck"), flipped);
  Pixels pixels(kX * kY);
  const std::int32_t held = crunch_load(at("truncated.pck").c_str(), pixels.data(), pixels.size());
  const std::string expected =
      "spotimage: truncated.pck: truncated: holds " + std::to_string(held) + " of 60000 pixels\n"
      "spotimage: writing.pck: still being written: holds " + std::to_string(held) + " of 60000 pixels\n"
      "spotimage: no_header.pck: no packed image header\n"
      "spotimage: flipped.pck: checksum mismatch: the packed data is damaged\n"
      "spotimage: missing.pck: cannot read: No such file or directory\n"
      "spotimage check: 7 files, 2 complete, 5 bad\n";
  for (const char *jobs : {"-j 1", "-j3", "--jobs=2", ""}) {
    const Finished r = run(std::string("check ") + jobs +
                      " good.pck truncated.pck writing.pck no_header.pck flipped.pck missing.pck good.pck");
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.err, expected) << jobs;
    EXPECT_EQ(r.out, "") << jobs;
  }
  EXPECT_EQ(run("check good.pck").status, 0);
}

// Names from lists (a line each, or NUL-ended with -0; "-" is standard
// input) add to the command line's; check prints the good or the bad ones,
// a line or a NUL byte each, in the files' order, the reasons staying on
// standard error, and xargs -0 takes them.
TEST_F(Spotimage, ChecksListsOfFramesAndListsTheGoodOrBadOnes) {
  save("a b.pck", image());
  save("c.pck", image());
  write_file(at("bad.pck"), "no header\n");
  write_file(at("lines"), "a b.pck\n\nbad.pck\n");
  write_file(at("nuls"), std::string("a b.pck\0bad.pck\0", 16));
  const std::pair<std::string, std::string> cases[] = {
      {"check --print-good --files-from lines c.pck missing.pck", "c.pck\na b.pck\n"},
      {"check --print-bad c.pck --files-from=lines missing.pck", "missing.pck\nbad.pck\n"},
      {"check --print-good -0 --files-from nuls c.pck", std::string("c.pck\0a b.pck\0", 14)},
      {"check --print-bad --null c.pck --files-from - < nuls", std::string("bad.pck\0", 8)},
      {"check --files-from lines", ""},
  };
  for (const auto &[arguments, out] : cases) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 1) << arguments;
    EXPECT_EQ(r.out, out) << arguments;
    EXPECT_NE(r.err.find("spotimage: bad.pck: no packed image header\n"), std::string::npos) << arguments;
  }
  const Finished piped = run_script(kProgram + " check --print-good -0 *.pck 2>/dev/null | xargs -0 " +
                                    kProgram + " info --header-only");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out.rfind("a b.pck\n  dimensions      300 x 200\n", 0), 0u);
  EXPECT_NE(piped.out.find("\nc.pck\n  dimensions      300 x 200\n"), std::string::npos);

  // A list of NUL-ended names given without -0 (find -print0 | ...) would
  // have its names cut: refused before any file is read.
  for (const char *arguments : {"check --files-from nuls", "unpack --out-dir out --files-from - < nuls"}) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_NE(r.err.find("holds a NUL byte; give -0 for names ended by NUL bytes"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << arguments;
  }
  EXPECT_FALSE(fs::exists(at("out")));

  const Finished unlisted = run("info --files-from missing.list");
  EXPECT_EQ(unlisted.status, 1);
  EXPECT_EQ(unlisted.err, "spotimage: cannot read the list of names missing.list: No such file or directory\n");
}

} // namespace
