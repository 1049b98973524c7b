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
  if (!handle_) throw std::runtime_error("cannot load " + path + ": " + dlerror());
}

Library::~Library() { dlclose(handle_); }

HostEntry *Library::entry(const char *name) const {
  void *symbol = dlsym(handle_, name);
  if (!symbol) throw std::runtime_error(path_ + " has no entry point " + name);
  return reinterpret_cast<HostEntry *>(symbol);
}

SpotLibraries::SpotLibraries(const std::string &folder)
    : crunch_(folder + "/libcrunch.so"), optcut_(folder + "/liboptcut.so"),
      nbrsum_(folder + "/libnbrsum.so"), dofprob_(folder + "/libdofprob.so"),
      get_crunch_(crunch_.entry("get_crunch")), optcut_entry_(optcut_.entry("optcut")),
      profile_(nbrsum_.entry("profile")), ext_dofprob_(dofprob_.entry("ext_dofprob")) {}

void SpotLibraries::get_crunch(std::vector<std::int16_t> &image, const std::string &file) const {
  std::string text = file; // the host's own copy of the string
  HostString name{static_cast<std::int32_t>(text.size()), text.data()};
  void *argv[] = {image.data(), &name};
  get_crunch_(2, argv);
}

float SpotLibraries::optcut(const std::vector<float> &profile, float peak,
                            std::int32_t nbackground, float background, float zero,
                            float gbackground, float gsignal, std::int32_t nx,
                            std::int32_t ny) const {
  std::int32_t print = 0;
  float cutoff = 0.0f;
  void *argv[] = {input(profile), &peak,    &nbackground, &background, &zero, &gbackground,
                  &gsignal,       &print,   &nx,          &ny,         &cutoff};
  optcut_entry_(11, argv);
  return cutoff;
}

void SpotLibraries::profile(std::vector<float> &adapted, const std::vector<std::int32_t> &stack,
                            const std::vector<float> &x, const std::vector<float> &y, float x0,
                            float y0, std::int32_t nx, std::int32_t ny) const {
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
