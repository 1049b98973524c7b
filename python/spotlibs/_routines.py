"""The routines called through their host entry points, on numpy arrays:
raw images, the profile-fitting cutoff and the adapted profile; and the
chi-square probability, through the array entry of its library."""

from __future__ import annotations

import ctypes
from typing import Any, Optional, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._deprecated import positional_flags
from ._native import PathLike, call_host, host_string, int32, native, os_error
from ._packed import TruncatedImageError

# optcut keeps nine decimals of each profile value in a 32-bit integer: the
# largest magnitude it holds is (2^31 - 1) / 10^9.
_PROFILE_LIMIT = 2.147483647
@positional_flags("msb_first", "scale", "allow_partial", "quiet")
def read_raw(filename: PathLike, count: int, offset: int = 0, *, msb_first: bool = False,
             scale: Optional[float] = None, allow_partial: bool = False,
             quiet: bool = True) -> NDArray[np.int32]:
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
        The file cannot be read; errno and filename say why and which.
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
    n = int32(count, "count")
    if n.value < 1:
        raise ValueError("count must be positive")
    skip = int32(offset, "offset")
    if skip.value < 0:
        raise ValueError(f"offset must not be negative: {skip.value}")
    pixels = np.zeros(n.value, dtype=np.int32)
    status = ctypes.c_int32(0)
    args: list[Any] = [pixels, n, host_string(filename), skip]
    if scale is not None:
        if msb_first:
            raise ValueError("scale reads least significant byte first only")
        args.append(ctypes.c_float(scale))
        entry = "iq_swap"
    else:
        entry = "no_swap" if msb_first else "ii_swap"
    error = call_host("rawread", entry, *args, status, ctypes.c_int32(1 if quiet else 0))
    if status.value < 0:
        raise os_error(filename, error, "read raw image")
    if status.value < n.value and not allow_partial:
        raise TruncatedImageError(
            f"raw image {filename} is short: it holds {status.value} of the {n.value} values asked "
            f"for from byte {skip.value} (allow_partial=True reads it anyway)",
            status.value, n.value)
    return pixels


@positional_flags("print_result")
def optcut(profile: ArrayLike, peak_level: float, background_pixels: int, background_level: float,
           zero_level: float, background_variance_factor: float, signal_variance_factor: float,
           *, print_result: bool = False) -> float:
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
    call_host("optcut", "optcut", p, ctypes.c_float(peak_level),
          int32(background_pixels, "background_pixels"), ctypes.c_float(background_level),
          ctypes.c_float(zero_level), ctypes.c_float(background_variance_factor),
          ctypes.c_float(signal_variance_factor), ctypes.c_int32(1 if print_result else 0),
          ctypes.c_int32(xsize), ctypes.c_int32(ysize), cutoff)
    return cutoff.value


def profile(stack: ArrayLike, x: ArrayLike, y: ArrayLike, x0: float, y0: float,
            out: Optional[NDArray[np.float32]] = None) -> NDArray[np.float32]:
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
    call_host("nbrsum", "profile", int32(n, "n"), out, boxes, xs, ys, ctypes.c_float(x0),
          ctypes.c_float(y0), ctypes.c_int32(nx), ctypes.c_int32(ny))
    return out


# What the library returns where the evaluation does not converge.
_NOT_CONVERGED = -1.0

# What dofprob takes as a scalar, and returns a float for.
_Scalar = Union[float, np.floating[Any], np.integer[Any]]


@overload
def dofprob(chi2: _Scalar, dof: _Scalar) -> float: ...


@overload
def dofprob(chi2: ArrayLike, dof: ArrayLike) -> Union[float, NDArray[np.float32]]: ...


def dofprob(chi2: ArrayLike, dof: ArrayLike) -> Union[float, NDArray[np.float32]]:
    """The probability that a chi-square variable with dof degrees of
    freedom does not exceed chi2.

    Parameters
    ----------
    chi2, dof : array_like of float
        Broadcast together, as numpy's arithmetic does; taken as float32,
        as the host's wrapper takes them.

    Returns
    -------
    float or ndarray of float32
        0.0 where chi2 is 0 or less; NaN where the evaluation does not
        converge (a NaN input, or a very large dof close to chi2; the host's
        wrapper gets -1.0 there).  A float for scalars, else an array of
        the broadcast shape.  Each value is the host's, bit for bit: the
        library evaluates the whole array in one call.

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
    # One C-contiguous value for each element of the result.
    chi2_flat, dof_flat = (np.ascontiguousarray(values).reshape(-1)
                           for values in (chi2_values, dof_values))
    result = np.empty(chi2_values.shape, dtype=np.float32)
    native("dofprob").dofprob_array(chi2_flat.ctypes.data, dof_flat.ctypes.data,
                                    result.ctypes.data, result.size)
    result[result == _NOT_CONVERGED] = np.nan
    return float(result) if result.ndim == 0 else result
