/*
 * Loads the spot shared libraries with dlopen and wraps each entry point in a typed method that
 * packs an argv of addresses. Library owns one handle, closed on destruction; SpotLibraries opens
 * four Libraries from one folder and resolves five entry points when constructed. Each wrapper
 * puts scalars and outputs in locals of the exact type, reads results back from them after the
 * call, and discards the entry's return value.
 */
#include "demo/host_libraries.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace spot::demo {

namespace {

// argv carries plain void pointers; the entry points only read these arrays.
template <class T> void *input(const std::vector<T> &array) {
  return const_cast<T *>(array.data());
}

} // namespace

Library::Library(const std::string &path)
    : path_(path), handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  // dlerror is read straight after the failed dlopen, so the message is that call's; RTLD_LOCAL
  // keeps each library's symbols out of the others' lookups.
  if (!handle_) throw std::runtime_error("cannot load " + path + ": " + dlerror());
}

Library::~Library() { dlclose(handle_); }

HostEntry *Library::entry(const char *name) const {
  void *symbol = dlsym(handle_, name);
  if (!symbol) throw std::runtime_error(path_ + " has no entry point " + name);
  return reinterpret_cast<HostEntry *>(symbol);
}

// Members are built in declaration order, the four Library objects before the entry pointers, so
// every entry() runs on an open library; a missing file or symbol throws here, before any call.
SpotLibraries::SpotLibraries(const std::string &folder)
    : crunch_(folder + "/libcrunch.so"), optcut_(folder + "/liboptcut.so"),
      nbrsum_(folder + "/libnbrsum.so"), dofprob_(folder + "/libdofprob.so"),
      get_crunch_size_(crunch_.entry("get_crunch_size")), get_crunch_(crunch_.entry("get_crunch")),
      optcut_entry_(optcut_.entry("optcut")),
      profile_(nbrsum_.entry("profile")), ext_dofprob_(dofprob_.entry("ext_dofprob")) {}

namespace {

// The host's own copy of a string, and its descriptor.
class HostText {
public:
  // desc_ points into text_, which is declared first and so built first; a copy of a HostText
  // would still point at the original's text.
  explicit HostText(const std::string &text)
      : text_(text), desc_{static_cast<std::int32_t>(text_.size()), text_.data()} {}
  HostString *descriptor() { return &desc_; }

private:
  std::string text_;
  HostString desc_;
};

} // namespace

SpotLibraries::PackedSize SpotLibraries::get_crunch_size(const std::string &file) const {
  HostText name(file);
  // dims and status start at zero, so whatever the entry leaves unwritten reads back as 0.
  std::int32_t dims[2] = {0, 0}, status = 0;
  void *argv[] = {name.descriptor(), dims, &status};
  get_crunch_size_(3, argv);
  return {status, dims[0], dims[1]};
}

std::int32_t SpotLibraries::get_crunch(std::vector<std::int16_t> &image,
                                       const std::string &file) const {
  HostText name(file);
  std::int32_t status = 0;
  // The entry writes straight into image's buffer, so the caller must size it to x*y beforehand.
  void *argv[] = {image.data(), name.descriptor(), &status};
  get_crunch_(3, argv);
  return status;
}

float SpotLibraries::optcut(const std::vector<float> &profile, float peak,
                            std::int32_t nbackground, float background, float zero,
                            float gbackground, float gsignal, std::int32_t nx,
                            std::int32_t ny) const {
  std::int32_t print = 0;
  float cutoff = 0.0f;
  // peak and the other scalars are this method's own parameters, so anything the entry writes to
  // them stays here; only cutoff is read back.
  void *argv[] = {input(profile), &peak,    &nbackground, &background, &zero, &gbackground,
                  &gsignal,       &print,   &nx,          &ny,         &cutoff};
  optcut_entry_(11, argv);
  return cutoff;
}

void SpotLibraries::profile(std::vector<float> &adapted, const std::vector<std::int32_t> &stack,
                            const std::vector<float> &x, const std::vector<float> &y, float x0,
                            float y0, std::int32_t nx, std::int32_t ny) const {
  // The point count comes from x alone and is passed as the first argument.
  std::int32_t n = static_cast<std::int32_t>(x.size());
  void *argv[] = {&n, adapted.data(), input(stack), input(x), input(y), &x0, &y0, &nx, &ny};
  profile_(9, argv);
}

float SpotLibraries::dofprob(float chi2, float dof) const {
  float probability = 0.0f;
  void *argv[] = {&chi2, &dof, &probability};
  ext_dofprob_(3, argv);
  return probability;
}

} // namespace spot::demo
