/* The packed-image library.
 *
 * A packed image file is lines of text, among them the header line
 * "CCP4 packed image, X: %04d, Y: %04d", then packed data for X*Y pixels,
 * X values per row, row-major.  The header is the first line that ends in a
 * newline and yields two non-zero numbers; a line longer than 4095
 * characters is matched in pieces of 4095, each on its own.
 *
 * Our writers seal the packed data with a checksum line, the last line of
 * the text part, just before the header line (docs/format.md); the loads
 * verify it where it is, and the text part they give back leaves it out.
 *
 * A load never invents pixels: the pixels whose packed field (and the header
 * of its chunk) lies wholly inside the file keep their exact values, every
 * later one is set to 0, and nothing is written past X*Y.  A load's rows are
 * decoded by the fastest kernel the processor runs (AVX-512, AVX2, SSE4 or
 * SSSE3 instructions, or else SSE2, on x86-64; NEON on aarch64; plain C++
 * elsewhere); the environment variable SPOT_DISABLE_CPU_FEATURES, a list of
 * names separated by blanks or commas (AVX512, AVX2, SSE4, SSSE3, NEON,
 * SVE), skips every kernel that uses one of them, read at the first load of
 * the process.  Each name it does not know is named on standard error and
 * ignored.  Every kernel gives the same pixels.  Every load but
 * get_crunch_many's runs on the calling thread.
 *
 * The header is in three parts: the statuses, the host's entry points, and
 * the native functions for reading and for writing. */
#ifndef SPOT_CRUNCH_H
#define SPOT_CRUNCH_H

#include <stddef.h>
#include <stdint.h>

#include "host/export.h"

SPOT_BEGIN_C

/* ---- Statuses -------------------------------------------------------- */

/* The negative statuses the calls below report, each with what it means
 * when a read returns it and when a write does (NULL where it never
 * does): X(NAME, value, reading, writing).  A message adds what the status
 * leaves open: the file's name, errno's reason after "cannot read" (the
 * file cannot be opened or read) and "cannot write" (it cannot be created,
 * written or renamed into place), the header's numbers.  -5 is two
 * statuses, one of the loads and one of the writers, so the call that
 * returned it says which. */
#define CRUNCH_STATUS_LIST(X)                                                                        \
  X(UNREADABLE, -1, "cannot read", NULL)                                                             \
  X(NO_HEADER, -2, "no packed image header", NULL)                                                   \
  X(BAD_DIMENSIONS, -3, "the header's X or Y is negative, or X*Y exceeds 2147483647", NULL)         \
  X(TOO_SMALL, -4, "the image holds more pixels than the array", NULL)                              \
  X(OTHER_SHAPE, -5, "the image is of another shape than the array was sized for", NULL)            \
  X(CANNOT_HOLD, -5, NULL,                                                                           \
    "the format cannot hold the image: X and Y must be 1 to 9999, and an image 1 pixel wide at "     \
    "most 2 rows high")                                                                              \
  X(CANNOT_WRITE, -6, NULL, "cannot write")                                                         \
  X(OUT_OF_MEMORY, -7, NULL, "not enough memory to pack the image")                                  \
  X(BAD_TEXT, -8, NULL, "the text holds a NUL byte or a line that reads as the header line")        \
  X(DAMAGED, -9, "checksum mismatch: the packed data is damaged", NULL)

enum {
#define CRUNCH_STATUS_ENUM(name, value, reading, writing) CRUNCH_##name = value,
  CRUNCH_STATUS_LIST(CRUNCH_STATUS_ENUM)
#undef CRUNCH_STATUS_ENUM
};

/* What a negative status means, from a read (writing 0) or from a write
 * (writing non-zero): the phrase of CRUNCH_STATUS_LIST, which every
 * language's messages use.  NULL for a status that the kind of call never
 * returns, and for 0 and the positive counts of pixels. */
SPOT_EXPORT const char *crunch_status_text(int32_t status, int writing);

/* ---- Host entry points ----------------------------------------------- */
/* Each takes argc and argv by the host's convention: argv[i] the address of
 * argument i, strings as HostStrings (host/host.h).  Arguments past the
 * ones the host passes are optional, in order. */

