"""The libraries' routines on numpy arrays, called through ctypes: most as the
host calls them (an argument count and a vector of argument addresses);
packed images through libcrunch's native functions, which read a file
through one open file and leave errno for a failure.

The library folder is settled once, when the package is imported (see the
package's docstring); a library is loaded on its first call and stays loaded
until the interpreter ends.
"""

from __future__ import annotations

import ctypes
import operator
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike

PathLike = Union[str, "os.PathLike[str]"]

# optcut keeps nine decimals of each profile value in a 32-bit integer: the
# largest magnitude it holds is (2^31 - 1) / 10^9.
_PROFILE_LIMIT = 2.147483647

_LIBRARIES = ("crunch", "dofprob", "nbrsum", "optcut", "rawread")


class TruncatedImageError(ValueError):
    """A file holds only part of the image or of the values asked for.

    Attributes
    ----------
    count : int
        The number of pixels or values that the file holds.
    expected : int
        The number asked for.  The message says both.
    """

    def __init__(self, message: str, count: int, expected: int):
        super().__init__(message)
        self.count = count
        self.expected = expected

    def __reduce__(self):
        # Pickled whole, as a Dask worker sends it back to the client.
        return type(self), (str(self), self.count, self.expected)


class _HostString(ctypes.Structure):
    """The host's string descriptor: a length word, then the text pointer."""
    _fields_ = [("length", ctypes.c_int32), ("text", ctypes.c_char_p)]


def _file_name(filename: PathLike) -> bytes:
    """filename as the bytes the libraries take.  A NUL byte would end the
    name there, so that another file is read or written: ValueError, as
    open() raises."""
    encoded = os.fsencode(filename)
    if b"\0" in encoded:
        raise ValueError(f"embedded null byte in file name {filename!r}")
    return encoded


def _host_string(filename: PathLike) -> _HostString:
    encoded = _file_name(filename)
    return _HostString(len(encoded), encoded)


def _find_library_dir() -> Path:
    """The folder of the libraries, as an absolute path: SPOT_LIB_DIR; else
    this package's own folder when the libraries were installed into it;
    else PREFIX/lib for a package installed in PREFIX/share/spotlibs/python;
    else build/lib of the source tree the package comes from."""
    env = os.environ.get("SPOT_LIB_DIR")
    if env:
        return Path(env).absolute()
    here = Path(__file__).resolve().parent
    if (here / "libcrunch.so").is_file():
        return here
    if here.parts[-4:-1] == ("share", "spotlibs", "python"):
        return here.parents[3] / "lib"
    return here.parents[1] / "build" / "lib"


# Settled at import, so that a later os.chdir changes nothing.
_LIBRARY_DIR = _find_library_dir()


def library_path(name: str) -> str:
    """The absolute path of one of the libraries.

    Parameters
    ----------
    name : {'crunch', 'dofprob', 'nbrsum', 'optcut', 'rawread'}
        The library, libNAME.so.

    Returns
    -------
    str
        The path in the folder settled at import (see the package's
        docstring).

    Raises
    ------
    OSError
        The folder does not hold the library.

    Examples
    --------
    >>> os.path.basename(spotlibs.library_path("crunch"))
    'libcrunch.so'
    """
    path = _LIBRARY_DIR / f"lib{name}.so"
    if not path.is_file():
        raise OSError(f"cannot find {path}; set SPOT_LIB_DIR to the folder that holds lib{name}.so "
                      "before importing spotlibs")
    return str(path)


_libraries: dict[str, ctypes.CDLL] = {}


def _call(library: str, entry: str, *args: Any) -> None:
    """Calls an entry point as the host does.  args are ctypes scalars,
    _HostString descriptors or C-contiguous numpy arrays (passed by the
    address of their first element); all must outlive the call.  ctypes
    releases the interpreter lock for the length of the call."""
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


