#!/usr/bin/env python3
"""What spotlibs.dofprob costs an element, against a bare ctypes loop.

Draws PAIRS chi-square statistics (uniform, 0 to 60) and degrees of freedom
(whole numbers, 1 to 40), then times, REPETITIONS times in turn:

  - spotlibs.dofprob on all of them: one call of the library's array entry;
  - two bare ctypes loops over the host entry point ext_dofprob, its
    prototype set once, on the first LOOP_PAIRS of them (a loop over all
    would take seconds a round): with the arguments made for each call, as
    a loop is first written, and with the argument vector made once, the
    least a call per element can cost from Python.

It checks that all give the same bits (the loop's -1.0 as NaN) and prints
the medians per element and their ratio, all from this one run (absolute
times drift on a shared machine; ratios within a run hold).  Run it with the
interpreter that has the package (installed, or PYTHONPATH=python
SPOT_LIB_DIR=build/lib from the source tree), e.g.

    PYTHONPATH=python SPOT_LIB_DIR=build/lib python3 python/benchmarks/bench_dofprob.py
"""

import argparse
import collections
import ctypes
import os
import statistics
import time

import numpy as np

import spotlibs


def host_entry():
    """ext_dofprob, its prototype set once."""
    entry = ctypes.CDLL(spotlibs.library_path("dofprob")).ext_dofprob
    entry.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
    entry.restype = ctypes.c_int
    return entry


def as_probabilities(values):
    out = np.array(values, dtype=np.float32)
    out[out == -1.0] = np.nan
    return out


def loop_with_arguments_each_call(chi2, dof):
    """ext_dofprob once for each pair, its arguments made for each call, as
    a loop is written at first."""
    entry, p = host_entry(), ctypes.c_float()
    values = []
    for statistic, freedom in zip(chi2.tolist(), dof.tolist()):
        args = (ctypes.c_float(statistic), ctypes.c_float(freedom), p)
        entry(3, (ctypes.c_void_p * 3)(*map(ctypes.addressof, args)))
        values.append(p.value)
    return as_probabilities(values)


def loop_with_arguments_once(chi2, dof):
    """ext_dofprob once for each pair, as cheaply as ctypes allows: the
    argument vector made once, the values stored into it."""
    entry = host_entry()
    x, k, p = ctypes.c_float(), ctypes.c_float(), ctypes.c_float()
    argv = (ctypes.c_void_p * 3)(*map(ctypes.addressof, (x, k, p)))
    values = []
    for statistic, freedom in zip(chi2.tolist(), dof.tolist()):
        x.value, k.value = statistic, freedom
        entry(3, argv)
        values.append(p.value)
    return as_probabilities(values)


LOOPS = {"loop, arguments each call": loop_with_arguments_each_call,
         "loop, arguments once": loop_with_arguments_once}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=1_000_000)
    parser.add_argument("--loop-pairs", type=int, default=100_000)
    parser.add_argument("--repetitions", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(2024)
    chi2 = rng.uniform(0.0, 60.0, args.pairs).astype(np.float32)
    dof = rng.integers(1, 41, args.pairs).astype(np.float32)
    few = slice(0, args.loop_pairs)
    print(f"{args.pairs} pairs (the loop: {args.loop_pairs}), {args.repetitions} repetitions; "
          f"load average before: {os.getloadavg()}")

    times = collections.defaultdict(list)
    for _ in range(args.repetitions):
        start = time.perf_counter()
        array = spotlibs.dofprob(chi2, dof)
        times["spotlibs.dofprob"].append((time.perf_counter() - start) / args.pairs)
        for name, loop in LOOPS.items():
            start = time.perf_counter()
            probabilities = loop(chi2[few], dof[few])
            times[name].append((time.perf_counter() - start) / args.loop_pairs)
            if array[few].tobytes() != probabilities.tobytes():
                raise SystemExit(f"spotlibs.dofprob and the {name} differ")

    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, median in medians.items():
        print(f"{name:28} {median * 1e6:8.3f} us an element (median)")
    for name in LOOPS:
        print(f"spotlibs.dofprob against the {name}: "
              f"{medians[name] / medians['spotlibs.dofprob']:.1f} x faster per element")
    print("the same bits as the loops")


if __name__ == "__main__":
    main()
