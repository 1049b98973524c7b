// spotimage's command line: usage errors, help, the jobs it runs, standard
// output that cannot be written.
#include <sched.h>

#include <gtest/gtest.h>

#include "spotimage/batch.hpp"
#include "spotimage/testing/fixture.hpp"

namespace {

using namespace spot::spotimage::testing;

// Every usage error must end the run with status 2 and put the reason on standard error. Help must
// print usage with status 0, and version must print the version line, whether given alone or after
// a command.
TEST_F(Spotimage, UsageErrorsAndHelp) {
  // Each pair holds the arguments and the start of the expected reason. The empty string runs
  // spotimage with no arguments at all.
  const std::pair<const char *, const char *> errors[] = {
      {"", "no command given\nTry 'spotimage --help'."},
      {"frobnicate a.pck", "unknown command 'frobnicate'\nTry 'spotimage --help'."},
      {"check", "check needs at least one file"},
      {"check --out-dir x a.pck", "check has no option '--out-dir'"},
      {"check -j 0 a.pck", "--jobs takes a number of jobs, 1 or more, not '0'"},
      {"unpack a.pck", "unpack takes IN and OUT, or inputs and --out-dir DIR"},
      {"unpack a.pck a.jpg", "cannot tell the format of 'a.jpg': name it .tif, .raw or .png"},
      {"unpack --msb-first a.pck a.tif", "--msb-first is for raw output"},
      {"unpack --format tif a.pck a.tif", "--format goes with --out-dir; else OUT's extension tells"},
      {"unpack --format jpg --out-dir x a.pck", "--format is tif, raw or png, not 'jpg'"},
      {"pack a.raw a.pck", "'a.raw' is not a .tif file; give --size XxY to read raw pixels"},
      {"pack --size 3000 a.raw a.pck", "--size is XxY, each from 1 to 9999, not '3000'"},
      {"pack --offset 4 a.tif a.pck", "--offset and --msb-first are for raw input, which needs --size XxY"},
      {"pack --out-dir x a/f.tif b/f.tif", "two inputs would both be written to 'x/f.pck'"},
      {"pack --size", "--size needs a value"},
      {"pack a.tif b.tif",
       "pack writes OUT.pck, and 'b.tif' does not end in .pck; give --out-dir DIR to pack several files"},
      {"info --print-good a.pck", "info has no option '--print-good'"},
      {"check --print-good --print-bad a.pck", "--print-good and --print-bad go one at a time"},
      {"check --json --print-bad a.pck", "--json and --print-bad both write to standard output; give one"},
      {"check --files-from", "--files-from needs a value"},
      {"unpack --compress gzip a.pck a.tif", "--compress is none, zlib, lzma or zstd, not 'gzip'"},
      {"unpack --compress zlib a.pck a.png", "--compress is for TIFF output"},
      {"unpack --bin 4 a.pck a.tif", "--bin is for PNG previews"},
      {"unpack --bin 0 a.pck a.png", "--bin takes a block size from 1 to 9999 pixels, not '0'"},
      {"unpack --unsigned=yes a.pck a.tif", "--unsigned takes no value"},
      {"pack --unsigned a.tif a.pck", "pack has no option '--unsigned'"},
      {"pack --text", "--text needs a value"},
  };
  for (auto [arguments, message] : errors) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    // rfind at position 0 checks only that standard error starts with "spotimage: " and the
    // message, so text that follows, such as a second line, is allowed.
    EXPECT_EQ(r.err.rfind(std::string("spotimage: ") + message, 0), 0u) << arguments << ": " << r.err;
  }
  // -h and --help are accepted both alone and after any command.
  for (const char *arguments : {"--help", "-h", "info --help", "check -h", "unpack --help", "pack --help"}) {
    const Finished r = run(arguments);
    EXPECT_EQ(r.status, 0) << arguments;
    EXPECT_EQ(r.out.rfind("Usage: spotimage", 0), 0u) << arguments;
  }
  // SPOT_VERSION is pasted into the literal, so the expected line is one string.
  for (const char *arguments : {"--version", "check --version"})
    EXPECT_EQ(run(arguments).out, "spotimage (spotlibs) " SPOT_VERSION "\n") << arguments;
}

// One job per processor the process may use (taskset, a batch system's
// share), not per processor of the machine.
TEST(Workers, OnePerAllowedProcessor) {
  // The process's allowed processors are saved here so they can be put back after the test narrows
  // them.
  cpu_set_t was, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  // The loop keeps only the lowest-numbered allowed processor, so the process may use exactly one.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &was)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Both counts are taken while one processor is allowed. With no job count given, 10 files should
  // get 1 worker. An explicit 3 should be honoured whatever the mask allows.
  const unsigned alone = spot::spotimage::workers(10, 0), asked = spot::spotimage::workers(10, 3);
  // The mask is restored before any EXPECT, so the later checks and the rest of the run use the
  // full set again.
  sched_setaffinity(0, sizeof was, &was);
  EXPECT_EQ(alone, 1u);
  EXPECT_EQ(asked, 3u);
  // With the full mask, the worker count is capped by the file count: 10 files on 4 allowed
  // processors should give 4.
  EXPECT_EQ(spot::spotimage::workers(10, 0), std::min(10u, static_cast<unsigned>(CPU_COUNT(&was))));
  // A single file gets one worker, however many processors are allowed.
  EXPECT_EQ(spot::spotimage::workers(1, 0), 1u);
}

// Standard output that cannot be written (a full disk; a pipe whose reader
// went away, SIGPIPE ignored) ends the command with the reason, status 1.
TEST_F(Spotimage, SaysWhenStandardOutputCannotBeWritten) {
  save("a.pck", image());
  std::string many;
  // Four hundred copies of the same name make info's output long.
  for (int i = 0; i < 400; ++i) many += " a.pck";
  // The commands write standard output in different ways: records for many files, a JSON record, a
  // list of good names, version text and help text.
  const std::string commands[] = {"info" + many, "info --json a.pck", "check --print-good a.pck", "--version",
                                  "check --help"};
  for (const std::string &arguments : commands) {
    // /dev/full accepts the open but fails every write with ENOSPC, which gives the "No space left
    // on device" reason.
    const Finished full = run(arguments + " >/dev/full");
    EXPECT_EQ(full.status, 1) << arguments;
    EXPECT_EQ(full.err, "spotimage: cannot write standard output: No space left on device\n") << arguments;
    const Finished closed = run_script(kProgram + " " + arguments, false, true);
    EXPECT_EQ(closed.status, 1) << arguments;
    // The Broken pipe text shows the write failed with EPIPE and the process was not killed by
    // SIGPIPE.
    EXPECT_EQ(closed.err, "spotimage: cannot write standard output: Broken pipe\n") << arguments;
  }
}

} // namespace
