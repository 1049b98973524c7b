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

namespace {

using namespace spot::spotimage::testing;

// A set is judged whole: a frame of another shape than most is bad (not
// with --any-shape), a numbered series names the numbers it lacks, and a
// quoted pattern gives its frames in natural order.
TEST_F(Spotimage, ChecksASetOfFrames) {
  for (const char *name : {"frame_0001.pck", "frame_0002.pck", "frame_0005.pck", "frame_0007.pck"})
    save(name, image());
  save("frame_0008.pck", Pixels(kY * kX, 4), kY, kX); // 200 x 300
  const Finished set = run("check --print-good frame_0*.pck");
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.out, "frame_0001.pck\nframe_0002.pck\nframe_0005.pck\nframe_0007.pck\n");
  EXPECT_EQ(set.err, "spotimage: frame_0008.pck: is 200 x 300 pixels, not the set's 300 x 200\n"
                     "spotimage: frame_####.pck: 3-4, 6 missing of 1-8\n"
                     "spotimage check: 5 files, 4 complete, 1 bad\n");
  EXPECT_EQ(run("check --any-shape frame_0008.pck frame_0007.pck").status, 0);
  const Finished json = run("check --json frame_0001.pck frame_0005.pck");
  EXPECT_NE(json.out.find("{\"series\":\"frame_####.pck\",\"first\":1,\"last\":5,\"missing\":[[2,4]]}\n"),
            std::string::npos) << json.out;

  for (const char *name : {"img_10.pck", "img_2.pck", "img_1.pck"}) save(name, image());
  EXPECT_EQ(run("check --print-good 'img_*.pck'").out, "img_1.pck\nimg_2.pck\nimg_10.pck\n");
}

// A series followed while another process writes it: frames written in
// place in pieces and frames renamed into place, one of them appearing
// after a later one; each is checked once, when it is whole.  A frame left
// incomplete is bad once nothing changes for --idle seconds.
TEST_F(Spotimage, FollowsASeriesWhileItIsWritten) {
  for (int i = 1; i <= 4; ++i) save("src_" + std::to_string(i) + ".pck", image());
  // In place in three pieces, a tenth of a second apart.
  const std::string in_place = R"(in_place() { size=$(stat -c %s "$1"); third=$((size / 3));
      dd if="$1" of="$2" bs=$third count=1 2>/dev/null; sleep 0.1;
      dd if="$1" of="$2" bs=$third skip=1 seek=1 count=1 conv=notrunc 2>/dev/null; sleep 0.1;
      dd if="$1" of="$2" bs=$third skip=2 seek=2 conv=notrunc 2>/dev/null; }
    )";
  const std::string writer = in_place + "sleep 0.3; in_place src_1.pck f_0001.pck; in_place src_2.pck f_0002.pck; "
                                        "cp src_3.pck tmp && mv tmp f_0004.pck; in_place src_4.pck f_0003.pck; "
                                        "head -c 3000 src_1.pck > f_0005.pck";
  const Finished r = run_script("( " + writer + " ) & " + kProgram +
                                " check --follow --idle 3 --print-good 'f_*.pck'; status=$?; wait; exit $status");
  EXPECT_EQ(r.status, 1);
  // f_0003 appears after f_0004 is whole, and is checked after it unless
  // this machine is too busy to look in between.
  EXPECT_TRUE(r.out == "f_0001.pck\nf_0002.pck\nf_0004.pck\nf_0003.pck\n" ||
              r.out == "f_0001.pck\nf_0002.pck\nf_0003.pck\nf_0004.pck\n")
      << r.out;
  EXPECT_EQ(r.err.rfind("spotimage: f_0005.pck: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("spotimage check: 5 files, 4 complete, 1 bad\n"), std::string::npos) << r.err;

  // Enough frames: the wait ends there; too few: says so.
  const Finished expected = run("check --follow --expect 2 --idle 60 f_0001.pck f_0002.pck");
  EXPECT_EQ(expected.status, 0) << expected.err;
  const Finished fewer = run("info --follow --expect 3 --idle 0.5 --header-only 'f_000[12].pck'");
  EXPECT_EQ(fewer.status, 1);
  EXPECT_NE(fewer.err.find("--expect 3: 2 frames were whole when the wait ended"), std::string::npos) << fewer.err;
  const Finished unpacked = run("unpack --follow --idle 0.5 --out-dir out 'f_000[1-3].pck'");
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_TRUE(fs::exists(at("out/f_0003.tif")));
}

} // namespace
