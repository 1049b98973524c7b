// spotimage pack: what it refuses to pack, and why.
#include <gtest/gtest.h>

#include "spotimage/testing/fixture.hpp"

namespace {

using namespace spot::spotimage::testing;

// Each case hands pack an input it must refuse, and checks for exit status 1 and the whole message
// on standard error; the last check confirms that no failed case leaves x.pck behind.
TEST_F(Spotimage, InputsItCannotPack) {
  // 70000 does not fit in 16 bits, so this TIFF holds 32-bit samples, and pack refuses it for its
  // sample width alone.
  write_tiff(at("wide.tif"), std::vector<std::uint32_t>(kX * kY, 70000), kX, kY);
  write_tiff(at("frame.tif"), std::vector<std::uint16_t>(kX * kY, 5), kX, kY);
  const std::string header = "CCP4 packed image, X: 0300, Y: 0200";
  // The description's second line is the packed header line, so the ImageDescription cannot become
  // the packed text unless --text replaces it.
  write_tiff(at("described.tif"), std::vector<std::uint16_t>(kX * kY, 5), kX, kY,
             ("distance 250\n" + header).c_str());
  write_file(at("header.txt"), "wavelength 1\n" + header + "\n");
  write_file(at("nul.txt"), std::string("a\0b\n", 4));
  // 1000 bytes, against the 30 x 20 x 2 = 1200 that --size 30x20 needs from byte 0, so the raw
  // read fails on size before any pixel is decoded.
  write_file(at("short.raw"), std::string(1000, '\0'));
  write_file(at("text.tif"), "not a tiff");
  const std::pair<const char *, const char *> cases[] = {
      {"pack wide.tif x.pck",
       "spotimage: wide.tif: holds 1 sample(s) of 32 bits per pixel; pack takes one 16-bit "
       "integer sample per pixel (signed or unsigned)\n"},
      {"pack described.tif x.pck",
       "spotimage: described.tif: ImageDescription: line 2 reads as a packed image header line, "
       "which the text of a packed file cannot hold; give --text FILE (/dev/null for none)\n"},
      {"pack --text header.txt frame.tif x.pck",
       "spotimage: header.txt: line 2 reads as a packed image header line, which the text of a "
       "packed file cannot hold\n"},
      {"pack --text nul.txt frame.tif x.pck",
       "spotimage: nul.txt: byte 2 is a NUL byte, which the text of a packed file cannot hold\n"},
      {"pack --text missing.txt frame.tif x.pck",
       "spotimage: missing.txt: cannot read: No such file or directory\n"},
      {"pack --size 30x20 short.raw x.pck",
       "spotimage: short.raw: holds 1000 bytes; 30 x 20 pixels from byte 0 need 1200\n"},
      {"pack --size 1x500 short.raw x.pck",
       "spotimage: x.pck: an image 1 pixel wide and 500 rows high does not read back from a "
       "packed file; make it one row\n"},
      {"pack missing.tif x.pck", "spotimage: missing.tif: cannot read: No such file or directory\n"},
  };
  for (auto [command, message] : cases) {
    const Finished r = run(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, message) << command;
  }
  // For text.tif only the start of the message is compared (rfind at 0), so any detail that
  // follows it passes.
  EXPECT_EQ(run("pack text.tif x.pck").err.rfind("spotimage: text.tif: not a TIFF file", 0), 0u);
  EXPECT_FALSE(fs::exists(at("x.pck")));
}

} // namespace
