"""The Python module against the built libraries.

Run by CTest as  python3 test_spotlibs.py  with PYTHONPATH holding the
module's folder, SPOT_LIB_DIR the built libraries and SPOT_TEST_FIXTURES the
folder that write_host_fixtures filled (its packed images and their index).
"""

import math
import os
import sys
import tempfile
import unittest
from contextlib import contextmanager
from pathlib import Path

import numpy as np

import spotlibs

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


def pixels(name, x, y):
    return np.fromfile(FIXTURES / f"{name}.raw", dtype="<i2").reshape(y, x).astype(np.int16)


class LibraryPath(unittest.TestCase):
    def test_from_the_environment(self):
        self.assertEqual(spotlibs.library_path("crunch"),
                         str(Path(os.environ["SPOT_LIB_DIR"], "libcrunch.so").absolute()))

    def test_a_folder_without_the_library(self):
        saved = os.environ["SPOT_LIB_DIR"]
        os.environ["SPOT_LIB_DIR"] = str(FIXTURES)
        try:
            with self.assertRaisesRegex(OSError, "SPOT_LIB_DIR"):
                spotlibs.library_path("crunch")
        finally:
            os.environ["SPOT_LIB_DIR"] = saved


class Dofprob(unittest.TestCase):
    # statistic, degrees of freedom, probability, tolerance (0: exactly)
    CASES = [
        (1.0, 1.0, 0.683, 5e-4),  # the series
        (2.0, 2.0, 1 - math.exp(-1), 1e-6),
        (3.84, 1.0, 0.950, 5e-4),  # the continued fraction
        (18.307, 10.0, 0.950, 5e-4),
        (12.0, 10.0, 0.715, 5e-4),  # exactly on the branch point
        (0.0, 4.0, 0.0, 0.0),
        (-3.0, 4.0, 0.0, 0.0),
        (1e30, 3.0, 1.0, 0.0),
        (100002.0, 100000.0, -1.0, 0.0),  # the fraction does not settle
        (math.nan, 1.0, -1.0, 0.0),
        (1.0, math.nan, -1.0, 0.0),
    ]

    def test_scalars(self):
        for chi2, dof, want, tolerance in self.CASES:
            with self.subTest(chi2=chi2, dof=dof):
                p = spotlibs.dofprob(chi2, dof)
                self.assertIsInstance(p, float)
                self.assertLessEqual(abs(p - want), tolerance, p)

    def test_arrays_broadcast(self):
        chi2, dof, want, tolerance = (np.array(c) for c in zip(*self.CASES))
        p = spotlibs.dofprob(chi2, dof)
        self.assertEqual(p.dtype, np.float32)
        self.assertTrue(np.all(np.abs(p - want) <= tolerance), p)
        p = spotlibs.dofprob([[1.0, 3.84]], 1)
        self.assertEqual(p.shape, (1, 2))
        np.testing.assert_allclose(p, [[0.683, 0.950]], atol=5e-4)


