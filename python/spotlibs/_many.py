"""Data sets: many packed frames into one stack, on a pool of threads; one
frame after another, read ahead on a pool of threads; checked on all cores;
or as a lazy Dask array that a cluster computes."""

from __future__ import annotations

import collections
import itertools
import operator
import os
import threading
from concurrent.futures import Future, ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Iterator, Optional, Sequence, overload

import numpy as np
from numpy.typing import DTypeLike, NDArray

from ._deprecated import positional_flags
from ._follow import Follower
from ._frames import (BlockMemory, Failure, Paths, file_names, file_state, read_frame_into,
                      usable_cores, worker_count)
from ._native import PathLike, integer
from ._packed import Frame, PackedFile, ReadOptions, packed_size
from ._series import NumberedSeries, numbered_series

if TYPE_CHECKING:
    from ._packed import Int16Like, UInt16Like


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
                     failures: Optional[list[Failure]] = ..., allow_partial: bool = ..., ignore_checksum: bool = ...,
                     quiet: bool = ..., out: Optional[NDArray[np.int16]] = ...,
                     dtype: Int16Like = ...) -> NDArray[np.int16]: ...


@overload
def read_packed_many(paths: Paths, workers: Optional[int] = ..., *, progress: bool = ...,
                     failures: Optional[list[Failure]] = ..., allow_partial: bool = ..., ignore_checksum: bool = ...,
                     quiet: bool = ..., out: Optional[NDArray[np.uint16]] = ...,
                     dtype: UInt16Like) -> NDArray[np.uint16]: ...


@overload
def read_packed_many(paths: Paths, workers: Optional[int] = ..., *, progress: bool = ...,
                     failures: Optional[list[Failure]] = ..., allow_partial: bool = ..., ignore_checksum: bool = ...,
                     quiet: bool = ..., out: Optional[NDArray[Any]] = ...,
                     dtype: DTypeLike) -> Frame: ...


