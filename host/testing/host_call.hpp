// Calls an entry point the way the host does: argv holds the address of each
// argument in order (a scalar's own address, an array's first element, a
// string's descriptor).  Used by tests, benchmarks and the demo driver.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "host/host.h"

namespace spot::host {

// A host string whose length word holds garbage, as some hosts leave it, so
// that a callee reading it would be caught.
class TestString {
public:
  explicit TestString(std::string text) : text_(std::move(text)) {
    desc_.length = 0x5a5a5a5a;
    desc_.text = text_.data();
  }
  // The null text pointer with which a host passes an empty string.
  static TestString null() {
    TestString s("");
    s.desc_.text = nullptr;
    return s;
  }
  TestString(const TestString &other) : TestString(other.text_) {
    if (!other.desc_.text) desc_.text = nullptr;
  }
  TestString &operator=(const TestString &) = delete;
  HostString *descriptor() { return &desc_; }

private:
  std::string text_;
  HostString desc_{};
};

inline void *address_of(TestString &s) { return s.descriptor(); }
template <class T> void *address_of(std::vector<T> &v) { return v.data(); }
template <class T> void *address_of(T &scalar) { return &scalar; }

template <class... Args> int call(HostEntry *entry, Args &...args) {
  std::array<void *, sizeof...(Args)> argv{address_of(args)...};
  return entry(static_cast<int>(argv.size()), argv.data());
}

} // namespace spot::host
