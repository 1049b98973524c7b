// Exported scalar helpers.  This file must not see <math.h>: its fmax is the
// toolkit's float function, not the math library's double one.
#include "arraykit/arraykit.h"
#include "arraykit/fmax.h"
#include "arraykit/scalar.hpp"

int max2(int a, int b) { return spot::arraykit::max2(a, b); }
int min2(int a, int b) { return spot::arraykit::min2(a, b); }
int min4(int a, int b, int c, int d) { return spot::arraykit::min4(a, b, c, d); }
float fmax(float a, float b) { return spot::arraykit::fmax(a, b); }
float fmin2(float a, float b) { return spot::arraykit::fmin2(a, b); }
float fmin4(float a, float b, float c, float d) { return spot::arraykit::fmin4(a, b, c, d); }
float sqr(float x) { return spot::arraykit::sqr(x); }
