"""The spot integration libraries from Python.

The same routines as the host-language wrappers, on numpy arrays: reading
packed and raw detector images one at a time, many at once on a pool of
threads (read_packed_many), one after another while the next ones are read
ahead or followed while they are written (iter_packed), checked as a set on
all cores with the numbers missing from numbered series (check_packed), or
as a lazy Dask array for a cluster (dask_stack) with reductions along the
frames that accumulate in place on each worker (dask_reduce), a pattern's
matches in natural order (natural_key); a packed image's text part and its
fields (packed_header); writing packed images with their text; the profile-fitting
cutoff, the adapted profile and the chi-square probability.  The readers
print nothing unless asked to (quiet=False); such flags are passed by
keyword.

Arrays are the numpy way round: a packed image of X values per row and Y
rows is an int16 array of shape (Y, X), image[row, column] (uint16 with
dtype=np.uint16: the same 16 bits as counts up to 65535); a stack of n
frames or boxes has shape (n, Y, X), where the host's wrappers take (X, Y, n).

The libraries are found, once, when the package is imported: in the folder
named by the environment variable SPOT_LIB_DIR (a relative path is taken
from the current folder then); else beside this file, where
``pip install .`` puts them; else in PREFIX/lib when the package was
installed by CMake into PREFIX/share/spotlibs/python; else in build/lib of the
source tree it comes from.  A library stays loaded until the interpreter
ends: to use a new build, start a new interpreter (and never copy a new build
over a loaded library file; the process crashes on its next call into it).
"""

from ._many import (CheckReport, check_packed, dask_reduce, dask_stack, iter_packed,
                    read_packed_many)
from ._native import library_path
from ._packed import (DamagedImageError, PackedHeader, TruncatedImageError,
                      packed_header, packed_size, read_packed, write_packed)
from ._routines import dofprob, optcut, profile, read_raw
from ._series import NumberedSeries, natural_key

# Written with the project's version by the build (pip's or CMake's); a
# package run from the source tree has none.
try:
    from ._version import __version__ as __version__
except ImportError:
    __version__ = "0+unknown"

__all__ = [
    "TruncatedImageError",
    "DamagedImageError",
    "library_path",
    "packed_size",
    "packed_header",
    "PackedHeader",
    "read_packed",
    "read_packed_many",
    "iter_packed",
    "check_packed",
    "CheckReport",
    "NumberedSeries",
    "natural_key",
    "dask_stack",
    "dask_reduce",
    "write_packed",
    "read_raw",
    "optcut",
    "profile",
    "dofprob",
]
