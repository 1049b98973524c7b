"""A data set followed while it is written: its names, or its pattern, looked
at again and again; each frame read once it is whole and yielded once, while
the next ones are read ahead on a pool of threads."""

from __future__ import annotations

import collections
import enum
import errno
import os
import time
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Iterator, Optional

import numpy as np
from numpy.typing import NDArray

from ._frames import BlockMemory, Failure, Paths, file_state, matches, usable_cores
from ._native import PathLike, file_name
from ._packed import (still_writing_seconds, DamagedImageError, PackedFile, ReadOptions,
                      TruncatedImageError)
from ._series import natural_key

# How often a followed data set is looked at: a glob of its pattern and a
# stat of each frame not yet handled.  The standard library cannot be told of
# a change to a folder (inotify is Linux's own, and not in it), so the
# follower polls; a look at a few thousand names costs a few milliseconds.
POLL_SECONDS = 0.2


class _NoHeaderYet(ValueError):
    """A followed file holds no header line yet."""


class _Kind(enum.Enum):
    """What one read of a frame found."""

    WHOLE = enum.auto()    # every pixel, and the checksum matches where there is one
    WRITING = enum.auto()  # not yet whole: short, no header line yet, or gone
    DAMAGED = enum.auto()  # the checksum does not match: damaged, or rewritten in place
    BAD = enum.auto()      # never whole: the data it seals ends early, another shape...


@dataclass
class _Read:
    """One read of a followed frame: the state of its file just before it,
    what it found, the pixels (whole, or as far as damaged data goes), the
    header's shape (Y, X) and why the frame is not whole."""

    state: Optional[tuple[int, ...]]
    kind: _Kind
    pixels: Optional[NDArray[np.int16]] = None
    shape: Optional[tuple[int, int]] = None
    error: Optional[Exception] = None

    def changed_lately(self) -> bool:
        """Whether the file was modified within still_writing_seconds() of
        now, by its own time of modification, as read_packed judges it."""
        return (self.state is not None and
                time.time_ns() - self.state[1] < still_writing_seconds() * 1e9)


def _read(path: PathLike, memory: BlockMemory, quiet: bool) -> _Read:
    """Reads a followed frame, on a worker thread, and says what it found."""
    state = file_state(os.fspath(path))
    shape = None
    try:
        with PackedFile(path, ReadOptions(quiet=quiet)) as packed:
            if not packed.has_header():
                return _Read(state, _Kind.WRITING, error=_NoHeaderYet(
                    f"no packed image header in {path} yet"))
            x, y = packed.header()
            shape = (y, x)
            pixels = memory.block(shape)
            error = packed.decode_into(pixels)
            if error is None:
                return _Read(state, _Kind.WHOLE, pixels, shape)
            if isinstance(error, DamagedImageError):
                return _Read(state, _Kind.DAMAGED, pixels, shape, error)
            if packed.sealed_whole():
                return _Read(state, _Kind.BAD, pixels, shape, error)
            return _Read(state, _Kind.WRITING, None, shape, error)
    except FileNotFoundError as error:
        return _Read(state, _Kind.WRITING, None, shape, error)
    except (OSError, ValueError) as error:
        return _Read(state, _Kind.BAD, None, shape, error)


@dataclass
class _Frame:
    """A name of the followed data set, as last looked at."""

    path: PathLike
    order: tuple[Any, ...]
    key: str
    state: Optional[tuple[int, ...]] = None
    # The state of the last read, and how many reads saw that state: each
    # state is read twice, once when it is seen and once a look later, so
    # that a piece written in the same tick of the clock as the first look
    # (the same size and times) is read too.
    read_state: Optional[tuple[int, ...]] = None
    reads: int = 0
    last: Optional[_Read] = None
    reading: bool = False

    def wants_reading(self) -> bool:
        return (self.state is not None and not self.reading and
                (self.state != self.read_state or self.reads < 2))


