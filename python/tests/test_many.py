"""Many frames: read_packed_many and iter_packed on a pool of threads,
check_packed, and dask_stack on a LocalCluster of two worker processes,
against serial reads; and a frame renamed over while every reader loads
it."""

import collections
import os
import re
import subprocess
import sys
import time
import tracemalloc

import numpy as np
import pytest

import spotlibs
from conftest import stdout_lines

SHAPE = (48, 64)  # (Y, X)


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    """Paths of ten generated frames, with dead (negative), overloaded and
    background pixels, and their pixels."""
    folder = tmp_path_factory.mktemp("frames")
    rng = np.random.default_rng(13)
    images = rng.poisson(40, size=(10, *SHAPE)).astype(np.int16)
    images[:, 5, ::7] = -1
    images[:, 20, 30] = 32767
    images[3] += rng.integers(-32000, 32000, size=SHAPE, dtype=np.int16) // 2
    paths = []
    for index, image in enumerate(images):
        paths.append(folder / f"frame_{index:03d}.pck")
        spotlibs.write_packed(paths[-1], image)
    return paths, images


@pytest.fixture(scope="module")
def bad_frames(frames, tmp_path_factory):
    """A missing frame, a truncated one and one of another size, each with
    the exception that reading it raises."""
    folder = tmp_path_factory.mktemp("bad")
    truncated = folder / "truncated.pck"
    truncated.write_bytes(frames[0][0].read_bytes()[:-200])  # frame 0, cut short
    hour_ago = time.time() - 3600  # long ago: not still being written
    os.utime(truncated, (hour_ago, hour_ago))
    other_size = folder / "other_size.pck"
    spotlibs.write_packed(other_size, np.zeros((SHAPE[0], SHAPE[1] + 1), dtype=np.int16))
    return [(folder / "missing.pck", FileNotFoundError, "missing.pck"),
            (truncated, spotlibs.TruncatedImageError, "truncated.pck is truncated"),
            (other_size, ValueError, "other_size.pck is 65 by 48 pixels, not 64 by 48 as the "
                                     "stack's first frame")]


@pytest.mark.parametrize("workers", [None, 1, 3])
def test_read_packed_many_stacks_the_frames(frames, workers):
    paths, images = frames
    stack = spotlibs.read_packed_many(paths, workers=workers)
    assert stack.dtype == np.int16 and stack.shape == images.shape
    np.testing.assert_array_equal(stack, images)
    np.testing.assert_array_equal(spotlibs.read_packed_many(map(str, paths[::-1]), workers),
                                  images[::-1])


def test_read_packed_many_without_frames():
    assert spotlibs.read_packed_many([]).shape == (0, 0, 0)


def test_read_packed_many_raises_on_a_bad_frame(frames, bad_frames):
    paths, _ = frames
    for path, error, text in bad_frames:
        with pytest.raises(error, match=text):
            spotlibs.read_packed_many(paths[:4] + [path] + paths[4:], workers=2)
    # ...the first frame included, whose size query gives the stack's shape
    with pytest.raises(FileNotFoundError):
        spotlibs.read_packed_many([bad_frames[0][0]] + paths)


def test_read_packed_many_collects_failures(frames, bad_frames):
    paths, images = frames
    # Bad frames first, in the middle and last: the stack takes its shape
    # from the first good one, and the failures come in the stack's order.
    bad = [path for path, _, _ in bad_frames]
    order = [bad[0], paths[0], paths[1], bad[1], paths[2], bad[2]]
    failures = []
    stack = spotlibs.read_packed_many(order, workers=2, failures=failures)
    assert [(index, path, type(error)) for index, path, error in failures] == [
        (index, path, error) for index, (path, error, _) in zip((0, 3, 5), bad_frames)]
    np.testing.assert_array_equal(stack[[1, 2, 4]], images[:3])
    np.testing.assert_array_equal(stack[[0, 3, 5]], 0)
    # allow_partial keeps what the truncated frame holds
    failures = []
    stack = spotlibs.read_packed_many(order, failures=failures, allow_partial=True)
    assert [index for index, _, _ in failures] == [0, 5]
    held = stack[3].ravel() != 0
    assert 0 < held.sum() < stack[3].size
    np.testing.assert_array_equal(stack[3].ravel()[held], images[0].ravel()[held])


