// spotimage info: the description, the frame that was read, the JSON records.
#include <gtest/gtest.h>

#include "spotimage/json.hpp"
#include "spotimage/testing/fixture.hpp"

namespace {

using namespace spot::spotimage::testing;

// The fields, then the text part's lines as they stand (an empty one, one
// with leading blanks); --header-only leaves out what needs the pixels.
TEST_F(Spotimage, Info) {
  const std::string text = "wavelength 0.9795\n\n  distance 250.0\n";
  ASSERT_EQ(crunch_save_text(at("frame.pck").c_str(), image().data(), kX, kY, text.data(), text.size()), 0);
  const std::string file = read_file(at("frame.pck"));
  write_file(at("short.pck"), file.substr(0, 1000));
  const std::size_t start = text.size() + 72 + 36; // the checksum line, the header line
  const auto fields = [&](const char *name, std::size_t size) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "%s\n  dimensions      300 x 200\n  data starts at  byte %zu\n"
                  "  file size       %zu bytes\n  bits per pixel  %.3f\n",
                  name, start, size, 8.0 * static_cast<double>(size - start) / 60000);
    return std::string(head);
  };
  const std::string lines = "  text            3 lines\n    wavelength 0.9795\n    \n      distance 250.0\n";
  const Finished r = run("info frame.pck short.pck");
  EXPECT_EQ(r.status, 0);
  Pixels pixels(kX * kY);
  const std::int32_t held = crunch_load(at("short.pck").c_str(), pixels.data(), pixels.size());
  EXPECT_EQ(r.out, fields("frame.pck", file.size()) +
                       "  pixel range     -2 to 32767\n  complete        yes, 60000 of 60000 pixels\n"
                       "  checksum        matches\n" +
                       lines + fields("short.pck", 1000) + "  pixel range     " +
                       std::to_string(*std::min_element(pixels.begin(), pixels.begin() + held)) + " to " +
                       std::to_string(*std::max_element(pixels.begin(), pixels.begin() + held)) +
                       "\n  complete        no, " + std::to_string(held) + " of 60000 pixels\n"
                       "  checksum        short\n" + lines);
  EXPECT_EQ(run("info --header-only frame.pck").out, fields("frame.pck", file.size()) + lines);
  // Through a pipe the pixels are read once; the size and the text cannot
  // be had again.
  EXPECT_EQ(run_script("cat frame.pck | " + kProgram + " info /dev/stdin").out,
            "/dev/stdin\n  dimensions      300 x 200\n  data starts at  byte " + std::to_string(start) +
                "\n  file size       unknown (not a regular file)\n  pixel range     -2 to 32767\n"
                "  complete        yes, 60000 of 60000 pixels\n  checksum        matches\n"
                "  text            cannot be read again: Illegal seek\n");
  // A TIFF would lose the text: not converted; raw pixels have none.
  EXPECT_EQ(run_script("cat frame.pck | " + kProgram + " unpack /dev/stdin piped.tif").err,
            "spotimage: /dev/stdin: the text lines cannot be read again (Illegal seek); not converted\n");
  EXPECT_EQ(run_script("cat frame.pck | " + kProgram + " unpack /dev/stdin piped.raw").status, 0);
  save("plain.pck", image());
  const std::string plain = run("info plain.pck").out;
  EXPECT_EQ(plain.substr(plain.find("  complete")),
            "  complete        yes, 60000 of 60000 pixels\n  checksum        matches\n  text            none\n");
  EXPECT_EQ(run("info missing.pck").status, 1);

  // Counts to 65535: the same bits, their range as the host reads them or
  // as counts.
  Pixels counts(kX * kY, 100);
  counts[7] = static_cast<std::int16_t>(65000 - 65536);
  save("counts.pck", counts);
  const auto range = [&](const std::string &arguments) {
    const std::string out = run(arguments).out;
    const std::size_t at = out.find("pixel range");
    return out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(range("info counts.pck"), "pixel range     -536 to 100");
  EXPECT_EQ(range("info --unsigned counts.pck"), "pixel range     100 to 65000");
  EXPECT_NE(run("check --unsigned --json counts.pck").out.find("\"range\":[100,65000]"), std::string::npos);
}