@positional_flags("progress")
def read_packed_many(paths: Paths, workers: Optional[int] = None, *, progress: bool = False,
                     failures: Optional[list[Failure]] = None, allow_partial: bool = False,
                     ignore_checksum: bool = False,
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
        matches in natural order (``img_2`` before ``img_10``, see
        natural_key).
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
    ignore_checksum : bool, optional
        Keep the pixels of a damaged frame, as read_packed does.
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
    >>> paths = sorted(glob.glob("crystal_07/frame_*.pck"), key=spotlibs.natural_key)
    >>> stack = spotlibs.read_packed_many(paths, progress=True)
    >>> totals = stack.sum(axis=(1, 2))
    """
    names = file_names(paths)
    threads = worker_count(workers)
    options = ReadOptions.of(allow_partial, quiet, dtype, ignore_checksum)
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
            reads = {pool.submit(read_frame_into, path, stack[index], options): index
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


@overload
def iter_packed(paths: Paths, workers: Optional[int] = ..., *,
                failures: Optional[list[Failure]] = ..., allow_partial: bool = ..., ignore_checksum: bool = ...,
                quiet: bool = ..., dtype: Int16Like = ..., follow: bool = ...,
                idle: float = ..., expect: Optional[int] = ...) -> Iterator[NDArray[np.int16]]: ...


@overload
def iter_packed(paths: Paths, workers: Optional[int] = ..., *,
                failures: Optional[list[Failure]] = ..., allow_partial: bool = ..., ignore_checksum: bool = ...,
                quiet: bool = ..., dtype: UInt16Like, follow: bool = ...,
                idle: float = ..., expect: Optional[int] = ...) -> Iterator[NDArray[np.uint16]]: ...


@overload
def iter_packed(paths: Paths, workers: Optional[int] = ..., *,
                failures: Optional[list[Failure]] = ..., allow_partial: bool = ..., ignore_checksum: bool = ...,
                quiet: bool = ..., dtype: DTypeLike, follow: bool = ...,
                idle: float = ..., expect: Optional[int] = ...) -> Iterator[Frame]: ...


def iter_packed(paths: Paths, workers: Optional[int] = None, *,
                failures: Optional[list[Failure]] = None, allow_partial: bool = False,
                     ignore_checksum: bool = False,
                quiet: bool = True, dtype: DTypeLike = np.int16, follow: bool = False,
                idle: float = 30, expect: Optional[int] = None) -> Iterator[NDArray[Any]]:
    """Yields packed frames of one size in order, while the next ones are
    read ahead on a pool of threads; with follow, each as it is completed
    while the data set is written.

    However long the data set, and whatever workers asks, it holds no more
    than 2 * min(workers, cores) frames read ahead (cores: those this
    process may run on), besides those the caller keeps: a sum over ten
    thousand frames fits in the memory of a few.  Every frame yielded is an
    array of its own, which the caller may keep; once nothing refers to it
    any more its memory is used again for a frame read later (fresh memory
    for each costs its page faults).  The library calls release the
    interpreter lock, so the reads run beside the caller's own work on each
    frame.

    With follow=True the names, or the pattern, are looked at again and
    again (every 0.2 s: the standard library has no way to be told of a
    change, so the folder is polled) until expect frames are handled or no
    frame has changed for idle seconds.  Each frame is yielded once, whole:
    a frame renamed into place as soon as it is seen, a frame written in
    place in pieces once every pixel is there and, where it is sealed, its
    checksum matches.  Frames come in the order they are completed; those
    found complete at the same look come in natural order (for a pattern)
    or in the order given (for a list).  A frame that is completed after
    one that sorts after it (another writer was faster, or it was written
    again) comes then, later: none is skipped, none comes twice.  A frame
    that reads whole but of another shape than the first frame's, or whose
    data ends before its last pixel although its checksum matches, is bad
    at once; one whose checksum does not match is bad once it has not
    changed for the library's still-writing age (5 s).  A frame still not whole when the
    wait ends, and a name given that never appeared, are bad then, with a
    reason that says the frame was still being written.

    Parameters
    ----------
    paths : iterable of str or path-like, or str or path-like
        The frames, in order; a lone str or path is the file of that name
        when it exists, else a glob pattern, its matches in natural order
        (``img_2`` before ``img_10``, see natural_key).
    workers : int, optional
        The number of frames read at once, up to twice the cores this
        process may run on (more can help where each read waits on a
        network file system); by default one for each such core.
    failures : list, optional
        Go on past a frame that cannot be read: (index, path, exception) is
        appended before it is yielded as a frame of zeros; index is the
        frame's place in the iteration.
    allow_partial, ignore_checksum, quiet, dtype
        As for read_packed_many.  With follow, allow_partial yields what a
        frame still incomplete when the wait ends holds (and a damaged
        frame's pixels), rather than call it bad; quiet=False prints the
        library's lines at every look at a frame that is not yet whole.
    follow : bool, optional
        Follow the data set while it is written, as above.  A pattern that
        matches nothing yet is waited for.
    idle : float, optional
        With follow, the seconds without a change to any frame not yet
        handled (a frame appearing, growing, replaced) after which the wait
        ends.
    expect : int, optional
        With follow, the number of frames the data set holds: the wait ends
        once that many are handled (yielded whole, or bad for good).  A list
        of names ends once each is handled.

    Yields
    ------
    ndarray of dtype, shape (Y, X)
        Frame i, as read_packed returns it.

    Raises
    ------
    OSError, ValueError, TruncatedImageError, DamagedImageError
        As read_packed_many, when the iteration reaches a frame found bad
        (unless failures is given); the first frame's size is read at the
        call (without follow), and so are the arguments checked.
    FileNotFoundError
        No file matches the pattern: at the call, or with follow when the
        wait ends before any file matched.

    See Also
    --------
    read_packed_many : the whole stack in memory at once.
    check_packed : the frames that cannot be read, and the numbers missing.

    Examples
    --------
    >>> total = 0
    >>> for frame in spotlibs.iter_packed("crystal_07/frame_*.pck"):
    ...     total = total + frame.sum(dtype=np.int64)
    >>> peak = np.zeros((y, x), dtype=np.int16)
    >>> for frame in spotlibs.iter_packed(paths, failures=(failures := [])):
    ...     np.maximum(peak, frame, out=peak)
    >>> for frame in spotlibs.iter_packed("run_12/frame_*.pck", follow=True, expect=3600,
    ...                                   failures=(failures := [])):
    ...     np.maximum(peak, frame, out=peak)  # while the detector writes them
    """
    reads = worker_count(workers)
    options = ReadOptions.of(allow_partial, quiet, dtype, ignore_checksum)
    if follow:
        follower = Follower(paths, reads, failures, options, _idle_argument(idle),
                            _expect_argument(expect))
        return follower.frames()
    if expect is not None:
        raise ValueError("expect= is for follow=True")
    names = file_names(paths)
    found: list[Failure] = []
    shape = _frame_shape(names, None if failures is None else found)
    return _read_ahead(names, shape, reads, failures, found, options)


def _idle_argument(idle: Any) -> float:
    """idle= of iter_packed, checked: seconds, 0 or more."""
    if isinstance(idle, bool) or not isinstance(idle, (int, float, np.integer, np.floating)):
        raise TypeError(f"idle must be a number of seconds, not {type(idle).__name__}")
    if not idle >= 0:
        raise ValueError(f"idle must be 0 or more seconds, not {idle}")
    return float(idle)


def _expect_argument(expect: Any) -> Optional[int]:
    """expect= of iter_packed, checked: None, or a number of frames of 1 or more."""
    if expect is None:
        return None
    if integer(expect, "expect") < 1:
        raise ValueError(f"expect must be at least 1, not {expect}")
    return integer(expect, "expect")


def _read_ahead(paths: list[PathLike], shape: tuple[int, int], workers: int,
                failures: Optional[list[Failure]], found: list[Failure], options: ReadOptions
                ) -> Iterator[NDArray[Any]]:
    """iter_packed's frames; found holds the failures before the frame that
    gave the shape."""
    # Frames beyond two a core would wait for a core, and fill the memory.
    ahead = 2 * min(workers, usable_cores())
    # The frames read ahead, the one the caller has and the one it had.
    memory = BlockMemory(keep=ahead + 2)
    failed = {index: error for index, _, error in found}

    def read(path: PathLike) -> NDArray[np.int16]:
        frame = memory.block(shape)
        read_frame_into(path, frame, options)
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


class CheckReport(list[Failure]):
    """What check_packed finds: the frames that cannot be read whole, as a
    list of (index, path, exception) in the order of the paths, with what
    it found of the set as attributes.

    Attributes
    ----------
    shape : (int, int) or None
        (Y, X) of the set: the most common shape among the frames whose
        header can be read (on a tie, that of the first such frame); None
        when no header can be read, or with same_shape=False.
    good : list of path
        The frames that read whole (and of the set's shape), in the order
        of the paths: the data set to compute on.
    series : list of NumberedSeries
        The numbered series among the names (names that differ only in
        their last run of digits), each with the numbers missing between
        its first and its last; ``str()`` of one says it as spotimage does,
        ``"frame_####.pck: 51-53, 60 missing of 1-200"``.
    """

    def __init__(self, failures: Iterable[Failure] = (), *,
                 shape: Optional[tuple[int, int]] = None, good: Iterable[PathLike] = (),
                 series: Iterable[NumberedSeries] = ()) -> None:
        super().__init__(failures)
        self.shape = shape
        self.good = list(good)
        self.series = list(series)

    @property
    def missing(self) -> list[NumberedSeries]:
        """The series that lack numbers between their first and last."""
        return [series for series in self.series if series.missing]


def _set_shape(shapes: Iterable[Optional[tuple[int, int]]]) -> Optional[tuple[int, int]]:
    """The most common of the shapes that are known, the first of them on a
    tie (Counter keeps the order in which it first met each); None for none."""
    counted = collections.Counter(shape for shape in shapes if shape is not None)
    return counted.most_common(1)[0][0] if counted else None


@positional_flags("progress")
def check_packed(paths: Paths, workers: Optional[int] = None, *,
                 progress: bool = False, same_shape: bool = True) -> CheckReport:
    """The packed frames of a set that cannot be read whole, each with the
    reason, and the numbers missing from its numbered series.

    Every frame is decoded to its last pixel (its checksum verified where
    our writers sealed it), on a pool of threads (one a core by default),
    each into memory of its thread's own.  The set is judged as a whole: a
    frame of another shape than the set's is bad.

    Parameters
    ----------
    paths : iterable of str or path-like, or str or path-like
        The frames; a lone str or path is the file of that name when it
        exists, else a glob pattern, its matches in natural order.
    workers : int, optional
        The number of threads; by default one for each core this process may
        run on.
    progress : bool, optional
        Show a progress bar (tqdm) on standard error.
    same_shape : bool, optional
        Judge the set: a frame whose shape is not the set's, the most
        common shape among the frames whose header can be read (on a tie,
        that of the first of them in the order of paths), is bad, with a
        ValueError naming both shapes.  False judges each frame alone.

    Returns
    -------
    CheckReport
        A list of (index, path, exception), in the order of paths: each
        frame that read_packed would refuse and the exception it would raise
        (OSError, ValueError, TruncatedImageError, DamagedImageError), or of
        another shape; empty when every frame reads whole.  Its attributes:
        shape, the set's (Y, X); good, the frames that read whole; series,
        the numbered series among the names with the numbers missing from
        each (missing: those that lack any).

    Raises
    ------
    FileNotFoundError
        No file matches the pattern given as paths.
    ValueError
        A name holds a NUL byte (before anything is read).

    Notes
    -----
    A numbered series is made of the names (as given, folders included)
    that are the same once their last run of digits is taken out, with two
    or more distinct numbers there (a run of more than 18 digits is no
    number); its pattern shows that run as '#' repeated to its length when
    every member's run has the same length, else as one '#'.  The numbers
    between its least and its greatest that no name holds are missing.
    spotimage check reports the same.

    Examples
    --------
    >>> report = spotlibs.check_packed("crystal_07/frame_*.pck")
    >>> for index, path, error in report:
    ...     print(f"{path}: {error}")
    >>> for series in report.missing:
    ...     print(series)  # crystal_07/frame_####.pck: 51-53, 60 missing of 1-200
    >>> stack = spotlibs.dask_stack(report.good)
    """
    names = file_names(paths)
    threads = worker_count(workers)
    buffers = threading.local()

    def check(path: PathLike) -> tuple[Optional[tuple[int, int]], Optional[Exception]]:
        """The frame's shape (Y, X) when its header reads, and why it
        cannot be read whole."""
        shape = None
        try:
            with PackedFile(path) as packed:
                x, y = packed.header()
                shape = y, x
                held = getattr(buffers, "pixels", None)
                if held is None or held.size < x * y:
                    held = buffers.pixels = np.empty(x * y, dtype=np.int16)
                packed.read_into(held[:x * y].reshape(y, x))
        except (OSError, ValueError) as error:
            return shape, error
        return shape, None

    bar = _progress_bar(len(names), progress)
    try:
        with ThreadPoolExecutor(max_workers=threads) as pool:
            checked = []
            for result in pool.map(check, names):
                checked.append(result)
                bar.update()
    finally:
        bar.close()
    shape = _set_shape(shape for shape, _ in checked) if same_shape else None
    found: list[Failure] = []
    good: list[PathLike] = []
    for index, (path, (own, error)) in enumerate(zip(names, checked)):
        if error is None and own is not None and shape is not None and own != shape:
            error = ValueError(f"packed image {path} is {own[1]} x {own[0]} pixels, not the "
                               f"set's {shape[1]} x {shape[0]}")
        if error is None:
            good.append(path)
        else:
            found.append((index, path, error))
    return CheckReport(found, shape=shape, good=good, series=numbered_series(names))


@dataclass(frozen=True)
class _BlockRead:
    """How every block of a Dask stack is read: the frames' shape (Y, X),
    the read options, and whether a bad frame is read as zeros (else its
    error is raised).  Passed whole to each block's task, and to the token
    of the stack's name."""

    shape: tuple[int, int]
    options: ReadOptions
    zero_bad: bool


_block_memory = BlockMemory()


def _read_block(paths: tuple[str, ...], how: _BlockRead) -> NDArray[Any]:
    """One block of the Dask stack: its frames as an array of shape
    (len(paths), Y, X)."""
    block = _block_memory.block((len(paths), *how.shape))
    for plane, path in zip(block, paths):
        try:
            read_frame_into(path, plane, how.options)
        except (OSError, ValueError):
            if not how.zero_bad:
                raise
            plane[...] = 0
    return block.view(how.options.pixel)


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
               ignore_checksum: bool = False,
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
        that name when it exists, else a glob pattern, its matches in
        natural order.
    allow_partial, ignore_checksum, quiet : bool, optional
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
    da, tokenize = _dask("dask_stack")
    if frames_per_block is not None and integer(frames_per_block, "frames_per_block") < 1:
        raise ValueError(f"frames_per_block must be at least 1, not {frames_per_block}")
    names, how = _dask_read(paths, allow_partial, ignore_checksum, quiet, on_error, dtype, shape)
    y, x = how.shape
    if not names:
        return da.zeros((0, y, x), dtype=how.options.pixel)
    step = frames_per_block or max(1, _BLOCK_BYTES // max(1, 2 * x * y))
    name = "read_packed-" + tokenize(how, step, [(path, file_state(path)) for path in names])
    blocks = [tuple(names[start:start + step]) for start in range(0, len(names), step)]
    graph = {(name, index, 0, 0): (_read_block, block, how) for index, block in enumerate(blocks)}
    return da.Array(graph, name, chunks=(tuple(map(len, blocks)), (y,), (x,)),
                    dtype=how.options.pixel)


def _dask(function: str) -> tuple[Any, Any]:
    """dask.array and dask.base.tokenize; ImportError naming function and
    the package that brings them."""
    try:
        import dask.array as da
        from dask.base import tokenize
    except ImportError:
        raise ImportError(f"{function} needs Dask (Debian's python3-dask)") from None
    return da, tokenize


def _dask_read(paths: Paths, allow_partial: bool, ignore_checksum: bool, quiet: bool, on_error: str,
               dtype: DTypeLike,
               shape: Optional[tuple[int, int]]) -> tuple[list[str], _BlockRead]:
    """The frames of a Dask graph and how its tasks read them, from the
    arguments dask_stack and dask_reduce share, checked; the shape is read
    from the frames unless given."""
    names = [os.fspath(path) for path in file_names(paths)]
    options = ReadOptions.of(allow_partial, quiet, dtype, ignore_checksum)
    if on_error not in ("raise", "zero"):
        raise ValueError(f'on_error must be "raise" or "zero", not {on_error!r}')
    if shape is not None:
        y, x = _shape_argument(shape)
    elif names:
        y, x = _frame_shape(names, None if on_error == "raise" else [])
    else:
        y, x = 0, 0
    return names, _BlockRead((y, x), options, on_error == "zero")


def _fold(paths: tuple[str, ...], how: _BlockRead,
          folds: tuple[tuple[Any, np.dtype[Any]], ...]) -> Optional[list[NDArray[Any]]]:
    """One lane of dask_reduce: its frames read one after another into one
    frame's memory, each folded into the accumulators in place; None for no
    frames."""
    frame = _block_memory.block(how.shape)
    pixels = frame.view(how.options.pixel)
    accumulators: Optional[list[NDArray[Any]]] = None
    for path in paths:
        try:
            read_frame_into(path, frame, how.options)
        except (OSError, ValueError):
            if not how.zero_bad:
                raise
            frame[...] = 0
        if accumulators is None:
            accumulators = [pixels.astype(dtype) for _, dtype in folds]
        else:
            for accumulator, (ufunc, _) in zip(accumulators, folds):
                ufunc(accumulator, pixels, out=accumulator)
    return accumulators


def _fold_lanes(lanes: list[Optional[list[NDArray[Any]]]],
                folds: tuple[tuple[Any, np.dtype[Any]], ...]) -> list[NDArray[Any]]:
    """The lanes' accumulators folded into the first's, in place."""
    done = [lane for lane in lanes if lane is not None]
    for lane in done[1:]:
        for accumulator, other, (ufunc, _) in zip(done[0], lane, folds):
            ufunc(accumulator, other, out=accumulator)
    return done[0]


def _lane_count(lanes: Optional[int]) -> int:
    """lanes= of dask_reduce, checked; by default the threads of the
    workers of the current dask.distributed client, else the cores this
    process may run on (Dask's threads)."""
    if lanes is not None:
        if integer(lanes, "lanes") < 1:
            raise ValueError(f"lanes must be at least 1, not {lanes}")
        return integer(lanes, "lanes")
    try:
        from distributed import default_client
        threads: int = sum(default_client().nthreads().values())
        return max(1, threads)
    except (ImportError, ValueError):
        return usable_cores()


def dask_reduce(paths: Paths, ufuncs: Sequence[Any], *,
                out_dtypes: Optional[Sequence[DTypeLike]] = None, lanes: Optional[int] = None,
                allow_partial: bool = False, ignore_checksum: bool = False, quiet: bool = True,
                on_error: str = "raise",
                dtype: DTypeLike = np.int16, shape: Optional[tuple[int, int]] = None
                ) -> list[Any]:
    """Reductions of a data set along its frames, pixel by pixel (a sum or
    maximum over a stack), as lazy Dask arrays that accumulate in place on
    each worker.

    ``dask_reduce(paths, [np.add, np.maximum], out_dtypes=[np.int64, None])``
    gives what ``stack.sum(axis=0, dtype=np.int64)`` and
    ``stack.max(axis=0)`` of ``stack = dask_stack(paths)`` give, in one pass
    over the frames and in less time: the frames are split into lanes of
    consecutive frames, one task each, and a lane's task reads its frames one
    after another into one frame's memory and folds each into its
    accumulators in place, as a loop does (``np.add(total, frame,
    out=total)``); the lanes' accumulators are then folded into one.  A
    reduction of the stack's blocks instead makes each block's partial
    result in fresh memory, moves it between the workers and adds them up in
    steps (docs/speed.md has the figures).  Run one lane a core: one a
    worker thread.

    Parameters
    ----------
    paths : iterable of str or path-like, or str or path-like
        As for dask_stack.
    ufuncs : sequence of numpy.ufunc
        Binary ufuncs, each folding a frame into its accumulator:
        ``np.add``, ``np.maximum``, ``np.minimum``, ``np.bitwise_or``...
    out_dtypes : sequence of dtype or None, optional
        The type of each accumulator (None: the frames' dtype); np.int64
        for a sum, whose int16 frames would overflow.
    lanes : int, optional
        Tasks that read and fold side by side; by default the threads of
        the workers of the current dask.distributed client (one lane each),
        else the cores this process may run on.
    allow_partial, ignore_checksum, quiet, on_error, dtype, shape
        As for dask_stack: a frame that cannot be read raises its error
        when computed, or with on_error="zero" is folded in as zeros.

    Returns
    -------
    list of dask.array.Array, shape (Y, X)
        One for each ufunc, of its out_dtype; computed together
        (``dask.compute(*arrays)``) they share the reads.

    Raises
    ------
    ValueError
        No frames (a reduction such as the maximum has no value for none),
        lanes is below 1, out_dtypes is not as long as ufuncs, or as for
        dask_stack.
    TypeError
        A ufunc takes other than two inputs, or as for dask_stack.
    ImportError
        Dask is not installed (Debian's python3-dask).

    Examples
    --------
    >>> total, peak = dask.compute(*spotlibs.dask_reduce(
    ...     "shift_12/*/frame_*.pck", [np.add, np.maximum], out_dtypes=[np.int64, None]))
    >>> mean = total / n
    """
    da, tokenize = _dask("dask_reduce")
    names, how = _dask_read(paths, allow_partial, ignore_checksum, quiet, on_error, dtype, shape)
    if not names:
        raise ValueError("dask_reduce needs at least one frame")
    types: list[DTypeLike] = [None] * len(ufuncs) if out_dtypes is None else list(out_dtypes)
    if len(types) != len(ufuncs):
        raise ValueError(f"out_dtypes must hold one dtype for each of the {len(ufuncs)} ufuncs, "
                         f"not {len(types)}")
    for ufunc in ufuncs:
        if not isinstance(ufunc, np.ufunc) or ufunc.nin != 2:
            raise TypeError(f"ufuncs must be binary numpy ufuncs (np.add, np.maximum...), not "
                            f"{ufunc!r}")
    folds = tuple((ufunc, np.dtype(how.options.pixel if kind is None else kind))
                  for ufunc, kind in zip(ufuncs, types))
    count = min(_lane_count(lanes), len(names))
    # Consecutive frames a lane: as many frames in each, give or take one.
    bounds = [len(names) * lane // count for lane in range(count + 1)]
    token = tokenize(how, [(ufunc.__name__, kind.str) for ufunc, kind in folds], count,
                     [(path, file_state(path)) for path in names])
    graph: dict[Any, Any] = {
        ("reduce_packed-lane-" + token, lane): (_fold, tuple(names[start:end]), how, folds)
        for lane, (start, end) in enumerate(zip(bounds, bounds[1:]))}
    graph["reduce_packed-" + token] = (_fold_lanes, list(graph), folds)
    arrays = []
    for index, (ufunc, kind) in enumerate(folds):
        name = f"reduce_packed-{ufunc.__name__}-{index}-{token}"
        graph[(name, 0, 0)] = (operator.getitem, "reduce_packed-" + token, index)
        arrays.append(da.Array(dict(graph), name, chunks=((how.shape[0],), (how.shape[1],)),
                               dtype=kind))
    return arrays
