"""Many frames: read_packed_many and iter_packed on a pool of threads,
check_packed, and dask_stack on a LocalCluster of two worker processes,
against serial reads; and a frame renamed over while every reader loads
it."""

import collections
import json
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
@pytest.mark.parametrize("follow", [False, True])
def test_iter_packed_holds_a_few_frames_whatever_the_length(tmp_path, workers, follow):
    # Frames large enough that they, not the bookkeeping, make the peak.
    images = np.arange(3 * 300 * 400, dtype=np.int16).reshape(3, 300, 400)
    paths = [tmp_path / f"frame_{index}.pck" for index in range(3)]
    for path, image in zip(paths, images):
        spotlibs.write_packed(path, image)
    # 300 frames; followed, 300 names (each followed name is read once).
    for index in range(3, 300 if follow else 0):
        os.link(paths[index % 3], tmp_path / f"frame_{index}.pck")
        paths.append(tmp_path / f"frame_{index}.pck")
    total = np.zeros(images.shape[1:], dtype=np.int64)
    # Two a core at most, whatever workers asks: with 1000 the old code held
    # every frame of these 300.
    ahead = 2 * min(workers, len(os.sched_getaffinity(0)))
    tracemalloc.start()
    try:
        for frame in spotlibs.iter_packed(paths if follow else paths * 100, workers=workers,
                                          follow=follow, idle=0):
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
    order = [missing, paths[0], other_size, truncated, paths[1], garbage]
    for workers in (None, 1, 3):
        found = spotlibs.check_packed(order, workers)
        assert [(index, path, type(error)) for index, path, error in found] == [
            (0, missing, FileNotFoundError), (2, other_size, ValueError),
            (3, truncated, spotlibs.TruncatedImageError), (5, garbage, ValueError)]
        assert str(found[1][2]) == (f"packed image {other_size} is 65 x 48 pixels, not the "
                                    "set's 64 x 48")
        assert "no packed image header in" in str(found[3][2])
        assert (found.shape, found.good) == (SHAPE, [paths[0], paths[1]])
    # Judged alone, a frame of another size is a whole frame.
    alone = spotlibs.check_packed(order, same_shape=False)
    assert [index for index, _, _ in alone] == [0, 3, 5]
    assert (alone.shape, alone.good) == (None, [paths[0], other_size, paths[1]])
    assert spotlibs.check_packed(paths) == []


@pytest.mark.parametrize("shapes, want", [
    ([(3, 4), (4, 3), (4, 3)], (4, 3)),          # the most common
    ([(3, 4), (4, 3), (4, 3), (3, 4)], (3, 4)),  # a tie: the first frame's
    ([None, (4, 3), (3, 4)], (4, 3)),            # among the frames whose header reads
    ([None, None], None),
])
def test_check_packed_the_sets_shape(tmp_path, shapes, want):
    paths = []
    for index, shape in enumerate(shapes):
        paths.append(tmp_path / f"f{index}.pck")
        if shape is None:
            paths[-1].write_bytes(b"no header\n")
        else:
            spotlibs.write_packed(paths[-1], np.zeros(shape, dtype=np.int16))
    report = spotlibs.check_packed(paths)
    assert report.shape == want
    assert report.good == [path for path, shape in zip(paths, shapes)
                           if shape is not None and shape == want]


@pytest.mark.parametrize("names, said", [
    # zero-padded, some missing: a range, and a number alone
    ([f"frame_{n:04d}.pck" for n in range(1, 201) if n not in (51, 52, 53, 60)],
     ["frame_####.pck: 51-53, 60 missing of 1-200"]),
    # runs of different lengths: one '#'; the last run of the name counts
    (["run2/img_1.pck", "run2/img_2.pck", "run2/img_10.pck", "run2/img_12.pck"],
     ["run2/img_#.pck: 3-9, 11 missing of 1-12"]),
    # two series, in natural order; none missing in one
    (["b_1.pck", "b_3.pck", "a_7.pck", "a_8.pck"],
     ["a_#.pck: none missing of 7-8", "b_#.pck: 2 missing of 1-3"]),
    # no series: no digits, one number (zero-padded or not), too many digits
    (["dark.pck", "flat.pck", "img_1.pck", "img_01.pck", "x_1234567890123456789.pck",
      "x_1234567890123456788.pck"], []),
])
def test_check_packed_numbered_series_and_their_gaps(tmp_path, monkeypatch, names, said):
    for name in names:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        spotlibs.write_packed(tmp_path / name, np.zeros((2, 3), dtype=np.int16))
    monkeypatch.chdir(tmp_path)  # names as given, folders included
    report = spotlibs.check_packed(names)
    assert report == [] and [str(series) for series in report.series] == said
    assert report.missing == [series for series in report.series if series.missing]
    if said:
        assert report.series[0].first < report.series[0].last


