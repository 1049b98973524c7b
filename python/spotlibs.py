"""The spot integration libraries from Python.

The same routines as the host-language wrappers, on numpy arrays: reading
packed and raw detector images, the profile-fitting cutoff, the adapted
profile and the chi-square probability.  The libraries are called through
ctypes exactly as the host calls them (an argument count and a vector of
argument addresses), so nothing here is compiled.

The libraries are found in the folder named by the environment variable
SPOT_LIB_DIR; without it, in PREFIX/lib when this module is installed in
PREFIX/share/spotlibs/python, else in build/lib of the source tree it comes
from.  A library stays loaded until the interpreter ends: to use a new build,
start a new interpreter (and never copy a new build over a loaded library
file; the process crashes on its next call into it).

Images are returned the numpy way round: a packed image of X values per row
and Y rows is an int16 array of shape (Y, X), image[row, column].
"""

import ctypes
import os
from pathlib import Path

import numpy as np

# The build writes _spotlibs_version.py into its python/ folder and installs it
# beside this module; the source tree's copy of the module has it only with
# that folder on the path.
try:
    from _spotlibs_version import __version__
except ImportError:
    __version__ = "0+unknown"

__all__ = [
    "TruncatedImageError",
    "library_path",
    "packed_size",
    "read_packed",
    "write_packed",
    "read_raw",
    "optcut",
    "profile",
    "dofprob",
]

# optcut keeps nine decimals of each profile value in a 32-bit integer: the
# largest magnitude it holds is (2^31 - 1) / 10^9.
_PROFILE_LIMIT = 2.147483647


class TruncatedImageError(ValueError):
    """A file holds only part of the image or of the values asked for.

    count is the number of pixels or values that the file holds, expected
    the number asked for; the message says both."""

    def __init__(self, message, count, expected):
        super().__init__(message)
        self.count = count
        self.expected = expected


class _HostString(ctypes.Structure):
    """The host's string descriptor: a length word, then the text pointer."""
    _fields_ = [("length", ctypes.c_int32), ("text", ctypes.c_char_p)]


def _host_string(text):
    encoded = os.fsencode(text)
    return _HostString(len(encoded), encoded)


def _library_dir():
    env = os.environ.get("SPOT_LIB_DIR")
    if env:
        return Path(env)
    here = Path(__file__).resolve().parent
    if here.parts[-3:] == ("share", "spotlibs", "python"):
        return here.parents[2] / "lib"
    return here.parent / "build" / "lib"


def library_path(name):
    """The absolute path of libNAME.so ('dofprob', 'optcut', 'nbrsum',
    'crunch' or 'rawread'), found as the module docstring says."""
    path = (_library_dir() / f"lib{name}.so").absolute()
    if not path.is_file():
        raise OSError(f"cannot find {path}; set SPOT_LIB_DIR to the folder that holds lib{name}.so")
    return str(path)


_libraries = {}


def _call(library, entry, *args):
    """Calls an entry point as the host does.  args are ctypes scalars,
    _HostString descriptors or C-contiguous numpy arrays (passed by the
    address of their first element); all must outlive the call."""
    lib = _libraries.get(library)
    if lib is None:
        lib = _libraries[library] = ctypes.CDLL(library_path(library))
    function = getattr(lib, entry)
    function.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
    function.restype = ctypes.c_int
    argv = (ctypes.c_void_p * len(args))()
    for i, arg in enumerate(args):
        argv[i] = arg.ctypes.data if isinstance(arg, np.ndarray) else ctypes.addressof(arg)
    function(len(args), argv)


def _int32(value, what):
    value = int(value)
    if not -2**31 <= value < 2**31:
        raise ValueError(f"{what} does not fit a 32-bit integer: {value}")
    return ctypes.c_int32(value)


# Statuses of the packed-image loader and its size query.
_UNREADABLE, _NO_HEADER, _BAD_DIMENSIONS, _TOO_SMALL = -1, -2, -3, -4


