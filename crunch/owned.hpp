// Memory from malloc, freed with its owner.  The library allocates with
// malloc, never new: no allocation of its may throw.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace spot::crunch {

struct Free {
  void operator()(void *p) const { std::free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// Room for n values of T, uninitialised; null when memory is short.
template <class T> Owned<T> allocate(std::size_t n) {
  return Owned<T>(static_cast<T *>(std::malloc(n * sizeof(T))));
}

} // namespace spot::crunch