def checked(order):
    return spotlibs.check_packed(order), None


def read_many(order):
    failures = []
    return failures, spotlibs.read_packed_many(order, failures=failures)


def iterated(order):
    failures = []
    return failures, np.array(list(spotlibs.iter_packed(order, failures=failures)))


@pytest.mark.parametrize("read", [checked, read_many, iterated])
def test_a_flipped_bit_is_found_in_a_data_set(frames, tmp_path, read):
    # The reader names the damaged frame, by its checksum, and reads the others.
    paths, images = frames
    damaged = tmp_path / "damaged.pck"
    data = bytearray(paths[2].read_bytes())
    data[-100] ^= 0x10
    damaged.write_bytes(data)
    order = paths[:2] + [damaged] + paths[3:5]
    found, stack = read(order)
    assert [(index, path, type(error)) for index, path, error in found] == [
        (2, damaged, spotlibs.DamagedImageError)]
    assert "damaged.pck: checksum mismatch: the packed data is damaged" in str(found[0][2])
    if stack is not None:
        np.testing.assert_array_equal(stack[[0, 1, 3, 4]], images[[0, 1, 3, 4]])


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


# Names in natural order: digit runs by value (the shorter first when equal),
# other runs by their bytes, a prefix first.
NATURAL = ["img_1", "img_01", "img_2", "img_10", "img_10b", "img_11", "img_11.pck",
           "img_011.pck", "img_a", "img_a1", "img_b", "run2/img_1", "run10/img_0"]


def test_natural_key_orders_names_by_their_numbers():
    rng = np.random.default_rng(2)
    for _ in range(5):
        assert sorted(rng.permutation(NATURAL), key=spotlibs.natural_key) == NATURAL
    # bytes and paths as their str; bytes that are not UTF-8 by their value
    assert spotlibs.natural_key(b"img_2") == spotlibs.natural_key("img_2")
    assert sorted([b"f\xff1", b"f\x801", b"f1"], key=spotlibs.natural_key) == [
        b"f1", b"f\x801", b"f\xff1"]


@pytest.mark.parametrize("read", [
    spotlibs.read_packed_many,
    lambda pattern: list(spotlibs.iter_packed(pattern)),
    lambda pattern: spotlibs.dask_stack(pattern).compute(scheduler="synchronous"),
    lambda pattern: [spotlibs.read_packed(path) for path in spotlibs.check_packed(pattern).good],
], ids=["read_packed_many", "iter_packed", "dask_stack", "check_packed"])
def test_a_pattern_expands_in_natural_order(tmp_path, read):
    # String order would give img_1, img_10, img_11, img_2: a stack silently
    # out of order.
    names = ["img_1.pck", "img_2.pck", "img_10.pck", "img_11.pck"]
    for value, name in enumerate(names):
        spotlibs.write_packed(tmp_path / name, np.full((2, 3), value, dtype=np.int16))
    np.testing.assert_array_equal(np.asarray(read(str(tmp_path / "img_*.pck")))[:, 0, 0],
                                  range(len(names)))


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


# Writes frames as a detector's software does, slowly: each in four pieces a
# third of a second apart, in place or under a temporary name (which the
# pattern does not match) renamed into place once whole; a frame may wait
# for a file to appear first, or stop after some pieces.  Ends by itself
# after a minute should nothing end it.
SLOW_WRITER = """\
import json, os, sys, time
end = time.monotonic() + 60
for source, target, how, pieces, after in json.loads(sys.argv[1]):
    while after and not os.path.exists(after) and time.monotonic() < end:
        time.sleep(0.05)
    data = open(source, "rb").read()
    name = target if how == "in place" else target + ".part"
    piece = -(-len(data) // 4)
    with open(name, "wb") as out:
        for start in range(0, piece * pieces, piece):
            out.write(data[start:start + piece])
            out.flush()
            time.sleep(0.3)
    if how == "renamed":
        os.rename(name, target)
"""


def unsealed(data):
    """A packed frame's bytes without its checksum line: whole when every
    pixel decodes."""
    return re.sub(rb"packed data checksum: [^\n]*\n", b"", data, count=1)