def _integer(value: Any, what: str) -> int:
    """value as a Python int; TypeError for anything that is not an integer
    (a float included, even a whole one), as numpy does for an index."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


def _int32(value: Any, what: str) -> ctypes.c_int32:
    value = _integer(value, what)
    if not -2**31 <= value < 2**31:
        raise ValueError(f"{what} does not fit a 32-bit integer: {value}")
    return ctypes.c_int32(value)


# Statuses of the packed-image loader.
_UNREADABLE, _NO_HEADER, _BAD_DIMENSIONS = -1, -2, -3

# Statuses of crunch_save_text.
_CRUNCH_CANNOT_WRITE = -6
_CRUNCH_OUT_OF_MEMORY = -7
_CRUNCH_BAD_TEXT = -8

_crunch: Any = None


def _crunch_native() -> Any:
    """libcrunch's native functions (not its host entry points), loaded with
    errno kept, so that a failed open, read or write says why."""
    global _crunch
    if _crunch is None:
        lib = ctypes.CDLL(library_path("crunch"), use_errno=True)
        handle, int32 = ctypes.c_void_p, ctypes.c_int32
        for name, restype, argtypes in [
                ("crunch_open", handle, [ctypes.c_char_p, ctypes.c_int]),
                ("crunch_header", int32, [handle, ctypes.POINTER(int32), ctypes.POINTER(int32)]),
                ("crunch_read", int32, [handle, ctypes.c_void_p, ctypes.c_size_t]),
                ("crunch_text", ctypes.c_int64, [handle, ctypes.c_char_p, ctypes.c_size_t]),
                ("crunch_close", None, [handle]),
                ("crunch_save_text", int32, [ctypes.c_char_p, ctypes.c_void_p, int32, int32,
                                             ctypes.c_char_p, ctypes.c_size_t])]:
            function = getattr(lib, name)
            function.restype, function.argtypes = restype, argtypes
        _crunch = lib
    return _crunch


def _os_error(filename: PathLike, error: int, what: str) -> OSError:
    """OSError(errno, strerror, filename), the errno a native call left; a
    plain one that says what failed when it left none."""
    if error:
        return OSError(error, os.strerror(error), os.fspath(filename))
    return OSError(f"cannot {what} {filename}")


def _packed_image_error(filename: PathLike, status: int, x: int, y: int,
                        error: int) -> Exception:
    """The exception for a negative status of the packed-image loader;
    error is the errno it left (0 for none)."""
    if status == _UNREADABLE:
        return _os_error(filename, error, "read packed image")
    if status == _NO_HEADER:
        return ValueError(f"no packed image header in {filename}")
    if status == _BAD_DIMENSIONS:
        return ValueError(f"packed image header of {filename} has a negative dimension or more "
                          f"pixels than int32 counts: {x} by {y}")
    return OSError(f"cannot read packed image {filename} (status {status})")


class _PackedFile:
    """A packed image read through one open file: the header it reports is
    the one whose data it decodes, whatever is renamed over the name in
    between (a frame of another shape cannot come back in the old one).  A
    context manager that closes the file.  The native calls release the
    interpreter lock."""

    def __init__(self, filename: PathLike, quiet: bool) -> None:
        self._filename = filename
        self._native = _crunch_native()
        # With quiet false the library prints "Filename = <name>" once the
        # file is open, and the host's lines after.
        ctypes.set_errno(0)
        self._handle = self._native.crunch_open(_file_name(filename), 0 if quiet else 1)
        if not self._handle:
            raise _os_error(filename, ctypes.get_errno(), "open packed image")

    def __enter__(self) -> "_PackedFile":
        return self

    def __exit__(self, *exception: Any) -> None:
        self._native.crunch_close(self._handle)

    def header(self) -> tuple[int, int]:
        """(X, Y) from the file's header; errors as read_packed's."""
        x, y = ctypes.c_int32(0), ctypes.c_int32(0)
        ctypes.set_errno(0)
        status = self._native.crunch_header(self._handle, ctypes.byref(x), ctypes.byref(y))
        if status != 0:
            raise _packed_image_error(self._filename, status, x.value, y.value,
                                      ctypes.get_errno())
        return x.value, y.value

    def text(self) -> bytes:
        """The text part: the bytes before the header line, read again
        through the open file; errors as header()'s."""
        capacity = 4096
        while True:
            buffer = ctypes.create_string_buffer(capacity)
            ctypes.set_errno(0)
            length = self._native.crunch_text(self._handle, buffer, capacity)
            if length < 0:
                raise _packed_image_error(self._filename, length, 0, 0, ctypes.get_errno())
            if length <= capacity:
                return buffer.raw[:length]
            capacity = length

    def read_into(self, image: np.ndarray, allow_partial: bool) -> None:
        """Decodes the image after the header into image, a C-contiguous
        array of 16-bit pixels (int16, or uint16 for the same bits) of shape
        (Y, X) as header() says; errors as read_packed's."""
        ctypes.set_errno(0)
        status = self._native.crunch_read(self._handle, image.ctypes.data, image.size)
        if status < 0:
            raise _packed_image_error(self._filename, status, image.shape[1], image.shape[0],
                                      ctypes.get_errno())
        if status < image.size and not allow_partial:
            raise TruncatedImageError(
                f"packed image {self._filename} is truncated: it holds {status} of its "
                f"{image.size} pixels (allow_partial=True reads it anyway)", status, image.size)