class _Names:
    """What a data set is followed by: a list of names, each waited for, in
    the order given; or a glob pattern, its matches in natural order."""

    def __init__(self, paths: Paths) -> None:
        self.pattern: Optional[str] = None
        self.names: list[PathLike] = []
        self._place: dict[str, int] = {}
        if isinstance(paths, (str, bytes, os.PathLike)):
            name = os.fsdecode(paths)
            file_name(name)
            if os.path.lexists(name):
                self.names, self._place = [name], {name: 0}
            else:
                self.pattern = name
        else:
            for path in paths:
                file_name(path)
                if os.fspath(path) not in self._place:  # each name once
                    self._place[os.fspath(path)] = len(self.names)
                    self.names.append(path)

    def look(self) -> list[PathLike]:
        return list(matches(self.pattern)) if self.pattern is not None else list(self.names)

    def order(self, path: PathLike) -> tuple[Any, ...]:
        """The sort key of a name: natural for a pattern's, else its place."""
        return natural_key(path) if self.pattern is not None else (self._place[os.fspath(path)],)


class Follower:
    """iter_packed(..., follow=True): the frames of a data set as each is
    completed, its read options, its shape (Y, X) once a frame gives it, and
    failures (None: raise)."""

    def __init__(self, paths: Paths, workers: int, failures: Optional[list[Failure]],
                 options: ReadOptions, idle: float, expect: Optional[int]) -> None:
        self._names = _Names(paths)
        self._workers = workers
        self._failures = failures
        self._options = options
        self._idle = idle
        self._expect = expect
        self._shape: Optional[tuple[int, int]] = None
        self._frames: dict[str, _Frame] = {}
        self._handled: set[str] = set()
        self._last_change = time.monotonic()
        self._yielded = 0

    def frames(self) -> Iterator[NDArray[Any]]:
        """The frames: reads submitted in order at each look, judged in the
        order submitted, as many read ahead as iter_packed holds."""
        # Frames beyond two a core would wait for a core, and fill the memory.
        ahead = 2 * min(self._workers, usable_cores())
        memory = BlockMemory(keep=ahead + 2)
        reads: collections.deque[tuple[_Frame, Future[_Read]]] = collections.deque()
        to_read: list[_Frame] = []
        next_look = time.monotonic()
        with ThreadPoolExecutor(max_workers=min(self._workers, ahead)) as pool:
            try:
                while not self._enough():
                    looked = time.monotonic() >= next_look
                    if looked:
                        to_read = self._look()
                        next_look = time.monotonic() + POLL_SECONDS
                    while to_read and len(reads) < ahead:
                        frame = to_read.pop(0)
                        if frame.wants_reading() and self._frames.get(frame.key) is frame:
                            frame.reading = True
                            reads.append((frame, pool.submit(_read, frame.path, memory,
                                                             self._options.quiet)))
                    if reads:
                        frame, future = reads.popleft()
                        yield from self._judge(frame, future.result())
                    elif looked and self._waited_long_enough():
                        break
                    else:
                        time.sleep(max(0.0, next_look - time.monotonic()))
                yield from self._unfinished(memory)
            finally:
                # Stopped early (an error, or a loop left): the reads not yet
                # begun are dropped, those under way awaited.
                for _, future in reads:
                    future.cancel()

    def _enough(self) -> bool:
        """Whether the frames expected, or every name given, are handled."""
        return ((self._expect is not None and len(self._handled) >= self._expect) or
                (self._names.pattern is None and len(self._handled) == len(self._names.names)))

    def _waited_long_enough(self) -> bool:
        """Whether no frame has changed for idle seconds, by the looks."""
        return time.monotonic() - self._last_change >= self._idle

    def _look(self) -> list[_Frame]:
        """Looks at the names: notes new, changed and vanished ones, and
        returns the frames to read, in order (a damaged frame that no longer
        changes is read once more, to be judged for good)."""
        now = time.monotonic()
        listed = {os.fspath(path): path for path in self._names.look()}
        for key in list(self._frames):
            frame = self._frames[key]
            if key not in listed and not frame.reading and self._names.pattern is not None:
                del self._frames[key]  # a name the pattern matched, renamed away
                self._last_change = now
        for key, path in listed.items():
            if key in self._handled:
                continue
            if key not in self._frames:
                self._frames[key] = _Frame(path, self._names.order(path), key)
            frame = self._frames[key]
            state = file_state(key)
            if state != frame.state:
                frame.state, self._last_change = state, now
            last = frame.last
            if (last is not None and last.kind is _Kind.DAMAGED and
                    frame.state == frame.read_state and not last.changed_lately()):
                frame.reads = 0  # no longer changing: read once more, and judged for good
        return sorted((frame for frame in self._frames.values() if frame.wants_reading()),
                      key=lambda frame: frame.order)

    def _judge(self, frame: _Frame, read: _Read) -> Iterator[NDArray[Any]]:
        """Yields the frame when the read found it whole or bad for good;
        else it waits for its file to change."""
        frame.reading = False
        if read.state == frame.read_state:
            frame.reads += 1
        else:
            frame.read_state, frame.reads = read.state, 1
        if read.shape is not None and self._shape is not None and read.shape != self._shape:
            (y, x), (sy, sx) = read.shape, self._shape
            read = _Read(read.state, _Kind.BAD, None, read.shape, ValueError(
                f"packed image {frame.path} is {x} by {y} pixels, not {sx} by {sy} as the "
                "data set's first frame"))
        if read.kind is _Kind.WRITING or (read.kind is _Kind.DAMAGED and
                                          read.changed_lately()):
            frame.last = _Read(read.state, read.kind, None, read.shape, read.error)
            return
        yield self._handle(frame, read.pixels, read.shape, read.error)

    def _handle(self, frame: _Frame, pixels: Optional[NDArray[np.int16]],
                shape: Optional[tuple[int, int]], error: Optional[Exception]) -> NDArray[Any]:
        """The frame as yielded, handled once: its pixels, those allow_partial
        (or, damaged, ignore_checksum) keeps of a frame that is not whole, or
        zeros with its failure noted (raised without failures=)."""
        self._handled.add(frame.key)
        del self._frames[frame.key]
        if self._shape is None and shape is not None:
            self._shape = shape
        if error is not None and not (self._options.accepts(error) and pixels is not None):
            if self._failures is None:
                raise error
            self._failures.append((self._yielded, frame.path, error))
            pixels = np.zeros(self._shape or (0, 0), dtype=np.int16)
        assert pixels is not None
        self._yielded += 1
        return pixels.view(self._options.pixel)

    def _unfinished(self, memory: BlockMemory) -> Iterator[NDArray[Any]]:
        """At the end of the wait, in order, the frames that a read found not
        whole and the names given that never appeared: what allow_partial
        keeps of them, or bad with a reason that says they were still being
        written."""
        if self._enough():
            why = f"the {self._expect} frames expected were handled"
        else:
            why = f"no frame changed for {self._idle:g} s"
        if self._names.pattern is not None and not self._frames and not self._handled:
            raise FileNotFoundError(errno.ENOENT, f"no file matched the pattern before the wait "
                                                  f"ended ({why})", self._names.pattern)
        waited = [frame for frame in self._frames.values()
                  if frame.last is not None or frame.state is None]
        for frame in sorted(waited, key=lambda frame: frame.order):
            shape = self._shape or (frame.last.shape if frame.last else None)
            if self._options.allow_partial and frame.state is not None and shape:
                pixels = memory.block(shape)
                try:
                    with PackedFile(frame.path, self._options) as packed:
                        if packed.header() == shape[::-1]:
                            packed.read_into(pixels)
                            yield self._handle(frame, pixels, shape, None)
                            continue
                except (OSError, ValueError):
                    pass
            yield self._handle(frame, None, None, _still_writing(frame, why))


def _still_writing(frame: _Frame, why: str) -> Exception:
    """Why a frame still not whole at the end of the wait is bad: it was
    still being written then, and what its last read found."""
    if frame.last is None:
        return FileNotFoundError(errno.ENOENT, f"did not appear before the wait ended ({why})",
                                 os.fspath(frame.path))
    last = frame.last.error
    said = f"packed image {frame.path} was still being written when the wait ended ({why})"
    if isinstance(last, TruncatedImageError):
        return TruncatedImageError(f"{said}: it holds {last.count} of its {last.expected} pixels",
                                   last.count, last.expected)
    if isinstance(last, DamagedImageError):
        return DamagedImageError(f"{said}: its checksum did not match its data yet",
                                 last.count, last.expected)
    if isinstance(last, _NoHeaderYet):
        return ValueError(f"{said}: no packed image header yet")
    return TruncatedImageError(said, 0, 0)
