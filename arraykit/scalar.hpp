// The toolkit's scalar rules, inline, for the libraries' own use.  Library
// code calls these rather than the exported C functions so that a call can
// never bind to a same-named function of another library (the math
// library's double fmax above all).
#pragma once

namespace spot::arraykit {

// Each helper returns its first argument only when the strict comparison
// holds: ties and a NaN first argument give the second argument, a NaN
// second argument is returned as it is.
inline int max2(int a, int b) { return a > b ? a : b; }
inline int min2(int a, int b) { return a < b ? a : b; }
inline int min4(int a, int b, int c, int d) { return min2(min2(min2(a, b), c), d); }
inline float fmax(float a, float b) { return a > b ? a : b; }
inline float fmin2(float a, float b) { return a < b ? a : b; }
inline float fmin4(float a, float b, float c, float d) {
  return fmin2(fmin2(fmin2(a, b), c), d);
}
// Formed in single precision: sqr(1e20f) is infinite.
inline float sqr(float x) { return x * x; }

} // namespace spot::arraykit