def packed_size(filename: PathLike) -> tuple[int, int]:
    """The dimensions of a packed image, read from its header alone.

    The library's own header search finds the header line, so the answer is
    the one the loader settles on.

    Parameters
    ----------
    filename : str or path-like
        The packed image.

    Returns
    -------
    (X, Y) : tuple of int
        Values per row and rows: read_packed returns an array of shape
        (Y, X).

    Raises
    ------
    OSError
        The file cannot be read; errno and filename say why and which.
    ValueError
        It has no header line, or a dimension is negative, or X*Y exceeds
        2**31 - 1, or the name holds a NUL byte.

    Examples
    --------
    >>> x, y = spotlibs.packed_size("frame_001.pck")
    """
    with _PackedFile(filename, quiet=True) as packed:
        return packed.header()


@dataclass(frozen=True)
class PackedHeader:
    """What a packed image file holds before its data.

    Attributes
    ----------
    x, y : int
        Values per row and rows, as packed_size gives them.
    text : str
        The text part, every line before the header line, each ending in a
        newline, as the file holds them: where the detector software writes
        the experiment (wavelength, distance, exposure...).  The bytes are
        decoded as UTF-8, any byte that is not UTF-8 as a lone surrogate
        (the "surrogateescape" handler, as os.fsdecode does), so that
        ``text.encode("utf-8", "surrogateescape")`` gives back the very
        bytes and write_packed's text= writes them again.
    """

    x: int
    y: int
    text: str

    @property
    def shape(self) -> tuple[int, int]:
        """(Y, X): the shape of the array read_packed returns."""
        return self.y, self.x


# How the text part's bytes and str stand for each other, both ways.
_TEXT_CODEC = ("utf-8", "surrogateescape")


def packed_header(filename: PathLike) -> PackedHeader:
    """The dimensions and the text part of a packed image, read without its
    pixel data.

    Parameters
    ----------
    filename : str or path-like
        The packed image.

    Returns
    -------
    PackedHeader
        x, y and text (see PackedHeader for the text's decoding).

    Raises
    ------
    OSError, ValueError
        As packed_size.

    Examples
    --------
    >>> header = spotlibs.packed_header("frame_001.pck")
    >>> header.shape
    (2527, 2463)
    >>> print(header.text, end="")
    wavelength 0.9793
    distance 250.0
    """
    with _PackedFile(filename, quiet=True) as packed:
        x, y = packed.header()
        text = packed.text()
    return PackedHeader(x, y, text.decode(*_TEXT_CODEC))


_PIXEL_TYPES = (np.dtype(np.int16), np.dtype(np.uint16))


def _pixel_dtype(dtype: Any) -> np.dtype:
    """dtype as one of the types a frame is read into: int16, the pixels as
    the host reads them, or uint16, the same 16 bits as counts from 0 to
    65535.  TypeError for any other, as numpy gives for a dtype it cannot
    take."""
    pixel = np.dtype(dtype)
    if pixel not in _PIXEL_TYPES:
        raise TypeError(f"dtype must be int16 or uint16 (the same 16 bits), not {pixel}")
    return pixel