def test_iter_packed_follows_a_series_while_it_is_written(tmp_path):
    # frame_3 comes after frame_10, once the reader has had frame_10: it is
    # yielded then, not skipped; frame_11 is left half written.
    staged, folder = tmp_path / "staged", tmp_path / "frames"
    staged.mkdir()
    folder.mkdir()
    go = tmp_path / "had frame 10"
    rng = np.random.default_rng(27)
    plan, images = [], {}
    for number, how, pieces, after in [(1, "in place", 4, None), (2, "renamed", 4, None),
                                       (10, "in place, unsealed", 4, None),
                                       (3, "renamed", 4, go), (11, "in place", 2, None)]:
        images[number] = rng.poisson(40, size=(150, 200)).astype(np.int16)
        images[number][0, 0] = number
        source = staged / f"frame_{number}.pck"
        spotlibs.write_packed(source, images[number])
        if how.endswith("unsealed"):
            source.write_bytes(unsealed(source.read_bytes()))
        plan.append((str(source), str(folder / source.name), how.split(",")[0], pieces,
                     after and str(after)))
    writer = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, json.dumps(plan)])
    try:
        failures, order = [], []
        for frame in spotlibs.iter_packed(folder / "frame_*.pck", follow=True, idle=8,
                                          failures=failures):
            if failures and failures[-1][0] == len(order):  # zeros in place of a bad one
                order.append(os.path.basename(failures[-1][1]))
                continue
            number = int(frame[0, 0])
            np.testing.assert_array_equal(frame, images[number])
            order.append(number)
            if number == 10:
                go.touch()
    finally:
        writer.kill()
        writer.wait()
    assert order == [1, 2, 10, 3, "frame_11.pck"]
    assert isinstance(failures[0][2], spotlibs.TruncatedImageError)
    assert re.search(r"frame_11.pck was still being written when the wait ended \(no frame "
                     r"changed for 8 s\): it holds \d+ of its 30000 pixels", str(failures[0][2]))


def test_iter_packed_follow_judges_frames_that_do_not_change(frames, bad_frames, tmp_path):
    # Frames at rest, as a list of names: whole, damaged and of another
    # shape at the first look, in the order given; the truncated one and the
    # one that never appears once no frame has changed for idle seconds.
    paths, images = frames
    missing, truncated, other_size = (path for path, _, _ in bad_frames)
    damaged = tmp_path / "damaged.pck"
    data = bytearray(paths[1].read_bytes())
    data[-100] ^= 0x10
    damaged.write_bytes(data)
    hour_ago = time.time() - 3600
    os.utime(damaged, (hour_ago, hour_ago))
    order = [paths[0], truncated, damaged, missing, other_size, paths[2]]
    failures = []
    got = list(spotlibs.iter_packed(order, follow=True, idle=0.5, failures=failures))
    why = "was still being written when the wait ended (no frame changed for 0.5 s)"
    assert [(index, path, type(error)) for index, path, error in failures] == [
        (1, damaged, spotlibs.DamagedImageError), (2, other_size, ValueError),
        (4, truncated, spotlibs.TruncatedImageError), (5, missing, FileNotFoundError)]
    assert [str(error) for _, _, error in failures[1:3]] == [
        f"packed image {other_size} is 65 by 48 pixels, not 64 by 48 as the data set's first "
        "frame", f"packed image {truncated} {why}: it holds {failures[2][2].count} of its 3072 "
        "pixels"]
    assert "did not appear before the wait ended" in str(failures[3][2])
    zeros = np.zeros(SHAPE, dtype=np.int16)
    np.testing.assert_array_equal(got, [images[0], zeros, zeros, images[2], zeros, zeros])
    # allow_partial keeps what the truncated frame holds, ignore_checksum the
    # damaged frame's pixels; allow_partial alone never hides damage.
    failures = []
    got = list(spotlibs.iter_packed(order, follow=True, idle=0.5, failures=failures,
                                    allow_partial=True))
    assert [path for _, path, _ in failures] == [damaged, other_size, missing]
    np.testing.assert_array_equal(got[4], spotlibs.read_packed(truncated, allow_partial=True))
    failures = []
    got = list(spotlibs.iter_packed(order, follow=True, idle=0.5, failures=failures,
                                    allow_partial=True, ignore_checksum=True))
    assert [path for _, path, _ in failures] == [other_size, missing]
    np.testing.assert_array_equal(got[1], spotlibs.read_packed(damaged, ignore_checksum=True))
    # Raised where no failures list is given, when the iteration gets there.
    followed = spotlibs.iter_packed(order, follow=True, idle=0.5)
    np.testing.assert_array_equal(next(followed), images[0])
    with pytest.raises(spotlibs.DamagedImageError, match="checksum mismatch"):
        next(followed)