class Optcut(unittest.TestCase):
    TEXT = "Minimum sigma^2 [counts], Optimal cutoff [%]:\t"
    # profile (rows), M, n, B, Z, gB, gS, printed minimum variance and cutoff
    CASES = [
        ("zeros: every variance NaN", np.zeros((3, 3)), 110, 10, 10, 0, 1, 1,
         "10000000000.000000\t0.100000"),
        ("n = 0: every variance infinite", [[1.0, 0.5], [0.25, 0.0]], 110, 0, 10, 0, 1, 1,
         "10000000000.000000\t0.100000"),
        # V = 0.5 * 100 + 3 * 8 = 74;
        # sigma^2 = 0.25 * 74 / 0.0625 + (3 / 4 * 8) * 0.25 / 0.0625 = 320
        ("one pixel, every parameter in play", [[0.5]], 110, 4, 10, 2, 3, 0.5,
         "320.000000\t20.000000"),
        ("equal values", np.full((2, 3), 0.5), 110, 10, 10, 0, 1, 1, "77.333336\t20.000000"),
        # gS = 0: sigma^2 = 10 / S2 rises as the small values drop out
        ("variance rising from level 0 stops the scan", [1.0, 0.025, 0.015, 0.005], 100,
         2**31 - 1, 10, 0, 1, 0, "9.991259\t0.100000"),
    ]

    def test_cases_with_the_printed_line(self):
        for what, profile, m, n, b, z, gb, gs, line in self.CASES:
            with self.subTest(what):
                want = float(np.float32(line.split("\t")[1]))
                with stdout_lines() as printed:
                    cutoff = spotlibs.optcut(profile, m, n, b, z, gb, gs, print_result=True)
                self.assertEqual(printed, [self.TEXT + line])
                self.assertEqual(cutoff, want)
                with stdout_lines() as printed:
                    cutoff = spotlibs.optcut(profile, m, n, b, z, gb, gs)
                self.assertEqual(printed, [])
                self.assertEqual(cutoff, want)

    def test_a_cube_is_refused(self):
        with self.assertRaisesRegex(ValueError, "one- or two-dimensional"):
            spotlibs.optcut(np.zeros((2, 2, 2)), 1, 1, 1, 0, 1, 1)

    def test_the_profiles_scale(self):
        # Values from 2.147483647 on in magnitude would be clamped by the
        # library; the largest float below that is taken, and gives the
        # normalised level.
        _, profile, m, n, b, z, gb, gs, _ = self.CASES[4]
        profile = np.array(profile, dtype=np.float32)
        below, above = np.float32(2.1474836), np.float32(2.1474838)  # the floats either side
        self.assertEqual(spotlibs.optcut(profile * below, m, n, b, z, gb, gs),
                         spotlibs.optcut(profile, m, n, b, z, gb, gs))
        for big in (above, -above, 300.0, math.inf):
            with self.subTest(big=big), stdout_lines() as printed:
                with self.assertRaisesRegex(ValueError, "normalise the profile"):
                    spotlibs.optcut(np.append(profile, big), m, n, b, z, gb, gs, print_result=True)
            self.assertEqual(printed, [])


class Profile(unittest.TestCase):
    # Boxes of 3 by 2 at distance 2 (adds half), 5 (adds a fifth) and 0
    # (divided by the float nearest 0.1: exactly 10 here); box 0 sits at the
    # reference too but is never read.
    STACK = [np.full((2, 3), 1000), [[2, 4, 6], [8, 10, 12]], [[10, 20, 30], [40, 50, 60]],
             [[1, 0, 0], [0, 0, -1]]]
    X = [10.5, 12.5, 13.5, 10.5]
    Y = [20.25, 20.25, 24.25, 20.25]
    ADDED = np.array([[13.0, 6, 9], [12, 15, 8]], dtype=np.float32)

    def test_added_in_place_by_distance(self):
        adapted = np.full((2, 3), 0.5, dtype=np.float32)
        result = spotlibs.profile(adapted, self.STACK, self.X, self.Y, 10.5, 20.25)
        self.assertIs(result, adapted)
        np.testing.assert_array_equal(adapted, 0.5 + self.ADDED)
        spotlibs.profile(adapted, np.array(self.STACK, dtype=np.int16), self.X, self.Y, 10.5, 20.25)
        np.testing.assert_array_equal(adapted, 0.5 + 2 * self.ADDED)

    def test_arguments_it_cannot_take(self):
        good = np.zeros((2, 3), dtype=np.float32)
        cases = [
            (TypeError, "float32", np.zeros((2, 3)), self.STACK, self.X),
            (TypeError, "float32", good.T, self.STACK, self.X),
            (ValueError, "ny \\* nx", np.zeros((2, 2), dtype=np.float32), self.STACK, self.X),
            (ValueError, "shape \\(n, ny, nx\\)", good, self.STACK[1], self.X),
            (ValueError, "one position per box", good, self.STACK, self.X[:3]),
        ]
        for error, text, adapted, stack, x in cases:
            with self.subTest(text):
                with self.assertRaisesRegex(error, text):
                    spotlibs.profile(adapted, stack, x, self.Y, 10.5, 20.25)