def read_packed(filename: PathLike, allow_partial: bool = False, quiet: bool = True, *,
                dtype: Any = np.int16) -> np.ndarray:
    """Reads a packed detector image.

    The file is opened once: the array is sized from its header and
    receives the data after that header, so a frame renamed over the name
    meanwhile gives either the old frame or the new one, in its own shape.

    Parameters
    ----------
    filename : str or path-like
        The packed image.
    allow_partial : bool, optional
        Return what a truncated file holds (a frame still being written,
        say), with the pixels it lacks set to 0, rather than raise.
    quiet : bool, optional
        Print nothing (the default).  With False the library prints
        "Filename = <name>" on standard output once the file is open, and a
        line saying how many pixels a truncated file holds, as the host's
        wrapper does.
    dtype : {numpy.int16, numpy.uint16}, optional
        A pixel is 16 bits, which the host reads as signed (int16, the
        default).  uint16 gives the same bits as counts from 0 to 65535: a
        pixel the host reads as -1 is 65535.

    Returns
    -------
    ndarray of int16 or uint16, shape (Y, X)
        Y rows of X values: image[row, column].

    Raises
    ------
    OSError
        The file cannot be read; errno and filename say why and which.
    ValueError
        It has no header line, or a dimension is negative, or X*Y exceeds
        2**31 - 1, or the name holds a NUL byte.
    TruncatedImageError
        Its packed data ends before the last pixel and allow_partial is
        false; a ValueError.
    TypeError
        dtype is neither int16 nor uint16.

    See Also
    --------
    packed_header : the dimensions and the text part alone.
    read_packed_many : many frames at once, on a pool of threads.
    dask_stack : a data set as a lazy Dask array.

    Examples
    --------
    >>> image = spotlibs.read_packed("frame_001.pck")
    >>> counts = spotlibs.read_packed("frame_001.pck", dtype=np.uint16)  # 0 to 65535
    >>> image = spotlibs.read_packed("frame_002.pck", allow_partial=True)
    """
    pixel = _pixel_dtype(dtype)
    with _PackedFile(filename, quiet) as packed:
        x, y = packed.header()
        # The loader writes every pixel (those a truncated file lacks as 0)
        # or none, with an error; np.empty, unlike np.zeros, lets numpy ask
        # for huge pages, whose first touch costs far less than that of
        # small ones.
        image = np.empty((y, x), dtype=pixel)
        packed.read_into(image, allow_partial)
    return image


# The largest dimension the header's four-digit fields hold.
_MAX_DIMENSION = 9999


def _text_bytes(text: str | bytes) -> bytes:
    """A text part as the bytes written: a str encoded as packed_header
    decodes one."""
    if isinstance(text, str):
        return text.encode(*_TEXT_CODEC)
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    raise TypeError(f"text must be str or bytes, not {type(text).__name__}")


def _header_line_in(text: bytes) -> int:
    """The number of the first line of text that the header search takes as
    a header line, 0 for none.  The library judges each line: it checks a
    text before it opens the file, so an empty name fails with
    CRUNCH_CANNOT_WRITE for every line it would write, and the search reads
    each line on its own."""
    pixel = np.zeros(1, dtype=np.int16)
    for number, line in enumerate(text.split(b"\n"), 1):
        if _crunch_native().crunch_save_text(b"", pixel.ctypes.data, 1, 1, line,
                                             len(line)) == _CRUNCH_BAD_TEXT:
            return number
    return 0


def _bad_text_error(filename: PathLike, text: bytes) -> ValueError:
    """Why crunch_save_text refused text (a NUL byte or a header line)."""
    if b"\0" in text:
        line = text.count(b"\n", 0, text.index(b"\0")) + 1
        return ValueError(f"cannot write {filename}: line {line} of the text holds a NUL byte")
    line = _header_line_in(text)
    which = f"line {line} of the text" if line else "a line of the text"
    return ValueError(f"cannot write {filename}: {which} reads as the header line "
                      "(\"CCP4 packed image, X: ..., Y: ...\"); a file must load the image "
                      "written")


