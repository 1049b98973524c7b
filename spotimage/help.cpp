// The texts of --help: the program's and each command's, written by hand
// so that each reads as a page of its own.
#include "spotimage/help.hpp"

#include "crunch/crunch.h"

// CRUNCH_STILL_WRITING_SECONDS in the text, as a string.
#define SPOT_STRING(x) #x
// The second level lets CRUNCH_STILL_WRITING_SECONDS expand to its number before SPOT_STRING's #
// turns it into a string literal. With SPOT_STRING alone the text would hold the macro's name
// instead of its value.
#define SPOT_NUMBER(x) SPOT_STRING(x)
// SECONDS is a plain string literal. The help texts splice it in as )" SECONDS R"(, which closes a
// raw string, puts the literal after it and opens another, so that the compiler joins the three
// into one string. A new place that needs the number has to be spliced the same way, because
// inside a raw string the name would stay as text.
#define SECONDS SPOT_NUMBER(CRUNCH_STILL_WRITING_SECONDS)

namespace spot::spotimage {

// The page of spotimage --help. The raw string starts right after R"(, so the page has no blank
// first line, and it ends with a newline before )" so that the shell prompt starts on a line of
// its own. The limits and defaults it states (the idle wait of 30 seconds, exit statuses 0, 1 and
// 2, natural order) are written out by hand and do not follow the code, so a change to one of
// those values needs this text changed as well.
const char *const kUsage = R"(Usage: spotimage COMMAND [OPTION]... FILE...
Inspect, check and convert packed detector images.

Commands:
  info FILE...             dimensions, where the data starts, file size, bits per
                           pixel, pixel range, whether the data is complete, and
                           the text lines before the header
  check FILE...            read every file; name each one that is missing, has
                           no header, is truncated or is damaged
  unpack IN.pck OUT        to a 16-bit TIFF (OUT.tif), raw pixels (OUT.raw) or
                           a PNG preview (OUT.png)
  unpack IN.pck... --out-dir DIR [--format tif|raw|png]
  pack IN OUT.pck          from a 16-bit TIFF, or raw pixels with --size XxY
  pack IN... --out-dir DIR

Files are read and written on all cores (-j N for N at most), with a progress
bar while standard error is a terminal.  Output files appear only once they
are complete; a failure leaves an older file of the name as it was, and no
command writes over one of its own inputs.  Every command takes
--files-from LIST for more names than a command line holds.  A FILE that
names no file and holds *, ? or [ (quoted, so that the shell leaves it) is a
pattern, whose files are taken in natural order: img_2 before img_10.

info, check and unpack take --follow: the files and patterns are looked at
again and again while the detector writes them, and each frame is handled
once, when it is whole, in natural order, until --expect N frames were
whole or nothing changed for --idle S seconds (default 30).

'spotimage COMMAND --help' tells more about a command; 'spotimage --version'
the version.
Exit status: 0 if every file succeeded, 1 if any failed, 2 for a usage error.
)";

// The records of info --json and check --json.
const char *const kJsonHelp = R"(
With --json each file is a line holding one JSON object with the keys
  path            the name as given
  x, y            the header's dimensions (null without a header)
  text            the lines before the header line (null without a header,
                  or when they cannot be read again: a pipe)
  fields          the lines of the text of the forms "KEY value",
                  "KEY=value" and "KEY: value", as an object of strings in
                  their lines' order (docs/format.md has the grammar), or
                  null as text
  size            the file's size in bytes (null when it cannot be read or
                  told: a pipe)
  bits_per_pixel  bits of packed data per pixel (null without a header or
                  a size)
  range           [lowest, highest] pixel value (counts 0 to 65535 with
                  --unsigned), or null (none read, or --header-only)
  complete        whether the file holds all X*Y pixels (null with
                  --header-only)
  checksum        "matches" or "mismatch": the packed data against the
                  checksum line our writers put before the header line;
                  "short" when the file holds less than the line seals;
                  "none" without one; null with --header-only
  status          "complete", "truncated", "writing" (truncated and changed
                  within the last )" SECONDS R"( seconds), "damaged" (checksum mismatch,
                  or the data ends before X*Y pixels in a whole file),
                  "other_shape" (check: not of the set's shape), "unchecked"
                  (--header-only), "unreadable", "no_header" or
                  "bad_dimensions"
  error           null, or why the file is not complete
Strings are UTF-8; a byte XX of a name or text that is not UTF-8 is written as
the lone surrogate \udcXX, as Python's os.fsdecode gives it, so that
os.fsencode(json.loads(line)["path"]) is the name's bytes again.
)";

