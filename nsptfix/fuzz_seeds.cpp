// nsptfix_fuzz_seeds FOLDER
// Writes the seed corpus of nsptfix_fuzzer into FOLDER: reflection lists
// like the tests' (byte 0 of each picks the block size and whether the first
// pass copies the file), with counts, NSPT records in every form the tests
// use, and lines that cross piece limits.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "nsptfix/patcher.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nsptfix_fuzz_seeds FOLDER\n");
    return 1;
  }
  const std::string filler(spot::nsptfix::kPieceMax - 2, 'w');
  const std::string lists[] = {
      "TITLE lysozyme\nREFLECTION LIST 1234\nNSPT 0 11 22 33 44\nNSPT 0 5 6 7 8\nEND\n",
      "NSPT 1 2 3 4 5\nREFLECTION x 17\nREFLECTION x bad\nREFLECTION x -4\nNSPT 9 8",
      "NSPTS  -1 +2 003 4x 5\nREFLECTIONS a 12\n  NSPT 1 2 3 4 5\n\n\nNSPT\nNSPT 1 2\n",
      "REFLECTION A 99999\nNSPT\t1\t2\v3\f4\r5 6 7\n",
      filler + "NSPT 1 2 3 4 5\n" + filler + "xxREFLECTION a 77\n" + filler + "\n",
      std::string(3 * spot::nsptfix::kPieceMax + 1, 'z') + "\nREFLECTION a 3\nNSPT 0 0 0 0 0",
      "",
      "\n",
  };
  int n = 0;
  for (const std::string &list : lists)
    // Whole blocks, 3 bytes, 499 bytes; 64 bytes with the second pass reading a copy.
    for (char block : {'\x09', '\x02', '\x06', '\x84'}) {
      const auto path = std::filesystem::path(argv[1]) / ("list-" + std::to_string(n++));
      if (!(std::ofstream(path, std::ios::binary) << block << list)) return 1;
    }
  return 0;
}
