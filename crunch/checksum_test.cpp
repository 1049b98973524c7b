// The checksum line and the hash behind it: the line as it stands, lines
// that are not one, and every variant of XXH3 the processor runs against
// xxHash's own one-call hash, fed in pieces of any size.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crunch/checksum.hpp"
#include "crunch/checksum_variants.hpp"
#include "host/testing/random_seed.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

using spot::crunch::Checksum;

TEST(ChecksumLine, WrittenAndReadBack) {
  char line[spot::crunch::kChecksumLineLength];
  spot::crunch::format_checksum_line({0x5c2f83a1d0e9b64fu, 7402315}, line);
  const std::string text(line, sizeof line);
  EXPECT_EQ(text, "packed data checksum: XXH3 5c2f83a1d0e9b64f, 00000000000007402315 bytes\n");
  const auto back = spot::crunch::parse_checksum_line(text.data(), text.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hash, 0x5c2f83a1d0e9b64fu);
  EXPECT_EQ(back->bytes, 7402315u);
  // Anything else is text: another length, a character changed, a count
  // beyond 64 bits.
  std::string upper = text, count = text, spaced = text;
  upper[27] = 'C';
  count.replace(45, 20, "99999999999999999999");
  spaced[26] = '\t';
  for (const std::string &other : {upper, count, spaced, text.substr(0, 71), text + "\n"})
    EXPECT_FALSE(spot::crunch::parse_checksum_line(other.data(), other.size())) << other;
  EXPECT_EQ(spot::crunch::without_checksum_line(("a\n" + text).data(), text.size() + 2), 2u);
  EXPECT_EQ(spot::crunch::without_checksum_line(("a" + text).data(), text.size() + 1), text.size() + 1);
}

TEST(Xxh3, EveryVariantIsXxHashsOwn) {
  const spot::host::RandomSeed seed;
  std::mt19937 rng(seed);
  ASSERT_FALSE(spot::crunch::xxh3_variants().empty());
  for (const spot::crunch::Xxh3 &variant : spot::crunch::xxh3_variants()) {
    SCOPED_TRACE(variant.name);
    for (const std::size_t size : {0, 1, 17, 240, 241, 1024, 100000, 1000003}) {
      std::vector<unsigned char> bytes(size);
      for (auto &b : bytes) b = static_cast<unsigned char>(rng());
      XXH3_state_t state;
      XXH3_INITSTATE(&state);
      XXH3_64bits_reset(&state);
      for (std::size_t at = 0; at < size;) {
        const std::size_t piece = std::min<std::size_t>(size - at, 1 + rng() % 70000);
        variant.update(&state, bytes.data() + at, piece);
        at += piece;
      }
      EXPECT_EQ(variant.digest(&state), XXH3_64bits(bytes.data(), size)) << size << " bytes";
    }
  }
}

} // namespace
