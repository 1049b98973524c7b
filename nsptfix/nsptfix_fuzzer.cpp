// Fuzz target: both passes of nsptfix on arbitrary files.  Byte 0 picks the
// block size the file is read in; the rest is the file.  The output must not
// depend on the block size, and where the literal transcription reads the
// file the same way (no NUL byte, no run of more than 9 digits that could
// leave the int range) it must be the transcription's, byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/testing/mem_file.hpp"
#include "nsptfix/testing/literal_nsptfix.hpp"
#include "nsptfix/patcher.hpp"

using namespace spot::nsptfix::testing;

namespace {

constexpr std::size_t kBlocks[] = {1, 2, 3, 7, 64, 498, 499, 500, 4096, spot::nsptfix::kBlockSize};

// Reads the file at path through a fresh stream.
std::FILE *open(const char *path) {
  std::FILE *in = std::fopen(path, "r");
  if (!in) std::abort();
  return in;
}

// What nsptfix writes for the file at path, reading blocks of `block` bytes.
std::string patched(const char *path, std::size_t block) {
  std::FILE *in = open(path);
  const int nref = spot::nsptfix::find_reflection_count(in, 0, block);
  std::fclose(in);
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  in = open(path);
  if (!spot::nsptfix::write_patched(in, out, nref, block)) std::abort();
  std::fclose(in);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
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
  const std::size_t block = kBlocks[data[0] % std::size(kBlocks)];
  file.assign(data + 1, size - 1);
  const std::string output = patched(file.path(), block);
  if (block != spot::nsptfix::kBlockSize)
    expect_same(output, patched(file.path(), spot::nsptfix::kBlockSize), "whole blocks");
  if (literal_reads_the_same(data + 1, size - 1))
    expect_same(output, literal(file.path()), "the literal transcription");
  return 0;
}