def test_iter_packed_follow_ends_once_the_frames_are_there(tmp_path):
    # With every name given handled, or expect frames, the wait ends at once,
    # whatever idle says; a frame named may appear later.
    images = np.arange(3 * 6, dtype=np.int16).reshape(3, 2, 3)
    paths = [tmp_path / f"frame_{index}.pck" for index in range(3)]
    staged = tmp_path / "staged.pck"
    spotlibs.write_packed(staged, images[2])
    for path, image in zip(paths[:2], images):
        spotlibs.write_packed(path, image)
    writer = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, json.dumps(
        [(str(staged), str(paths[2]), "renamed", 4, None)])])
    try:
        start = time.monotonic()
        np.testing.assert_array_equal(
            list(spotlibs.iter_packed(paths, follow=True, idle=60)), images)
        np.testing.assert_array_equal(
            list(spotlibs.iter_packed(tmp_path / "frame_*.pck", follow=True, idle=60, expect=2)),
            images[:2])
        assert time.monotonic() - start < 30
    finally:
        writer.kill()
        writer.wait()
    with pytest.raises(FileNotFoundError, match="no file matched the pattern before the wait "
                                                r"ended \(no frame changed for 0.2 s\)"):
        list(spotlibs.iter_packed(tmp_path / "none_*.pck", follow=True, idle=0.2))


@pytest.mark.parametrize("error, text, kwargs", [
    (ValueError, "expect= is for follow=True", {"expect": 3}),
    (ValueError, "expect must be at least 1, not 0", {"follow": True, "expect": 0}),
    (TypeError, "expect must be an integer, not float", {"follow": True, "expect": 3.0}),
    (ValueError, "idle must be 0 or more seconds, not -1", {"follow": True, "idle": -1}),
    (TypeError, "idle must be a number of seconds, not str", {"follow": True, "idle": "30"}),
])
def test_iter_packed_follow_arguments_it_cannot_take(frames, error, text, kwargs):
    with pytest.raises(error, match=text):
        spotlibs.iter_packed(frames[0], **kwargs)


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
    from spotlibs._frames import BlockMemory

    memory = BlockMemory()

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


@pytest.mark.parametrize("lanes", [1, 3, 50])
def test_dask_reduce_folds_the_frames(frames, lanes):
    import dask

    paths, images = frames
    total, peak, low = dask.compute(*spotlibs.dask_reduce(
        paths, [np.add, np.maximum, np.minimum], out_dtypes=[np.int64, None, None], lanes=lanes),
        scheduler="synchronous")
    assert (total.dtype, peak.dtype, low.dtype) == (np.int64, np.int16, np.int16)
    np.testing.assert_array_equal(total, images.sum(axis=0, dtype=np.int64))
    np.testing.assert_array_equal(peak, images.max(axis=0))
    np.testing.assert_array_equal(low, images.min(axis=0))
    # the same bits unsigned
    (peak,) = dask.compute(*spotlibs.dask_reduce(paths, [np.maximum], dtype=np.uint16,
                                                 lanes=lanes))
    np.testing.assert_array_equal(peak, images.view(np.uint16).max(axis=0))


def test_dask_reduce_on_a_cluster_and_with_bad_frames(frames, bad_frames, client):
    # One lane a worker thread of the client's cluster; a bad frame raises,
    # or is folded in as zeros.
    import dask

    paths, images = frames
    total, peak = spotlibs.dask_reduce(paths[:5], [np.add, np.maximum],
                                       out_dtypes=[np.int64, None])
    assert sum("-lane-" in str(key) for key in total.dask) == 2
    total, peak = dask.compute(total, peak)
    np.testing.assert_array_equal(total, images[:5].sum(axis=0, dtype=np.int64))
    np.testing.assert_array_equal(peak, images[:5].max(axis=0))
    for path, error, text in bad_frames:
        (total,) = spotlibs.dask_reduce(paths[:3] + [path], [np.add], out_dtypes=[np.int64],
                                        shape=SHAPE)
        with pytest.raises(error, match=text):
            total.compute()
        (total,) = spotlibs.dask_reduce(paths[:3] + [path], [np.add], out_dtypes=[np.int64],
                                        on_error="zero")
        np.testing.assert_array_equal(total.compute(), images[:3].sum(axis=0))


@pytest.mark.parametrize("error, text, paths, ufuncs, kwargs", [
    (ValueError, "needs at least one frame", [], [np.add], {}),
    (ValueError, "lanes must be at least 1, not 0", None, [np.add], {"lanes": 0}),
    (ValueError, "one dtype for each of the 2 ufuncs, not 1", None, [np.add, np.maximum],
     {"out_dtypes": [np.int64]}),
    (TypeError, "binary numpy ufuncs .*, not <ufunc 'negative'>", None, [np.negative], {}),
    (TypeError, "binary numpy ufuncs .*, not <built-in function sum>", None, [sum], {}),
])
def test_dask_reduce_arguments_it_cannot_take(frames, error, text, paths, ufuncs, kwargs):
    with pytest.raises(error, match=text):
        spotlibs.dask_reduce(frames[0] if paths is None else paths, ufuncs, **kwargs)
