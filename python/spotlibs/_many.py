"""Data sets: many packed frames into one stack, on a pool of threads or as a
lazy Dask array that a cluster computes."""

from __future__ import annotations

import os
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, Iterable

import numpy as np

from ._core import PathLike, _file_name, _integer, _PackedFile, packed_size


def _file_names(paths: Iterable[PathLike]) -> list[PathLike]:
    """paths as a list, each checked before anything is read: a name with a
    NUL byte raises ValueError, as open() does."""
    paths = list(paths)
    for path in paths:
        _file_name(path)
    return paths


def _read_frame_into(path: PathLike, plane: np.ndarray, allow_partial: bool, quiet: bool) -> None:
    """Reads one frame into plane, a C-contiguous int16 array of shape
    (Y, X), which the frame must have: the header compared is the one whose
    data is decoded, so a frame renamed over by one of another shape is
    refused, never read into the stack's shape."""
    with _PackedFile(path, quiet) as packed:
        x, y = packed.header()
        if plane.shape != (y, x):
            raise ValueError(f"packed image {path} is {x} by {y} pixels, not {plane.shape[1]} by "
                             f"{plane.shape[0]} as the stack's first frame")
        packed.read_into(plane, allow_partial)


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def _progress_bar(total: int, show: bool) -> Any:
    if not show:
        return _NoBar()
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm (Debian's python3-tqdm)") from None
    return tqdm(total=total, unit="frame")


def _frame_shape(paths: list[PathLike], failures: list | None) -> tuple[int, int]:
    """(Y, X) of the first frame whose size query answers; a frame before it
    raises, or is listed in failures."""
    for index, path in enumerate(paths):
        try:
            x, y = packed_size(path)
            return y, x
        except (OSError, ValueError) as error:
            if failures is None:
                raise
            failures.append((index, path, error))
    return 0, 0


def _stack_for(out: np.ndarray | None, shape: tuple[int, int, int]) -> np.ndarray:
    """out, checked to hold a stack of that shape, or a new array."""
    if out is None:
        return np.empty(shape, dtype=np.int16)
    if not (isinstance(out, np.ndarray) and out.dtype == np.int16 and out.flags.c_contiguous and
            out.flags.writeable):
        raise TypeError("out must be a writable C-contiguous int16 array")
    if out.shape != shape:
        raise ValueError(f"out must be of shape (n, Y, X) = {shape}, not {out.shape}")
    return out


def read_packed_many(paths: Iterable[PathLike], workers: int | None = None, progress: bool = False,
                     *, failures: list | None = None, allow_partial: bool = False,
                     quiet: bool = True, out: np.ndarray | None = None) -> np.ndarray:
    """Reads many packed frames of one size into one stack, on a pool of
    threads.

    The library calls release the interpreter lock, so the threads decode
    frames side by side, one a core.  Each frame is decoded on one thread.

    Parameters
    ----------
    paths : iterable of str or path-like
        The frames, in the stack's order.
    workers : int, optional
        The number of threads; by default one for each core this process may
        run on.
    progress : bool, optional
        Show a progress bar (tqdm) on standard error.
    failures : list, optional
        Collect failures rather than raise: for each frame that cannot be
        read, (index, path, exception) is appended, in the stack's order,
        and its plane is left 0.
    allow_partial : bool, optional
        Keep what a truncated frame holds, as read_packed does.
    quiet : bool, optional
        Print nothing (the default); with False the library prints
        "Filename = <name>" for each frame, in the order they are read.
    out : ndarray of int16, shape (n, Y, X), optional
        A writable C-contiguous array to read into, in place of a new one:
        a data set read again and again reuses the memory of the last.

    Returns
    -------
    ndarray of int16, shape (n, Y, X)
        stack[i] is frame i, as read_packed returns it; shape (0, 0, 0)
        for no frames.  out, when given.

    Raises
    ------
    OSError, ValueError, TruncatedImageError
        As read_packed, for the first frame found bad (unless failures is
        given); ValueError also for a frame of another size than the first
        (each frame's own header is compared, through the open file it is
        decoded from).
    ValueError
        A name holds a NUL byte (before anything is read, failures or not).
    TypeError
        workers is not an integer, or out is not a writable C-contiguous
        int16 array.

    See Also
    --------
    dask_stack : the same stack as a lazy Dask array, for a cluster.

    Examples
    --------
    >>> paths = sorted(glob.glob("crystal_07/frame_*.pck"))
    >>> stack = spotlibs.read_packed_many(paths, progress=True)
    >>> totals = stack.sum(axis=(1, 2))
    """
    paths = _file_names(paths)
    if workers is None:
        workers = len(os.sched_getaffinity(0))
    elif _integer(workers, "workers") < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    found: list = []
    y, x = _frame_shape(paths, None if failures is None else found)
    # Every plane is written, by the loader (as in read_packed) or here.
    stack = _stack_for(out, (len(paths), y, x) if paths else (0, 0, 0))
    failed = {index for index, _, _ in found}
    stack[list(failed)] = 0
    bar = _progress_bar(len(paths), progress)
    bar.update(len(failed))
    try:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            reads = {pool.submit(_read_frame_into, path, stack[index], allow_partial, quiet): index
                     for index, path in enumerate(paths) if index not in failed}
            for done in as_completed(reads):
                error = done.exception()
                if error is not None:
                    if failures is None:
                        for read in reads:
                            read.cancel()
                        raise error
                    index = reads[done]
                    stack[index] = 0
                    found.append((index, paths[index], error))
                bar.update()
    finally:
        bar.close()
    if failures is not None:
        failures.extend(sorted(found, key=lambda failure: failure[0]))
    return stack


class _BlockMemory:
    """Memory for the Dask stack's blocks, kept in this process and given to
    the next block of the same size once nothing can see it any more.

    A worker reads frame after frame, each into a block that lives only
    until the tasks that need it are done.  Fresh memory for every block
    costs its pages' faults and zeroing, a sixth of the read; used again it
    costs nothing.
    """

    def __init__(self, keep: int = 2) -> None:
        self._free: list[bytearray] = []
        self._keep = keep
        # A block may die in a garbage collection that runs inside take.
        self._lock = threading.RLock()

    def block(self, y: int, x: int) -> np.ndarray:
        """An int16 array of shape (1, y, x), its values undefined."""
        memory = self._take(2 * x * y)
        block = np.frombuffer(memory, dtype=np.int16).reshape(1, y, x)
        # Every array on this memory, however viewed, sliced or wrapped,
        # keeps alive the memoryview that np.frombuffer made: when it goes,
        # the last of them has gone.
        owner = block.base
        while isinstance(owner, np.ndarray):
            owner = owner.base
        weakref.finalize(owner, self._give_back, memory).atexit = False
        return block

    def _take(self, nbytes: int) -> bytearray:
        with self._lock:
            for index, memory in enumerate(self._free):
                if len(memory) == nbytes:
                    return self._free.pop(index)
        return bytearray(nbytes)

    def _give_back(self, memory: bytearray) -> None:
        with self._lock:
            if len(self._free) < self._keep:
                self._free.append(memory)


_block_memory = _BlockMemory()


def _read_frame(path: PathLike, x: int, y: int, allow_partial: bool, quiet: bool) -> np.ndarray:
    """One block of the Dask stack: the frame as an array of shape (1, Y, X)."""
    block = _block_memory.block(y, x)
    _read_frame_into(path, block[0], allow_partial, quiet)
    return block


def dask_stack(paths: Iterable[PathLike], allow_partial: bool = False, quiet: bool = True) -> Any:
    """A data set of packed frames of one size as a lazy Dask array.

    Nothing is read but the first frame's header, for the stack's shape;
    each frame is one task, which reads it when a computation needs it.  On
    a dask.distributed cluster the tasks run in the workers' processes,
    which import spotlibs and find its libraries there; the paths must name
    the frames on the workers' machines.  Run one worker process a core.

    Parameters
    ----------
    paths : iterable of str or path-like
        The frames, in the stack's order.
    allow_partial, quiet : bool, optional
        As for read_packed_many.

    Returns
    -------
    dask.array.Array of int16, shape (n, Y, X), chunks (1, Y, X)
        Computing block i raises as read_packed does for frame i, and
        ValueError for a frame whose own header gives another size than the
        first frame's.

    Raises
    ------
    OSError, ValueError
        The first frame's size cannot be had, as for packed_size, or a name
        holds a NUL byte.
    ImportError
        Dask is not installed (Debian's python3-dask).

    Examples
    --------
    >>> from dask.distributed import Client
    >>> client = Client("scheduler.example.org:8786")  # or Client() for this machine
    >>> stack = spotlibs.dask_stack(sorted(glob.glob("shift_12/*/frame_*.pck")))
    >>> totals, peaks = dask.compute(stack.sum(axis=(1, 2)), stack.max(axis=(1, 2)))
    """
    try:
        import dask.array as da
        from dask.base import tokenize
    except ImportError:
        raise ImportError("dask_stack needs Dask (Debian's python3-dask)") from None
    paths = [os.fspath(path) for path in _file_names(paths)]
    if not paths:
        return da.zeros((0, 0, 0), dtype=np.int16)
    x, y = packed_size(paths[0])
    name = "read_packed-" + tokenize(paths, allow_partial, quiet)
    graph = {(name, index, 0, 0): (_read_frame, path, x, y, allow_partial, quiet)
             for index, path in enumerate(paths)}
    return da.Array(graph, name, chunks=((1,) * len(paths), (y,), (x,)), dtype=np.int16)