/* get_crunch(image, name [, status [, quiet [, size [, shape [, seal]]]]])
 * loads a frame: argv[0] the host's array of 16-bit pixels, argv[1] the file
 * name.  It prints "Filename = <name>" once the file is open and decodes the
 * image into the array.  A truncated image prints one line more with how
 * many of the X*Y pixels the file holds, a damaged one a line that says so;
 * a file that opens but cannot be read prints "Error in reading file
 * <name>".  A file that cannot be opened, or has no acceptable header,
 * leaves the array untouched.
 *   argv[2], when passed: LONG status, always written: the pixels read from
 *     the file (X*Y when complete) or a negative status.
 *   argv[3], when passed: LONG quiet; non-zero prints nothing at all.
 *   argv[4], when passed: LONG size, the number of pixels the array holds;
 *     an image of more pixels is refused with CRUNCH_TOO_SMALL and nothing
 *     is written (a file that changed after its size was queried cannot
 *     overrun the array).  Without it the host is trusted to have sized the
 *     array from the header.
 *   argv[5], when passed: a LONG array of 2, the X and Y the array was sized
 *     for; an image of another shape is refused with CRUNCH_OTHER_SHAPE and
 *     a line that names the file and both shapes, and nothing is written.
 *     A frame renamed over by one of another shape between the size query
 *     and the load is then never decoded into the old shape.
 *   argv[6], when passed: LONG seal, always written: what crunch_decoded
 *     gives as seal for the load (CRUNCH_SEAL_NONE when nothing was
 *     decoded), so that a host tells data that ends before X*Y pixels in a
 *     file that holds all it seals (CRUNCH_SEAL_MATCHES) from a file cut
 *     short or still being written. */
SPOT_EXPORT int get_crunch(int argc, void *argv[]);

/* get_crunch_size(name, dims, status) is the size query: argv[0] the file
 * name, argv[1] a LONG array of 2 receiving X and Y, argv[2] the LONG
 * status: 0 for a header that can be loaded, else negative.  dims receive
 * the header's X and Y for 0 and CRUNCH_BAD_DIMENSIONS, 0 0 otherwise.  It
 * reads the file up to the header only and prints nothing. */
SPOT_EXPORT int get_crunch_size(int argc, void *argv[]);

/* get_crunch_many(stack, names, count, shape, statuses [, threads [, used]])
 * reads a stack of frames by one call, on threads of its own, while the
 * calling thread waits (and decodes frames too): argv[0] the host's array of
 * X*Y*count 16-bit pixels, frame i in pixels i*X*Y on; argv[1] the host's
 * array of count HostStrings, the file names; argv[2] the LONG count;
 * argv[3] a LONG array of 2, the X and Y of every frame; argv[4] a LONG
 * array of count that receives, for each frame, what get_crunch's status
 * would be given that shape: X*Y for a complete frame, fewer for a
 * truncated one, CRUNCH_UNREADABLE, CRUNCH_NO_HEADER,
 * CRUNCH_BAD_DIMENSIONS, CRUNCH_OTHER_SHAPE or CRUNCH_DAMAGED.  Every plane
 * is written: a complete frame's pixels, zeros for any other.  A shape with
 * X or Y not positive or X*Y above 2147483647 gives every frame
 * CRUNCH_BAD_DIMENSIONS and writes no pixel.  argv[5], when passed: LONG
 * threads, how many threads decode (at most count; 0 or less: one for each
 * processor the process may run on, its affinity).  argv[6], when passed:
 * LONG, receives how many threads ran (fewer than asked when threads could
 * not be started, whose frames the others decode; 0 for no frame).  It
 * prints nothing, and throws nothing and ends nothing whatever a file holds
 * or the system refuses; every thread it starts has ended when it returns,
 * and runs with the host's signals blocked.  It asks the kernel for huge
 * pages for the stack (madvise), which it writes whole.  A call with fewer
 * than 5 arguments returns -1 and reads none. */
SPOT_EXPORT int get_crunch_many(int argc, void *argv[]);

/* get_crunch_text(name, text, capacity, length) is the host's text query:
 * argv[0] the file name, argv[1] a BYTE array receiving the text part (the
 * checksum line left out), argv[2] the LONG number of bytes it holds,
 * argv[3] a LONG that receives the text part's length (more than capacity:
 * call again with a larger array) or a negative status as
 * get_crunch_size's.  It prints nothing; a call short of its length
 * argument returns -1 and reads none. */
