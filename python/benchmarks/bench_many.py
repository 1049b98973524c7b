#!/usr/bin/env python3
"""How much a data set gains from reading frames side by side.

Writes FRAMES packed frames of SIZE x SIZE pixels (detector-like: a Poisson
background, Gaussian spots, a few dead and overloaded pixels) into a scratch
folder outside the source tree, reads them once so that they sit in the page
cache, then times, REPETITIONS times in turn:

  - read_packed_many with 1 worker and with 2, into a new stack each time
    (whose memory the system must first provide: costly in a virtual
    machine) and into the same stack again (out=);
  - a plain loop of read_packed, each frame summed and its maximum taken,
    and the same sums and maxima from dask_stack on a LocalCluster of 2
    worker processes of one thread each;
  - the same sums and maxima of a stack of as many blocks of one pixel,
    which cost nothing to make: what the cluster's own work on such a graph
    takes, which no faster read can take away.

It prints the median of each and the ratios of the medians, all measured in
this one run (absolute times drift on a shared machine; ratios within a run
hold).  Each frame is decoded on one thread, so that the ratios measure the
frames read side by side alone.  Run it with the
interpreter that has the package (installed, or PYTHONPATH=python
SPOT_LIB_DIR=build/lib from the source tree), e.g.

    PYTHONPATH=python SPOT_LIB_DIR=build/lib python3 python/benchmarks/bench_many.py
"""

import argparse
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


def timed(work, cpu_seconds=time.process_time):
    """The wall time of work(), the CPU time it took (cpu_seconds(), of
    this process by default) and its result."""
    cpu, start = cpu_seconds(), time.perf_counter()
    result = work()
    return time.perf_counter() - start, cpu_seconds() - cpu, result


def serial_reduction(paths):
    sums, maxima = [], []
    for path in paths:
        image = spotlibs.read_packed(path, quiet=True)
        sums.append(int(image.sum(dtype=np.int64)))
        maxima.append(int(image.max()))
    return sums, maxima


def _one_pixel(index):
    return np.zeros((1, 1, 1), dtype=np.int16)


def one_pixel_stack(count):
    """A Dask stack of count blocks of one pixel, one task each, as
    dask_stack makes it."""
    import dask.array as da

    graph = {("one-pixel", index, 0, 0): (_one_pixel, index) for index in range(count)}
    return da.Array(graph, "one-pixel", chunks=((1,) * count, (1,), (1,)), dtype=np.int16)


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

    scratch = Path(tempfile.mkdtemp(prefix="spotlibs-bench-", dir=args.folder))
    try:
        paths = write_frames(scratch, args.frames, args.size)
        megabytes = sum(path.stat().st_size for path in paths) / 1e6
        spotlibs.read_packed_many(paths)  # into the page cache
        print(f"{args.frames} frames of {args.size} x {args.size}, {megabytes:.0f} MB packed, "
              f"{args.repetitions} repetitions")

        times = {"many, 1 worker": [], "many, 2 workers": [], "many, 1 worker, out=": [],
                 "many, 2 workers, out=": [], "loop of read_packed": [],
                 "dask_stack, 2 processes": [], "one-pixel blocks": []}
        cores = {name: [] for name in times}

        def record(name, elapsed, cpu):
            times[name].append(elapsed)
            cores[name].append(cpu / elapsed)

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            reused = spotlibs.read_packed_many(paths)
            stack = spotlibs.dask_stack(paths)
            reduction = (stack.sum(axis=(1, 2)), stack.max(axis=(1, 2)))
            empty = one_pixel_stack(len(paths))
            empty_reduction = (empty.sum(axis=(1, 2)), empty.max(axis=(1, 2)))

            def workers_cpu_seconds():
                return sum(client.run(time.process_time).values())

            for _ in range(args.repetitions):
                for workers in (1, 2):
                    name = f"many, {workers} worker{'s' if workers > 1 else ''}"
                    # the new stack freed at once, so that each starts alike
                    elapsed, cpu, _ = timed(
                        lambda: spotlibs.read_packed_many(paths, workers=workers).shape)
                    record(name, elapsed, cpu)
                    elapsed, cpu, _ = timed(
                        lambda: spotlibs.read_packed_many(paths, workers=workers, out=reused).shape)
                    record(f"{name}, out=", elapsed, cpu)
                elapsed, cpu, serial = timed(lambda: serial_reduction(paths))
                record("loop of read_packed", elapsed, cpu)
                elapsed, cpu, (sums, maxima) = timed(lambda: dask.compute(*reduction),
                                                     workers_cpu_seconds)
                record("dask_stack, 2 processes", elapsed, cpu)
                if (sums.tolist(), maxima.tolist()) != serial:
                    sys.exit("dask_stack's sums and maxima differ from the serial loop's")
                # the cluster's processes and this one, which runs the scheduler
                elapsed, cpu, _ = timed(lambda: dask.compute(*empty_reduction),
                                        lambda: workers_cpu_seconds() + time.process_time())
                record("one-pixel blocks", elapsed, cpu)
    finally:
        shutil.rmtree(scratch)

    medians = {name: statistics.median(values) for name, values in times.items()}
    # cores: CPU time over wall time, which shows whether other work on the
    # machine left the second core free
    for name, median in medians.items():
        print(f"{name:26} median {median:7.3f} s   {args.frames / median:6.1f} frames/s   "
              f"cores busy {statistics.median(cores[name]):4.2f}")
    print(f"read_packed_many, 2 workers against 1:       "
          f"{medians['many, 1 worker'] / medians['many, 2 workers']:.2f} x "
          f"(into out=: {medians['many, 1 worker, out='] / medians['many, 2 workers, out=']:.2f} x)")
    print(f"dask_stack on 2 processes against the loop:  "
          f"{medians['loop of read_packed'] / medians['dask_stack, 2 processes']:.2f} x")
    # The cluster's own work takes the cores from the reads: with it, the
    # loop's work shared evenly between 2 cores takes at least this long.
    framework = statistics.median(times["one-pixel blocks"][i] * cores["one-pixel blocks"][i]
                                  for i in range(args.repetitions))
    print(f"  the cluster's own work on the graph: {framework:.3f} CPU seconds, so at best "
          f"{2 * medians['loop of read_packed'] / (medians['loop of read_packed'] + framework):.2f} x")


if __name__ == "__main__":
    main()
