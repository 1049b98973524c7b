#include <gtest/gtest.h>

#include "host/testing/host_call.hpp"

namespace {

// An entry point that echoes what it receives, to check the driver and the
// descriptor reader together.
int echo(int argc, void *argv[]) {
  host::scalar<int>(argv[0]) = argc;
  host::scalar<const char *>(argv[1]) = host::text_of(argv[2]);
  host::array<float>(argv[3])[1] = 2.5f;
  return 0;
}

TEST(HostBinding, DriverPassesAddressesInOrder) {
  int argc = -1;
  const char *seen = nullptr;
  host::TestString name("image.pck");
  std::vector<float> values(3, 0.0f);
  host::call(echo, argc, seen, name, values);
  EXPECT_EQ(argc, 4);
  EXPECT_STREQ(seen, "image.pck");
  EXPECT_EQ(values[1], 2.5f);
}

TEST(HostBinding, NullTextIsTheEmptyString) {
  HostString desc{7, nullptr};
  EXPECT_STREQ(host::text_of(&desc), "");
  host::TestString null = host::TestString::null();
  EXPECT_STREQ(host::text_of(null.descriptor()), "");
}

TEST(HostBinding, LengthWordIsNeverConsulted) {
  char text[] = "abc";
  HostString desc{-1, text};
  EXPECT_STREQ(host::text_of(&desc), "abc");
  EXPECT_EQ(sizeof(HostString), sizeof(void *) == 8 ? 16u : 8u);
}

} // namespace
