/* The toolkit's single-precision fmax, exported as "fmax" by libdofprob,
 * liboptcut and libnbrsum: a if a > b, else b, compared as floats, so a tie
 * or a NaN first argument gives b and a NaN second argument gives NaN.
 *
 * It shares its C name with the math library's double fmax, so this header
 * cannot meet <math.h> or <cmath> in one translation unit.  Include it only
 * where the function is defined or called by that name; the libraries' own
 * code calls spot::arraykit::fmax (arraykit/scalar.hpp). */
#ifndef SPOT_ARRAYKIT_FMAX_H
#define SPOT_ARRAYKIT_FMAX_H

#include "host/export.h"

SPOT_BEGIN_C

SPOT_EXPORT float fmax(float a, float b);

SPOT_END_C

#endif
