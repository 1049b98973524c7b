#!/usr/bin/env python3
"""How fast tifffile reads the TIFF files spotimage writes, against one row a strip.

Packs one SIZE x SIZE detector-like frame (a Poisson background over a smooth
halo, a few bright spots), has spotimage unpack it to TIFF, uncompressed and
with zlib, and writes the same pixels with tifffile in strips of one row and
of ROWS rows for comparison (zlib with the same horizontal predictor).  Each
file is then written once more in one piece, so that all of them sit alike
in the page cache (a file written in small pieces reads back slower from
there, whatever its layout).  It reads each file REPETITIONS times in turn
(interleaved, after one read) with tifffile.imread, from its bytes in memory
and from the file, checks every read against the frame, and prints the
median time of each and its ratio to spotimage's uncompressed file: ratios
within one run hold on a shared machine where absolute times drift.

    /usr/bin/python3 spotimage/tiff_read_benchmark.py build/bin/spotimage
"""

import argparse
import io
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import tifffile


def frame(size, seed=7):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size]
    halo = 5 + 400 * np.exp(-np.hypot(x - size / 2, y - size / 2) / (size / 10))
    pixels = rng.poisson(halo)
    for row, col in rng.integers(2, size - 2, (200, 2)):
        pixels[row - 1 : row + 2, col - 1 : col + 2] += rng.integers(1000, 30000)
    return np.clip(pixels, 0, 32767).astype(np.int16)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("spotimage", help="the spotimage program")
    parser.add_argument("--size", type=int, default=3000)
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--rows", type=int, nargs="*", default=[11, 44, 3000],
                        help="other strip heights to write with tifffile")
    args = parser.parse_args()

    pixels = frame(args.size)
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        tifffile.imwrite(work / "source.tif", pixels)
        run = lambda *a: subprocess.run([args.spotimage, *map(str, a)], check=True)
        run("pack", work / "source.tif", work / "frame.pck")
        files = {"spotimage": work / "spotimage.tif", "spotimage zlib": work / "zlib.tif"}
        run("unpack", work / "frame.pck", files["spotimage"])
        run("unpack", "--compress", "zlib", work / "frame.pck", files["spotimage zlib"])
        for rows in [1, *args.rows]:
            for name, compression in ((f"{rows} row(s) a strip", None),
                                      (f"{rows} row(s) a strip zlib", "zlib")):
                files[name] = work / f"rows{rows}{compression or ''}.tif"
                tifffile.imwrite(files[name], pixels, rowsperstrip=rows, compression=compression,
                                 predictor=compression is not None)
        for path in files.values():
            data = path.read_bytes()
            path.unlink()
            path.write_bytes(data)

        # From memory: what the layout costs tifffile.  From the file: that
        # and the page cache, whose state adds noise of its own.
        contents = {name: path.read_bytes() for name, path in files.items()}
        sources = {"memory": lambda name: io.BytesIO(contents[name]), "file": files.get}
        times = {(name, source): [] for name in files for source in sources}
        for repetition in range(args.repetitions + 1):
            for name, source in times:
                start = time.perf_counter()
                read = tifffile.imread(sources[source](name))
                elapsed = time.perf_counter() - start
                if not np.array_equal(read, pixels):
                    sys.exit(f"{files[name]}: reads back other pixels")
                if repetition:  # the first read only warms up
                    times[name, source].append(elapsed)

        medians = {key: statistics.median(values) for key, values in times.items()}
        print(f"tifffile {tifffile.__version__}, {args.size} x {args.size} int16, "
              f"median of {args.repetitions} reads; ratio to spotimage's uncompressed file")
        print(f"  {'':28} {'strips':>6}  {'from memory':>19}  {'from the file':>19}")
        for name, path in files.items():
            with tifffile.TiffFile(path) as tiff:
                strips = len(tiff.pages[0].dataoffsets)
            cells = [f"{1000 * medians[name, source]:7.1f} ms {medians[name, source] / medians['spotimage', source]:5.2f} x"
                     for source in sources]
            print(f"  {name:28} {strips:6}  {cells[0]:>19}  {cells[1]:>19}")

if __name__ == "__main__":
    main()