def test_read_packed_many_into_out(frames):
    paths, images = frames
    out = np.full(images.shape, 7, dtype=np.int16)
    assert spotlibs.read_packed_many(paths, out=out) is out
    np.testing.assert_array_equal(out, images)


@pytest.mark.parametrize("error, text, kwargs", [
    (TypeError, "workers must be an integer, not float", {"workers": 2.0}),
    (ValueError, "workers must be at least 1, not 0", {"workers": 0}),
    (TypeError, "out must be a writable C-contiguous int16 array",
     {"out": np.zeros((10, *SHAPE), dtype=np.int32)}),
    (TypeError, "out must be a writable C-contiguous int16 array",
     {"out": np.zeros((10, SHAPE[1], SHAPE[0]), dtype=np.int16).transpose(0, 2, 1)}),
    (ValueError, r"out must be of shape \(n, Y, X\) = \(10, 48, 64\), not \(10, 64, 48\)",
     {"out": np.zeros((10, SHAPE[1], SHAPE[0]), dtype=np.int16)}),
])
def test_read_packed_many_arguments_it_cannot_take(frames, error, text, kwargs):
    with pytest.raises(error, match=text):
        spotlibs.read_packed_many(frames[0], **kwargs)


def test_read_packed_many_unsigned(frames):
    paths, images = frames
    out = np.empty(images.shape, dtype=np.uint16)
    assert spotlibs.read_packed_many(paths, dtype=np.uint16, out=out) is out
    np.testing.assert_array_equal(out, images.view(np.uint16))
    with pytest.raises(TypeError, match="out must be a writable C-contiguous uint16 array"):
        spotlibs.read_packed_many(paths, dtype="uint16", out=images.copy())
    with pytest.raises(TypeError, match=r"dtype must be int16 or uint16 \(the same 16 bits\), "
                                        "not int32"):
        spotlibs.read_packed_many(paths, dtype=np.int32)


def test_read_packed_many_progress_and_printing(frames, capsys):
    paths, _ = frames
    with stdout_lines() as printed:
        spotlibs.read_packed_many(paths, progress=True)
    assert printed == []
    assert f"{len(paths)}/{len(paths)}" in capsys.readouterr().err
    with stdout_lines() as printed:
        spotlibs.read_packed_many(paths, quiet=False)
    assert sorted(printed) == [f"Filename = {path}" for path in paths]


@pytest.mark.parametrize("workers", [None, 1, 3])
def test_iter_packed_yields_the_frames_in_order(frames, workers):
    paths, images = frames
    # Every frame kept: none is overwritten by a later one.
    kept = list(spotlibs.iter_packed(paths, workers))
    np.testing.assert_array_equal(kept, images)
    assert all(frame.dtype == np.int16 and frame.flags.writeable for frame in kept)
    unsigned = list(spotlibs.iter_packed(paths[::-1], workers, dtype=np.uint16))
    np.testing.assert_array_equal(unsigned, images[::-1].view(np.uint16))


@pytest.mark.parametrize("workers", [2, 1000])
def test_iter_packed_holds_a_few_frames_whatever_the_length(tmp_path, workers):
    # Frames large enough that they, not the bookkeeping, make the peak.
    images = np.arange(3 * 300 * 400, dtype=np.int16).reshape(3, 300, 400)
    paths = [tmp_path / f"frame_{index}.pck" for index in range(3)]
    for path, image in zip(paths, images):
        spotlibs.write_packed(path, image)
    total = np.zeros(images.shape[1:], dtype=np.int64)
    # Two a core at most, whatever workers asks: with 1000 the old code held
    # every frame of these 300.
    ahead = 2 * min(workers, len(os.sched_getaffinity(0)))
    tracemalloc.start()
    try:
        for frame in spotlibs.iter_packed(paths * 100, workers=workers):
            total += frame
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(total, 100 * images.sum(axis=0, dtype=np.int64))
    # Of 300 frames: those read ahead, the caller's and the one it let go.
    assert peak < (ahead + 3) * images[0].nbytes, f"{peak / images[0].nbytes:.1f} frames"


