// The library as the host loads it: its names resolve through dlsym and
// work.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "crunch/crunch.h"
#include "host/testing/host_call.hpp"

namespace {

TEST(Binding, ExportsWorkThroughDlsym) {
  // RTLD_NOW resolves every symbol as the library loads, so a missing dependency fails this
  // assertion rather than a later call.
  void *library = dlopen(CRUNCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // setbits is a data table, not a function, so its address is read as an array of 32-bit masks.
  const auto *masks = static_cast<const std::uint32_t *>(dlsym(library, "setbits"));
  auto *diff = reinterpret_cast<decltype(&diff_words)>(dlsym(library, "diff_words"));
  auto *entry = reinterpret_cast<HostEntry *>(dlsym(library, "get_crunch"));
  auto *size_entry = reinterpret_cast<HostEntry *>(dlsym(library, "get_crunch_size"));
  auto *size = reinterpret_cast<decltype(&crunch_size)>(dlsym(library, "crunch_size"));
  auto *load = reinterpret_cast<decltype(&crunch_load)>(dlsym(library, "crunch_load"));
  auto *save = reinterpret_cast<decltype(&crunch_save)>(dlsym(library, "crunch_save"));
  auto *put = reinterpret_cast<HostEntry *>(dlsym(library, "put_crunch"));
  ASSERT_TRUE(masks && diff && entry && size_entry && size && load && save && put);

  // Entry k must have its low k bits set; k == 32 is checked against ~0u because 1u << 32 is
  // undefined.
  for (unsigned k = 0; k <= 32; ++k) EXPECT_EQ(masks[k], k == 32 ? ~0u : (1u << k) - 1) << k;

  const std::vector<std::int16_t> image = {5, 7, 4, 6};
  std::vector<std::int32_t> out(4);
  EXPECT_EQ(diff(image.data(), 2, 2, out.data(), 0), out.data() + 3);
  EXPECT_EQ(out, (std::vector<std::int32_t>{5, 2, -3, 1}));

  // The process id in the name keeps test runs in parallel processes from sharing one temporary
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("crunch_binding_" + std::to_string(getpid()) + ".pck");
  ASSERT_EQ(save(path.c_str(), image.data(), 2, 2), 0);
  std::vector<std::int16_t> host_array(4);
  spot::host::TestString name(path.string());
  // status starts at -9 so the later checks show that the entry point wrote it.
  std::int32_t status = -9, quiet = 1;
  spot::host::call(entry, host_array, name, status, quiet);
  EXPECT_EQ(host_array, image);
  EXPECT_EQ(status, 4);

  std::vector<std::int32_t> dims(2);
  spot::host::call(size_entry, name, dims, status);
  EXPECT_EQ(dims, (std::vector<std::int32_t>{2, 2}));
  EXPECT_EQ(status, 0);
  // Both sizes start at 0 so the checks show that crunch_size filled them in.
  std::int32_t x = 0, y = 0;
  EXPECT_EQ(size(path.c_str(), &x, &y), 0);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, 2);
  std::vector<std::int16_t> native(4);
  EXPECT_EQ(load(path.c_str(), native.data(), native.size()), 4);
  EXPECT_EQ(native, image);

  // The reversed image is saved over the same file; reading it back through get_crunch shows that
  // put_crunch replaced the old contents.
  std::vector<std::int16_t> flipped = {6, 4, 7, 5};
  spot::host::call(put, flipped, x, y, name, status);
  EXPECT_EQ(status, 0);
  spot::host::call(entry, host_array, name, status, quiet);
  EXPECT_EQ(host_array, flipped);
  std::filesystem::remove(path);
  dlclose(library);
}

} // namespace
