#!/usr/bin/env python3
"""How much a data set gains from reading frames side by side.

Writes FRAMES packed frames of SIZE x SIZE pixels (detector-like: a Poisson
background, Gaussian spots, a few dead and overloaded pixels) into a scratch
folder outside the source tree, reads them once so that they sit in the page
cache, then times, REPETITIONS times in turn:

  - read_packed_many with 1 worker and with 2, into a new stack each time
    (whose memory the system must first provide: costly in a virtual
    machine) and into the same stack again (out=);
  - two jobs, each as a plain loop of read_packed, through iter_packed with
    2 workers, and from dask_stack on a LocalCluster of 2 worker processes
    of one thread each (blocks of the default size and of twice that; for
    the second job also of one frame): the sum (int64) and maximum over the
    stack, pixel by pixel ("stack"), and each frame's sum and maximum
    ("frames"); the first also by dask_reduce on the same cluster (a lane a
    worker, folding its frames in place), and both Dask graphs of the first
    also on one thread of this process (Dask's synchronous scheduler): what
    the graph's own work costs, without the cluster's moves between
    processes;
  - the same Dask graphs on blocks of one pixel a frame, which cost nothing
    to make: what the cluster's own work on such a graph takes, which no
    faster read can take away.

It prints the median of each, the CPU time and page faults that go with it
(of the worker processes for Dask, and of this process, which runs the
scheduler) and the ratios of the medians, all measured in this one run
(absolute times drift on a shared machine; ratios within a run hold).  Each
frame is decoded on one thread, so that the ratios measure the frames read
side by side alone.  Run it with the
interpreter that has the package (installed, or PYTHONPATH=python
SPOT_LIB_DIR=build/lib from the source tree), e.g.

    PYTHONPATH=python SPOT_LIB_DIR=build/lib python3 python/benchmarks/bench_many.py
"""

import argparse
import collections
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import spotlibs


