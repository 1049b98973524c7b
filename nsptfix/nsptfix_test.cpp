#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/testing/files.hpp"
#include "host/testing/random_seed.hpp"
#include "nsptfix/testing/literal_nsptfix.hpp"
#include "nsptfix/patcher.hpp"

using namespace spot::nsptfix::testing;
using spot::nsptfix::PassResult;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals; // "...\0..."s keeps its NUL bytes

std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? "'\\''"s : std::string(1, c);
  return q + "'";
}

using spot::host::read_file;
using spot::host::write_file;

// Everything written to a temporary file, through its stream or its descriptor.
std::string contents(std::FILE *f) {
  std::rewind(f);
  std::string bytes;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  return bytes;
}

// Equal bytes; a failure shows where they part, not the whole of both.
testing::AssertionResult same_bytes(const std::string &got, const std::string &expected) {
  if (got == expected) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return testing::AssertionFailure()
         << got.size() << " bytes instead of " << expected.size() << ", first difference at "
         << at << "\n  got:      " << testing::PrintToString(got.substr(from, 80))
         << "\n  expected: " << testing::PrintToString(expected.substr(from, 80));
}

std::string literal_output(const fs::path &path) {
  std::FILE *out = std::tmpfile();
  EXPECT_EQ(literal_nsptfix(path.c_str(), out), 0);
  std::fflush(out);
  std::string bytes = contents(out);
  std::fclose(out);
  return bytes;
}

// Both passes in this process, reading blocks of the given size.  With
// through_copy the first pass copies the input, as it does for a pipe, and
// the second reads the copy.
std::string patched_in_process(const fs::path &path, std::size_t block, bool through_copy) {
  int in = open(path.c_str(), O_RDONLY);
  std::FILE *copy = std::tmpfile();
  int nref = 0;
  PassResult first =
      spot::nsptfix::find_reflection_count(in, nref, through_copy ? fileno(copy) : -1, block);
  EXPECT_EQ(first.failure, PassResult::kDone);
  close(in);
  if (through_copy) {
    EXPECT_EQ(contents(copy), read_file(path));
  }
  in = through_copy ? dup(fileno(copy)) : open(path.c_str(), O_RDONLY);
  lseek(in, 0, SEEK_SET);
  std::FILE *out = std::tmpfile();
  EXPECT_EQ(spot::nsptfix::write_patched(in, fileno(out), nref, block).failure, PassResult::kDone);
  close(in);
  std::string bytes = contents(out);
  std::fclose(out);
  std::fclose(copy);
  return bytes;
}

struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs the built program in a scratch folder of its own.
class NsptfixProgram : public testing::Test {
protected:
  fs::path file(const std::string &name, const std::string &bytes) {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  static std::string program() { return NSPTFIX_PROGRAM; }

  // The program and its arguments, quoted for the shell.
  static std::string nsptfix(const std::vector<std::string> &args) {
    std::string command = SPOT_EMULATOR;
    command += ' ';
    command += quoted(program());
    for (const std::string &arg : args) {
      command += ' ';
      command += quoted(arg);
    }
    return command;
  }

  // A shell script whose exit status is the program's, its output captured
  // unless the script redirects it.
  Outcome run_script(const std::string &script) {
    std::string command = "( " + script + " ) >" + quoted(dir_ / "stdout") + " 2>" +
                          quoted(dir_ / "stderr");
    int status = std::system(command.c_str());
    Outcome outcome;
    outcome.out = read_file(dir_ / "stdout");
    outcome.err = read_file(dir_ / "stderr");
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  Outcome run(const std::vector<std::string> &args) { return run_script(nsptfix(args)); }

  // The program writing into a pipe whose reader exits without reading;
  // ignore_sigpipe starts it with SIGPIPE ignored.
  Outcome run_into_closed_pipe(const fs::path &input, bool ignore_sigpipe) {
    std::string command = std::string(ignore_sigpipe ? "trap '' PIPE; " : "") + "{ " +
                          nsptfix({input}) + " 2>" + quoted(dir_ / "stderr") + "; echo $? >" +
                          quoted(dir_ / "status") + "; } | true";
    std::system(command.c_str());
    Outcome outcome;
    outcome.err = read_file(dir_ / "stderr");
    outcome.status = std::stoi(read_file(dir_ / "status"));
    return outcome;
  }

  spot::host::ScratchFolder dir_{"nsptfix"};
};

std::string nspt_line(const char *numbers) { return "NSPT"s + numbers + "\n"; }

struct Case {
  const char *name;
  std::string input, expected;
  bool literal_agrees = true; // false where nsptfix is meant to be sounder
};

const std::string kLong = std::string(1200, 'a') + "\n" + // three pieces: 499, 499, 203
                          std::string(499, 'b') + "\n" +  // 499 characters, then "\n" alone
                          std::string(498, 'c') + "\n";   // one piece of 499

// Lines over several blocks, an NSPT record every 50 lines and the count at
// the very end.
Case several_blocks() {
  Case c{"several blocks, the count at the end", "", ""};
  char record[80];
  for (int line = 0; c.input.size() < 3 * spot::nsptfix::kBlockSize + 100; ++line) {
    if (line % 50 == 7) {
      c.input += "NSPT 0 " + std::to_string(line) + " 2 3 4\n";
      std::snprintf(record, sizeof record, "NSPT %8d %8d %8d %8d %8d\n", 1234, line, 2, 3, 4);
      c.expected += record;
    } else {
      c.input += "  1  2  3  4567.8  12.5\n";
      c.expected += "  1  2  3  4567.8  12.5\n";
    }
  }
  c.input += "REFLECTION COUNT 1234\n";
  c.expected += "REFLECTION COUNT 1234\n";
  return c;
}

const Case kCases[] = {
    {"empty file", "", ""},
    {"other lines are copied, the last one without newline",
     "first line\n\n \t\r\nREFLECTION\nNSP\nlast, no newline", //
     "first line\n\n \t\r\nREFLECTION\nNSP\nlast, no newline"},
    {"without a count record NSPT records get 0",
     "NSPT 5 1 2 3 4\n", //
     nspt_line("        0        1        2        3        4")},
    {"the last integer count wins, also for earlier NSPT records",
     "NSPT 0 1 2 3 4\nREFLECTION COUNT 12\nREFLECTION COUNT 34 more\n"
     "REFLECTION COUNT none\nREFLECTION COUNT\nREFLECTION COUNT +\nNSPT 0 5 6 7 8\n",
     nspt_line("       34        1        2        3        4") +
         "REFLECTION COUNT 12\nREFLECTION COUNT 34 more\n"
         "REFLECTION COUNT none\nREFLECTION COUNT\nREFLECTION COUNT +\n" +
         nspt_line("       34        5        6        7        8")},
    {"signs",
     "REFLECTION N -7\nNSPT +1 -2 +3 -4 5\n",
     "REFLECTION N -7\n" + nspt_line("       -7       -2        3       -4        5")},
    {"a number that cannot be read keeps its value and ends the record",
     "NSPT 1 2 3\n"       // two numbers, the others still 0
     "NSPT 1 x 9 9 9\n"   // none read
     "NSPT 1 7 - 9 9\n"   // a sign alone is no number
     "NSPT x 8 8 8 8\n"   // the skipped number is missing: none read
     "NSPT 1 6x 5 4 3\n"  // 6, then "x" stops
     "NSPT\n"
     "NSPT 1 5 6 7 8\n",
     nspt_line("        0        2        3        0        0") +
         nspt_line("        0        2        3        0        0") +
         nspt_line("        0        7        3        0        0") +
         nspt_line("        0        7        3        0        0") +
         nspt_line("        0        6        3        0        0") +
         nspt_line("        0        6        3        0        0") +
         nspt_line("        0        5        6        7        8")},
    {"numbers wider than eight columns take the room they need",
     "REFLECTION COUNT 123456789\nNSPT 0 -12345678 1234567890 1 -1\n",
     "REFLECTION COUNT 123456789\n" + nspt_line(" 123456789 -12345678 1234567890        1       -1")},
    {"spacing and anything after the sixth field are not kept",
     "NSPT\t1\v\f2   3\t4 5 6 trailing\r\n", //
     nspt_line("        0        2        3        4        5")},
    {"an NSPT record on the last line gets a newline",
     "x\nNSPT 0 1 2 3 4", //
     "x\n" + nspt_line("        0        1        2        3        4")},
    {"keywords followed by more letters are records",
     "NSPTX 9 1 2 3 4\nNSPT1 2 3 4 5 6\nREFLECTIONS COUNT 5\nREFLECTIONS: 6\n",
     nspt_line("        5        1        2        3        4") +
         nspt_line("        5        3        4        5        6") +
         "REFLECTIONS COUNT 5\nREFLECTIONS: 6\n"},
    {"leading blanks or another case make no record",
     " NSPT 0 1 2 3 4\n REFLECTION N 9\nnspt 0 1 2 3 4\nReflection N 8\nNSPT 0 1 1 1 1\n",
     " NSPT 0 1 2 3 4\n REFLECTION N 9\nnspt 0 1 2 3 4\nReflection N 8\n" +
         nspt_line("        0        1        1        1        1")},
    {"long lines are copied piece by piece",
     kLong + "NSPT 0 1 2 3 4\n" + kLong,
     kLong + nspt_line("        0        1        2        3        4") + kLong},
    {"a piece of a long line that begins with a keyword is a record",
     std::string(499, 'x') + "NSPT 0 1 2 3 4 tail\n" +    // second piece
         std::string(998, 'y') + "REFLECTION N 77\n" +    // third piece
         std::string(498, 'z') + "NSPT 0 9 9 9 9\n",      // "N" ends the first piece
     std::string(499, 'x') + nspt_line("       77        1        2        3        4") +
         std::string(998, 'y') + "REFLECTION N 77\n" + std::string(498, 'z') +
         "NSPT 0 9 9 9 9\n"},
    {"NUL bytes are copied, and reads stop at them",
     "a\0b\nREFLECTION N\0 5\nNSPT 0 1 2\0 3 4 5\n"s,
     "a\0b\nREFLECTION N\0 5\n"s + nspt_line("        0        1        2        0        0"),
     false},
    {"numbers outside the int range saturate",
     "REFLECTION N 99999999999\n"
     "NSPT 0 2147483647 2147483648 -2147483648 -99999999999999999999\n",
     "REFLECTION N 99999999999\n" +
         nspt_line(" 2147483647 2147483647 2147483647 -2147483648 -2147483648"),
     false},
    several_blocks(),
};

TEST_F(NsptfixProgram, RewritesNsptRecordsAndCopiesTheRest) {
  const fs::path input = dir_ / "input", fifo = dir_ / "fifo";
  // Input that can be read only once gives the output of the same bytes in a
  // regular file.  Each way is a script whose status is the program's.
  const std::pair<const char *, std::string> ways[] = {
      {"a regular file", nsptfix({input})},
      {"a pipe as -", "cat " + quoted(input) + " | " + nsptfix({"-"})},
      {"a pipe as /dev/stdin", "cat " + quoted(input) + " | " + nsptfix({"/dev/stdin"})},
      // A second open of a FIFO would wait for a writer for ever.
      {"a FIFO", "mkfifo " + quoted(fifo) + " && { cat " + quoted(input) + " >" + quoted(fifo) +
                     " & timeout 60 " + nsptfix({fifo}) + "; status=$?; wait; rm " +
                     quoted(fifo) + "; exit $status; }"},
      // The line read by the shell is not part of the input.
      {"a regular file as -, after a line read by the shell",
       "{ printf 'REFLECTION N 999\\n'; cat " + quoted(input) + "; } >" + quoted(dir_ / "after") +
           " && { read -r line; " + nsptfix({"-"}) + "; } <" + quoted(dir_ / "after")},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(input, c.input);
    for (const auto &[way, script] : ways) {
      SCOPED_TRACE(way);
      Outcome outcome = run_script(script);
      EXPECT_TRUE(same_bytes(outcome.out, c.expected));
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.status, 0);
    }
    if (c.literal_agrees) {
      EXPECT_TRUE(same_bytes(literal_output(input), c.expected));
    }
  }
}

TEST_F(NsptfixProgram, ReportsMisuseAndInputItCannotRead) {
  const fs::path input = file("input", "NSPT 0 1 2 3 4\n"), missing = dir_ / "missing";
  const std::string usage = "Usage: " + program() + " <filename>\n";
  const std::string misuse = usage;
  const struct {
    std::string script, out_start, err;
    int status;
  } cases[] = {
      {nsptfix({}), "", misuse, 1},
      {nsptfix({input, input}), "", misuse, 1},
      {nsptfix({"--help"}), usage, "", 0},
      {nsptfix({"--version"}), "nsptfix (spotlibs) " SPOT_VERSION "\n", "", 0},
      {nsptfix({missing}), "", "Could not open " + missing.string() + " \n", 1},
      {nsptfix({dir_.path()}), "", "nsptfix: " + dir_.path().string() + ": cannot read: Is a directory\n", 1},
      // Reading address 0 of the process's own memory fails with EIO.
      {nsptfix({"/proc/self/mem"}), "", "nsptfix: /proc/self/mem: cannot read: Input/output error\n", 1},
      {"cat " + quoted(input) + " | TMPDIR=" + quoted(missing) + " " + nsptfix({"-"}), "",
       "nsptfix: cannot keep a temporary copy of standard input in " + missing.string() +
           ": No such file or directory\n",
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    Outcome outcome = run_script(c.script);
    EXPECT_EQ(outcome.out.substr(0, c.out_start.size()), c.out_start);
    if (c.out_start.empty()) {
      EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST_F(NsptfixProgram, ReportsAFailedWrite) {
  // Over several blocks and beyond a pipe's capacity, so that writing goes on
  // after the reader has gone.
  std::string big;
  while (big.size() < (std::size_t{4} << 20)) big += "  1  2  3  4567.8  12.5\nNSPT 0 1 2 3 4\n";
  const fs::path small = file("small", "REFLECTION N 3\nNSPT 0 1 2 3 4\n");
  const fs::path large = file("large", big);
  const std::string full = "nsptfix: cannot write standard output: No space left on device\n";
  for (const std::string &script : {nsptfix({small}), nsptfix({large}), nsptfix({"--help"}), nsptfix({"--version"})}) {
    Outcome outcome = run_script(script + " >/dev/full");
    EXPECT_EQ(outcome.err, full) << script;
    EXPECT_EQ(outcome.status, 1) << script;
  }
  // As other filters: SIGPIPE ends it quietly, or status 1 and the reason
  // when SIGPIPE is ignored.
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE by default");
    Outcome outcome = run_into_closed_pipe(large, ignored);
    EXPECT_EQ(outcome.err, ignored ? "nsptfix: cannot write standard output: Broken pipe\n" : "");
    EXPECT_EQ(outcome.status, ignored ? 1 : 128 + SIGPIPE);
  }
}

// A descriptor that reads `text` and then fails with EIO: /proc/self/mem at
// a page that holds the text at its end, just before a page that is not mapped.
class FailingInput {
public:
  explicit FailingInput(const std::string &text) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pages_ = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    munmap(pages_ + page, page);
    size_ = page;
    char *start = pages_ + page - text.size();
    text.copy(start, text.size());
    fd_ = open("/proc/self/mem", O_RDONLY);
    lseek(fd_, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(start)), SEEK_SET);
  }
  ~FailingInput() {
    close(fd_);
    munmap(pages_, size_);
  }
  int fd() const { return fd_; }

private:
  char *pages_;
  std::size_t size_;
  int fd_;
};

TEST(Passes, StopAtTheFirstFailure) {
  if (*SPOT_EMULATOR) GTEST_SKIP() << "/proc/self/mem is the emulator's memory";
  std::string text = "REFLECTION N 5\n", patched = text;
  while (text.size() < 3000) {
    text += "NSPT 0 1 2 3 4\n  1  2  3  4567.8  12.5\n";
    patched += "NSPT        5        1        2        3        4\n  1  2  3  4567.8  12.5\n";
  }
  for (std::size_t block : {std::size_t{64}, std::size_t{1000}, spot::nsptfix::kBlockSize}) {
    SCOPED_TRACE(block);
    int nref = 0;
    FailingInput first(text), second(text);
    PassResult result = spot::nsptfix::find_reflection_count(first.fd(), nref, -1, block);
    EXPECT_EQ(result.failure, PassResult::kReadFailed);
    EXPECT_EQ(result.error, EIO);
    nref = 5;
    std::FILE *out = std::tmpfile();
    result = spot::nsptfix::write_patched(second.fd(), fileno(out), nref, block);
    EXPECT_EQ(result.failure, PassResult::kReadFailed);
    EXPECT_EQ(result.error, EIO);
    // What was decided before the failure went out.
    const std::string written = contents(out);
    EXPECT_GT(written.size(), 0u);
    EXPECT_EQ(written, patched.substr(0, written.size()));
    std::fclose(out);
  }

  // A copy or an output that cannot be written.
  int full = open("/dev/full", O_WRONLY), in = open("/proc/self/exe", O_RDONLY);
  int nref = 0;
  PassResult result = spot::nsptfix::find_reflection_count(in, nref, full);
  EXPECT_EQ(result.failure, PassResult::kWriteFailed);
  EXPECT_EQ(result.error, ENOSPC);
  lseek(in, 0, SEEK_SET);
  result = spot::nsptfix::write_patched(in, full, nref);
  EXPECT_EQ(result.failure, PassResult::kWriteFailed);
  EXPECT_EQ(result.error, ENOSPC);
  close(in);
  close(full);
}

// Random reflection lists: records with any count of numbers, signs, leading
// zeros and words among them, keywords with suffixes or after blanks, lines
// that are empty, long, or cut so that a keyword starts a piece.  No NUL
// bytes and no number beyond 9 digits: there the literal program differs.
class ListMaker {
public:
  explicit ListMaker(unsigned seed) : rng_(seed) {}

  std::string list() {
    std::string text;
    for (int lines = pick(60); lines > 0; --lines) text += line() + "\n";
    if (pick(2)) text += line(); // no final newline
    return text;
  }

private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <std::size_t N> const char *one_of(const char *const (&options)[N]) {
    return options[pick(N)];
  }

  std::string blank() { return one_of({" ", " ", "  ", "\t", " \t ", "\v", "\f", "\r"}); }

  std::string number() {
    std::string n = one_of({"", "", "", "-", "+"});
    for (int digits = 1 + pick(9); digits > 0; --digits) n += char('0' + pick(10));
    return n;
  }

  std::string field() {
    switch (pick(8)) {
    case 0: return one_of({"x", "-", "+", "--1", "1x", "abc", "+-2"});
    default: return number();
    }
  }

  std::string record(const char *keyword, int max_fields) {
    std::string r = keyword;
    if (pick(6) == 0) r += one_of({"S", "X", "1", ":"});
    for (int n = pick(max_fields + 1); n > 0; --n) r += blank() + field();
    if (pick(4) == 0) r += blank();
    return r;
  }

  std::string other() {
    static const char alphabet[] = "NSPTREFLCIO nspt 0123456789.-+\t\r\v\f";
    std::string s;
    for (int n = pick(80); n > 0; --n) s += alphabet[pick(sizeof alphabet - 1)];
    return s;
  }

  std::string line() {
    switch (pick(10)) {
    case 0: return record("REFLECTION", 4);
    case 1: case 2: return record("NSPT", 7);
    case 3: return blank() + record(pick(2) ? "NSPT" : "REFLECTION", 5);
    case 4: return "";
    case 5: { // a record or text after filler that ends just before, at or after a piece start
      std::string filler(spot::nsptfix::kPieceMax * (1 + pick(2)) + pick(3) - 1, 'w');
      return filler + (pick(3) ? record(pick(2) ? "NSPT" : "REFLECTION", 5) : other());
    }
    default: return other();
    }
  }

  std::mt19937 rng_;
};

TEST_F(NsptfixProgram, MatchesTheLiteralProgramOnRandomLists) {
  const spot::host::RandomSeed seed;
  ListMaker maker(seed);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("list " + std::to_string(trial));
    fs::path input = file("random", maker.list());
    const std::string expected = literal_output(input);
    EXPECT_TRUE(same_bytes(run({input}).out, expected));
    // Small blocks cut pieces at every place a block boundary can fall.
    for (std::size_t block : {1, 2, 3, 7, 64, 498, 499, 500, 4096})
      for (bool through_copy : {false, true})
        ASSERT_TRUE(same_bytes(patched_in_process(input, block, through_copy), expected))
            << "block " << block << (through_copy ? ", through a copy" : "");
  }
}

// Short strings of white space, signs, digits, letters and NUL bytes read
// with both patterns, by sscanf and by the hand-written reads.
TEST(FieldReads, MatchSscanf) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  static const char alphabet[] = " \t\n\v\f\r+-0123456789xN\0";
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int trial = 0; trial < 20000; ++trial) {
    std::string s;
    int digits_in_a_row = 0;
    for (int n = pick(24); n > 0; --n) {
      char c = alphabet[pick(sizeof alphabet - 1)]; // the last is the NUL byte
      bool digit = c >= '0' && c <= '9';
      digits_in_a_row = digit ? digits_in_a_row + 1 : 0;
      s += digits_in_a_row > 9 ? ' ' : c; // stay inside the int range
    }
    SCOPED_TRACE(testing::PrintToString(s));

    int count = trial, expected_count = trial;
    std::sscanf(s.c_str(), "%*s %*s %d", &expected_count);
    spot::nsptfix::read_reflection_count(s, count);
    EXPECT_EQ(count, expected_count);

    spot::nsptfix::NsptNumbers kept = {-1, -2, -3, -4}, expected = kept;
    std::sscanf(s.c_str(), "%*s %*d %d %d %d %d", &expected[0], &expected[1], &expected[2],
                &expected[3]);
    spot::nsptfix::read_nspt_numbers(s, kept);
    EXPECT_EQ(kept, expected);
  }
}

} // namespace
