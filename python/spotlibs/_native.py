"""The ctypes layer: where the libraries are, each loaded once with the
prototypes of the functions the package calls, and values as they take them.

Two kinds of function are called: host entry points, int NAME(int argc,
void *argv[]), given the addresses of their arguments; and plain C functions
(libcrunch's native reading and writing, dofprob_array).  Every library is
loaded with errno kept, so that a failed open, read or write says why.
"""

from __future__ import annotations

import ctypes
import operator
import os
import threading
from pathlib import Path
from typing import Any, Union

import numpy as np

PathLike = Union[str, "os.PathLike[str]"]

LIBRARIES = ("crunch", "dofprob", "nbrsum", "optcut", "rawread")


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


_HANDLE, _INT32, _SIZE = ctypes.c_void_p, ctypes.c_int32, ctypes.c_size_t
# int NAME(int argc, void *argv[])
_HOST_ENTRY = (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)])

# The functions the package calls in each library: name, then result type
# and argument types.
_PROTOTYPES: dict[str, dict[str, tuple[Any, list[Any]]]] = {
    "crunch": {
        "crunch_open": (_HANDLE, [ctypes.c_char_p, ctypes.c_int]),
        "crunch_header": (_INT32, [_HANDLE, ctypes.POINTER(_INT32), ctypes.POINTER(_INT32)]),
        "crunch_read": (_INT32, [_HANDLE, ctypes.c_void_p, _SIZE]),
        "crunch_decoded": (ctypes.c_int64, [_HANDLE, ctypes.POINTER(_INT32)]),
        "crunch_changing": (ctypes.c_int, [_HANDLE]),
        "crunch_status_text": (ctypes.c_char_p, [_INT32, ctypes.c_int]),
        "crunch_text": (ctypes.c_int64, [_HANDLE, ctypes.c_char_p, _SIZE]),
        "crunch_text_fields": (ctypes.c_int64, [ctypes.c_char_p, _SIZE, ctypes.c_char_p, _SIZE]),
        "crunch_close": (None, [_HANDLE]),
        "crunch_save_text": (_INT32, [ctypes.c_char_p, ctypes.c_void_p, _INT32, _INT32,
                                      ctypes.c_char_p, _SIZE]),
    },
    "dofprob": {"dofprob_array": (None, [ctypes.c_void_p] * 3 + [_SIZE])},
    "nbrsum": {"profile": _HOST_ENTRY},
    "optcut": {"optcut": _HOST_ENTRY},
    "rawread": {name: _HOST_ENTRY for name in ("ii_swap", "no_swap", "iq_swap")},
}

_loaded: dict[str, ctypes.CDLL] = {}
_loading = threading.Lock()


def native(name: str) -> ctypes.CDLL:
    """Library `name`, loaded on its first use (from any thread) with errno
    kept and its functions' prototypes set; it stays loaded until the
    interpreter ends."""
    library = _loaded.get(name)
    if library is None:
        with _loading:
            library = _loaded.get(name)
            if library is None:
                library = ctypes.CDLL(library_path(name), use_errno=True)
                for entry, (restype, argtypes) in _PROTOTYPES[name].items():
                    function = getattr(library, entry)
                    function.restype, function.argtypes = restype, argtypes
                _loaded[name] = library
    return library


class HostString(ctypes.Structure):
    """The host's string descriptor: a length word, then the text pointer."""
    _fields_ = [("length", ctypes.c_int32), ("text", ctypes.c_char_p)]


def file_name(filename: PathLike) -> bytes:
    """filename as the bytes the libraries take.  A NUL byte would end the
    name there, so that another file is read or written: ValueError, as
    open() raises."""
    encoded = os.fsencode(filename)
    if b"\0" in encoded:
        raise ValueError(f"embedded null byte in file name {filename!r}")
    return encoded


def host_string(filename: PathLike) -> HostString:
    encoded = file_name(filename)
    return HostString(len(encoded), encoded)


def call_host(library: str, entry: str, *args: Any) -> int:
    """Calls a host entry point as the host does and returns the errno it
    left (0 for none).  args are ctypes scalars, HostString descriptors or
    C-contiguous numpy arrays (passed by the address of their first
    element); all must outlive the call.  ctypes releases the interpreter
    lock for the length of the call."""
    argv = (ctypes.c_void_p * len(args))()
    for i, arg in enumerate(args):
        argv[i] = arg.ctypes.data if isinstance(arg, np.ndarray) else ctypes.addressof(arg)
    function = getattr(native(library), entry)
    ctypes.set_errno(0)
    function(len(args), argv)
    return ctypes.get_errno()


def os_error(filename: PathLike, error: int, what: str) -> OSError:
    """OSError(errno, strerror, filename), the errno a native call left; a
    plain one that says what failed when it left none."""
    if error:
        return OSError(error, os.strerror(error), os.fspath(filename))
    return OSError(f"cannot {what} {filename}")


def integer(value: Any, what: str) -> int:
    """value as a Python int; TypeError for anything that is not an integer
    (a float included, even a whole one), as numpy does for an index."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


def int32(value: Any, what: str) -> ctypes.c_int32:
    number = integer(value, what)
    if not -2**31 <= number < 2**31:
        raise ValueError(f"{what} does not fit a 32-bit integer: {number}")
    return ctypes.c_int32(number)