SPOT_EXPORT int get_crunch_text(int argc, void *argv[]);

/* get_crunch_fields(name, bytes, capacity, length) is the same for the
 * fields of a file's text part, as crunch_text_fields gives them. */
SPOT_EXPORT int get_crunch_fields(int argc, void *argv[]);

/* put_crunch(image, x, y, name [, status [, text [, reason, size]]]) writes
 * a packed image file as crunch_save_text does: argv[0] the host's array of
 * X*Y 16-bit pixels, row-major; argv[1] and argv[2] the LONGs X (values per
 * row) and Y (rows); argv[3] the file name; argv[4], when passed, a LONG
 * that receives the status; argv[5], when passed, the text part to write
 * before the header line; argv[6] and argv[7], when passed, a BYTE array
 * and the LONG number of bytes it holds, which receive the system's reason
 * (strerror) when the status is CRUNCH_CANNOT_WRITE, else "", ended by a
 * NUL and cut to fit (nothing for a size of 0 or less).  It prints nothing
 * on success and one line naming the file and the reason on failure. */
SPOT_EXPORT int put_crunch(int argc, void *argv[]);

/* get_crunch_changing(name, changing) tells the host crunch_changing of the
 * file named argv[0]: argv[1] a LONG that receives 1 or 0 (0 too for a file
 * that cannot be opened).  A call with fewer than 2 arguments returns -1. */
SPOT_EXPORT int get_crunch_changing(int argc, void *argv[]);

/* get_crunch_status_text(status, writing, text, capacity) gives the host
 * crunch_status_text: argv[0] the LONG status, argv[1] the LONG writing,
 * argv[2] a BYTE array that receives the phrase ended by a NUL, cut to fit
 * the LONG capacity argv[3] ("" where crunch_status_text gives NULL).  A
 * call with fewer than 4 arguments returns -1 and reads none. */
SPOT_EXPORT int get_crunch_status_text(int argc, void *argv[]);

/* ---- Native reading -------------------------------------------------- */
/* These print nothing unless a call says so. */

/* The status of get_crunch_size; X and Y in *x and *y (either may be
 * null). */
SPOT_EXPORT int32_t crunch_size(const char *path, int32_t *x, int32_t *y);

/* Loads path into image, which holds `capacity` pixels: the pixels read
 * (X*Y when complete) or a negative status; with CRUNCH_TOO_SMALL nothing
 * is written. */
SPOT_EXPORT int32_t crunch_load(const char *path, int16_t *image, size_t capacity);

/* Loads only an image of exactly x by y pixels into image, which holds
 * x*y; returns as crunch_load, or CRUNCH_OTHER_SHAPE. */
SPOT_EXPORT int32_t crunch_load_shape(const char *path, int16_t *image, int32_t x, int32_t y);

/* A file read through one open file, so that an array sized from its header
 * receives the data after that very header, whatever is renamed over the
 * name in between.  A handle is used by one thread at a time. */
typedef struct crunch_file crunch_file;

/* Opens path (null when it cannot: errno says why); with verbose non-zero
 * the calls on the handle print get_crunch's lines. */
SPOT_EXPORT crunch_file *crunch_open(const char *path, int verbose);

/* Searches the header on its first call: crunch_size's status, X and Y. */
SPOT_EXPORT int32_t crunch_header(crunch_file *file, int32_t *x, int32_t *y);

/* Decodes the image into image, which holds capacity pixels, and returns as
 * crunch_load; a failed read leaves errno set, and the data is read once (a
 * second call gives CRUNCH_UNREADABLE). */
SPOT_EXPORT int32_t crunch_read(crunch_file *file, int16_t *image, size_t capacity);

/* What the last crunch_read decoded: the pixels read from the file (also
 * when it returned CRUNCH_DAMAGED; 0 before a read), and in *seal (when not
 * null) whether a checksum line sealed the data: CRUNCH_SEAL_NONE (no
 * line), CRUNCH_SEAL_MATCHES, CRUNCH_SEAL_MISMATCH, or CRUNCH_SEAL_SHORT
 * (the file holds fewer bytes than the line seals: cut short, or still
 * being written). */
