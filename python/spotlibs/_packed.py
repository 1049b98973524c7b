"""Packed detector images, one at a time: the header, the text part and the
pixels, read through one open file by libcrunch's native functions, and
written by them."""

from __future__ import annotations

import ctypes
import os
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional, Union, overload

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

from ._deprecated import positional_flags
from ._native import PathLike, file_name, native, os_error

if TYPE_CHECKING:
    from typing import Literal

    # What the dtype= of the readers may be, by the array it gives.
    Int16Like = Union[type[np.int16], np.dtype[np.int16], Literal["int16", "i2"]]
    UInt16Like = Union[type[np.uint16], np.dtype[np.uint16], Literal["uint16", "u2"]]

# A frame as read: int16, or uint16 for the same bits.
Frame = Union[NDArray[np.int16], NDArray[np.uint16]]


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

    def __reduce__(self) -> tuple[type[TruncatedImageError], tuple[str, int, int]]:
        # Pickled whole, as a Dask worker sends it back to the client.
        return type(self), (str(self), self.count, self.expected)


class DamagedImageError(ValueError):
    """A frame's packed data does not match the checksum that seals it: its
    bytes changed after it was written (a flipped bit changes every pixel
    after it, and nothing else in the format would tell).

    Attributes
    ----------
    count : int
        The number of pixels decoded from the data as it stands.
    expected : int
        The number of pixels of the image.
    """

    def __init__(self, message: str, count: int, expected: int):
        super().__init__(message)
        self.count = count
        self.expected = expected

    def __reduce__(self) -> tuple[type[DamagedImageError], tuple[str, int, int]]:
        return type(self), (str(self), self.count, self.expected)


def still_writing_seconds() -> float:
    """How recently a short frame's file must have changed for it to be
    still being written: the library's, which every language shares."""
    return float(ctypes.c_int32.in_dll(native("crunch"), "crunch_still_writing_seconds").value)


def status_text(status: int, writing: bool = False) -> str:
    """What a negative status of the packed-image library means, from a read
    or a write: the library's phrase, which every language's messages use."""
    text: Optional[bytes] = native("crunch").crunch_status_text(status, 1 if writing else 0)
    return text.decode() if text else f"status {status}"


_PIXEL_TYPES = (np.dtype(np.int16), np.dtype(np.uint16))


def pixel_dtype(dtype: DTypeLike) -> np.dtype[Any]:
    """dtype as one of the types a frame is read into: int16, the pixels as
    the host reads them, or uint16, the same 16 bits as counts from 0 to
    65535.  TypeError for any other, as numpy gives for a dtype it cannot
    take."""
    pixel = np.dtype(dtype)
    if pixel not in _PIXEL_TYPES:
        raise TypeError(f"dtype must be int16 or uint16 (the same 16 bits), not {pixel}")
    return pixel


@dataclass(frozen=True)
class ReadOptions:
    """How a frame is read, whichever function reads it: made once from the
    caller's arguments and passed whole down to the native calls, and into
    the names of a Dask stack's blocks.

    Attributes
    ----------
    allow_partial : bool
        Keep what a truncated frame holds, the pixels it lacks 0, rather
        than raise TruncatedImageError.
    ignore_checksum : bool
        Keep the pixels of a damaged frame, as its data stands, rather than
        raise DamagedImageError: they are wrong from the damage on, not
        missing, so allow_partial does not take them.
    quiet : bool
        Print nothing; else the library prints the host's lines.
    pixel : numpy.dtype
        int16 or uint16 (the same 16 bits): the arrays given back.
    """

    allow_partial: bool = False
    quiet: bool = True
    pixel: np.dtype[Any] = _PIXEL_TYPES[0]
    ignore_checksum: bool = False

    @classmethod
    def of(cls, allow_partial: bool, quiet: bool, dtype: DTypeLike,
           ignore_checksum: bool = False) -> ReadOptions:
        """The options of a reader's arguments; TypeError for a dtype that
        is neither int16 nor uint16."""
        return cls(bool(allow_partial), bool(quiet), pixel_dtype(dtype), bool(ignore_checksum))

    def accepts(self, error: Exception) -> bool:
        """Whether a frame that is not whole, as error says, is to be
        given as it stands."""
        if isinstance(error, DamagedImageError):
            return self.ignore_checksum
        return self.allow_partial