// A frame renamed over, again and again, by one of the same pixel count and
// another shape, as detector software writes frames: every load is one of
// the two frames in its own shape (an error would be allowed), never the
// pixels of one in the shape of the other.
TEST_F(Spotimage, ReadsTheFrameWhoseHeaderItRead) {
  using spot::crunch::testing::random_pixels;
  const Pixels wide = random_pixels(60 * 40, 0, 99, 1), tall = random_pixels(40 * 60, 1000, 1099, 2);
  save("wide.pck", wide, 60, 40);
  save("tall.pck", tall, 40, 60);
  const std::string names[] = {at("wide.pck"), at("tall.pck"), at("next.pck"), at("frame.pck")};
  save("frame.pck", wide, 60, 40);
  const pid_t renamer = fork();
  if (renamer == 0)
    for (int i = 0;; i ^= 1)
      if (link(names[i].c_str(), names[2].c_str()) != 0 || rename(names[2].c_str(), names[3].c_str()) != 0) _exit(1);

  // info: each record's dimensions and range.
  std::string arguments = "info -j 2";
  for (int i = 0; i < 200; ++i) arguments += " frame.pck";
  int records = 0, mixtures = 0;
  for (int run_count = 0; run_count < 5; ++run_count) {
    std::istringstream out(run(arguments).out);
    int x = 0, y = 0, low = 0, high = 0;
    for (std::string line; std::getline(out, line);) {
      std::sscanf(line.c_str(), "  dimensions %d x %d", &x, &y);
      if (std::sscanf(line.c_str(), "  pixel range %d to %d", &low, &high) != 2) continue;
      ++records;
      mixtures += !(x == 60 && y == 40 && high < 100) && !(x == 40 && y == 60 && low >= 1000);
    }
  }
  // unpack: the TIFF's shape and pixels.
  int conversions = 0, wrong = 0;
  for (int run_count = 0; run_count < 30; ++run_count) {
    if (run("unpack frame.pck frame.tif").status != 0) continue;
    ++conversions;
    std::uint16_t format = 0;
    wrong += tiff_pixels(at("frame.tif"), format, 60) != wide && tiff_pixels(at("frame.tif"), format, 40) != tall;
  }
  kill(renamer, SIGKILL);
  waitpid(renamer, nullptr, 0);
  EXPECT_GT(records, 500);
  EXPECT_EQ(mixtures, 0);
  EXPECT_GT(conversions, 0);
  EXPECT_EQ(wrong, 0);
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {R"(a "quoted" \ path)", R"("a \"quoted\" \\ path")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"172 \xc2\xb5m, \xe2\x82\xac, \xf0\x9f\x98\x80", "\"172 \xc2\xb5m, \xe2\x82\xac, \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: Latin-1 text, a stray continuation byte,
      // an overlong '/', a surrogate, beyond U+10FFFF, a sequence cut short.
      {"172 \xb5m", R"("172 \udcb5m")"},
      {"\x80", R"("\udc80")"},
      {"\xc0\xaf", R"("\udcc0\udcaf")"},
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"\xe2\x82", R"("\udce2\udc82")"},
      {"\xe2\x82 ", R"("\udce2\udc82 ")"},
  };
  for (const auto &[bytes, json] : cases) EXPECT_EQ(spot::spotimage::json_string(bytes), json) << json;
}

