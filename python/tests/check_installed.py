"""Run by the install test as  check_installed.py PREFIX FIXTURES VERSION  with
the installed package on PYTHONPATH and SPOT_LIB_DIR unset: the package must
come from PREFIX, use the libraries in PREFIX/lib and report VERSION, the
project's."""

import sys
from pathlib import Path

import numpy as np

import spotlibs

prefix = Path(sys.argv[1]).resolve()
fixtures = Path(sys.argv[2])
version = sys.argv[3]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}")


check(Path(spotlibs.__file__).resolve().is_relative_to(prefix),
      f"the package comes from the prefix, not from {spotlibs.__file__}")
check(spotlibs.library_path("crunch") == str(prefix / "lib" / "libcrunch.so"),
      f"the libraries come from the prefix, not from {spotlibs.library_path('crunch')}")
x, y = next(map(int, line.split()[1:]) for line in (fixtures / "packed.txt").read_text().splitlines()
            if line.startswith("image "))
image = spotlibs.read_packed(fixtures / "image.pck")
want = np.fromfile(fixtures / "image.raw", dtype="<i2").reshape(y, x)
check(np.array_equal(image, want), "read_packed of image.pck")
check(abs(spotlibs.dofprob(3.84, 1.0) - 0.950) <= 5e-4, "dofprob(3.84, 1)")
check(spotlibs.__version__ == version, f"__version__ is {spotlibs.__version__!r}, not {version!r}")
print(f"installed package: {len(failures)} failed")
sys.exit(1 if failures else 0)