def detector_frames(count, size, rng):
    """count distinct frames of size x size pixels: one base frame shifted,
    with fresh noise added to each."""
    base = rng.poisson(50, size=(size, size)).astype(np.int32)
    ys, xs = rng.integers(10, size - 10, size=(2, size // 6))
    heights = rng.pareto(1.5, size=ys.size) * 500
    grid = np.arange(-6, 7)
    bump = np.exp(-(grid[:, None] ** 2 + grid[None, :] ** 2) / 4.0)
    for y, x, height in zip(ys, xs, heights):
        base[y - 6:y + 7, x - 6:x + 7] += (height * bump).astype(np.int32)
    base[::97, ::89] = -1
    np.clip(base, -1, 32767, out=base)
    for index in range(count):
        frame = np.roll(base, (index * 7, index * 13), axis=(0, 1))
        frame = frame + rng.integers(-3, 4, size=frame.shape, dtype=np.int32)
        yield np.clip(frame, -2, 32767).astype(np.int16)


def write_frames(folder, count, size):
    rng = np.random.default_rng(2024)
    paths = []
    for index, frame in enumerate(detector_frames(count, size, rng)):
        paths.append(folder / f"frame_{index:04d}.pck")
        spotlibs.write_packed(paths[-1], frame)
        print(f"\rwriting frames: {index + 1}/{count}", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    return paths


def own_usage():
    """CPU seconds and minor page faults of this process so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return np.array([usage.ru_utime + usage.ru_stime, usage.ru_minflt])


def timed(work, usages):
    """The wall time of work(), what each of usages (functions that return
    CPU seconds and page faults so far) counted meanwhile, and work's
    result."""
    before, start = [usage() for usage in usages], time.perf_counter()
    result = work()
    elapsed = time.perf_counter() - start
    return elapsed, [usage() - counted for usage, counted in zip(usages, before)], result


def stack_reduction(frames, shape):
    """The sum (int64) and maximum over frames, pixel by pixel."""
    total = np.zeros(shape, dtype=np.int64)
    peak = np.full(shape, np.iinfo(np.int16).min, dtype=np.int16)
    for frame in frames:
        np.add(total, frame, out=total)
        np.maximum(peak, frame, out=peak)
    return total, peak


def frame_reduction(frames):
    """Each frame's sum and maximum."""
    sums, maxima = [], []
    for frame in frames:
        sums.append(frame.sum(dtype=np.int64))
        maxima.append(frame.max())
    return np.array(sums), np.array(maxima)


def dask_reductions(stack):
    return {"stack": (stack.sum(axis=0, dtype=np.int64), stack.max(axis=0)),
            "frames": (stack.sum(axis=(1, 2), dtype=np.int64), stack.max(axis=(1, 2)))}


def _one_pixel(count):
    return np.zeros((count, 1, 1), dtype=np.int16)


def one_pixel_stack(blocks):
    """A Dask stack of one task for each block, of as many frames as
    dask_stack's blocks (a tuple of their lengths), each frame one pixel."""
    import dask.array as da

    graph = {("one-pixel", index, 0, 0): (_one_pixel, count) for index, count in enumerate(blocks)}
    return da.Array(graph, "one-pixel", chunks=(blocks, (1,), (1,)), dtype=np.int16)


def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--size", type=int, default=3000)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--folder", type=Path,
                        help="scratch folder for the frames (default: a new one in the system's "
                             "temporary folder, removed at the end)")
    args = parser.parse_args()

    import dask
    from dask.distributed import Client, LocalCluster

    shape = (args.size, args.size)
    scratch = Path(tempfile.mkdtemp(prefix="spotlibs-bench-", dir=args.folder))
    try:
        paths = write_frames(scratch, args.frames, args.size)
        megabytes = sum(path.stat().st_size for path in paths) / 1e6
        spotlibs.read_packed_many(paths)  # into the page cache
        print(f"{args.frames} frames of {args.size} x {args.size}, {megabytes:.0f} MB packed, "
              f"{args.repetitions} repetitions; load average before: {os.getloadavg()}")

        # name: [(wall seconds, [CPU seconds, page faults] of each part)]
        runs = collections.defaultdict(list)

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:

            def workers_usage():
                return sum(np.array(usage) for usage in client.run(_worker_usage).values())

            local, remote = [own_usage], [workers_usage, own_usage]

            def record(name, work, usages=local):
                elapsed, used, result = timed(work, usages)
                runs[name].append((elapsed, used))
                return result

            reused = spotlibs.read_packed_many(paths)
            stacks = {"dask blocks": spotlibs.dask_stack(paths),
                      "dask 1 frame a block": spotlibs.dask_stack(paths, frames_per_block=1)}
            blocks = stacks["dask blocks"].chunks[0][0]
            # Half as many partial results for a reduction along the frames.
            stacks["dask blocks x 2"] = spotlibs.dask_stack(paths, frames_per_block=2 * blocks)
            graphs = {name: dask_reductions(stack) for name, stack in stacks.items()}
            folded = spotlibs.dask_reduce(paths, [np.add, np.maximum], out_dtypes=[np.int64, None])
            empty = {name: dask_reductions(one_pixel_stack(stack.chunks[0]))
                     for name, stack in stacks.items()}

            for _ in range(args.repetitions):
                for workers in (1, 2):
                    name = f"many, {workers} worker{'s' if workers > 1 else ''}"
                    # the new stack freed at once, so that each starts alike
                    record(name, lambda: spotlibs.read_packed_many(paths, workers=workers).shape)
                    record(f"{name}, out=",
                           lambda: spotlibs.read_packed_many(paths, workers=workers, out=reused))
                expected = {}
                for job in ("stack", "frames"):
                    def loop_frames():
                        return (spotlibs.read_packed(path, quiet=True) for path in paths)

                    reduce = ((lambda frames: stack_reduction(frames, shape)) if job == "stack"
                              else frame_reduction)
                    expected = record(f"{job}: loop of read_packed", lambda: reduce(loop_frames()))
                    got = record(f"{job}: iter_packed, 2 workers",
                                 lambda: reduce(spotlibs.iter_packed(paths, workers=2)))
                    if not same(got, expected):
                        sys.exit(f"iter_packed's {job} reduction differs from the loop's")
                    for name, graph in graphs.items():
                        if job == "stack" and name == "dask 1 frame a block":
                            continue  # minutes a round, several times the blocks' time
                        got = record(f"{job}: {name}", lambda: dask.compute(*graph[job]), remote)
                        if not same(got, expected):
                            sys.exit(f"{name}'s {job} reduction differs from the loop's")
                        record(f"{job}: {name}, one-pixel frames",
                               lambda: dask.compute(*empty[name][job]), remote)
                    if job == "stack":
                        got = record("stack: dask_reduce", lambda: dask.compute(*folded), remote)
                        if not same(got, expected):
                            sys.exit("dask_reduce's stack reduction differs from the loop's")
                        for name, work in (("dask blocks", graphs["dask blocks"]["stack"]),
                                           ("dask_reduce", folded)):
                            record(f"stack: {name}, one thread here",
                                   lambda: dask.compute(*work, scheduler="synchronous"))
    finally:
        shutil.rmtree(scratch)

    report(runs, args.frames, blocks)


def _worker_usage():
    """What own_usage says, in a Dask worker."""
    return own_usage().tolist()


def report(runs, frames, blocks):
    medians = {name: statistics.median(elapsed for elapsed, _ in values)
               for name, values in runs.items()}
    print(f"dask blocks: {blocks} frames a block, x 2: {2 * blocks} (the last may be shorter)")
    print(f"{'case':48} {'median':>8} {'frames/s':>9} {'CPU s':>6} {'faults':>8}"
          f" {'(this process:':>14} {'CPU s':>6} {'faults)':>8}")
    for name, values in runs.items():
        # the medians of each part's CPU seconds and page faults
        parts = [np.median([used[part] for _, used in values], axis=0)
                 for part in range(len(values[0][1]))]
        line = (f"{name:48} {medians[name]:8.3f} {frames / medians[name]:9.1f} "
                f"{parts[0][0]:6.2f} {parts[0][1]:8.0f}")
        if len(parts) > 1:
            line += f" {'':14} {parts[1][0]:6.2f} {parts[1][1]:8.0f}"
        print(line)

    def ratio(reference, case):
        return medians[reference] / medians[case]

    print(f"read_packed_many, 2 workers against 1: "
          f"{ratio('many, 1 worker', 'many, 2 workers'):.2f} x "
          f"(into out=: {ratio('many, 1 worker, out=', 'many, 2 workers, out='):.2f} x)")
    for job in ("stack", "frames"):
        loop = f"{job}: loop of read_packed"
        cases = [case for case in ("iter_packed, 2 workers", "dask blocks", "dask blocks x 2",
                                   "dask 1 frame a block", "dask_reduce")
                 if f"{job}: {case}" in runs]
        for case in cases:
            print(f"{job}: {case} against the loop: {ratio(loop, f'{job}: {case}'):.2f} x faster")
        for case in ("dask blocks", "dask_reduce"):
            if f"{job}: {case}, one thread here" in runs:
                print(f"  {case} on one thread here: {1 / ratio(loop, f'{job}: {case}, one thread here'):.2f} x "
                      "the loop's time")
        for case in cases[1:]:
            if f"{job}: {case}, one-pixel frames" not in runs:
                continue
            own = statistics.median(sum(part[0] for part in used) for _, used in
                                    runs[f"{job}: {case}, one-pixel frames"])
            # The cluster's own work takes the cores from the reads: with it,
            # the loop's work shared evenly between 2 cores takes at least
            # this long.
            print(f"  {case}: the cluster's own work on the graph {own:.3f} CPU seconds, so at "
                  f"best {2 * medians[loop] / (medians[loop] + own):.2f} x")


if __name__ == "__main__":
    main()