// --json lines as a script reads them, through Python's json module: each
// line one object with its keys in order; the text's Latin-1 byte read as
// the surrogate that os.fsdecode gives it, its UTF-8 as it stands; check's
// lines the same as info's.
TEST_F(Spotimage, JsonLinesParse) {
  if (!*PYTHON_PROGRAM) GTEST_SKIP() << "no Python 3 found";
  const std::string text = "pixel size 172 \xb5m\npixel size 172 \xce\xbcm\n\"detector\"\tA\x01\n";
  ASSERT_EQ(crunch_save_text(at("frame one.pck").c_str(), image().data(), kX, kY, text.data(), text.size()), 0);
  const std::string frame = read_file(at("frame one.pck"));
  save("short.pck", image());
  write_file(at("short.pck"), read_file(at("short.pck")).substr(0, 1000));
  make_old("short.pck");
  write_file(at("new\nline.pck"), "no header in here\n");
  write_file(at("names"), std::string("frame one.pck\0short.pck\0new\nline.pck\0missing.pck\0", 50));
  Pixels pixels(kX * kY);
  const std::int32_t held = crunch_load(at("short.pck").c_str(), pixels.data(), pixels.size());
  const std::string python = std::string(" | ") + PYTHON_PROGRAM + " -c '" + R"(
import json, sys
keys = ["path", "x", "y", "text", "fields", "size", "bits_per_pixel", "range", "complete", "checksum", "status",
        "error"]
for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
    r = json.loads(line)
    assert list(r) == keys, list(r)
    bits = r["bits_per_pixel"]
    print(ascii(r["path"]), r["x"], r["y"], ascii(r["text"]), ascii(r["fields"]), r["size"],
          bits if bits is None else "%.3f" % bits,
          r["range"], r["complete"], r["checksum"], r["status"], ascii(r["error"]))
)" + "'";
  const auto bits = [](std::size_t size, std::size_t start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", 8.0 * static_cast<double>(size - start) / 60000);
    return std::string(text);
  };
  const std::string frame_fields = "'frame one.pck' 300 200 "
                                   "'pixel size 172 \\udcb5m\\npixel size 172 \\u03bcm\\n\"detector\"\\tA\\x01\\n' "
                                   "{'pixel size 172': '\\u03bcm', '\"detector\"': 'A\\x01'} " +
                                   std::to_string(frame.size()) + " " + bits(frame.size(), 72 + 36 + text.size());
  const std::string expected =
      frame_fields + " [-2, 32767] True matches complete None\n"
      "'short.pck' 300 200 '' {} 1000 " + bits(1000, 72 + 36) + " [" +
      std::to_string(*std::min_element(pixels.begin(), pixels.begin() + held)) + ", " +
      std::to_string(*std::max_element(pixels.begin(), pixels.begin() + held)) +
      "] False short truncated 'truncated: holds " + std::to_string(held) + " of 60000 pixels'\n"
      "'new\\nline.pck' None None None None 18 None None False None no_header 'no packed image header'\n"
      "'missing.pck' None None None None None None None False None unreadable 'cannot read: No such file or "
      "directory'\n";
  const Finished info = run_script(kProgram + " info --json --files-from names -0 2>/dev/null" + python);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, expected);
  const Finished check = run_script(kProgram + " check --json --files-from names -0 2>/dev/null" + python);
  EXPECT_EQ(check.out, expected);
  const Finished header = run_script(kProgram + " info --json --header-only 'frame one.pck'" + python);
  EXPECT_EQ(header.out, frame_fields + " None None None unchecked None\n");
}

// Names that are not UTF-8 come back from --json as their bytes: the
// Latin-1 and the UTF-8 spelling of one word are two names, not one.
TEST_F(Spotimage, JsonNamesComeBackAsTheirBytes) {
  if (!*PYTHON_PROGRAM) GTEST_SKIP() << "no Python 3 found";
  save("caf\xe9.pck", image());
  save("caf\xc3\xa9.pck", image());
  const Finished r = run_script(kProgram + " info --json --header-only caf*.pck | " + PYTHON_PROGRAM +
                                " -c 'import json, os, sys\n"
                                "for line in sys.stdin: print(os.fsencode(json.loads(line)[\"path\"]))'");
  EXPECT_EQ(r.out, "b'caf\\xc3\\xa9.pck'\nb'caf\\xe9.pck'\n") << r.err;
}

} // namespace
