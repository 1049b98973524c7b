"""Data sets: many packed frames into one stack, on a pool of threads; one
frame after another, read ahead on a pool of threads; checked on all cores;
or as a lazy Dask array that a cluster computes."""

from __future__ import annotations

import collections
import errno
import glob
import itertools
import os
import threading
import weakref
from concurrent.futures import Future, ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Iterator, Optional, Sequence, Union, overload

import numpy as np
from numpy.typing import DTypeLike, NDArray

from ._deprecated import positional_flags
from ._native import PathLike, file_name, integer
from ._packed import Frame, PackedFile, ReadOptions, packed_size

if TYPE_CHECKING:
    from ._packed import Int16Like, UInt16Like

# A list of frames, or one str or path-like: a file's name, or a glob pattern.
Paths = Union[PathLike, Iterable[PathLike]]

# A frame that cannot be read: its index, its path, and the exception.
Failure = tuple[int, PathLike, Exception]


def _file_names(paths: Paths) -> list[PathLike]:
    """paths as a list, each checked before anything is read: a name with a
    NUL byte raises ValueError, as open() does.  A lone str or path-like is
    the file of that name when one exists (whatever its characters), else a
    glob pattern, its matches sorted; none is FileNotFoundError."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        pattern = os.fspath(paths)
        file_name(pattern)
        if os.path.lexists(pattern):
            return [pattern]
        matches = sorted(glob.glob(pattern))
        if not matches:
            raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", pattern)
        return list(matches)
    names = list(paths)
    for path in names:
        file_name(path)
    return names


def _usable_cores() -> int:
    """The processors this process may run on."""
    return len(os.sched_getaffinity(0))


def _worker_count(workers: Optional[int]) -> int:
    """workers, checked; by default one for each core this process may run on."""
    if workers is None:
        return _usable_cores()
    if integer(workers, "workers") < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    return workers


def _read_frame_into(path: PathLike, plane: NDArray[np.int16], options: ReadOptions) -> None:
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


def _frame_shape(paths: Sequence[PathLike], failures: Optional[list[Failure]]) -> tuple[int, int]:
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


def _stack_for(out: Optional[NDArray[Any]], shape: tuple[int, int, int],
               pixel: np.dtype[Any]) -> NDArray[Any]:
    """out, checked to hold a stack of that shape and pixel type, or a new
    array."""
    if out is None:
        return np.empty(shape, dtype=pixel)
    if not (isinstance(out, np.ndarray) and out.dtype == pixel and out.flags.c_contiguous and
            out.flags.writeable):
        raise TypeError(f"out must be a writable C-contiguous {pixel} array")
    if out.shape != shape:
        raise ValueError(f"out must be of shape (n, Y, X) = {shape}, not {out.shape}")
    return out


@overload
def read_packed_many(paths: Paths, workers: Optional[int] = ..., *, progress: bool = ...,
                     failures: Optional[list[Failure]] = ..., allow_partial: bool = ...,
                     quiet: bool = ..., out: Optional[NDArray[np.int16]] = ...,
                     dtype: Int16Like = ...) -> NDArray[np.int16]: ...


@overload
def read_packed_many(paths: Paths, workers: Optional[int] = ..., *, progress: bool = ...,
                     failures: Optional[list[Failure]] = ..., allow_partial: bool = ...,
                     quiet: bool = ..., out: Optional[NDArray[np.uint16]] = ...,
                     dtype: UInt16Like) -> NDArray[np.uint16]: ...


@overload
def read_packed_many(paths: Paths, workers: Optional[int] = ..., *, progress: bool = ...,
                     failures: Optional[list[Failure]] = ..., allow_partial: bool = ...,
                     quiet: bool = ..., out: Optional[NDArray[Any]] = ...,
                     dtype: DTypeLike) -> Frame: ...


@positional_flags("progress")
def read_packed_many(paths: Paths, workers: Optional[int] = None, *, progress: bool = False,
                     failures: Optional[list[Failure]] = None, allow_partial: bool = False,
                     quiet: bool = True, out: Optional[NDArray[Any]] = None,
                     dtype: DTypeLike = np.int16) -> NDArray[Any]:
    """Reads many packed frames of one size into one stack, on a pool of
    threads.

    The library calls release the interpreter lock, so the threads decode
    frames side by side, one a core.  Each frame is decoded on one thread.

    Parameters
    ----------
    paths : iterable of str or path-like, or str or path-like
        The frames, in the stack's order.  A lone str or path is the file of
        that name when it exists, else a glob pattern ("frames/*.pck"), its
        matches sorted.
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
    out : ndarray of dtype, shape (n, Y, X), optional
        A writable C-contiguous array to read into, in place of a new one:
        a data set read again and again reuses the memory of the last.
    dtype : {numpy.int16, numpy.uint16}, optional
        The pixels as stored (int16), or the same bits viewed unsigned, for
        detectors whose counts run to 65535.

    Returns
    -------
    ndarray of dtype, shape (n, Y, X)
        stack[i] is frame i, as read_packed returns it; shape (0, 0, 0)
        for no frames.  out, when given.

    Raises
    ------
    OSError, ValueError, TruncatedImageError
        As read_packed, for the first frame found bad (unless failures is
        given); ValueError also for a frame of another size than the first
        (each frame's own header is compared, through the open file it is
        decoded from).
    FileNotFoundError
        No file matches the pattern given as paths.
    ValueError
        A name holds a NUL byte (before anything is read, failures or not).
    TypeError
        workers is not an integer, dtype is neither int16 nor uint16, or out
        is not a writable C-contiguous array of dtype.

    See Also
    --------
    iter_packed : one frame after another, for a reduction over a data set
        larger than memory.
    dask_stack : the same stack as a lazy Dask array, for a cluster.

    Examples
    --------
    >>> paths = sorted(glob.glob("crystal_07/frame_*.pck"))
    >>> stack = spotlibs.read_packed_many(paths, progress=True)
    >>> totals = stack.sum(axis=(1, 2))
    """
    names = _file_names(paths)
    threads = _worker_count(workers)
    options = ReadOptions.of(allow_partial, quiet, dtype)
    found: list[Failure] = []
    y, x = _frame_shape(names, None if failures is None else found)
    # Every plane is written, by the loader (as in read_packed) or here.
    result = _stack_for(out, (len(names), y, x) if names else (0, 0, 0), options.pixel)
    stack = result.view(np.int16)
    failed = {index for index, _, _ in found}
    stack[list(failed)] = 0
    bar = _progress_bar(len(names), progress)
    bar.update(len(failed))
    try:
        with ThreadPoolExecutor(max_workers=threads) as pool:
            reads = {pool.submit(_read_frame_into, path, stack[index], options): index
                     for index, path in enumerate(names) if index not in failed}
            for done in as_completed(reads):
                error = done.exception()
                if error is not None:
                    if failures is None or not isinstance(error, Exception):
                        for read in reads:
                            read.cancel()
                        raise error
                    index = reads[done]
                    stack[index] = 0
                    found.append((index, names[index], error))
                bar.update()
    finally:
        bar.close()
    if failures is not None:
        failures.extend(sorted(found, key=lambda failure: failure[0]))
    return result


class _BlockMemory:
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


@overload
def iter_packed(paths: Paths, workers: Optional[int] = ..., *,
                failures: Optional[list[Failure]] = ..., allow_partial: bool = ...,
                quiet: bool = ..., dtype: Int16Like = ...) -> Iterator[NDArray[np.int16]]: ...


@overload
def iter_packed(paths: Paths, workers: Optional[int] = ..., *,
                failures: Optional[list[Failure]] = ..., allow_partial: bool = ...,
                quiet: bool = ..., dtype: UInt16Like) -> Iterator[NDArray[np.uint16]]: ...


@overload
def iter_packed(paths: Paths, workers: Optional[int] = ..., *,
                failures: Optional[list[Failure]] = ..., allow_partial: bool = ...,
                quiet: bool = ..., dtype: DTypeLike) -> Iterator[Frame]: ...


def iter_packed(paths: Paths, workers: Optional[int] = None, *,
                failures: Optional[list[Failure]] = None, allow_partial: bool = False,
                quiet: bool = True, dtype: DTypeLike = np.int16) -> Iterator[NDArray[Any]]:
    """Yields packed frames of one size in order, while the next ones are
    read ahead on a pool of threads.

    However long the data set, and whatever workers asks, it holds no more
    than 2 * min(workers, cores) frames read ahead (cores: those this
    process may run on), besides those the caller keeps: a sum over ten
    thousand frames fits in the memory of a few.  Every frame yielded is an
    array of its own, which the caller may keep; once nothing refers to it
    any more its memory is used again for a frame read later (fresh memory
    for each costs its page faults).  The library calls release the
    interpreter lock, so the reads run beside the caller's own work on each
    frame.

    Parameters
    ----------
    paths : iterable of str or path-like, or str or path-like
        The frames, in order; a lone str or path is the file of that name
        when it exists, else a glob pattern, its matches sorted.
    workers : int, optional
        The number of frames read at once, up to twice the cores this
        process may run on (more can help where each read waits on a
        network file system); by default one for each such core.
    failures : list, optional
        Go on past a frame that cannot be read: (index, path, exception) is
        appended before it is yielded as a frame of zeros.
    allow_partial, quiet, dtype
        As for read_packed_many.

    Yields
    ------
    ndarray of dtype, shape (Y, X)
        Frame i, as read_packed returns it.

    Raises
    ------
    OSError, ValueError, TruncatedImageError
        As read_packed_many, when the iteration reaches a frame found bad
        (unless failures is given); the first frame's size is read at the
        call, and so are the arguments checked.

    See Also
    --------
    read_packed_many : the whole stack in memory at once.
    check_packed : the frames that cannot be read.

    Examples
    --------
    >>> total = 0
    >>> for frame in spotlibs.iter_packed("crystal_07/frame_*.pck"):
    ...     total = total + frame.sum(dtype=np.int64)
    >>> peak = np.zeros((y, x), dtype=np.int16)
    >>> for frame in spotlibs.iter_packed(paths, failures=(failures := [])):
    ...     np.maximum(peak, frame, out=peak)
    """
    names = _file_names(paths)
    reads = _worker_count(workers)
    options = ReadOptions.of(allow_partial, quiet, dtype)
    found: list[Failure] = []
    shape = _frame_shape(names, None if failures is None else found)
    return _read_ahead(names, shape, reads, failures, found, options)


def _read_ahead(paths: list[PathLike], shape: tuple[int, int], workers: int,
                failures: Optional[list[Failure]], found: list[Failure], options: ReadOptions
                ) -> Iterator[NDArray[Any]]:
    """iter_packed's frames; found holds the failures before the frame that
    gave the shape."""
    # Frames beyond two a core would wait for a core, and fill the memory.
    ahead = 2 * min(workers, _usable_cores())
    # The frames read ahead, the one the caller has and the one it had.
    memory = _BlockMemory(keep=ahead + 2)
    failed = {index: error for index, _, error in found}

    def read(path: PathLike) -> NDArray[np.int16]:
        frame = memory.block(shape)
        _read_frame_into(path, frame, options)
        return frame

    with ThreadPoolExecutor(max_workers=min(workers, ahead)) as pool:
        reads: Iterator[tuple[int, PathLike, Optional[Future[NDArray[np.int16]]]]] = (
            (index, path, None if index in failed else pool.submit(read, path))
            for index, path in enumerate(paths))
        pending = collections.deque(itertools.islice(reads, ahead))
        try:
            while pending:
                index, path, future = pending.popleft()
                pending.extend(itertools.islice(reads, 1))
                try:
                    if future is None:
                        raise failed[index]
                    frame = future.result()
                except (OSError, ValueError) as error:
                    if failures is None:
                        raise
                    failures.append((index, path, error))
                    frame = np.zeros(shape, dtype=np.int16)
                yield frame.view(options.pixel)
                del frame
        finally:
            # Stopped early (an error, or a loop left): the reads not yet
            # begun are dropped, those under way awaited.
            for _, _, future in pending:
                if future is not None:
                    future.cancel()


@positional_flags("progress")
def check_packed(paths: Paths, workers: Optional[int] = None, *,
                 progress: bool = False) -> list[Failure]:
    """The packed frames that cannot be read whole, each with the reason.

    Every frame is decoded to its last pixel, on a pool of threads (one a
    core by default), each into memory of its thread's own; frames of any
    size may be mixed.

    Parameters
    ----------
    paths : iterable of str or path-like, or str or path-like
        The frames; a lone str or path is the file of that name when it
        exists, else a glob pattern, its matches sorted.
    workers : int, optional
        The number of threads; by default one for each core this process may
        run on.
    progress : bool, optional
        Show a progress bar (tqdm) on standard error.

    Returns
    -------
    list of (index, path, exception)
        In the order of paths: each frame that read_packed would refuse and
        the exception it would raise (OSError, ValueError,
        TruncatedImageError).  Empty when every frame reads whole.

    Raises
    ------
    FileNotFoundError
        No file matches the pattern given as paths.
    ValueError
        A name holds a NUL byte (before anything is read).

    Examples
    --------
    >>> bad = spotlibs.check_packed("crystal_07/frame_*.pck")
    >>> for index, path, error in bad:
    ...     print(f"{path}: {error}")
    >>> good = sorted(set(glob.glob("crystal_07/frame_*.pck")) - {path for _, path, _ in bad})
    """
    names = _file_names(paths)
    threads = _worker_count(workers)
    buffers = threading.local()

    def check(path: PathLike) -> Optional[Exception]:
        try:
            with PackedFile(path) as packed:
                x, y = packed.header()
                held = getattr(buffers, "pixels", None)
                if held is None or held.size < x * y:
                    held = buffers.pixels = np.empty(x * y, dtype=np.int16)
                packed.read_into(held[:x * y].reshape(y, x))
        except (OSError, ValueError) as error:
            return error
        return None

    bar = _progress_bar(len(names), progress)
    found: list[Failure] = []
    try:
        with ThreadPoolExecutor(max_workers=threads) as pool:
            for index, (path, error) in enumerate(zip(names, pool.map(check, names))):
                if error is not None:
                    found.append((index, path, error))
                bar.update()
    finally:
        bar.close()
    return found


@dataclass(frozen=True)
class _BlockRead:
    """How every block of a Dask stack is read: the frames' shape (Y, X),
    the read options, and whether a bad frame is read as zeros (else its
    error is raised).  Passed whole to each block's task, and to the token
    of the stack's name."""

    shape: tuple[int, int]
    options: ReadOptions
    zero_bad: bool


