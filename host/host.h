/* How the host enters a library.
 *
 * The host (an IDL-compatible interpreter, through CALL_EXTERNAL) calls every
 * entry point as  int name(int argc, void *argv[]):  argv[i] is the address of
 * argument i in the host's order.  Scalars are passed by the address of the
 * host variable, arrays by the address of their first element (first index
 * fastest), strings by the address of a HostString.  Nothing checks argc; the
 * returned int carries no meaning. */
#ifndef SPOT_HOST_HOST_H
#define SPOT_HOST_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"

SPOT_BEGIN_C

/* The host's string descriptor: a 32-bit length word, then the text pointer
 * (offset 4 with 32-bit pointers, offset 8 on LP64 after padding).  Only the
 * pointer is ever read: hosts leave parts of the first word uninitialised.
 * An empty host string may come with a null pointer. */
typedef struct HostString {
  int32_t length; /* the host's own bookkeeping; never read */
  char *text;     /* NUL-terminated, owned by the host, never written */
} HostString;

/* The signature of every host entry point. */
typedef int HostEntry(int argc, void *argv[]);

SPOT_END_C

#ifdef __cplusplus
static_assert(offsetof(HostString, text) == (sizeof(void *) == 8 ? 8 : 4),
              "HostString must match the host's descriptor layout");

namespace spot::host {

// The text of the string whose descriptor is at `arg`; "" for a null pointer.
inline const char *text_of(const void *arg) {
  const char *text = static_cast<const HostString *>(arg)->text;
  return text ? text : "";
}

// Typed views of argv entries, for the thin entry points.
template <class T> inline T &scalar(void *arg) { return *static_cast<T *>(arg); }
template <class T> inline T *array(void *arg) { return static_cast<T *>(arg); }

} // namespace spot::host
#endif

#endif
