// Fuzz target: both passes of nsptfix on arbitrary files.  Byte 0 picks the
// block size the file is read in and, with its high bit, whether the first
// pass copies the file, as it does for a pipe, for the second pass to read.
// The rest is the file.  The output must depend on neither, and where the
// literal transcription reads the file the same way (no NUL byte, no run of
// more than 9 digits that could leave the int range) it must be the
// transcription's, byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/testing/mem_file.hpp"
#include "nsptfix/testing/literal_nsptfix.hpp"
#include "nsptfix/patcher.hpp"

using namespace spot::nsptfix::testing;
using spot::nsptfix::PassResult;

namespace {

constexpr std::size_t kBlocks[] = {1, 2, 3, 7, 64, 498, 499, 500, 4096, spot::nsptfix::kBlockSize};

// A fresh descriptor of the file at path, at its first byte.
int open_or_abort(const char *path, int flags) {
  int fd = open(path, flags);
  if (fd < 0) std::abort();
  return fd;
}

void expect_done(PassResult result) {
  if (result.failure != PassResult::kDone) std::abort();
}

std::string read_all(int fd) {
  std::string bytes;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, n);
  return bytes;
}

// What nsptfix writes for the file at path, reading blocks of `block` bytes,
// with the second pass reading the file or the first pass's copy of it.
std::string patched(const char *path, std::size_t block, bool through_copy) {
  static spot::host::MemFile copy_file, out_file;
  copy_file.assign(nullptr, 0);
  out_file.assign(nullptr, 0);
  int in = open_or_abort(path, O_RDONLY);
  int copy = through_copy ? open_or_abort(copy_file.path(), O_RDWR) : -1;
  int nref = 0;
  expect_done(spot::nsptfix::find_reflection_count(in, nref, copy, block));
  close(in);
  if (through_copy) {
    int again = open_or_abort(path, O_RDONLY);
    if (read_all(copy) != read_all(again)) std::abort();
    close(again);
    lseek(copy, 0, SEEK_SET);
  }
  in = through_copy ? copy : open_or_abort(path, O_RDONLY);
  int out = open_or_abort(out_file.path(), O_RDWR);
  expect_done(spot::nsptfix::write_patched(in, out, nref, block));
  close(in);
  std::string result = read_all(out);
  close(out);
  return result;
}

std::string literal(const char *path) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  if (literal_nsptfix(path, out) != 0) std::abort();
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

bool literal_reads_the_same(const std::uint8_t *data, std::size_t size) {
  int digits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) return false;
    digits = data[i] >= '0' && data[i] <= '9' ? digits + 1 : 0;
    if (digits > 9) return false;
  }
  return true;
}

void expect_same(const std::string &got, const std::string &expected, const char *what) {
  if (got == expected) return;
  std::fprintf(stderr, "nsptfix differs from %s:\n--- expected\n%s\n--- got\n%s\n", what,
               expected.c_str(), got.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static spot::host::MemFile file;
  if (size < 1) return 0;
  const std::size_t block = kBlocks[(data[0] & 0x7f) % std::size(kBlocks)];
  const bool through_copy = data[0] & 0x80;
  file.assign(data + 1, size - 1);
  const std::string output = patched(file.path(), block, through_copy);
  if (block != spot::nsptfix::kBlockSize || through_copy)
    expect_same(output, patched(file.path(), spot::nsptfix::kBlockSize, false), "whole blocks");
  if (literal_reads_the_same(data + 1, size - 1))
    expect_same(output, literal(file.path()), "the literal transcription");
  return 0;
}
