/* The adapted profile: neighbouring spots' pixel boxes added to a profile,
 * each divided by its spot's distance from a reference position. */
#ifndef SPOT_NBRSUM_H
#define SPOT_NBRSUM_H

#include "host/export.h"

SPOT_BEGIN_C

/* Host entry, 9 arguments: int n (stack entries, entry 0 included), float
 * adapted[nx * ny] (added to), int stack[n * nx * ny], float x[n], float y[n],
 * float x0, float y0, int nx, int ny.  Boxes 1 .. n-1 are added, box i
 * divided by max(distance of (x[i], y[i]) from (x0, y0), 0.1). */
SPOT_EXPORT int profile(int argc, void *argv[]);

SPOT_END_C

#endif
