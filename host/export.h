/* The one place that decides what a library exports.
 *
 * Everything is compiled with hidden visibility; a name that native code or
 * the host may look up carries SPOT_EXPORT on its declaration, and its
 * declaration sits inside SPOT_BEGIN_C / SPOT_END_C so that it is found under
 * its plain, unmangled name. */
#ifndef SPOT_HOST_EXPORT_H
#define SPOT_HOST_EXPORT_H

#if defined(__GNUC__)
#define SPOT_EXPORT __attribute__((visibility("default")))
#else
#define SPOT_EXPORT
#endif

#ifdef __cplusplus
#define SPOT_BEGIN_C extern "C" {
#define SPOT_END_C }
#else
#define SPOT_BEGIN_C
#define SPOT_END_C
#endif

#endif