_block_memory = _BlockMemory()


def _read_block(paths: tuple[str, ...], how: _BlockRead) -> NDArray[Any]:
    """One block of the Dask stack: its frames as an array of shape
    (len(paths), Y, X)."""
    block = _block_memory.block((len(paths), *how.shape))
    for plane, path in zip(block, paths):
        try:
            _read_frame_into(path, plane, how.options)
        except (OSError, ValueError):
            if not how.zero_bad:
                raise
            plane[...] = 0
    return block.view(how.options.pixel)


def _file_state(path: str) -> Optional[tuple[int, ...]]:
    """What changes when a file is written or replaced: its size, its times
    of modification and of status change (ns), its inode and device, as this
    process sees them; None where it cannot look."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino,
            status.st_dev)


def _shape_argument(shape: Any) -> tuple[int, int]:
    """shape= of dask_stack, checked: (Y, X), two integers of 0 or more."""
    try:
        y, x = shape
    except (TypeError, ValueError):
        raise TypeError(f"shape must be (Y, X), two integers, not {shape!r}") from None
    y, x = integer(y, "shape's Y"), integer(x, "shape's X")
    if y < 0 or x < 0:
        raise ValueError(f"shape must not be negative: {shape!r}")
    return y, x


# Dask's guidance for the size of a block.
_BLOCK_BYTES = 128 << 20


@positional_flags("allow_partial", "quiet")
def dask_stack(paths: Paths, *, allow_partial: bool = False, quiet: bool = True,
               frames_per_block: Optional[int] = None, on_error: str = "raise",
               dtype: DTypeLike = np.int16, shape: Optional[tuple[int, int]] = None) -> Any:
    """A data set of packed frames of one size as a lazy Dask array.

    Nothing is read but the header that gives the stack's shape; each block
    of frames is one task, which reads them when a computation needs it,
    into memory that an earlier block of the same size left (on the same
    worker, once nothing sees it any more).  On a dask.distributed cluster
    the tasks run in the workers' processes, which import spotlibs and find
    its libraries there; the paths must name the frames on the workers'
    machines.  Run one worker process a core.

    The names of the blocks (the keys of Dask's graph) hold each file's
    size, times, inode and device as this process sees them: a frame
    written again, or completed, since an earlier stack of the same paths
    was persisted on a cluster, is read again, not taken from that stack.

    Parameters
    ----------
    paths : iterable of str or path-like, or str or path-like
        The frames, in the stack's order; a lone str or path is the file of
        that name when it exists, else a glob pattern, its matches sorted.
    allow_partial, quiet : bool, optional
        As for read_packed_many.
    frames_per_block : int, optional
        Frames a block; by default as many as make about 128 MiB (7 frames
        of 3000 x 3000), so that the scheduler's cost per task stays small
        beside the reads.  1 makes a task of each frame.
    on_error : {"raise", "zero"}, optional
        What computing a block does with a frame that cannot be read, or
        whose own header gives another size than the stack's: raise its
        error (which names the frame), or make it a frame of zeros and go
        on (check_packed lists such frames).
    dtype : {numpy.int16, numpy.uint16}, optional
        As for read_packed_many.
    shape : (int, int), optional
        (Y, X) of every frame: then no header is read here.  By default the
        first frame's, or with on_error="zero" that of the first frame whose
        header can be read ((0, 0) when none can).

    Returns
    -------
    dask.array.Array of dtype, shape (n, Y, X), chunks (frames_per_block, Y, X)
        Computing a block raises as read_packed does for a bad frame in it,
        and ValueError for a frame of another size (unless on_error is
        "zero").

    Raises
    ------
    OSError, ValueError
        The first frame's size cannot be had, as for packed_size (unless
        shape is given, or on_error is "zero"), or a name holds a NUL byte,
        or on_error is neither "raise" nor "zero", or shape is negative.
    FileNotFoundError
        No file matches the pattern given as paths.
    TypeError
        frames_per_block is not an integer, dtype is neither int16 nor
        uint16, or shape is not two integers.
    ImportError
        Dask is not installed (Debian's python3-dask).

    Examples
    --------
    >>> from dask.distributed import Client
    >>> client = Client("scheduler.example.org:8786")  # or Client() for this machine
    >>> stack = spotlibs.dask_stack("shift_12/*/frame_*.pck")
    >>> totals, peaks = dask.compute(stack.sum(axis=(1, 2)), stack.max(axis=(1, 2)))
    """
    try:
        import dask.array as da
        from dask.base import tokenize
    except ImportError:
        raise ImportError("dask_stack needs Dask (Debian's python3-dask)") from None
    names = [os.fspath(path) for path in _file_names(paths)]
    options = ReadOptions.of(allow_partial, quiet, dtype)
    if on_error not in ("raise", "zero"):
        raise ValueError(f'on_error must be "raise" or "zero", not {on_error!r}')
    if frames_per_block is not None and integer(frames_per_block, "frames_per_block") < 1:
        raise ValueError(f"frames_per_block must be at least 1, not {frames_per_block}")
    if shape is not None:
        y, x = _shape_argument(shape)
    elif names:
        y, x = _frame_shape(names, None if on_error == "raise" else [])
    else:
        y, x = 0, 0
    if not names:
        return da.zeros((0, y, x), dtype=options.pixel)
    step = frames_per_block or max(1, _BLOCK_BYTES // max(1, 2 * x * y))
    how = _BlockRead((y, x), options, on_error == "zero")
    name = "read_packed-" + tokenize(how, step, [(path, _file_state(path)) for path in names])
    blocks = [tuple(names[start:start + step]) for start in range(0, len(names), step)]
    graph = {(name, index, 0, 0): (_read_block, block, how) for index, block in enumerate(blocks)}
    return da.Array(graph, name, chunks=(tuple(map(len, blocks)), (y,), (x,)),
                    dtype=options.pixel)
