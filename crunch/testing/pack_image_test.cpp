// The pack_image tool, run as a script would run it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/testing/packer.hpp"
#include "host/testing/host_call.hpp"

namespace {

// Runs the tool under SPOT_EMULATOR with its standard error dropped, and returns std::system's
// status, which is nonzero when the tool exits with 1.
int run(const std::string &arguments) {
  return std::system((std::string(SPOT_EMULATOR " " PACK_IMAGE " ") + arguments + " 2>/dev/null").c_str());
}

TEST(PackImage, PacksLittleEndianPixels) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto tag = std::to_string(getpid());
  // The process id keeps test processes running at the same time from sharing these files.
  const auto raw = dir / ("pack_image_" + tag + ".raw");
  const auto packed = dir / ("pack_image_" + tag + ".pck");
  // Pixels 258, -2, 32767, -32768, 0, 1, least significant byte first.
  const std::string bytes("\x02\x01" "\xFE\xFF" "\xFF\x7F" "\x00\x80" "\x00\x00" "\x01\x00", 12);
  spot::crunch::testing::write_file(raw, bytes);

  // 3 x 2 asks for exactly the 12 bytes written above.
  EXPECT_EQ(run(raw.string() + " 3 2 " + packed.string()), 0);
  std::vector<std::int16_t> image(6);
  spot::host::TestString name(packed.string());
  // Whatever get_crunch writes to standard output is captured and dropped.
  testing::internal::CaptureStdout();
  spot::host::call(get_crunch, image, name);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(image, (std::vector<std::int16_t>{258, -2, 32767, -32768, 0, 1}));

  EXPECT_NE(run(raw.string() + " 4 2 " + packed.string()), 0); // 12 bytes are not 4 x 2
  // A zero dimension makes dimension() return 0, so the tool prints its usage and fails.
  EXPECT_NE(run(raw.string() + " 3 0 " + packed.string()), 0);
  // Without OUT, argc is 4, not 5.
  EXPECT_NE(run(raw.string() + " 3 2"), 0);
  std::filesystem::remove(raw);
  std::filesystem::remove(packed);
}

} // namespace