class ReadPacked(unittest.TestCase):
    def test_every_fixture(self):
        for name, path, x, y in packed_cases():
            with self.subTest(name):
                if x > 0 and y > 0:
                    self.assertEqual(spotlibs.packed_size(path), (x, y))
                    with stdout_lines() as printed:
                        image = spotlibs.read_packed(path)
                    self.assertEqual(printed, [f"Filename = {path}"])
                    self.assertEqual(image.dtype, np.int16)
                    np.testing.assert_array_equal(image, pixels(name, x, y))
                else:
                    # The library would decode nothing: the module says why.
                    why = "no packed image header" if x == 0 else "negative dimension"
                    with stdout_lines() as printed, self.assertRaisesRegex(ValueError, why):
                        spotlibs.read_packed(path)
                    self.assertEqual(printed, [])

    def test_quiet_prints_nothing(self):
        _, path, x, y = next(c for c in packed_cases() if c[0] == "image")
        with stdout_lines() as printed:
            image = spotlibs.read_packed(path, quiet=True)
        self.assertEqual(printed, [])
        np.testing.assert_array_equal(image, pixels("image", x, y))

    def test_truncated_files_raise_unless_partial_is_allowed(self):
        # The first holds the first row at least, the second (a header line
        # alone) none.
        x, y = next((x, y) for name, _, x, y in packed_cases() if name == "image")
        want = pixels("image", x, y).ravel()
        for name, least, most in (("truncated", x, x * y - 1), ("header_only", 0, 0)):
            path = FIXTURES / f"{name}.pck"
            with self.subTest(name), stdout_lines() as printed:
                with self.assertRaisesRegex(spotlibs.TruncatedImageError,
                                            f"{path} is truncated: it holds [0-9]+ of its {x * y} "
                                            "pixels") as caught:
                    spotlibs.read_packed(path, quiet=True)
                held = caught.exception.count
                self.assertEqual(caught.exception.expected, x * y)
                self.assertTrue(least <= held <= most, held)
                image = spotlibs.read_packed(path, allow_partial=True, quiet=True).ravel()
                np.testing.assert_array_equal(image[:held], want[:held])
                np.testing.assert_array_equal(image[held:], 0)
            self.assertEqual(printed, [])

    def test_files_it_cannot_read(self):
        for path in (FIXTURES / "missing.pck", "", FIXTURES):
            with self.subTest(path=str(path)), self.assertRaises(OSError):
                spotlibs.read_packed(path)


