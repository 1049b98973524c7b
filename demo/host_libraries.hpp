// The host's part, played by a program: the spot libraries loaded by file
// name and their entry points called by name with argc and argv.
//
// Calling the libraries without a host
// ------------------------------------
// Every entry point is  int name(int argc, void *argv[]):  argv[i] holds the
// address of argument i, in the order of the entry point's argument table.
// A scalar goes by the address of a variable of exactly its type (float or
// int32_t), an array by the address of its first element (first index
// fastest), a string by the address of a HostString (host/host.h).  Results
// come back through those addresses; the int returned means nothing.
//
//   void *lib = dlopen("build/lib/libdofprob.so", RTLD_NOW | RTLD_LOCAL);
//   auto *entry = reinterpret_cast<HostEntry *>(dlsym(lib, "ext_dofprob"));
//   float chi2 = 12.0f, dof = 10.0f, p = 0.0f;
//   void *argv[] = {&chi2, &dof, &p};
//   entry(3, argv);                          // p is now about 0.715
//   dlclose(lib);
//
// Each method below builds its argv this way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace spot::demo {

// One library, open for the lifetime of the object.
class Library {
public:
  explicit Library(const std::string &path);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  // The entry point of that name; throws when the library lacks it.
  HostEntry *entry(const char *name) const;

private:
  std::string path_;
  void *handle_;
};

// The four libraries the demo uses, from one folder, and their entry points.
class SpotLibraries {
public:
  explicit SpotLibraries(const std::string &folder);

  // get_crunch_size: the dimensions on the header line of a packed file, and
  // the status of the search (0 found, -1 unreadable, -2 no header line, -3
  // a negative dimension or more than 2^31 - 1 pixels).
  struct PackedSize {
    std::int32_t status, x, y;
  };
  PackedSize get_crunch_size(const std::string &file) const;

  // get_crunch: fills image (x*y values, sized by the caller) from a packed
  // file; returns the number of pixels the file holds (x*y when it is whole)
  // or a negative status as above.
  std::int32_t get_crunch(std::vector<std::int16_t> &image, const std::string &file) const;

  // optcut: the cutoff in percent of the profile's maximum (0.1 standing for 0).
  float optcut(const std::vector<float> &profile, float peak, std::int32_t nbackground,
               float background, float zero, float gbackground, float gsignal,
               std::int32_t nx, std::int32_t ny) const;

  // profile: adds the boxes 1..n-1 of stack, each divided by its distance
  // from (x0, y0), to adapted.
  void profile(std::vector<float> &adapted, const std::vector<std::int32_t> &stack,
               const std::vector<float> &x, const std::vector<float> &y, float x0, float y0,
               std::int32_t nx, std::int32_t ny) const;

  // ext_dofprob: the probability that chi-square with dof degrees of freedom
  // stays at or below chi2.
  float dofprob(float chi2, float dof) const;

private:
  Library crunch_, optcut_, nbrsum_, dofprob_;
  HostEntry *get_crunch_size_, *get_crunch_, *optcut_entry_, *profile_, *ext_dofprob_;
};

} // namespace spot::demo
