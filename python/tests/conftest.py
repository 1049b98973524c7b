"""What the package's tests share.

CTest runs them with pytest, with PYTHONPATH holding the source tree's
package, SPOT_LIB_DIR the built libraries and SPOT_TEST_FIXTURES the folder
that write_host_fixtures filled (its packed images and their index)."""

import os
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path

import numpy as np

FIXTURES = Path(os.environ["SPOT_TEST_FIXTURES"])


@contextmanager
def stdout_lines():
    """Collects the lines written to file descriptor 1 (where the libraries
    print) and flushed by the time the block ends."""
    lines = []
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield lines
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            lines.extend(sink.read().decode().splitlines())


def packed_cases():
    """(name, path, x, y) of the fixtures' packed images: x and y are what
    the loader settles on, 0 0 when it finds no header."""
    cases = []
    for line in (FIXTURES / "packed.txt").read_text().splitlines():
        name, x, y = line.split()
        cases.append((name, FIXTURES / f"{name}.pck", int(x), int(y)))
    return cases


def fixture_size(name):
    return next((x, y) for case, _, x, y in packed_cases() if case == name)


def pixels(name):
    """The pixels of a fixture's packed image, from its .raw twin."""
    x, y = fixture_size(name)
    return np.fromfile(FIXTURES / f"{name}.raw", dtype="<i2").reshape(y, x).astype(np.int16)