class WritePacked(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = Path(self.dir.name, "written.pck")

    def tearDown(self):
        self.dir.cleanup()

    def read_back(self):
        with stdout_lines():
            return spotlibs.read_packed(self.path)

    def test_round_trips(self):
        x, y = next((x, y) for name, _, x, y in packed_cases() if name == "image")
        rng = np.random.default_rng(12)
        images = [
            pixels("image", x, y),
            rng.integers(-32768, 32768, size=(300, 200)).astype(np.int16),
            np.array([[-32768, 32767], [32767, -32768]], dtype=np.int16),
            np.array([[5], [-5]], dtype=np.int16),
        ]
        for image in images:
            with self.subTest(shape=image.shape):
                with stdout_lines() as printed:
                    spotlibs.write_packed(self.path, image)
                self.assertEqual(printed, [])
                np.testing.assert_array_equal(self.read_back(), image)
        # Other integer types are converted; a 1-D array is one row; a view
        # with strides is copied.
        spotlibs.write_packed(str(self.path), np.arange(-5, 5, dtype=np.int64))
        np.testing.assert_array_equal(self.read_back(), [np.arange(-5, 5)])
        spotlibs.write_packed(self.path, images[1][::2, ::3].astype(np.uint16) % 1000)
        np.testing.assert_array_equal(self.read_back(), images[1][::2, ::3].astype(np.uint16) % 1000)

    def test_images_it_cannot_write(self):
        self.path.write_bytes(b"older file")
        cases = [
            (np.zeros((2, 2), dtype=np.float32), TypeError, "integer type"),
            (np.full((2, 2), 40000), ValueError, "-32768 to 32767"),
            (np.zeros((1, 10000), dtype=np.int16), ValueError, "1 to 9999"),
            (np.zeros((0, 5), dtype=np.int16), ValueError, "1 to 9999"),
            (np.zeros((3, 1), dtype=np.int16), ValueError, "1 pixel wide"),
            (np.zeros((2, 2, 2), dtype=np.int16), ValueError, "one- or two-dimensional"),
        ]
        for image, error, why in cases:
            with self.subTest(why), self.assertRaisesRegex(error, why):
                spotlibs.write_packed(self.path, image)
        self.assertEqual(self.path.read_bytes(), b"older file")

    def test_files_it_cannot_write(self):
        for path, error in [(Path(self.dir.name, "none", "x.pck"), FileNotFoundError),
                            (Path(self.dir.name), IsADirectoryError)]:
            with self.subTest(path=str(path)), self.assertRaises(error) as raised:
                spotlibs.write_packed(path, np.zeros((2, 2), dtype=np.int16))
            self.assertEqual(raised.exception.filename, str(path))


class ReadRaw(unittest.TestCase):
    VALUES = np.array([4660, 65535, 0, 1, 3, 4097, 32767, 50000])

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.lsb = Path(self.dir.name, "lsb.raw")
        self.msb = Path(self.dir.name, "msb.raw")
        self.lsb.write_bytes(b"\xee" * 4 + self.VALUES.astype("<u2").tobytes())
        self.msb.write_bytes(b"\xee" * 4 + self.VALUES.astype(">u2").tobytes())

    def tearDown(self):
        self.dir.cleanup()

    def test_reads(self):
        n = len(self.VALUES)
        with stdout_lines() as printed:
            got = spotlibs.read_raw(self.lsb, n, offset=4)
        self.assertEqual(printed, [f"Filename = {self.lsb}"])
        self.assertEqual(got.dtype, np.int32)
        cases = [
            ("least significant byte first", got, self.VALUES),
            ("most significant byte first", spotlibs.read_raw(self.msb, n, offset=4, msb_first=True),
             self.VALUES),
            ("from byte 0", spotlibs.read_raw(self.lsb, 2), [0xEEEE, 0xEEEE]),
            ("past the end of the file, partial allowed",
             spotlibs.read_raw(self.lsb, n + 3, offset=4, allow_partial=True),
             list(self.VALUES) + [0, 0, 0]),
            ("from beyond the end, partial allowed",
             spotlibs.read_raw(self.lsb, 2, offset=100, allow_partial=True), [0, 0]),
            ("scaled: squares above 2^24 lose low bits",
             spotlibs.read_raw(self.lsb, n, offset=4, scale=1.0)[5:7],
             [4097**2 - 1, 32767**2 - 1]),
            ("scaled by 0.25", spotlibs.read_raw(self.lsb, 2, offset=4, scale=0.25),
             [5428900, 2**30 - 2**15]),
            ("scaled by 0.5, truncated", spotlibs.read_raw(self.lsb, 5, offset=4, scale=0.5)[4:],
             [4]),
        ]
        for what, got, want in cases:
            with self.subTest(what):
                np.testing.assert_array_equal(got, want)

    def test_a_short_file_raises_unless_partial_is_allowed(self):
        n = len(self.VALUES)
        for kwargs in ({}, {"scale": 1.0}, {"msb_first": True, "quiet": True}):
            with self.subTest(**kwargs), stdout_lines() as printed:
                with self.assertRaisesRegex(spotlibs.TruncatedImageError,
                                            f"holds {n} of the {n + 3} values asked for") as caught:
                    spotlibs.read_raw(self.lsb, n + 3, offset=4, **kwargs)
            self.assertIsInstance(caught.exception, ValueError)
            self.assertEqual((caught.exception.count, caught.exception.expected), (n, n + 3))
            self.assertEqual(printed, [] if kwargs.get("quiet") else [
                f"Filename = {self.lsb}",
                f"File {self.lsb} is short: it holds {n} of the {n + 3} values asked for; "
                "the others are set to 0"])

    def test_quiet_prints_nothing(self):
        with stdout_lines() as printed:
            got = spotlibs.read_raw(self.msb, len(self.VALUES), offset=4, msb_first=True,
                                    quiet=True)
        self.assertEqual(printed, [])
        np.testing.assert_array_equal(got, self.VALUES)

    def test_arguments_it_cannot_take(self):
        for path in (Path(self.dir.name, "missing.raw"), "", self.dir.name):
            with self.subTest(path=str(path)), self.assertRaises(OSError):
                spotlibs.read_raw(path, 4)
        # Refused before the library is called: never wrapped to 32 bits.
        cases = [
            ("count must be positive", {"count": 0}),
            ("count does not fit", {"count": 2**31}),
            ("count does not fit", {"count": 2**32 + 1}),
            ("offset does not fit", {"count": 3, "offset": 2**32 + 2}),
            ("offset must not be negative", {"count": 3, "offset": -2}),
            ("least significant byte first", {"count": 4, "scale": 1.0, "msb_first": True}),
        ]
        for text, kwargs in cases:
            with self.subTest(**kwargs), stdout_lines() as printed:
                with self.assertRaisesRegex(ValueError, text):
                    spotlibs.read_raw(self.lsb, **kwargs)
            self.assertEqual(printed, [])


if __name__ == "__main__":
    unittest.main()
