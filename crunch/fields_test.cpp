// The fields of a text part: the grammar's forms, the lines that are no
// field, keys given twice, and the bytes the C interface hands out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/fields.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/files.hpp"

namespace {

using spot::crunch::Fields;

TEST(TextFields, TheFormsOfALine) {
  const struct {
    std::string text;
    Fields fields;
  } cases[] = {
      {"wavelength 0.9793\n", {{"wavelength", "0.9793"}}},
      {"distance=250.0\n", {{"distance", "250.0"}}},
      {"Exposure time: 0.5 s\r\n", {{"Exposure time", "0.5 s"}}},
      {"  oscillation start \t 12.5  \n", {{"oscillation start", "12.5"}}},
      {"a = b = c\n", {{"a", "b = c"}}},
      {"time 12:30:00\n", {{"time 12", "30:00"}}},     // the first '=' or ':' splits
      {"empty value:\n", {{"empty value", ""}}},
      {"no final newline 7", {{"no final newline", "7"}}},
      {"detector\n\n   \n", {}},                       // one word, blank lines
      {": no key\n=\n", {}},                           // an empty key
      {std::string("det\0ector 1\n", 12), {}},         // a NUL byte
      {"run 1\nphi 0.5\nrun 2\n", {{"run", "2"}, {"phi", "0.5"}}},
  };
  for (const auto &c : cases) EXPECT_EQ(spot::crunch::text_fields(c.text), c.fields) << c.text;
}

TEST(TextFields, CInterfaceGivesKeyAndValueAfterEachOther) {
  const std::string text = "wavelength 0.9793\ndistance=250\n", want("wavelength\0" "0.9793\0distance\0" "250\0", 31);
  EXPECT_EQ(crunch_text_fields(text.data(), text.size(), nullptr, 0), 31);
  std::string out(40, '?');
  EXPECT_EQ(crunch_text_fields(text.data(), text.size(), out.data(), 30), 31);
  EXPECT_EQ(out, std::string(40, '?')); // nothing written unless all fits
  EXPECT_EQ(crunch_text_fields(text.data(), text.size(), out.data(), out.size()), 31);
  EXPECT_EQ(out.substr(0, 31), want);
  EXPECT_EQ(crunch_text_fields(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(crunch_text_fields(nullptr, 5, nullptr, 0), -1);

  // The host's query, of a file's text part.
  const spot::host::ScratchFolder dir("crunch-fields");
  const std::vector<std::int16_t> image = {5, 7, 4, 6};
  ASSERT_EQ(crunch_save_text((dir / "f.pck").c_str(), image.data(), 2, 2, text.data(), text.size()), 0);
  spot::host::TestString name((dir / "f.pck").string());
  std::vector<char> bytes(64, '?');
  std::int32_t capacity = 64, length = 0;
  spot::host::call(get_crunch_fields, name, bytes, capacity, length);
  EXPECT_EQ(length, 31);
  EXPECT_EQ(std::string(bytes.data(), 31), want);
  spot::host::TestString missing((dir / "missing.pck").string());
  spot::host::call(get_crunch_fields, missing, bytes, capacity, length);
  EXPECT_EQ(length, CRUNCH_UNREADABLE);
}

} // namespace