def test_iter_packed_bad_frames(frames, bad_frames):
    paths, images = frames
    bad = [path for path, _, _ in bad_frames]
    order = [bad[0], paths[0], bad[1], paths[1], bad[2]]
    # Raised when the iteration reaches the frame, after the good ones
    # before it; the first frame's size is read at the call.
    with pytest.raises(FileNotFoundError, match="missing.pck"):
        spotlibs.iter_packed(order)
    for path, error, text in bad_frames[1:]:
        frames_read = spotlibs.iter_packed(paths[:3] + [path] + paths[3:], workers=2)
        np.testing.assert_array_equal([next(frames_read) for _ in range(3)], images[:3])
        with pytest.raises(error, match=text):
            next(frames_read)
    failures = []
    kept = list(spotlibs.iter_packed(order, workers=2, failures=failures))
    assert [(index, path, type(error)) for index, path, error in failures] == [
        (index, path, error) for index, (path, error, _) in zip((0, 2, 4), bad_frames)]
    np.testing.assert_array_equal([kept[1], kept[3]], images[:2])
    np.testing.assert_array_equal([kept[0], kept[2], kept[4]], 0)


def test_iter_packed_left_early(frames):
    paths, images = frames
    frames_read = spotlibs.iter_packed(paths * 10, workers=2)
    first = next(frames_read)
    frames_read.close()  # the reads under way are awaited, the rest dropped
    np.testing.assert_array_equal(first, images[0])


def test_check_packed_lists_the_frames_that_cannot_be_read(frames, bad_frames, tmp_path):
    paths, _ = frames
    garbage = tmp_path / "garbage.pck"
    garbage.write_bytes(b"not a packed image\n" * 10)
    missing, truncated, other_size = (path for path, _, _ in bad_frames)
    # Frames of other sizes are whole frames.
    order = [missing, paths[0], other_size, truncated, paths[1], garbage]
    for workers in (None, 1, 3):
        found = spotlibs.check_packed(order, workers)
        assert [(index, path, type(error)) for index, path, error in found] == [
            (0, missing, FileNotFoundError), (3, truncated, spotlibs.TruncatedImageError),
            (5, garbage, ValueError)]
        assert "no packed image header in" in str(found[2][2])
    assert spotlibs.check_packed(paths) == []


def check_all(pattern):
    return spotlibs.check_packed(pattern)


@pytest.mark.parametrize("read", [
    spotlibs.read_packed_many,
    lambda pattern: list(spotlibs.iter_packed(pattern)),
    lambda pattern: spotlibs.dask_stack(pattern).compute(scheduler="synchronous"),
    check_all,
], ids=["read_packed_many", "iter_packed", "dask_stack", "check_packed"])
def test_a_lone_path_is_a_glob_pattern(frames, read):
    paths, images = frames
    folder = paths[0].parent
    for pattern, indices in [(folder / "frame_*.pck", range(10)),
                             (str(folder / "frame_*.tif"), []),
                             (str(folder / "frame_00[2-4].pck"), [2, 3, 4]),
                             (paths[5], [5])]:
        if not indices:
            with pytest.raises(FileNotFoundError, match=f"no file matches the pattern: "
                                                        f"'{re.escape(pattern)}'"):
                read(pattern)
        elif read is check_all:
            assert read(pattern) == []
        else:
            np.testing.assert_array_equal(read(pattern), images[indices])


def test_a_lone_name_of_a_file_is_that_file_not_a_pattern(tmp_path):
    # "f[1].pck" read as a pattern matches f1.pck: while a file of that very
    # name exists, it is the one read; once it is gone, the name is a pattern.
    matched, named = tmp_path / "f1.pck", tmp_path / "f[1].pck"
    spotlibs.write_packed(matched, np.full((2, 3), 1, dtype=np.int16))
    spotlibs.write_packed(named, np.full((2, 3), 2, dtype=np.int16))
    readers = [spotlibs.read_packed_many, lambda name: list(spotlibs.iter_packed(name)),
               lambda name: spotlibs.dask_stack(name).compute(scheduler="synchronous")]
    for read in readers:
        for name in (named, str(named)):
            np.testing.assert_array_equal(read(name), np.full((1, 2, 3), 2))
    named.write_bytes(b"not a packed image\n")
    assert [(index, path) for index, path, _ in spotlibs.check_packed(named)] == [(0, str(named))]
    named.unlink()
    for read in readers:
        np.testing.assert_array_equal(read(named), np.full((1, 2, 3), 1))
    assert spotlibs.check_packed(named) == []


