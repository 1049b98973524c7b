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
 * and, when the host passes them (argc says so), after those:
 *   status   int32, written   the number of values read from the file
 *                             (count when complete, 0 for a count of 0 or
 *                             less), or -1 when the file cannot be opened or
 *                             read
 *   quiet    int32            non-zero: print nothing at all
 *
 * ii_swap: least significant byte first.
 * no_swap: most significant byte first.
 * iq_swap: least significant byte first, the value squared and scaled.
 *
 * Every call prints "Filename = <name>" on standard output.  A file that
 * cannot be opened also prints "Error in opening file <name>" and leaves the
 * array untouched.  Elements that the file does not hold in full are set to
 * 0, and a line says how many values the file held.  A file that opens but
 * cannot be read (a folder, an I/O error) or positioned at the offset (a
 * negative offset, a pipe) prints "Error in reading file <name> ..."; the
 * values not read are 0.  A count of 0 or less writes nothing.  The
 * returned int carries no meaning. */
#ifndef SPOT_RAWREAD_H
#define SPOT_RAWREAD_H

#include "host/export.h"

SPOT_BEGIN_C

SPOT_EXPORT int ii_swap(int argc, void *argv[]);
SPOT_EXPORT int no_swap(int argc, void *argv[]);
SPOT_EXPORT int iq_swap(int argc, void *argv[]);

SPOT_END_C

#endif