def _pixels_to_write(image: ArrayLike) -> np.ndarray:
    """image as the C-contiguous int16 array of shape (Y, X) that is
    written: a uint16 array as its own 16 bits, any other integer array
    converted, each value within -32768 to 32767."""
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
    if pixels.dtype == np.uint16:
        return np.ascontiguousarray(pixels).view(np.int16)
    if pixels.min() < -32768 or pixels.max() > 32767:
        outside = (pixels < -32768) | (pixels > 32767)
        row, column = np.unravel_index(np.argmax(outside), outside.shape)  # the first, C order
        raise ValueError(f"image values must lie in -32768 to 32767: pixel (row {row}, column "
                         f"{column}) is {pixels[row, column]} (counts up to 65535 are written "
                         "from a uint16 array)")
    return np.ascontiguousarray(pixels, dtype=np.int16)


def write_packed(filename: PathLike, image: ArrayLike, text: str | bytes = "") -> None:
    """Writes an image as a packed detector image file, which read_packed
    reads back exactly.

    Parameters
    ----------
    filename : str or path-like
        The file to write.  It is written under a temporary name in the same
        folder and renamed into place once complete, so an older file of
        that name stays as it was if anything fails.
    image : array_like of integers, shape (Y, X)
        Y rows of X values (a 1-D array is one row); X and Y from 1 to 9999.
        A uint16 array is written as its 16 bits (counts up to 65535, which
        read_packed(..., dtype=np.uint16) gives back); an array of any other
        integer type must hold values from -32768 to 32767 only.  An image 1
        pixel wide and more than 2 rows high cannot be read back from the
        format: write its values as one row instead.
    text : str or bytes, optional
        The text part, the lines written before the header line (ended with
        a newline when it has none); a str is encoded as packed_header
        decodes it, so that its text comes back as given.  It must not hold
        a NUL byte, nor a line that a reader would take as the header line.

    Raises
    ------
    TypeError
        The image is not of an integer type, or text is neither str nor
        bytes.
    ValueError
        The format cannot hold the image (its shape, or its values: the
        message names the first pixel out of range), or the text holds a
        NUL byte or a header line (the message names the line), or the
        name holds a NUL byte.  Nothing is written then.
    OSError
        The file cannot be written (a full disk, a file-size limit: errno
        EFBIG); errno and filename say why and which.
    MemoryError
        The working memory (one byte per pixel) cannot be had.

    Examples
    --------
    >>> spotlibs.write_packed("frame_001.pck", image)
    >>> spotlibs.write_packed("frame_001.pck", counts.astype(np.uint16),
    ...                       text="wavelength 0.9793\ndistance 250.0\n")
    """
    name = _file_name(filename)
    pixels = _pixels_to_write(image)
    part = _text_bytes(text)
    y, x = pixels.shape
    ctypes.set_errno(0)
    status = _crunch_native().crunch_save_text(name, pixels.ctypes.data, x, y, part, len(part))
    if status == _CRUNCH_CANNOT_WRITE:
        raise _os_error(filename, ctypes.get_errno(), "write packed image")
    if status == _CRUNCH_OUT_OF_MEMORY:
        raise MemoryError(f"not enough memory to pack {x} x {y} pixels")
    if status == _CRUNCH_BAD_TEXT:
        raise _bad_text_error(filename, part)
    if status != 0:
        raise ValueError(f"crunch_save_text refused the image (status {status})")


def read_raw(filename: PathLike, count: int, offset: int = 0, msb_first: bool = False,
             scale: float | None = None, allow_partial: bool = False,
             quiet: bool = True) -> np.ndarray:
    """Reads unsigned 16-bit values from a raw image file.

    Parameters
    ----------
    filename : str or path-like
        The raw file.
    count : int
        The number of values, 1 to 2**31 - 1.
    offset : int, optional
        Bytes to skip first, 0 to 2**31 - 1 (an odd offset shifts the byte
        pairing by one byte).
    msb_first : bool, optional
        Values are stored most significant byte first; by default least
        significant byte first.
    scale : float, optional
        Each value (least significant byte first) is squared and multiplied
        by scale in single precision, truncated toward zero; results beyond
        the int32 range saturate.
    allow_partial : bool, optional
        Return what a short file holds, the values it lacks set to 0, rather
        than raise.
    quiet : bool, optional
        Print nothing (the default).  With False the library prints
        "Filename = <name>" on standard output, and a line saying how many
        values a short file holds, as the host's wrapper does.

    Returns
    -------
    ndarray of int32, shape (count,)

    Raises
    ------
    OSError
        The file cannot be read.
    TruncatedImageError
        It holds fewer than count values from offset on and allow_partial is
        false; a ValueError.
    TypeError
        count or offset is not an integer.
    ValueError
        count or offset is out of range, or scale is given with msb_first,
        or the name holds a NUL byte.

    Examples
    --------
    >>> pixels = spotlibs.read_raw("frame.raw", 2048 * 2048, offset=4096, msb_first=True)
    >>> image = pixels.reshape(2048, 2048)
    """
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