# Renames fresh links to each of the frames over the name in turn, as
# detector software and copy tools replace a file; it stops by itself after
# a minute should nothing end it.
RENAMER = """\
import os, sys, time
name, *frames = sys.argv[1:]
temporary = name + ".part"
end = time.monotonic() + 60
while time.monotonic() < end:
    for frame in frames:
        os.link(frame, temporary)
        os.rename(temporary, name)
"""


@pytest.fixture
def renamed_over(tmp_path):
    """A name that another process keeps renaming three frames over: two of
    the same pixel count in different shapes, (48, 64) and (64, 48), and a
    smaller one.  Yields the name and each frame's pixels by its shape."""
    rng = np.random.default_rng(29)
    frames, paths = {}, []
    for shape in (SHAPE, SHAPE[::-1], (24, 32)):
        frames[shape] = rng.poisson(40, size=shape).astype(np.int16)
        paths.append(tmp_path / f"frame_{shape[0]}x{shape[1]}.pck")
        spotlibs.write_packed(paths[-1], frames[shape])
    name = tmp_path / "frame.pck"
    # A copy: renaming a link over another link to the same file does nothing.
    name.write_bytes(paths[0].read_bytes())
    first = name.stat().st_ino
    renamer = subprocess.Popen([sys.executable, "-c", RENAMER, name, *paths])
    try:
        while name.stat().st_ino == first:  # the renaming has begun
            assert renamer.poll() is None, "the renaming process ended"
        yield name, frames
    finally:
        renamer.kill()
        renamer.wait()


def loads_by_read_packed(name):
    try:
        return [spotlibs.read_packed(name, allow_partial=True, quiet=True)]
    except (OSError, ValueError) as error:
        return [error]


def loads_by_read_packed_many(name):
    failures = []
    stack = spotlibs.read_packed_many([name] * 6, workers=2, failures=failures,
                                      allow_partial=True)
    failed = {index: error for index, _, error in failures}
    return [failed.get(index, plane) for index, plane in enumerate(stack)]


def loads_by_iter_packed(name):
    failures = []
    frames = list(spotlibs.iter_packed([name] * 6, workers=2, failures=failures,
                                       allow_partial=True))
    failed = {index: error for index, _, error in failures}
    return [failed.get(index, frame) for index, frame in enumerate(frames)]


def loads_by_dask_stack(name):
    # blocks of two frames: a block is read whole or refused
    stack = spotlibs.dask_stack([name] * 6, allow_partial=True, frames_per_block=2)
    loads = []
    for index in range(stack.numblocks[0]):
        try:
            loads.extend(stack.blocks[index].compute(scheduler="synchronous"))
        except (OSError, ValueError) as error:
            loads.append(error)
    return loads


@pytest.mark.parametrize("loads, calls", [(loads_by_read_packed, 2000),
                                          (loads_by_read_packed_many, 200),
                                          (loads_by_iter_packed, 200),
                                          (loads_by_dask_stack, 80)],
                         ids=["read_packed", "read_packed_many", "iter_packed", "dask_stack"])
def test_a_frame_renamed_over_is_read_whole_or_refused(renamed_over, loads, calls):
    # Each load is one of the frames in its own shape, or an error; never
    # the pixels of one in the shape of another, nor padded with zeros.
    name, frames = renamed_over
    seen = collections.Counter()
    for _ in range(calls):
        for load in loads(name):
            if isinstance(load, Exception):
                seen["refused"] += 1
            elif load.shape in frames and np.array_equal(load, frames[load.shape]):
                seen[load.shape] += 1
            else:
                seen["neither"] += 1
    assert seen["neither"] == 0, seen
    assert len(seen.keys() & frames.keys()) > 1, f"the name was not renamed over: {seen}"


