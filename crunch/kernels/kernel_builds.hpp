// Which kernels a build carries (kernels.cpp lists them): one switch per
// family of kernel code, decided here only, from the compiler's target and
// whether the build found Highway.
#pragma once

// Fields cut eight at a time with SSE2 or SSSE3 (vector_fields.hpp): x86.
#if defined(__x86_64__) || defined(__i386__)
#define SPOT_CRUNCH_VECTOR_FIELDS 1
#else
#define SPOT_CRUNCH_VECTOR_FIELDS 0
#endif

// The hand-written wide lanes (wide_rows.cpp), with AVX-512 F and BW or
// with SSE2, which every x86-64 processor has: x86-64 only.
#if defined(__x86_64__) && defined(__GNUC__)
#define SPOT_CRUNCH_WIDE_ROWS 1
#else
#define SPOT_CRUNCH_WIDE_ROWS 0
#endif

// The Highway wide lanes (highway_rows.cpp), where the build found Highway
// (SPOT_HAVE_HWY) and the processor family has targets for them.
#if defined(SPOT_HAVE_HWY) && defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
#define SPOT_CRUNCH_HIGHWAY_ROWS 1
#else
#define SPOT_CRUNCH_HIGHWAY_ROWS 0
#endif

// XXH3 with AVX2 for the checksum (checksum_avx2.cpp, compiled for AVX2 and
// run only where the processor has it): x86-64.
#if defined(__x86_64__) && defined(__GNUC__)
#define SPOT_CRUNCH_HASH_AVX2 1
#else
#define SPOT_CRUNCH_HASH_AVX2 0
#endif