def optcut(profile: ArrayLike, peak_level: float, background_pixels: int, background_level: float,
           zero_level: float, background_variance_factor: float, signal_variance_factor: float,
           print_result: bool = False) -> float:
    """The profile-fitting cutoff of a spot: the level, in percent of the
    profile's maximum, whose fit has the smallest estimated variance.

    Parameters
    ----------
    profile : array_like of float, shape (ny, nx) or (nx,)
        The spot's (adapted) profile, ny rows of nx values, normalised:
        every value below 2.147483647 in magnitude, for example the profile
        divided by its maximum.  The library keeps nine decimals of each
        value in a 32-bit integer, which cannot hold larger ones; within
        that range the chosen level does not depend on the profile's scale.
        The host's wrapper takes the same values as (nx, ny).
    peak_level : float
        M, the spot's peak level.
    background_pixels : int
        n, the number of pixels the background level was estimated from.
    background_level : float
        B, the background level.
    zero_level : float
        Z, the detector's zero level.
    background_variance_factor : float
        gB, the factor of the background's variance.
    signal_variance_factor : float
        gS, the factor of the signal's variance.
    print_result : bool, optional
        The library prints the minimum variance and the cutoff on one line
        of standard output.

    Returns
    -------
    float
        The cutoff, 0 to 20; 0.1 stands for a cutoff of 0.

    Raises
    ------
    ValueError
        The profile has a value of 2.147483647 or more in magnitude, or more
        than two dimensions.
    TypeError
        background_pixels is not an integer.

    Examples
    --------
    >>> cut = spotlibs.optcut(box / box.max(), peak_level=1200.0, background_pixels=56,
    ...                       background_level=40.0, zero_level=0.0,
    ...                       background_variance_factor=1.0, signal_variance_factor=1.0)
    """
    p = np.ascontiguousarray(profile, dtype=np.float32)
    if p.ndim not in (1, 2):
        raise ValueError(f"profile must be one- or two-dimensional, shape (ny, nx) or (nx,), "
                         f"not of shape {p.shape}")
    # Compared in double, as the library scales the values.
    largest = np.abs(p, dtype=np.float64).max(initial=0.0, where=~np.isnan(p))
    if largest >= _PROFILE_LIMIT:
        raise ValueError(f"profile values must lie below {_PROFILE_LIMIT} in magnitude (the "
                         f"largest is {largest:.10g}): normalise the profile, for example by "
                         "dividing it by its maximum")
    ysize, xsize = (1, p.shape[0]) if p.ndim == 1 else p.shape
    cutoff = ctypes.c_float(0.0)
    _call("optcut", "optcut", p, ctypes.c_float(peak_level),
          _int32(background_pixels, "background_pixels"), ctypes.c_float(background_level),
          ctypes.c_float(zero_level), ctypes.c_float(background_variance_factor),
          ctypes.c_float(signal_variance_factor), ctypes.c_int32(1 if print_result else 0),
          ctypes.c_int32(xsize), ctypes.c_int32(ysize), cutoff)
    return cutoff.value