@pytest.fixture(scope="module")
def client():
    import distributed

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.mark.parametrize("frames_per_block, blocks", [
    (None, (11,)),  # 128 MiB holds thousands of these frames
    (1, (1,) * 11),
    (4, (4, 4, 3)),
])
def test_dask_stack_on_a_cluster(frames, bad_frames, client, frames_per_block, blocks):
    import dask

    paths, images = frames
    truncated = bad_frames[1][0]
    # Built from the first frame's header alone: the truncated frame is not
    # read until a computation needs it.
    stack = spotlibs.dask_stack(paths + [truncated], frames_per_block=frames_per_block)
    assert (stack.shape, stack.dtype, stack.chunks) == (
        (len(paths) + 1, *SHAPE), np.int16, (blocks, (SHAPE[0],), (SHAPE[1],)))
    good = spotlibs.dask_stack(paths, frames_per_block=frames_per_block)
    sums, maxima = dask.compute(good.sum(axis=(1, 2)), good.max(axis=(1, 2)))
    serial = [spotlibs.read_packed(path, quiet=True) for path in paths]
    np.testing.assert_array_equal(sums, [image.sum(dtype=np.int64) for image in serial])
    np.testing.assert_array_equal(maxima, [image.max() for image in serial])
    np.testing.assert_array_equal(good.sum(axis=0, dtype=np.int64).compute(),
                                  images.sum(axis=0, dtype=np.int64))
    np.testing.assert_array_equal(good[2:4].compute(), images[2:4])
    # Any part of the truncated frame's block raises.
    with pytest.raises(spotlibs.TruncatedImageError, match="truncated.pck is truncated"):
        stack[-1].compute()
    np.testing.assert_array_equal(
        spotlibs.dask_stack(paths + [truncated], allow_partial=True,
                            frames_per_block=frames_per_block)[-1].compute() != 0,
        spotlibs.read_packed(truncated, allow_partial=True, quiet=True) != 0)
    # Each worker is its own process, with the package and its libraries
    # loaded from where this process has them.
    ran = client.run(lambda: (os.getpid(), spotlibs.library_path("crunch")))
    assert len({pid for pid, _ in ran.values()} | {os.getpid()}) == 3
    assert {path for _, path in ran.values()} == {spotlibs.library_path("crunch")}


@pytest.mark.parametrize("hold", [
    lambda block: block[0, 1:, ::2],
    lambda block: block.reshape(-1).view(np.uint16),
    lambda block: memoryview(block),
    lambda block: np.asarray(memoryview(block[0])),
], ids=["slice", "reshaped view", "memoryview", "array on a memoryview"])
def test_dask_blocks_memory_is_used_again_only_when_nothing_sees_it(hold):
    from spotlibs._many import _BlockMemory

    memory = _BlockMemory()

    def address(array):
        return np.asarray(array).__array_interface__["data"][0]

    block = memory.block((1, 4, 6))
    block[...] = 7
    first = address(block)
    held = hold(block)
    del block
    # The memory is still seen: a new block must not have it.
    other = memory.block((1, 4, 6))
    other[...] = -1
    assert (np.asarray(held) == 7).all()
    del held
    assert memory.block((1, 5, 6)).size == 30  # another size
    assert address(memory.block((1, 4, 6))) == first
    # A shorter block (a stack's last) takes the smallest memory kept that
    # holds it, but none of more than twice its size.
    assert address(memory.block((1, 3, 6))) == first
    assert address(memory.block((1, 1, 6))) != first


@pytest.mark.parametrize("frames_per_block", [1, 3])
def test_dask_stack_bad_frames(frames, bad_frames, frames_per_block):
    paths, images = frames
    order = paths[:2] + [path for path, _, _ in bad_frames] + paths[2:4]
    stack = spotlibs.dask_stack(order, frames_per_block=frames_per_block, on_error="zero",
                                dtype=np.uint16)
    expected = np.concatenate([images[:2], np.zeros((3, *SHAPE), np.int16), images[2:4]])
    np.testing.assert_array_equal(stack.compute(scheduler="synchronous"),
                                  expected.view(np.uint16))
    # "raise": the error names the frame
    for path, error, text in bad_frames:
        stack = spotlibs.dask_stack(paths[:2] + [path] + paths[2:4],
                                    frames_per_block=frames_per_block)
        with pytest.raises(error, match=text):
            stack.compute(scheduler="synchronous")