enum { CRUNCH_SEAL_NONE = 0, CRUNCH_SEAL_MATCHES = 1, CRUNCH_SEAL_MISMATCH = 2, CRUNCH_SEAL_SHORT = 3 };
SPOT_EXPORT int64_t crunch_decoded(const crunch_file *file, int32_t *seal);

/* The text part of the open file, the bytes before its header line less
 * the checksum line, read again through the same open file: the first
 * min(length, capacity) bytes go to text, and it returns the length, or the
 * header's negative status (CRUNCH_UNREADABLE with errno set when the file
 * cannot be read again). */
SPOT_EXPORT int64_t crunch_text(crunch_file *file, char *text, size_t capacity);

/* A file that is not whole and changed this recently is taken to be still
 * being written (a detector writing it in place), not cut short: every
 * language's readers say so. */
#define CRUNCH_STILL_WRITING_SECONDS 5
/* The same for languages that read no C header. */
SPOT_EXPORT extern const int32_t crunch_still_writing_seconds;

/* Whether the open file was modified within the last
 * CRUNCH_STILL_WRITING_SECONDS (0 when that cannot be told). */
SPOT_EXPORT int crunch_changing(const crunch_file *file);

/* Closes the file and frees the handle (null is allowed); keeps errno. */
SPOT_EXPORT void crunch_close(crunch_file *file);

/* The fields of a text part (docs/format.md has the grammar: lines of the
 * forms "KEY value", "KEY=value" and "KEY: value"), in the order of their
 * keys, as "key\0value\0" after each other: all of them in out when they fit
 * in capacity bytes.  Returns their length in bytes (call again with more
 * room when it exceeds capacity), -1 for a null text of some length. */
SPOT_EXPORT int64_t crunch_text_fields(const char *text, size_t length, char *out, size_t capacity);

/* ---- Native writing -------------------------------------------------- */

/* Writes the x-by-y image to path: the checksum line, the header line
 * "CCP4 packed image, X: %04d, Y: %04d" and the packed data, in the chunk
 * layout that takes the fewest bits counting 3 more for each chunk (within
 * 1% of the fewest, in chunks that load faster); get_crunch reads back
 * exactly these pixels.  The file is written under a temporary name in the
 * same folder and renamed into place, so no reader ever sees it
 * half-written and a failure leaves an older file of that name as it was;
 * an existing file that the caller may not write is not replaced, and a
 * replaced file keeps its permission bits, and its owner and group where
 * the caller may set them.  A path that is (or links to) a FIFO or a device
 * is written straight into and stays one (a FIFO waits for its reader).  It
 * prints nothing and returns 0 or CRUNCH_CANNOT_HOLD (X or Y outside 1 to
 * 9999, an image 1 pixel wide and more than 2 rows high, whose prediction
 * reads the pixel being decoded, or no image), CRUNCH_CANNOT_WRITE (errno
 * tells why) or CRUNCH_OUT_OF_MEMORY (the working memory, one byte per
 * pixel). */
SPOT_EXPORT int32_t crunch_save(const char *path, const int16_t *image, int32_t x, int32_t y);

/* crunch_save with the `length` bytes of text written before the checksum
 * line, as the file's text part (ended with a newline when it has none; a
 * checksum line that ends it, carried from another frame, dropped); it
 * refuses with CRUNCH_BAD_TEXT, writing nothing, a text that holds a NUL
 * byte or a line the header search would take as a header line.  A load
 * never sees the text; crunch_text and get_crunch_text give it back. */
SPOT_EXPORT int32_t crunch_save_text(const char *path, const int16_t *image, int32_t x, int32_t y,
                                     const char *text, size_t length);

/* The difference stage of a packer: the difference between each pixel and
 * its prediction, for at most 16384 pixels from index start on.  Returns
 * the address of the last value written (out - 1 when it writes nothing).
 * out must have room for min(16384, x*y - start) values; start is not
 * negative. */
SPOT_EXPORT int32_t *diff_words(const int16_t *image, int32_t x, int32_t y, int32_t *out,
                                int32_t start);

/* setbits[k] is the mask of the k lowest bits, 2^k - 1, for k = 0 to 32. */
SPOT_EXPORT extern const uint32_t setbits[33];

SPOT_END_C

#endif