def _packed_image_error(filename, status, x, y):
    """The exception for a negative status of get_crunch_size or get_crunch."""
    if status == _UNREADABLE:
        return OSError(f"cannot read packed image {filename}")
    if status == _NO_HEADER:
        return ValueError(f"no packed image header in {filename}")
    if status == _BAD_DIMENSIONS:
        return ValueError(f"packed image header of {filename} has a negative dimension or more "
                          f"pixels than int32 counts: {x} by {y}")
    if status == _TOO_SMALL:
        return OSError(f"packed image {filename} changed while it was read: it no longer holds "
                       f"{x} by {y} pixels")
    return OSError(f"cannot read packed image {filename} (status {status})")


def packed_size(filename):
    """The dimensions (X, Y) of a packed image: values per row and rows.

    The library's own header search finds the header line (get_crunch_size),
    so the answer is the one the loader settles on.  Raises OSError when the
    file cannot be read and ValueError when it has no header line, or when a
    dimension is negative or X*Y exceeds 2**31 - 1."""
    with open(filename, "rb"):
        pass
    dims = np.zeros(2, dtype=np.int32)
    status = ctypes.c_int32(0)
    _call("crunch", "get_crunch_size", _host_string(filename), dims, status)
    x, y = int(dims[0]), int(dims[1])
    if status.value != 0:
        raise _packed_image_error(filename, status.value, x, y)
    return x, y


def read_packed(filename, allow_partial=False, quiet=False):
    """Reads a packed detector image into a new int16 array of shape (Y, X).

    Unless quiet, the library prints "Filename = <name>" on standard output,
    and a line saying how many pixels a truncated file holds.  Errors as for
    packed_size; a truncated file, whose packed data ends before the last
    pixel (a frame still being written, say), raises TruncatedImageError
    unless allow_partial, which returns what it holds with the pixels it
    lacks set to 0."""
    x, y = packed_size(filename)
    image = np.zeros((y, x), dtype=np.int16)
    status = ctypes.c_int32(0)
    # The array's size goes along: a file that changed since its size was
    # read is refused rather than written past the array.
    _call("crunch", "get_crunch", image, _host_string(filename), status,
          ctypes.c_int32(1 if quiet else 0), ctypes.c_int32(image.size))
    if status.value < 0:
        raise _packed_image_error(filename, status.value, x, y)
    if status.value < image.size and not allow_partial:
        raise TruncatedImageError(
            f"packed image {filename} is truncated: it holds {status.value} of its {image.size} "
            f"pixels (allow_partial=True reads it anyway)", status.value, image.size)
    return image


# Statuses of crunch_save.
_CRUNCH_CANNOT_WRITE = -6
_CRUNCH_OUT_OF_MEMORY = -7

# The largest dimension the header's four-digit fields hold.
_MAX_DIMENSION = 9999

_crunch_save = None


def _native_crunch_save():
    """crunch_save from libcrunch, called as native code (not as an entry
    point) so that errno tells why a write failed."""
    global _crunch_save
    if _crunch_save is None:
        save = ctypes.CDLL(library_path("crunch"), use_errno=True).crunch_save
        save.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]
        save.restype = ctypes.c_int32
        _crunch_save = save
    return _crunch_save


