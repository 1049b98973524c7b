"""What the data-set readers share: the names of a data set, threads a
core, a frame read into the stack's shape, memory for frames used again, and
what changes when a file is written."""

from __future__ import annotations

import errno
import glob
import os
import threading
import weakref
from typing import Iterable, Optional, Union

import numpy as np
from numpy.typing import NDArray

from ._native import PathLike, file_name, integer
from ._packed import PackedFile, ReadOptions
from ._series import natural_key

# A list of frames, or one str or path-like: a file's name, or a glob pattern.
Paths = Union[PathLike, Iterable[PathLike]]

# A frame that cannot be read: its index, its path, and the exception.
Failure = tuple[int, PathLike, Exception]


def matches(pattern: str) -> list[str]:
    """The files that pattern, a glob pattern, matches, in natural order."""
    return sorted(glob.glob(pattern), key=natural_key)


def file_names(paths: Paths) -> list[PathLike]:
    """paths as a list, each checked before anything is read: a name with a
    NUL byte raises ValueError, as open() does.  A lone str or path-like is
    the file of that name when one exists (whatever its characters), else a
    glob pattern, its matches in natural order; none is FileNotFoundError."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        name = os.fsdecode(paths)
        file_name(name)
        if os.path.lexists(name):
            return [name]
        found = matches(name)
        if not found:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", name)
        return list(found)
    names = list(paths)
    for path in names:
        file_name(path)
    return names


def usable_cores() -> int:
    """The processors this process may run on."""
    return len(os.sched_getaffinity(0))


def worker_count(workers: Optional[int]) -> int:
    """workers, checked; by default one for each core this process may run on."""
    if workers is None:
        return usable_cores()
    if integer(workers, "workers") < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    return workers


def read_frame_into(path: PathLike, plane: NDArray[np.int16], options: ReadOptions) -> None:
    """Reads one frame into plane, a C-contiguous int16 array of shape
    (Y, X), which the frame must have: the header compared is the one whose
    data is decoded, so a frame renamed over by one of another shape is
    refused, never read into the stack's shape."""
    with PackedFile(path, options) as packed:
        x, y = packed.header()
        if plane.shape != (y, x):
            raise ValueError(f"packed image {path} is {x} by {y} pixels, not {plane.shape[1]} by "
                             f"{plane.shape[0]} as the stack's first frame")
        packed.read_into(plane)


class BlockMemory:
    """Memory for frames, kept and given to the next array of the same size
    once nothing can see it any more.

    A Dask worker reads block after block, each living only until the tasks
    that need it are done; iter_packed reads frame after frame, each living
    until the caller lets go of it.  Fresh memory for every frame costs its
    pages' faults and zeroing; used again it costs nothing.  The memory
    comes from numpy, not zeroed, so that numpy asks the system for huge
    pages where it offers them, which fault far fewer times.  A worker
    holds up to four one-frame blocks at a time (it reads on while the
    scheduler tells it to let go of the blocks done), so it keeps four; a
    stack's last block, shorter than the rest, takes the memory of a longer
    one.  docs/speed.md has what each of these saves, and the command that
    measures it (python/benchmarks/bench_many.py).
    """

    def __init__(self, keep: int = 4) -> None:
        self._free: list[NDArray[np.uint8]] = []
        self._keep = keep
        # A block may die in a garbage collection that runs inside take.
        self._lock = threading.RLock()

    def block(self, shape: tuple[int, ...]) -> NDArray[np.int16]:
        """An int16 array of that shape, its values undefined."""
        count = int(np.prod(shape))
        memory = self._take(2 * count)
        block = np.frombuffer(memory.data, dtype=np.int16, count=count).reshape(shape)
        # Every array on this memory, however viewed, sliced or wrapped,
        # keeps alive the memoryview given to np.frombuffer: when it goes,
        # the last of them has gone.
        owner = block.base
        while isinstance(owner, np.ndarray):
            owner = owner.base
        weakref.finalize(owner, self._give_back, memory).atexit = False
        return block

    def _take(self, nbytes: int) -> NDArray[np.uint8]:
        """The smallest memory kept of nbytes to twice that, else new."""
        with self._lock:
            fits = [index for index, memory in enumerate(self._free)
                    if nbytes <= len(memory) <= 2 * nbytes]
            if fits:
                return self._free.pop(min(fits, key=lambda index: len(self._free[index])))
        return np.empty(nbytes, dtype=np.uint8)

    def _give_back(self, memory: NDArray[np.uint8]) -> None:
        with self._lock:
            if len(self._free) < self._keep:
                self._free.append(memory)


def file_state(path: str) -> Optional[tuple[int, ...]]:
    """What changes when a file is written or replaced: its size, its times
    of modification and of status change (ns), its inode and device, as this
    process sees them; None where it cannot look."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino,
            status.st_dev)
