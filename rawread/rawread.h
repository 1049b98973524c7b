/* Raw 16-bit image readers, entered by the host.
 *
 * Each reads `count` unsigned 16-bit values stored one after the other from
 * byte `offset` of a file into a host array of 32-bit integers; element k
 * receives the k-th value.  Arguments, all by address:
 *   argv[0]  int32 array, at least count elements   the output
 *   argv[1]  int32                                   count
 *   argv[2]  HostString                              file name
 *   argv[3]  int32                                   offset in bytes
 *   argv[4]  float                                   scale (iq_swap only)
 *
 * ii_swap: least significant byte first.
 * no_swap: most significant byte first.
 * iq_swap: least significant byte first, the value squared and scaled.
 *
 * Every call prints "Filename = <name>" on standard output.  A file that
 * cannot be opened also prints "Error in opening file <name>" and leaves the
 * array untouched.  Elements that the file does not hold in full are set to 0;
 * a count of 0 or less writes nothing.  The returned int carries no meaning. */
#ifndef SPOT_RAWREAD_H
#define SPOT_RAWREAD_H

#include "host/export.h"

SPOT_BEGIN_C

SPOT_EXPORT int ii_swap(int argc, void *argv[]);
SPOT_EXPORT int no_swap(int argc, void *argv[]);
SPOT_EXPORT int iq_swap(int argc, void *argv[]);

SPOT_END_C

#endif