def write_packed(filename, image):
    """Writes an image as a packed detector image file, which read_packed
    reads back exactly.

    Parameters
    ----------
    filename : str or path-like
        The file to write.  It is written under a temporary name in the same
        folder and renamed into place once complete, so an older file of
        that name stays as it was if anything fails.
    image : array_like of integers, shape (Y, X)
        Y rows of X values (a 1-D array is one row); X and Y from 1 to 9999,
        every value from -32768 to 32767.  An image 1 pixel wide and more
        than 2 rows high cannot be read back from the format: write its
        values as one row instead.

    Raises
    ------
    TypeError
        The image is not of an integer type.
    ValueError
        The format cannot hold the image (its shape or its values).
    OSError
        The file cannot be written; errno and filename say why and which.
    MemoryError
        The working memory (one byte per pixel) cannot be had.

    Examples
    --------
    >>> spotlibs.write_packed("frame_001.pck", image)
    """
    pixels = np.asarray(image)
    if pixels.dtype.kind not in "iu":
        raise TypeError(f"image must be of an integer type, not {pixels.dtype}")
    if pixels.ndim == 1:
        pixels = pixels.reshape(1, -1)
    if pixels.ndim != 2:
        raise ValueError("image must be one- or two-dimensional")
    y, x = pixels.shape
    if not (1 <= x <= _MAX_DIMENSION and 1 <= y <= _MAX_DIMENSION):
        raise ValueError(f"image of shape {pixels.shape}: X and Y must be 1 to {_MAX_DIMENSION}")
    if x == 1 and y > 2:
        raise ValueError("an image 1 pixel wide and more than 2 rows high does not read back; "
                         "write it as one row")
    if pixels.min() < -32768 or pixels.max() > 32767:
        raise ValueError("image values must lie in -32768 to 32767")
    pixels = np.ascontiguousarray(pixels, dtype=np.int16)
    status = _native_crunch_save()(os.fsencode(filename), pixels.ctypes.data, x, y)
    if status == _CRUNCH_CANNOT_WRITE:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), os.fspath(filename))
    if status == _CRUNCH_OUT_OF_MEMORY:
        raise MemoryError(f"not enough memory to pack {x} x {y} pixels")
    if status != 0:
        raise ValueError(f"crunch_save refused the image (status {status})")


def read_raw(filename, count, offset=0, msb_first=False, scale=None, allow_partial=False,
             quiet=False):
    """Reads count unsigned 16-bit values from a raw image file into a new
    int32 array, skipping offset bytes (an odd offset shifts the byte pairing
    by one byte).

    Values are stored least significant byte first, or most significant byte
    first with msb_first.  With scale, each value (least significant byte
    first) is squared and multiplied by scale in single precision, truncated
    toward zero; results beyond the int32 range saturate.  count (1 to
    2**31 - 1) and offset (0 to 2**31 - 1) must fit the library's 32-bit
    arguments.  Unless quiet, the library prints "Filename = <name>" on
    standard output, and a line saying how many values a short file holds.

    Raises OSError when the file cannot be read, TruncatedImageError when it
    holds fewer than count values from offset on (unless allow_partial, which
    returns them with the values it lacks set to 0), and ValueError for
    arguments the library cannot take."""
    with open(filename, "rb"):
        pass
    n = _int32(count, "count")
    if n.value < 1:
        raise ValueError("count must be positive")
    skip = _int32(offset, "offset")
    if skip.value < 0:
        raise ValueError(f"offset must not be negative: {skip.value}")
    pixels = np.zeros(n.value, dtype=np.int32)
    status = ctypes.c_int32(0)
    args = [pixels, n, _host_string(filename), skip]
    if scale is not None:
        if msb_first:
            raise ValueError("scale reads least significant byte first only")
        args.append(ctypes.c_float(scale))
        entry = "iq_swap"
    else:
        entry = "no_swap" if msb_first else "ii_swap"
    _call("rawread", entry, *args, status, ctypes.c_int32(1 if quiet else 0))
    if status.value < 0:
        raise OSError(f"cannot read raw image {filename} (read error)")
    if status.value < n.value and not allow_partial:
        raise TruncatedImageError(
            f"raw image {filename} is short: it holds {status.value} of the {n.value} values asked "
            f"for from byte {skip.value} (allow_partial=True reads it anyway)",
            status.value, n.value)
    return pixels


