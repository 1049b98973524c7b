/* The profile-fitting cutoff optimiser: the cutoff level, in percent of a
 * spot profile's maximum, whose fit has the smallest estimated variance. */
#ifndef SPOT_OPTCUT_H
#define SPOT_OPTCUT_H

#include "host/export.h"

SPOT_BEGIN_C

/* Host entry, 11 arguments: float profile[xsize * ysize] (first index
 * fastest), float peak level M, int background pixel count n, float
 * background level B, float zero level Z, float background variance factor
 * gB, float signal variance factor gS, int print flag, int xsize, int ysize,
 * float that receives the cutoff in percent (0.1 standing for 0).  A nonzero
 * print flag prints the minimum variance and the cutoff on one line.
 *
 * The profile must be normalised, for example divided by its maximum: nine
 * decimals of each value are kept in a 32-bit integer, so values of
 * 2.147483647 or more in magnitude are clamped there and the profile loses
 * its shape.  Within that range the chosen level does not depend on the
 * profile's scale, as long as the variances stay below 1e10. */
SPOT_EXPORT int optcut(int argc, void *argv[]);

SPOT_END_C

#endif