// The page of info --help. kJsonHelp begins with a newline so that it can follow this page, and
// check's, with a blank line between them. The option column is lined up with spaces, so an option
// with a longer name either keeps that column by hand or moves its text to the next line, as
// --follow does.
const char *const kInfoHelp = R"(Usage: spotimage info [OPTION]... FILE...
Describe packed images: dimensions (X values per row, Y rows), the byte at
which the packed data starts (after the header line), the file size, the bits
per pixel of the packed data, the range of the pixel values, whether the
file holds all X*Y pixels, whether its data matches the checksum our writers
seal it with, and the text part: the lines before the header line, as they
stand, each on a line of its own indented by four.

  --header-only        read the header and the text only, not the pixels:
                       no range, no completeness
  --json               one JSON object a file, a line each (below)
  --unsigned           the pixels are counts 0 to 65535: their range as such
  --follow, --expect N, --idle S
                       watch the files and patterns while they are written,
                       as for check
  --files-from LIST    read names from the file LIST too (- for standard
                       input), one a line, or ended by NUL bytes with -0
  -0, --null           names in LIST end with a NUL byte
  -j, --jobs N         read N files at a time (default: one per core)
  -h, --help           show this help
)";

// The page of check --help. It splices SECONDS into the middle of a sentence in the same way
// kJsonHelp does, so the seconds after which a truncated file stops counting as still being
// written read the same in both texts. The series line in quotes shows the form of check's own
// message for numbers missing from a series, and the JSON example shows the record of such a
// series. Each of these needs to change along with the code that writes them.
const char *const kCheckHelp = R"(Usage: spotimage check [OPTION]... FILE...
Read every file and name on standard error each one that cannot be read, has
no packed image header, is truncated (holds fewer than X*Y pixels; "still
being written" when it changed within the last )" SECONDS R"( seconds), is damaged (its
data does not match its checksum) or is not of the set's shape (the most
common shape among the files; following, the first whole frame's).  Files
whose names differ only in their last run of digits are a numbered series:
the numbers it lacks between its first and its last are named, as in
"frame_####.pck: 51-53 missing of 1-200".  A summary line follows.  Exit
status 1 if any file is bad or any number missing.

  --print-good         print the name of each good file on standard output
  --print-bad          print the name of each bad file on standard output
  -0, --null           those names, and the names in LIST, end with a NUL
                       byte instead of a newline ('| xargs -0 ...')
  --json               one JSON object a file, a line each (below), and one
                       a series that lacks numbers: {"series": "frame_####.pck",
                       "first": 1, "last": 200, "missing": [[51, 53]]}
  --unsigned           the pixels are counts 0 to 65535: their range in the
                       JSON records as such
  --any-shape          judge each file alone, whatever the others' shape
  --follow             watch the files and patterns while they are written
  --expect N           following, stop once N frames were whole (status 1 if
                       fewer were when the wait ended)
  --idle S             following, stop once nothing changed for S seconds
                       (default 30); a frame incomplete and unchanged that
                       long is judged as it stands
  --files-from LIST    read names from the file LIST too (- for standard
                       input), one a line, or ended by NUL bytes with -0
  -j, --jobs N         read N files at a time (default: one per core)
  -h, --help           show this help
)";