def optcut(profile, peak, nbkg, bkg, zero, gbkg, gsig, print_result=False):
    """The profile-fitting cutoff of a spot, in percent of the profile's
    maximum (0 to 20; 0.1 stands for a cutoff of 0): the level whose fit has
    the smallest estimated variance.

    profile is a 1-D or 2-D array (rows of values), normalised: every value
    below 2.147483647 in magnitude, for example the profile divided by its
    maximum.  The library keeps nine decimals of each value in a 32-bit
    integer, which cannot hold larger ones; within that range the chosen
    level does not depend on the profile's scale.  peak is the peak level M,
    nbkg the number of background pixels n, bkg the background level B, zero
    the zero level Z, gbkg and gsig the background and signal variance
    factors.  With print_result the library prints the minimum variance and
    the cutoff on one line of standard output.

    Raises ValueError for a profile with a value of 2.147483647 or more in
    magnitude, or of more than two dimensions.

    Examples
    --------
    >>> cut = optcut(box / box.max(), 1200.0, 300, 40.0, 0.0, 1.0, 1.0)
    """
    p = np.ascontiguousarray(profile, dtype=np.float32)
    if p.ndim not in (1, 2):
        raise ValueError("profile must be one- or two-dimensional")
    # Compared in double, as the library scales the values.
    largest = np.abs(p, dtype=np.float64).max(initial=0.0, where=~np.isnan(p))
    if largest >= _PROFILE_LIMIT:
        raise ValueError(f"profile values must lie below {_PROFILE_LIMIT} in magnitude (the "
                         f"largest is {largest:.10g}): normalise the profile, for example by "
                         "dividing it by its maximum")
    ysize, xsize = (1, p.shape[0]) if p.ndim == 1 else p.shape
    cutoff = ctypes.c_float(0.0)
    _call("optcut", "optcut", p, ctypes.c_float(peak), _int32(nbkg, "nbkg"), ctypes.c_float(bkg),
          ctypes.c_float(zero), ctypes.c_float(gbkg), ctypes.c_float(gsig),
          ctypes.c_int32(1 if print_result else 0), ctypes.c_int32(xsize), ctypes.c_int32(ysize),
          cutoff)
    return cutoff.value


def profile(adapted, stack, x, y, x0, y0):
    """Adds to an adapted profile the pixel boxes of neighbouring spots, each
    divided by its distance from (x0, y0), never by less than 0.1.

    adapted is a C-contiguous float32 array of shape (ny, nx), added to in
    place and returned.  stack holds n boxes, shape (n, ny, nx) (converted
    to int32); box 0 is left out, as it is conventionally the spot itself.
    x and y hold the positions of the boxes' spots, n values each."""
    if not (isinstance(adapted, np.ndarray) and adapted.dtype == np.float32 and
            adapted.flags.c_contiguous and adapted.flags.writeable):
        raise TypeError("adapted must be a writable C-contiguous float32 array: it is added to in place")
    boxes = np.ascontiguousarray(stack, dtype=np.int32)
    if boxes.ndim != 3:
        raise ValueError("stack must be an array of shape (n, ny, nx)")
    n, ny, nx = boxes.shape
    if adapted.size != ny * nx:
        raise ValueError("adapted must hold ny * nx values")
    xs = np.ascontiguousarray(x, dtype=np.float32).ravel()
    ys = np.ascontiguousarray(y, dtype=np.float32).ravel()
    if xs.size < n or ys.size < n:
        raise ValueError("x and y need one position per box")
    _call("nbrsum", "profile", _int32(n, "n"), adapted, boxes, xs, ys, ctypes.c_float(x0),
          ctypes.c_float(y0), ctypes.c_int32(nx), ctypes.c_int32(ny))
    return adapted


def dofprob(chi2, dof):
    """The probability that a chi-square variable with dof degrees of freedom
    does not exceed chi2: 0.0 for chi2 of 0 or less, -1.0 where the
    evaluation does not converge (a NaN input, for example).

    Scalars give a float; arrays (broadcast together) give a float32 array."""
    chi2_values, dof_values = np.broadcast_arrays(np.asarray(chi2, dtype=np.float32),
                                                  np.asarray(dof, dtype=np.float32))
    result = np.empty(chi2_values.shape, dtype=np.float32)
    p = ctypes.c_float()
    for index in np.ndindex(result.shape):
        _call("dofprob", "ext_dofprob", ctypes.c_float(chi2_values[index]),
              ctypes.c_float(dof_values[index]), p)
        result[index] = p.value
    return float(result) if result.ndim == 0 else result
