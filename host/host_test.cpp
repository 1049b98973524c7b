/*
 * Tests the host binding end to end: a fake entry point called through the test driver writes back
 * argc, the text read from a string descriptor and one array element, and text_of is checked on
 * null pointers and a garbage length word.
 */
#include <gtest/gtest.h>

#include "host/testing/host_call.hpp"

namespace {

// An entry point that echoes what it receives, to check the driver and the
// descriptor reader together.
int echo(int argc, void *argv[]) {
  spot::host::scalar<int>(argv[0]) = argc;
  spot::host::scalar<const char *>(argv[1]) = spot::host::text_of(argv[2]);
  spot::host::array<float>(argv[3])[1] = 2.5f;
  return 0;
}

TEST(HostBinding, DriverPassesAddressesInOrder) {
  int argc = -1;
  const char *seen = nullptr;
  spot::host::TestString name("image.pck");
  std::vector<float> values(3, 0.0f);
  // Four arguments make argc 4, and the write to values[1] lands only if the vector went by its
  // first element.
  spot::host::call(echo, argc, seen, name, values);
  EXPECT_EQ(argc, 4);
  EXPECT_STREQ(seen, "image.pck");
  EXPECT_EQ(values[1], 2.5f);
}

TEST(HostBinding, NullTextIsTheEmptyString) {
  HostString desc{7, nullptr};
  EXPECT_STREQ(spot::host::text_of(&desc), "");
  spot::host::TestString null = spot::host::TestString::null();
  EXPECT_STREQ(spot::host::text_of(null.descriptor()), "");
}

TEST(HostBinding, LengthWordIsNeverConsulted) {
  char text[] = "abc";
  HostString desc{-1, text};
  EXPECT_STREQ(spot::host::text_of(&desc), "abc");
}

} // namespace