def profile(stack: ArrayLike, x: ArrayLike, y: ArrayLike, x0: float, y0: float,
            out: np.ndarray | None = None) -> np.ndarray:
    """The adapted profile of a spot: the sum of the pixel boxes of its
    neighbours, each divided by its distance from (x0, y0), never by less
    than 0.1.

    Parameters
    ----------
    stack : array_like of int, shape (n, ny, nx)
        n boxes of ny rows of nx pixels (converted to int32); box 0 is left
        out, as it is conventionally the spot itself.  numpy's axis order:
        the host's wrapper takes the same stack as (nx, ny, n).
    x, y : array_like of float, shape (n,)
        The positions of the boxes' spots.
    x0, y0 : float
        The position of the spot whose profile this is.
    out : ndarray of float32, shape (ny, nx), optional
        A writable C-contiguous array to add the sum to, in place, rather
        than to a new array of zeros.

    Returns
    -------
    ndarray of float32, shape (ny, nx)
        A new array, or out.

    Raises
    ------
    ValueError
        stack is not three-dimensional, out is not of shape (ny, nx), or x
        or y has fewer than n values.
    TypeError
        out is not a writable C-contiguous float32 array.

    Examples
    --------
    >>> adapted = spotlibs.profile(boxes, xs, ys, xs[0], ys[0])
    >>> spotlibs.profile(more_boxes, more_xs, more_ys, xs[0], ys[0], out=adapted)
    """
    boxes = np.ascontiguousarray(stack, dtype=np.int32)
    if boxes.ndim != 3:
        raise ValueError(f"stack must be of shape (n, ny, nx) (numpy's axis order; the host's is "
                         f"(nx, ny, n)), not {boxes.shape}")
    n, ny, nx = boxes.shape
    if out is None:
        out = np.zeros((ny, nx), dtype=np.float32)
    elif not (isinstance(out, np.ndarray) and out.dtype == np.float32 and
              out.flags.c_contiguous and out.flags.writeable):
        raise TypeError("out must be a writable C-contiguous float32 array: it is added to in place")
    elif out.shape != (ny, nx):
        raise ValueError(f"out must be of shape (ny, nx) = {(ny, nx)}, as the boxes of a stack of "
                         f"shape (n, ny, nx) = {boxes.shape}, not {out.shape}")
    xs = np.ascontiguousarray(x, dtype=np.float32).ravel()
    ys = np.ascontiguousarray(y, dtype=np.float32).ravel()
    if xs.size < n or ys.size < n:
        raise ValueError(f"x and y need one position per box: {n} boxes, {xs.size} x and "
                         f"{ys.size} y")
    _call("nbrsum", "profile", _int32(n, "n"), out, boxes, xs, ys, ctypes.c_float(x0),
          ctypes.c_float(y0), ctypes.c_int32(nx), ctypes.c_int32(ny))
    return out


# What the library returns where the evaluation does not converge.
_NOT_CONVERGED = -1.0


def dofprob(chi2: ArrayLike, dof: ArrayLike) -> float | np.ndarray:
    """The probability that a chi-square variable with dof degrees of
    freedom does not exceed chi2.

    Parameters
    ----------
    chi2, dof : array_like of float
        Broadcast together, as numpy's arithmetic does.

    Returns
    -------
    float or ndarray of float32
        0.0 where chi2 is 0 or less; NaN where the evaluation does not
        converge (a NaN input, or a very large dof close to chi2; the host's
        wrapper gets -1.0 there).  A float for scalars, else an array of
        the broadcast shape.

    Examples
    --------
    >>> round(spotlibs.dofprob(3.84, 1.0), 4)
    0.95
    >>> spotlibs.dofprob([[1.0, 3.84], [100002.0, -1.0]], [[1.0], [100000.0]])
    array([[0.6826895, 0.9499565],
           [      nan, 0.       ]], dtype=float32)
    """
    chi2_values, dof_values = np.broadcast_arrays(np.asarray(chi2, dtype=np.float32),
                                                  np.asarray(dof, dtype=np.float32))
    result = np.empty(chi2_values.shape, dtype=np.float32)
    p = ctypes.c_float()
    for index in np.ndindex(result.shape):
        _call("dofprob", "ext_dofprob", ctypes.c_float(chi2_values[index]),
              ctypes.c_float(dof_values[index]), p)
        result[index] = np.nan if p.value == _NOT_CONVERGED else p.value
    return float(result) if result.ndim == 0 else result
