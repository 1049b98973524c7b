/* The packed-image library.
 *
 * get_crunch is the host entry point: argv[0] is the host's array of 16-bit
 * pixels, argv[1] the HostString holding the file name.  It finds the line
 * "CCP4 packed image, X: %04d, Y: %04d" in the file's text part and decodes
 * the packed data that follows into X*Y pixels, row-major.
 *
 * diff_words is the difference stage of a packer, for native callers: the
 * difference between each pixel and its prediction, for at most 16384 pixels
 * from index start on.  It returns the address of the last value written
 * (out - 1 when it writes nothing).  out must have room for
 * min(16384, x*y - start) values; start is not negative.
 *
 * setbits[k] is the mask of the k lowest bits, 2^k - 1, for k = 0 to 32. */
#ifndef SPOT_CRUNCH_H
#define SPOT_CRUNCH_H

#include <stdint.h>

#include "host/export.h"

SPOT_BEGIN_C

SPOT_EXPORT int get_crunch(int argc, void *argv[]);
SPOT_EXPORT int32_t *diff_words(const int16_t *image, int32_t x, int32_t y, int32_t *out,
                                int32_t start);
SPOT_EXPORT extern const uint32_t setbits[33];

SPOT_END_C

#endif