# Statuses of the packed-image loader.
_UNREADABLE, _NO_HEADER, _BAD_DIMENSIONS, _DAMAGED = -1, -2, -3, -9
# What crunch_decoded says of the checksum line.
_SEAL_NONE, _SEAL_MATCHES, _SEAL_MISMATCH, _SEAL_SHORT = 0, 1, 2, 3

# Statuses of crunch_save_text.
_CRUNCH_CANNOT_WRITE = -6
_CRUNCH_OUT_OF_MEMORY = -7
_CRUNCH_BAD_TEXT = -8


def _packed_image_error(filename: PathLike, status: int, x: int, y: int,
                        error: int) -> Exception:
    """The exception for a negative status of the packed-image loader;
    error is the errno it left (0 for none)."""
    if status == _UNREADABLE:
        return os_error(filename, error, "read packed image")
    if status == _NO_HEADER:
        return ValueError(f"{status_text(status)} in {filename}")
    if status == _BAD_DIMENSIONS:
        return ValueError(f"packed image {filename}: {status_text(status)} ({x} by {y})")
    return OSError(f"packed image {filename}: {status_text(status)}")


class PackedFile:
    """A packed image read through one open file: the header it reports is
    the one whose data it decodes, whatever is renamed over the name in
    between (a frame of another shape cannot come back in the old one).  A
    context manager that closes the file.  The native calls release the
    interpreter lock."""

    def __init__(self, filename: PathLike, options: ReadOptions = ReadOptions()) -> None:
        self._filename = filename
        self._options = options
        self._crunch = native("crunch")
        # With quiet false the library prints "Filename = <name>" once the
        # file is open, and the host's lines after.
        ctypes.set_errno(0)
        self._handle = self._crunch.crunch_open(file_name(filename), 0 if options.quiet else 1)
        if not self._handle:
            raise os_error(filename, ctypes.get_errno(), "open packed image")

    def __enter__(self) -> PackedFile:
        return self

    def __exit__(self, *exception: object) -> None:
        self._crunch.crunch_close(self._handle)

    def header(self) -> tuple[int, int]:
        """(X, Y) from the file's header; errors as read_packed's."""
        x, y = ctypes.c_int32(0), ctypes.c_int32(0)
        ctypes.set_errno(0)
        status = self._crunch.crunch_header(self._handle, ctypes.byref(x), ctypes.byref(y))
        if status != 0:
            raise _packed_image_error(self._filename, status, x.value, y.value,
                                      ctypes.get_errno())
        return x.value, y.value

    def has_header(self) -> bool:
        """Whether the file holds a header line (yet: the search is made
        once, by the first of these calls or header's)."""
        status: int = self._crunch.crunch_header(self._handle, None, None)
        return status != _NO_HEADER

    def text(self) -> bytes:
        """The text part: the bytes before the header line, read again
        through the open file; errors as header()'s."""
        capacity = 4096
        while True:
            buffer = ctypes.create_string_buffer(capacity)
            ctypes.set_errno(0)
            length: int = self._crunch.crunch_text(self._handle, buffer, capacity)
            if length < 0:
                raise _packed_image_error(self._filename, length, 0, 0, ctypes.get_errno())
            if length <= capacity:
                return buffer.raw[:length]
            capacity = length

    def read_into(self, image: NDArray[Any]) -> None:
        """Decodes the image after the header into image, a C-contiguous
        array of 16-bit pixels (int16, or uint16 for the same bits) of shape
        (Y, X) as header() says; errors as read_packed's."""
        error = self.decode_into(image)
        if error is not None and not self._options.accepts(error):
            raise error

    def decode_into(self, image: NDArray[Any]) -> Optional[Exception]:
        """As read_into, but a frame that is not whole (truncated, or
        damaged) is returned as the exception that says so, its pixels
        decoded as far as the data goes; sealed_whole() then tells whether
        it is short for good.  A file that cannot be read raises."""
        ctypes.set_errno(0)
        status: int = self._crunch.crunch_read(self._handle, image.ctypes.data, image.size)
        if status < 0 and status != _DAMAGED:
            raise _packed_image_error(self._filename, status, image.shape[1], image.shape[0],
                                      ctypes.get_errno())
        if status == image.size:
            return None
        anyway = "(allow_partial=True reads it anyway)"
        if status == _DAMAGED:
            return DamagedImageError(
                f"packed image {self._filename}: {status_text(_DAMAGED)} (ignore_checksum=True "
                "reads it anyway)", self._decoded()[0], image.size)
        if self.sealed_whole():
            return TruncatedImageError(
                f"packed image {self._filename}: the packed data ends after {status} of its "
                f"{image.size} pixels {anyway}", status, image.size)
        what = "is still being written" if self._changing() else "is truncated"
        return TruncatedImageError(
            f"packed image {self._filename} {what}: it holds {status} of its {image.size} "
            f"pixels {anyway}", status, image.size)

    def _decoded(self) -> tuple[int, int]:
        """crunch_decoded: the pixels the last read decoded, and the seal."""
        seal = ctypes.c_int32(_SEAL_NONE)
        decoded: int = self._crunch.crunch_decoded(self._handle, ctypes.byref(seal))
        return decoded, seal.value

    def sealed_whole(self) -> bool:
        """Whether the last read found a checksum line, and the very data it
        seals: then a frame short of pixels is short for good."""
        return self._decoded()[1] == _SEAL_MATCHES

    def _changing(self) -> bool:
        """Whether the open file changed lately, by the library's measure
        (still_writing_seconds)."""
        return bool(self._crunch.crunch_changing(self._handle))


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
    with PackedFile(filename) as packed:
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
    fields : dict of str to str
        The text's fields (``KEY value``, ``KEY=value``, ``KEY: value``), in
        the order of their lines; see the property.
    """

    x: int
    y: int
    text: str

    @property
    def shape(self) -> tuple[int, int]:
        """(Y, X): the shape of the array read_packed returns."""
        return self.y, self.x

    @property
    def fields(self) -> dict[str, str]:
        """The fields of the text part, key by key in the order of their
        lines, as a new dict.

        Lines of the forms ``KEY value``, ``KEY=value`` and ``KEY: value``
        are fields, by the grammar every language of the project shares
        (the library's, docs/format.md): the key is the text before the
        first ``=`` or ``:``, else before the last run of blanks; values
        stay strings, white space around keys and values dropped; a key on
        several lines keeps the place of its first and the value of its
        last.  Other lines stay in the text only.  Keys and values are
        decoded as the text is.

        Examples
        --------
        >>> spotlibs.packed_header("frame_001.pck").fields
        {'wavelength': '0.9793', 'Detector distance': '250.0 mm', 'Exposure time': '0.5 s'}
        """
        return text_fields(self.text)


# How the text part's bytes and str stand for each other, both ways.
_TEXT_CODEC = ("utf-8", "surrogateescape")


def text_fields(text: str) -> dict[str, str]:
    """The fields of a text part, by crunch_text_fields, which gives them as
    "key\\0value\\0" one after the other; a line holds at most its own
    bytes and two NULs."""
    raw = text.encode(*_TEXT_CODEC)
    capacity = len(raw) + 2 * (raw.count(b"\n") + 1)
    while True:
        out = ctypes.create_string_buffer(capacity)
        length: int = native("crunch").crunch_text_fields(raw, len(raw), out, capacity)
        if length <= capacity:
            break
        capacity = length
    parts = [part.decode(*_TEXT_CODEC) for part in out.raw[:length].split(b"\0")[:-1]]
    return dict(zip(parts[::2], parts[1::2]))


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
        x, y, text and the text's fields (see PackedHeader for the text's
        decoding and the fields' grammar).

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
    >>> header.fields
    {'wavelength': '0.9793', 'distance': '250.0'}
    """
    with PackedFile(filename) as packed:
        x, y = packed.header()
        text = packed.text()
    return PackedHeader(x, y, text.decode(*_TEXT_CODEC))


@overload
def read_packed(filename: PathLike, *, allow_partial: bool = ..., quiet: bool = ...,
                ignore_checksum: bool = ...,
                dtype: Int16Like = ...) -> NDArray[np.int16]: ...


@overload
def read_packed(filename: PathLike, *, allow_partial: bool = ..., quiet: bool = ...,
                ignore_checksum: bool = ...,
                dtype: UInt16Like) -> NDArray[np.uint16]: ...


@overload
def read_packed(filename: PathLike, *, allow_partial: bool = ..., quiet: bool = ...,
                ignore_checksum: bool = ...,
                dtype: DTypeLike) -> Frame: ...


@positional_flags("allow_partial", "quiet")
def read_packed(filename: PathLike, *, allow_partial: bool = False, quiet: bool = True,
                ignore_checksum: bool = False,
                dtype: DTypeLike = np.int16) -> NDArray[Any]:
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
    ignore_checksum : bool, optional
        Return the pixels of a frame whose data does not match its checksum
        (damaged), decoded as the data stands, rather than raise: they are
        wrong from the damage on, not missing, so allow_partial does not
        give them.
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
        false; a ValueError.  The message says "is truncated", "is still
        being written" (the file changed within the last
        still_writing_seconds(), the library's 5) or, for a file that holds all the data its
        checksum line seals, that the packed data ends early.
    DamagedImageError
        Its packed data does not match the checksum line our writers seal
        it with (its bytes changed since) and ignore_checksum is false; a
        ValueError.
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
    options = ReadOptions.of(allow_partial, quiet, dtype, ignore_checksum)
    with PackedFile(filename, options) as packed:
        x, y = packed.header()
        # The loader writes every pixel (those a truncated file lacks as 0)
        # or none, with an error; np.empty, unlike np.zeros, lets numpy ask
        # for huge pages, whose first touch costs far less than that of
        # small ones.
        image = np.empty((y, x), dtype=options.pixel)
        packed.read_into(image)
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
        if native("crunch").crunch_save_text(b"", pixel.ctypes.data, 1, 1, line,
                                             len(line)) == _CRUNCH_BAD_TEXT:
            return number
    return 0


def _bad_text_error(filename: PathLike, text: str | bytes, part: bytes) -> ValueError:
    """Why crunch_save_text refused part, text as written (a NUL byte or a
    header line).  A NUL is placed by its line and its index in text as
    given, a str or bytes."""
    nul = text.find("\0") if isinstance(text, str) else part.find(b"\0")
    if nul >= 0:
        line = (text[:nul].count("\n") if isinstance(text, str) else part[:nul].count(b"\n")) + 1
        return ValueError(f"cannot write {filename}: line {line} of the text holds a NUL byte, "
                          f"text[{nul}]")
    line = _header_line_in(part)
    which = f"line {line} of the text" if line else "a line of the text"
    return ValueError(f"cannot write {filename}: {which} reads as the header line "
                      "(\"CCP4 packed image, X: ..., Y: ...\"); a file must load the image "
                      "written")


def _pixels_to_write(image: ArrayLike) -> NDArray[np.int16]:
    """image as the C-contiguous int16 array of shape (Y, X) that is
    written: an int16 or uint16 array of either byte order by its values
    (uint16 as their 16 bits), any other integer array converted, each value
    within -32768 to 32767."""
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
    if pixels.dtype.itemsize == 2:
        native_order = np.uint16 if pixels.dtype.kind == "u" else np.int16
        return np.ascontiguousarray(pixels, dtype=native_order).view(np.int16)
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
        read_packed(..., dtype=np.uint16) gives back), of either byte order
        as int16 ('>u2' as np.fromfile gives it for a raw frame written most
        significant byte first); an array of any other integer type must
        hold values from -32768 to 32767 only.  An image 1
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
        NUL byte or a header line (the message names the line, and the
        index of the NUL), or the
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
    name = file_name(filename)
    pixels = _pixels_to_write(image)
    part = _text_bytes(text)
    y, x = pixels.shape
    ctypes.set_errno(0)
    status = native("crunch").crunch_save_text(name, pixels.ctypes.data, x, y, part, len(part))
    if status == _CRUNCH_CANNOT_WRITE:
        raise os_error(filename, ctypes.get_errno(), "write packed image")
    if status == _CRUNCH_OUT_OF_MEMORY:
        raise MemoryError(f"cannot write {filename}: {status_text(status, writing=True)} ({x} x {y} "
                          "pixels)")
    if status == _CRUNCH_BAD_TEXT:
        raise _bad_text_error(filename, text, part)
    if status != 0:
        raise ValueError(f"cannot write {filename}: {status_text(status, writing=True)}")


