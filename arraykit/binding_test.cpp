// The libraries are loaded into processes that already hold the math
// library, whose fmax is a double function with other NaN rules.  The
// toolkit's float fmax must win inside the libraries and through dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const char *const kLibraries[] = {DOFPROB_LIBRARY, OPTCUT_LIBRARY, NBRSUM_LIBRARY};

class Binding : public testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    handle_ = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  template <class F> F symbol(const char *name) {
    void *p = dlsym(handle_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  void *handle_ = nullptr;
};

TEST_P(Binding, ExportedFmaxIsTheToolkitsFloatFunction) {
  ASSERT_NE(dlsym(RTLD_DEFAULT, "fmax"), nullptr) << "math library not loaded";
  auto fmax_f = symbol<float (*)(float, float)>("fmax");
  auto fmin2_f = symbol<float (*)(float, float)>("fmin2");
  ASSERT_TRUE(fmax_f && fmin2_f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fmax_f(-3.0f, -5.0f), -3.0f);
  EXPECT_EQ(fmax_f(-5.0f, -3.0f), -3.0f);
  EXPECT_TRUE(std::isnan(fmax_f(-1.0f, nan))); // the math library's gives -1
  EXPECT_EQ(fmax_f(nan, -1.0f), -1.0f);
  EXPECT_TRUE(std::signbit(fmax_f(0.0f, -0.0f)));
  EXPECT_TRUE(std::isnan(fmin2_f(-1.0f, nan)));
}

INSTANTIATE_TEST_SUITE_P(Libraries, Binding, testing::ValuesIn(kLibraries));

} // namespace