def test_dask_stack_shape_from_the_first_frame_that_reads_or_as_given(frames, bad_frames):
    paths, images = frames
    missing, truncated, other_size = (path for path, _, _ in bad_frames)
    zeros = np.zeros(SHAPE, dtype=np.int16)
    for order, kwargs, want in [
            # the frame of another size (of zeros) gives it; the frame of 64 by 48 is bad
            ([missing, other_size, paths[0]], {}, np.zeros((3, SHAPE[0], SHAPE[1] + 1))),
            ([missing, paths[0], paths[1]], {}, [zeros, images[0], images[1]]),
            ([missing, other_size, paths[0]], {"shape": SHAPE}, [zeros, zeros, images[0]]),
            ([missing, missing], {}, np.zeros((2, 0, 0)))]:
        stack = spotlibs.dask_stack(order, on_error="zero", **kwargs)
        np.testing.assert_array_equal(stack.compute(scheduler="synchronous"), want)
    # "raise": the first frame's error at the call, unless the shape is
    # given; then at the computation.
    with pytest.raises(FileNotFoundError, match="missing.pck"):
        spotlibs.dask_stack([missing] + paths)
    stack = spotlibs.dask_stack([missing] + paths, shape=SHAPE)
    assert stack.shape == (len(paths) + 1, *SHAPE)
    with pytest.raises(FileNotFoundError, match="missing.pck"):
        stack.compute(scheduler="synchronous")
    assert spotlibs.dask_stack([], shape=SHAPE).shape == (0, *SHAPE)


def test_dask_blocks_are_named_by_what_the_files_hold(client, tmp_path):
    # A stack persisted on a cluster keeps its blocks there under their
    # names: a stack of the same paths made once a frame is complete, or
    # written again, must read it, not take the persisted pixels.
    import distributed

    path = tmp_path / "frame.pck"
    images = np.random.default_rng(5).integers(0, 1000, size=(2, *SHAPE)).astype(np.int16)
    spotlibs.write_packed(path, images[0])
    whole = path.read_bytes()
    path.write_bytes(whole[:len(whole) // 2])  # still being written
    partial = spotlibs.dask_stack([path], allow_partial=True).persist()
    distributed.wait(partial)
    path.write_bytes(whole)
    np.testing.assert_array_equal(spotlibs.dask_stack([path], allow_partial=True).compute(),
                                  images[:1])
    first = spotlibs.dask_stack([path]).persist()
    distributed.wait(first)
    spotlibs.write_packed(path, images[1])
    np.testing.assert_array_equal(spotlibs.dask_stack([path]).compute(), images[1:])
    np.testing.assert_array_equal(first.compute(), images[:1])


@pytest.mark.parametrize("error, text, kwargs", [
    (ValueError, "on_error must be \"raise\" or \"zero\", not 'skip'", {"on_error": "skip"}),
    (TypeError, r"shape must be \(Y, X\), two integers, not 5", {"shape": 5}),
    (TypeError, "shape's X must be an integer, not float", {"shape": (4, 2.0)}),
    (ValueError, r"shape must not be negative: \(-1, 4\)", {"shape": (-1, 4)}),
    (ValueError, "frames_per_block must be at least 1, not 0", {"frames_per_block": 0}),
    (TypeError, "frames_per_block must be an integer, not float", {"frames_per_block": 2.0}),
    (TypeError, "dtype must be int16 or uint16 .*, not float32", {"dtype": np.float32}),
])
def test_dask_stack_arguments_it_cannot_take(frames, error, text, kwargs):
    with pytest.raises(error, match=text):
        spotlibs.dask_stack(frames[0], **kwargs)


def test_dask_stack_without_frames():
    assert spotlibs.dask_stack([]).shape == (0, 0, 0)