// The page of unpack --help, with three usage lines, one for each way of giving names: one input
// and one output, many inputs with --out-dir, or --stack. The TIFF part describes what write_tiff
// in images.cpp sets: signed samples unless --unsigned, strips of at least 64 KiB, and
// ImageDescription, DocumentName and DateTime from the packed file. The PNG part describes
// write_png_preview's scale.
const char *const kUnpackHelp = R"(Usage: spotimage unpack [OPTION]... IN.pck OUT
  or:  spotimage unpack [OPTION]... IN.pck... --out-dir DIR
  or:  spotimage unpack [OPTION]... --stack OUT.tif IN.pck...
Convert packed images.  OUT's extension gives the format:
  .tif, .tiff  16-bit signed TIFF, one sample per pixel, in strips of 64 KiB
               or more; the packed file's text lines are its ImageDescription,
               its name the DocumentName, its modification time the DateTime
  .raw         the pixels as 16-bit two's complement, row after row,
               least significant byte first
  .png         a preview: 8-bit grey on a logarithmic scale, 0 and below
               black, white from the 99.9th percentile of the positive
               pixels up (a few hot pixels do not darken the rest)
A truncated or damaged file is not converted.

  --out-dir DIR        write DIR/NAME.EXT for each IN, NAME.pck
  --format tif|raw|png the format with --out-dir (default tif)
  --stack OUT.tif      every IN a page of one TIFF file, in the order given,
                       each with its frame's tags (tifffile reads the pages
                       as one array, frames first); written only when every
                       frame is whole and all are of one shape
  --bigtiff            write the stack as BigTIFF, as it is anyway when it
                       would pass 4 GiB
  --follow, --expect N, --idle S
                       convert each frame once it is whole, while they are
                       written, as check does
  --compress none|zlib|lzma|zstd
                       TIFF compression (default none), with libtiff's
                       codecs; tifffile needs imagecodecs to read zstd
  --unsigned           the pixels are counts 0 to 65535: unsigned TIFF, and
                       a preview that shows 32768 to 65535 as bright; raw
                       bytes are the same either way
  --bin N              a preview of N x N blocks, each as bright as its
                       brightest pixel (spots stay visible), for large frames
  --msb-first          raw output most significant byte first
  --files-from LIST    read input names from the file LIST too (- for
                       standard input), one a line (NUL-ended with -0)
  -j, --jobs N         convert N files at a time (default: one per core)
  -h, --help           show this help
)";

// The page of pack --help. Its bound of 1 to 9999 for X and Y is the same as kMaxDimension and the
// message of cannot_pack, and it is spelled out in all three places, so a new bound needs all of
// them changed. The refusal of a text line that reads as a header, or of a NUL byte, is the rule
// that text_refusal reports.
const char *const kPackHelp = R"(Usage: spotimage pack [OPTION]... IN OUT.pck
  or:  spotimage pack [OPTION]... IN... --out-dir DIR
Write packed images from 16-bit TIFF files (one image, one 16-bit integer
sample per pixel, signed or unsigned; unsigned counts keep their bits, so
65535 reads back as -1 unless read as unsigned) or, with --size, from raw
files of 16-bit pixels, row after row.  X and Y must be 1 to 9999.  A TIFF's
ImageDescription becomes the packed file's text lines, before its header.
With two names the second is the output and must end in .pck.  A TIFF of
several images (a stack, as unpack --stack writes it) gives, with --out-dir,
a frame of each, named by its DocumentName (else STACK_0001.pck, ...).

  --text FILE     write FILE's lines before the header line instead (an
                  empty FILE, /dev/null, for none); a line that would read
                  as a packed image header, or a NUL byte, is refused
  --size XxY      the inputs are raw: X values per row, Y rows
  --offset N      raw pixels start after N bytes (default 0); the file must
                  hold exactly N + 2*X*Y bytes
  --msb-first     raw pixels most significant byte first
  --out-dir DIR   write DIR/NAME.pck for each IN, NAME.EXT
  --files-from LIST  read input names from the file LIST too (- for
                  standard input), one a line (NUL-ended with -0)
  -j, --jobs N    pack N files at a time (default: one per core)
  -h, --help      show this help
)";

} // namespace spot::spotimage
