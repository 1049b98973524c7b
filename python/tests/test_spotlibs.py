"""The package's routines, one frame at a time, against the built libraries."""

import ctypes
import errno
import inspect
import math
import os
import pickle
import re
import select
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import spotlibs
from conftest import FIXTURES, fixture_size, packed_cases, pixels, stdout_lines


def run_python(code, cwd, **environment):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True,
                          env={**os.environ, **environment})


class TestLibraryFolder:
    def test_from_the_environment(self):
        assert spotlibs.library_path("crunch") == os.path.join(os.environ["SPOT_LIB_DIR"],
                                                               "libcrunch.so")

    def test_settled_at_import(self, tmp_path):
        # A relative SPOT_LIB_DIR is taken from the folder current at import;
        # a folder without the libraries fails at the first call, naming it.
        lib_dir = os.environ["SPOT_LIB_DIR"]
        read = ("import os, spotlibs; os.chdir({to!r}); "
                "print(spotlibs.read_packed({image!r}, quiet=True).shape)")
        image = str(FIXTURES / "image.pck")
        x, y = fixture_size("image")
        done = run_python(read.format(to=str(tmp_path), image=image), cwd=os.path.dirname(lib_dir),
                          SPOT_LIB_DIR=os.path.basename(lib_dir))
        assert (done.returncode, done.stdout) == (0, f"{(y, x)}\n"), done.stderr
        done = run_python(read.format(to=lib_dir, image=image), cwd=str(tmp_path),
                          SPOT_LIB_DIR=".")
        assert done.returncode != 0
        assert f"cannot find {tmp_path}/libcrunch.so; set SPOT_LIB_DIR" in done.stderr


class TestDofprob:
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
        (100002.0, 100000.0, math.nan, 0.0),  # the fraction does not settle
        (math.nan, 1.0, math.nan, 0.0),
        (1.0, math.nan, math.nan, 0.0),
    ]

    @pytest.mark.parametrize("chi2, dof, want, tolerance", CASES)
    def test_scalars(self, chi2, dof, want, tolerance):
        p = spotlibs.dofprob(chi2, dof)
        assert isinstance(p, float)
        assert p == pytest.approx(want, abs=tolerance, nan_ok=True)

    def test_arrays_keep_their_broadcast_shape(self):
        chi2, dof, want, tolerance = (np.array(c) for c in zip(*self.CASES))
        p = spotlibs.dofprob(chi2, dof)
        assert p.dtype == np.float32 and p.shape == chi2.shape
        np.testing.assert_array_equal(np.isnan(p), np.isnan(want))
        assert np.all(np.abs(p - want)[~np.isnan(want)] <= tolerance[~np.isnan(want)]), p
        # Shapes broadcast as numpy's arithmetic does; 0-d inputs give a float.
        for chi2, dof, shape in [([[1.0, 3.84]], 1, (1, 2)), ([], 1.0, (0,)),
                                 (np.full((2, 1, 3), 3.84), [1.0] * 3, (2, 1, 3))]:
            assert spotlibs.dofprob(chi2, dof).shape == shape
        assert isinstance(spotlibs.dofprob(np.array(3.84), np.float32(1.0)), float)

    def test_each_value_is_the_host_entrys_bit_for_bit(self):
        # The host's call, one element at a time, against the array entry;
        # the pairs broadcast from a column and a row, with the edges in.
        rng = np.random.default_rng(7)
        chi2 = np.append(rng.uniform(0, 60, 300), [0, -1, np.nan, 1e30, 100002, 1]).astype(np.float32)
        dof = np.append(rng.integers(1, 41, 6).astype(np.float32), [0, 100000, np.nan, 2e-39])
        entry = ctypes.CDLL(spotlibs.library_path("dofprob")).ext_dofprob
        entry.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
        p = spotlibs.dofprob(chi2[:, None], dof)
        for (i, j), got in np.ndenumerate(p):
            args = [ctypes.c_float(chi2[i]), ctypes.c_float(dof[j]), ctypes.c_float()]
            entry(3, (ctypes.c_void_p * 3)(*map(ctypes.addressof, args)))
            want = np.float32(np.nan if args[2].value == -1.0 else args[2].value)
            assert got.tobytes() == want.tobytes() or np.isnan(got) and np.isnan(want), (i, j)


class TestOptcut:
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

    @pytest.mark.parametrize("what, profile, m, n, b, z, gb, gs, line", CASES,
                             ids=[case[0] for case in CASES])
    def test_cases_with_the_printed_line(self, what, profile, m, n, b, z, gb, gs, line):
        want = float(np.float32(line.split("\t")[1]))
        with stdout_lines() as printed:
            cutoff = spotlibs.optcut(profile, m, n, b, z, gb, gs, print_result=True)
        assert (printed, cutoff) == ([self.TEXT + line], want)
        with stdout_lines() as printed:
            cutoff = spotlibs.optcut(profile, peak_level=m, background_pixels=n,
                                     background_level=b, zero_level=z,
                                     background_variance_factor=gb, signal_variance_factor=gs)
        assert (printed, cutoff) == ([], want)

    @pytest.mark.parametrize("error, text, profile, n", [
        (ValueError, r"one- or two-dimensional, shape \(ny, nx\) or \(nx,\), not of shape "
                     r"\(2, 2, 2\)", np.zeros((2, 2, 2)), 1),
        (TypeError, "background_pixels must be an integer, not float", [0.5], 56.0),
        (ValueError, "background_pixels does not fit a 32-bit integer", [0.5], 2**31),
    ])
    def test_arguments_it_cannot_take(self, error, text, profile, n):
        with pytest.raises(error, match=text):
            spotlibs.optcut(profile, 1, n, 1, 0, 1, 1)

    def test_the_profiles_scale(self):
        # Values from 2.147483647 on in magnitude would be clamped by the
        # library; the largest float below that is taken, and gives the
        # normalised level.
        _, profile, m, n, b, z, gb, gs, _ = self.CASES[4]
        profile = np.array(profile, dtype=np.float32)
        below, above = np.float32(2.1474836), np.float32(2.1474838)  # the floats either side
        assert (spotlibs.optcut(profile * below, m, n, b, z, gb, gs) ==
                spotlibs.optcut(profile, m, n, b, z, gb, gs))
        for big in (above, -above, 300.0, math.inf):
            with stdout_lines() as printed:
                with pytest.raises(ValueError, match="normalise the profile"):
                    spotlibs.optcut(np.append(profile, big), m, n, b, z, gb, gs, print_result=True)
            assert printed == []


class TestProfile:
    # Boxes of 3 by 2 at distance 2 (adds half), 5 (adds a fifth) and 0
    # (divided by the float nearest 0.1: exactly 10 here); box 0 sits at the
    # reference too but is never read.
    STACK = [np.full((2, 3), 1000), [[2, 4, 6], [8, 10, 12]], [[10, 20, 30], [40, 50, 60]],
             [[1, 0, 0], [0, 0, -1]]]
    X = [10.5, 12.5, 13.5, 10.5]
    Y = [20.25, 20.25, 24.25, 20.25]
    ADDED = np.array([[13.0, 6, 9], [12, 15, 8]], dtype=np.float32)

    def test_a_new_array_or_added_to_out(self):
        adapted = spotlibs.profile(self.STACK, self.X, self.Y, 10.5, 20.25)
        assert adapted.dtype == np.float32
        np.testing.assert_array_equal(adapted, self.ADDED)
        out = np.full((2, 3), 0.5, dtype=np.float32)
        result = spotlibs.profile(np.array(self.STACK, dtype=np.int16), self.X, self.Y, 10.5,
                                  20.25, out=out)
        assert result is out
        np.testing.assert_array_equal(out, 0.5 + self.ADDED)

    @pytest.mark.parametrize("error, text, out, stack, x", [
        (TypeError, "float32", np.zeros((2, 3)), STACK, X),
        (TypeError, "float32", np.zeros((3, 2), dtype=np.float32).T, STACK, X),
        (ValueError, r"out must be of shape \(ny, nx\) = \(2, 3\), as the boxes of a stack of "
                     r"shape \(n, ny, nx\) = \(4, 2, 3\), not \(3, 2\)",
         np.zeros((3, 2), dtype=np.float32), STACK, X),
        (ValueError, r"stack must be of shape \(n, ny, nx\) \(numpy's axis order; the host's is "
                     r"\(nx, ny, n\)\), not \(2, 3\)", None, STACK[1], X),
        (ValueError, "one position per box: 4 boxes, 3 x and 4 y", None, STACK, X[:3]),
    ])
    def test_arguments_it_cannot_take(self, error, text, out, stack, x):
        with pytest.raises(error, match=text):
            spotlibs.profile(stack, x, self.Y, 10.5, 20.25, out=out)


class TestReadPacked:
    @pytest.mark.parametrize("name, path, x, y", packed_cases(), ids=lambda case: str(case))
    def test_every_fixture(self, name, path, x, y):
        if x > 0 and y > 0:
            assert spotlibs.packed_size(path) == (x, y)
            with stdout_lines() as printed:
                image = spotlibs.read_packed(path, quiet=False)
            assert printed == [f"Filename = {path}"]
            assert image.dtype == np.int16
            np.testing.assert_array_equal(image, pixels(name))
            # The text part is what the file holds before the header line.
            header = spotlibs.packed_header(path)
            assert (header.x, header.y, header.shape) == (x, y, image.shape)
            text, head = header.text.encode(), path.read_bytes()
            assert head.startswith(text)
            assert b"packed" in head[len(text):].split(b"\n", 1)[0]
        else:
            # The library decodes nothing (having said which file it opened,
            # as the host's entry point does): the package says why.
            why = "no packed image header" if x == 0 else "X or Y is negative"
            with stdout_lines() as printed, pytest.raises(ValueError, match=why):
                spotlibs.read_packed(path, quiet=False)
            assert printed == [f"Filename = {path}"]
            with pytest.raises(ValueError, match=why):
                spotlibs.packed_header(path)

    def test_quiet_by_default(self):
        with stdout_lines() as printed:
            image = spotlibs.read_packed(FIXTURES / "image.pck")
            spotlibs.packed_header(FIXTURES / "image.pck")
        assert printed == []
        np.testing.assert_array_equal(image, pixels("image"))

    def test_unsigned_is_the_same_bits(self, tmp_path):
        signed = pixels("image")
        unsigned = spotlibs.read_packed(FIXTURES / "image.pck", dtype=np.uint16)
        assert unsigned.dtype == np.uint16 and unsigned.flags.c_contiguous
        np.testing.assert_array_equal(unsigned, signed.view(np.uint16))
        path = tmp_path / "extremes.pck"
        spotlibs.write_packed(path, np.array([[-1, -32768, 32767, 0]], dtype=np.int16))
        np.testing.assert_array_equal(spotlibs.read_packed(path, dtype="uint16"),
                                      [[65535, 32768, 32767, 0]])

    @pytest.mark.parametrize("dtype", [np.int32, np.float32, ">u2", None, "no such type"])
    def test_other_dtypes_are_refused(self, dtype):
        with pytest.raises(TypeError, match="int16 or uint16|not understood"):
            spotlibs.read_packed(FIXTURES / "image.pck", dtype=dtype)

    def test_a_header_without_its_data_still_gives_its_text(self):
        # packed_header reads no pixel data: a frame whose data has not been
        # written yet tells its size and text.
        path = FIXTURES / "header_only.pck"
        assert spotlibs.packed_header(path) == spotlibs.PackedHeader(
            *fixture_size("image"), "detector frame 6\n")
        with pytest.raises(spotlibs.TruncatedImageError):
            spotlibs.read_packed(path)

    # The first holds the first row at least, the second (a header line
    # alone) none.
    @pytest.mark.parametrize("name, rows_at_least, short_by_at_least",
                             [("truncated", 1, 1), ("header_only", 0, None)])
    def test_truncated_files_raise_unless_partial_is_allowed(self, name, rows_at_least,
                                                             short_by_at_least):
        x, y = fixture_size("image")
        want = pixels("image").ravel()
        path = FIXTURES / f"{name}.pck"
        with stdout_lines() as printed:
            with pytest.raises(spotlibs.TruncatedImageError,
                               match=f"{path} is truncated: it holds [0-9]+ of its {x * y} "
                                     "pixels") as caught:
                spotlibs.read_packed(path, quiet=True)
            held = caught.value.count
            assert caught.value.expected == x * y
            # whole after a pickle round trip, as a Dask worker sends it
            copy = pickle.loads(pickle.dumps(caught.value))
            assert (str(copy), copy.count, copy.expected) == (str(caught.value), held, x * y)
            most = x * y - short_by_at_least if short_by_at_least else 0
            assert rows_at_least * x <= held <= most
            image = spotlibs.read_packed(path, allow_partial=True, quiet=True).ravel()
            np.testing.assert_array_equal(image[:held], want[:held])
            np.testing.assert_array_equal(image[held:], 0)
        assert printed == []

    @pytest.mark.parametrize("path, error", [(FIXTURES / "missing.pck", FileNotFoundError),
                                             ("", FileNotFoundError),
                                             (FIXTURES, IsADirectoryError)])
    def test_files_it_cannot_read(self, path, error):
        for read in (spotlibs.read_packed, spotlibs.packed_size, spotlibs.packed_header):
            with pytest.raises(error) as raised:
                read(path)
            assert raised.value.filename == os.fspath(path)


class TestWritePacked:
    def read_back(self, path):
        return spotlibs.read_packed(path)

    def test_round_trips(self, tmp_path):
        path = tmp_path / "written.pck"
        rng = np.random.default_rng(12)
        images = [
            pixels("image"),
            rng.integers(-32768, 32768, size=(300, 200)).astype(np.int16),
            np.array([[-32768, 32767], [32767, -32768]], dtype=np.int16),
            np.array([[5], [-5]], dtype=np.int16),
        ]
        for image in images:
            with stdout_lines() as printed:
                spotlibs.write_packed(path, image)
            assert printed == []
            np.testing.assert_array_equal(self.read_back(path), image)
        # Other integer types are converted; a 1-D array is one row; a view
        # with strides is copied.
        spotlibs.write_packed(str(path), np.arange(-5, 5, dtype=np.int64))
        np.testing.assert_array_equal(self.read_back(path), [np.arange(-5, 5)])
        spotlibs.write_packed(path, images[1][::2, ::3].astype(np.uint16) % 1000)
        np.testing.assert_array_equal(self.read_back(path),
                                      images[1][::2, ::3].astype(np.uint16) % 1000)

    @pytest.mark.parametrize("order", ["<", ">"])
    def test_16_bit_arrays_of_either_byte_order_are_written_by_value(self, tmp_path, order):
        # uint16 as its 16 bits, as np.fromfile gives a raw frame written
        # most significant byte first ('>u2') or least ('<u2').
        path = tmp_path / "counts.pck"
        counts = np.random.default_rng(3).integers(0, 65536, size=(40, 50), dtype=np.uint16)
        counts[0, :3] = 65535, 32768, 0
        counts = counts.astype(order + "u2")
        for image in (counts, counts[::2, ::-3]):  # views too
            spotlibs.write_packed(path, image)
            np.testing.assert_array_equal(spotlibs.read_packed(path, dtype=np.uint16), image)
            np.testing.assert_array_equal(self.read_back(path), image.astype(np.uint16).view(np.int16))
        signed = counts.astype(np.uint16).view(np.int16).astype(order + "i2")
        spotlibs.write_packed(path, signed)
        np.testing.assert_array_equal(self.read_back(path), signed)

    # text given, text part stored (and read back as str)
    TEXTS = [
        ("", ""),
        ("wavelength 0.9793\ndistance 250.0\n", "wavelength 0.9793\ndistance 250.0\n"),
        ("no final newline", "no final newline\n"),
        ("\n\nafter empty lines\r\n", "\n\nafter empty lines\r\n"),
        ("oscillation 0.1\u00b0, \u00c5ngstr\u00f6m\n", "oscillation 0.1\u00b0, \u00c5ngstr\u00f6m\n"),
        (b"bytes\n", "bytes\n"),
        (bytearray(b"latin-1 caf\xe9\n"), "latin-1 caf\udce9\n"),  # not UTF-8: escaped
        ("w" * 5000, "w" * 5000 + "\n"),
        # header-like lines the loader passes over
        ("CCP4 packed image, X: 0000, Y: 0002\n", "CCP4 packed image, X: 0000, Y: 0002\n"),
        ("CCP4 packed image, X: 0012, Y: none\n", "CCP4 packed image, X: 0012, Y: none\n"),
    ]

    @pytest.mark.parametrize("text, stored", TEXTS)
    def test_text_round_trips(self, tmp_path, text, stored):
        path = tmp_path / "frame.pck"
        image = np.array([[5, -7], [4, 6]], dtype=np.int16)
        spotlibs.write_packed(path, image, text=text)
        header = spotlibs.packed_header(path)
        assert header == spotlibs.PackedHeader(2, 2, stored)
        np.testing.assert_array_equal(self.read_back(path), image)
        # byte for byte, written again from what was read
        data = path.read_bytes()
        assert data.startswith(stored.encode("utf-8", "surrogateescape"))
        spotlibs.write_packed(path, image, text=header.text)
        assert path.read_bytes() == data

    @pytest.mark.parametrize("text, error, why", [
        ("run 7\nCCP4 packed image, X: 0002, Y: 0002\n", ValueError,
         r"line 2 of the text reads as the header line"),
        ("a\nb\n  CCP4\tpacked image,X:3,Y:-4", ValueError, "line 3 of the text reads as the"),
        ("CCP4 packed image, X: 0002, Y: 0002\r\n", ValueError, "line 1 of the text reads"),
        ("a\n" + "x" * 4095 + "CCP4 packed image, X: 0002, Y: 0002\n", ValueError,
         "line 2 of the text reads"),
        # where: the line, and the index in the str or bytes given
        (b"a\nb\nnul\0byte\n", ValueError, r"line 3 of the text holds a NUL byte, text\[7\]"),
        ("nul\0", ValueError, r"line 1 of the text holds a NUL byte, text\[3\]"),
        ("\u00c5\n\u00e9\0\n\0", ValueError, r"line 2 of the text holds a NUL byte, text\[3\]"),
        (7, TypeError, "text must be str or bytes, not int"),
        (["a"], TypeError, "text must be str or bytes, not list"),
    ])
    def test_text_it_cannot_write(self, tmp_path, text, error, why):
        path = tmp_path / "frame.pck"
        path.write_bytes(b"older file")
        with pytest.raises(error, match=why) as raised:
            spotlibs.write_packed(path, np.zeros((2, 2), dtype=np.int16), text=text)
        if error is ValueError:
            assert str(path) in str(raised.value)
        assert list(tmp_path.iterdir()) == [path] and path.read_bytes() == b"older file"

    def test_a_text_part_with_a_nul_is_refused_when_written_again(self, tmp_path):
        # Frames from other tools may hold one: the text reads, and writing
        # it back says where the NUL is.
        path = tmp_path / "frame.pck"
        spotlibs.write_packed(path, np.ones((2, 2), dtype=np.int16), text="run 7\ndetector 1\n")
        path.write_bytes(path.read_bytes().replace(b"detector", b"det\0ector"))
        header = spotlibs.packed_header(path)
        assert header.text == "run 7\ndet\0ector 1\n"
        with pytest.raises(ValueError, match=r"line 2 of the text holds a NUL byte, text\[9\]"):
            spotlibs.write_packed(tmp_path / "copy.pck", np.ones((2, 2), dtype=np.int16),
                                  text=header.text)

    def test_images_it_cannot_write(self, tmp_path):
        path = tmp_path / "written.pck"
        path.write_bytes(b"older file")
        outside = np.zeros((5, 20), dtype=np.int32)
        outside[3, 17], outside[4, 2], outside[4, 19] = 40000, -32769, 32768
        cases = [
            (np.zeros((2, 2), dtype=np.float32), TypeError, "integer type"),
            (np.full((2, 2), 40000), ValueError, "-32768 to 32767"),
            # the message names the first pixel out of range in numpy's order
            (outside, ValueError, r"-32768 to 32767: pixel \(row 3, column 17\) is 40000"),
            (outside.T, ValueError, r"-32768 to 32767: pixel \(row 2, column 4\) is -32769"),
            (np.arange(32760, 32780, dtype=np.uint64), ValueError,
             r"pixel \(row 0, column 8\) is 32768"),
            # only a uint16 array holds counts above 32767: a sum in int32
            # must fit int16 (or be made uint16 by its writer, who knows)
            (np.array([[0, 65535, 70000]], dtype=np.int32), ValueError,
             r"pixel \(row 0, column 1\) is 65535 \(counts up to 65535 are written from a "
             r"uint16 array\)"),
            (np.array([[1, 2], [3, 2**32 - 1]], dtype=np.uint32), ValueError,
             r"pixel \(row 1, column 1\) is 4294967295"),
            (np.zeros((1, 10000), dtype=np.int16), ValueError, "1 to 9999"),
            (np.zeros((0, 5), dtype=np.int16), ValueError, "1 to 9999"),
            (np.zeros((3, 1), dtype=np.int16), ValueError, "1 pixel wide"),
            (np.zeros((2, 2, 2), dtype=np.int16), ValueError, "one- or two-dimensional"),
        ]
        for image, error, why in cases:
            with pytest.raises(error, match=why):
                spotlibs.write_packed(path, image)
        assert path.read_bytes() == b"older file"

    @pytest.mark.parametrize("where, error", [(("none", "x.pck"), FileNotFoundError),
                                              ((), IsADirectoryError)])
    def test_files_it_cannot_write(self, tmp_path, where, error):
        path = tmp_path.joinpath(*where)
        with pytest.raises(error) as raised:
            spotlibs.write_packed(path, np.zeros((2, 2), dtype=np.int16))
        assert raised.value.filename == str(path)

    def test_a_file_size_limit_fails_the_write_and_keeps_the_older_file(self, tmp_path):
        # SIGXFSZ set back to its default, which ends the process: Python
        # ignores it from startup, a host that embeds the library need not.
        write = """if True:
            import errno, resource, signal, sys
            import numpy as np, spotlibs
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
            image = np.random.default_rng(5).integers(-30000, 30000, size=(100, 100))
            try:
                spotlibs.write_packed(sys.argv[1], image)
            except OSError as error:
                print(errno.errorcode[error.errno], error.filename)
            print("alive")
            """
        path = tmp_path / "frame.pck"
        older = np.arange(12, dtype=np.int16).reshape(3, 4)
        spotlibs.write_packed(path, older)
        done = subprocess.run([sys.executable, "-c", write, path], capture_output=True, text=True)
        assert (done.returncode, done.stdout) == (0, f"EFBIG {path}\nalive\n"), done.stderr
        assert list(tmp_path.iterdir()) == [path]
        np.testing.assert_array_equal(self.read_back(path), older)

    def test_a_replaced_file_keeps_its_mode_and_a_symlink_stays_one(self, tmp_path):
        frame, latest = tmp_path / "frame.pck", tmp_path / "latest.pck"
        spotlibs.write_packed(frame, np.zeros((2, 3), dtype=np.int16))
        frame.chmod(0o600)
        latest.symlink_to(frame.name)
        image = np.arange(6, dtype=np.int16).reshape(2, 3)
        spotlibs.write_packed(latest, image)
        assert latest.is_symlink() and stat.S_IMODE(frame.stat().st_mode) == 0o600
        np.testing.assert_array_equal(self.read_back(frame), image)


    @staticmethod
    def read_fifo(fifo, keep=None):
        """Opens fifo for reading before a writer comes, and reads it to its end
        (or keep bytes) on a thread; gives up after 10 s without a byte, so a
        writer that never writes into it cannot hang the test."""
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        got = bytearray()

        def read():
            poll = select.poll()
            poll.register(fd, select.POLLIN)
            while (keep is None or len(got) < keep) and poll.poll(10_000):
                try:
                    block = os.read(fd, 65536 if keep is None else keep - len(got))
                except BlockingIOError:
                    continue
                if not block:
                    break
                got.extend(block)
            os.close(fd)

        reader = threading.Thread(target=read)
        reader.start()
        return reader, got

    def test_a_fifo_is_written_into_and_stays_one(self, tmp_path):
        image = np.random.default_rng(3).integers(0, 400, size=(800, 1000)).astype(np.int16)
        spotlibs.write_packed(tmp_path / "file.pck", image)
        fifo = tmp_path / "fifo.pck"
        os.mkfifo(fifo)
        reader, got = self.read_fifo(fifo)
        spotlibs.write_packed(fifo, image)
        reader.join()
        assert bytes(got) == (tmp_path / "file.pck").read_bytes()
        assert stat.S_ISFIFO(fifo.lstat().st_mode)
        # A reader that goes away: the write fails, the interpreter goes on.
        reader, got = self.read_fifo(fifo, keep=16)
        with pytest.raises(BrokenPipeError) as raised:
            spotlibs.write_packed(fifo, image)
        reader.join()
        assert raised.value.filename == str(fifo)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo.pck", "file.pck"]


class TestSealedFrames:
    """Frames our writer makes carry a checksum line before the header line,
    which the readers check and leave out of the text."""

    @pytest.fixture
    def frame(self, tmp_path):
        image = np.random.default_rng(9).integers(50, 400, size=(120, 160)).astype(np.int16)
        path = tmp_path / "frame.pck"
        spotlibs.write_packed(path, image, text="wavelength 0.9793\n")
        return path, image

    def test_a_flipped_bit_is_found_by_the_checksum(self, frame):
        path, image = frame
        data = bytearray(path.read_bytes())
        data[len(data) * 3 // 4] ^= 0x04
        path.write_bytes(data)
        # allow_partial is for frames short of data: damage still raises.
        for kwargs in ({}, {"allow_partial": True}):
            with pytest.raises(spotlibs.DamagedImageError,
                               match="checksum mismatch: the packed data is damaged") as caught:
                spotlibs.read_packed(path, **kwargs)
        copy = pickle.loads(pickle.dumps(caught.value))
        assert (str(copy), copy.count, copy.expected) == (str(caught.value), image.size, image.size)
        # Asked for, the pixels as the data stands: those before the damage exact.
        damaged = spotlibs.read_packed(path, ignore_checksum=True)
        np.testing.assert_array_equal(damaged[:40], image[:40])
        assert not np.array_equal(damaged, image)
        (bad,) = spotlibs.check_packed([path])
        assert bad[1] == path and isinstance(bad[2], spotlibs.DamagedImageError)

    def test_a_short_frame_is_still_being_written_until_it_has_not_changed_for_a_while(self, frame):
        path, image = frame
        path.write_bytes(path.read_bytes()[:3000])
        with pytest.raises(spotlibs.TruncatedImageError, match="is still being written: it holds"):
            spotlibs.read_packed(path)
        hour_ago = time.time() - 3600
        os.utime(path, (hour_ago, hour_ago))
        with pytest.raises(spotlibs.TruncatedImageError, match="is truncated: it holds"):
            spotlibs.read_packed(path)

    def test_the_text_leaves_the_checksum_out_and_carries_to_the_same_bytes(self, frame, tmp_path):
        path, image = frame
        header = spotlibs.packed_header(path)
        assert header.text == "wavelength 0.9793\n"
        again = tmp_path / "again.pck"
        spotlibs.write_packed(again, spotlibs.read_packed(path), text=header.text)
        assert again.read_bytes() == path.read_bytes()
        # A text that ends in an old checksum line does not carry it.
        with_line = path.read_bytes().split(b"CCP4")[0].decode()
        spotlibs.write_packed(again, image, text=with_line)
        assert again.read_bytes() == path.read_bytes()

class TestTextFields:
    """packed_header().fields: the library's grammar (tested with the
    library), given in Python as a dict in line order."""

    @pytest.mark.parametrize("text, fields", [
        ("", {}),
        ("wavelength 0.9793\nExposure time: 0.5 s\nDISTANCE=250.0\n",
         {"wavelength": "0.9793", "Exposure time": "0.5 s", "DISTANCE": "250.0"}),
        # a key again: its first place, its last value; lines of no field left out
        ("b 1\na 2\nalone\n\nb 3\n", {"b": "3", "a": "2"}),
        ("K=\r\n", {"K": ""}),
        # bytes that are not UTF-8 as the text has them
        (b"caf\xe9 cr\xe8me\nlast 2\n", {"caf\udce9": "cr\udce8me", "last": "2"}),
        # more than any first guess of the room the fields take
        ("".join(f"k{n} {'v' * 100}\n" for n in range(100)),
         {f"k{n}": "v" * 100 for n in range(100)}),
    ], ids=["none", "three forms", "a key again", "empty value", "not UTF-8", "long"])
    def test_fields_in_line_order(self, tmp_path, text, fields):
        path = tmp_path / "frame.pck"
        spotlibs.write_packed(path, np.zeros((2, 2), dtype=np.int16), text=text)
        header = spotlibs.packed_header(path)
        assert header.fields == fields
        assert list(header.fields) == list(fields)

    def test_a_line_with_a_nul_is_no_field(self, tmp_path):
        # Written as another tool might: the other lines are fields still.
        path = tmp_path / "frame.pck"
        spotlibs.write_packed(path, np.ones((2, 2), dtype=np.int16), text="run 7\ndetector 1\n")
        path.write_bytes(path.read_bytes().replace(b"detector", b"det\0ector"))
        assert spotlibs.packed_header(path).fields == {"run": "7"}



class TestStatusPhrases:
    """The messages hold the library's phrase for each status: the
    languages say the same things."""

    def test_read_and_write_errors_hold_the_librarys_phrases(self, tmp_path):
        phrase = spotlibs._packed.status_text
        (tmp_path / "none.pck").write_text("no header\n")
        with pytest.raises(ValueError, match=phrase(-2)):
            spotlibs.read_packed(tmp_path / "none.pck")
        with pytest.raises(ValueError, match=re.escape(phrase(-3))):
            spotlibs.read_packed(FIXTURES / "header_negative.pck")
        spotlibs.write_packed(tmp_path / "f.pck", np.ones((30, 40), dtype=np.int16))
        data = bytearray((tmp_path / "f.pck").read_bytes())
        data[-3] ^= 1
        (tmp_path / "f.pck").write_bytes(data)
        with pytest.raises(spotlibs.DamagedImageError, match=phrase(-9)):
            spotlibs.read_packed(tmp_path / "f.pck")
        assert phrase(-5) != phrase(-5, writing=True)
        assert phrase(123) == "status 123"

class TestFileNames:
    # The part before the NUL names a file that the C library would read or
    # write in its place.
    @pytest.mark.parametrize("use", [
        lambda name: spotlibs.read_packed(name, quiet=True),
        lambda name: spotlibs.packed_size(name),
        lambda name: spotlibs.packed_header(name),
        lambda name: spotlibs.read_packed_many([FIXTURES / "image.pck", name], failures=[]),
        lambda name: spotlibs.dask_stack([FIXTURES / "image.pck", name]),
        lambda name: spotlibs.write_packed(name, np.ones((2, 2), dtype=np.int16)),
        lambda name: spotlibs.read_raw(name, 4, quiet=True),
    ], ids=["read_packed", "packed_size", "packed_header", "read_packed_many", "dask_stack", "write_packed",
            "read_raw"])
    def test_a_nul_byte_in_a_name_is_refused(self, tmp_path, use):
        frame = tmp_path / "frame.pck"
        spotlibs.write_packed(frame, np.zeros((2, 2), dtype=np.int16))
        content = frame.read_bytes()
        with stdout_lines() as printed, pytest.raises(ValueError, match="embedded null byte"):
            use(f"{frame}\0.old")
        assert printed == []
        assert list(tmp_path.iterdir()) == [frame] and frame.read_bytes() == content


class TestReadRaw:
    VALUES = np.array([4660, 65535, 0, 1, 3, 4097, 32767, 50000])

    @pytest.fixture
    def files(self, tmp_path):
        lsb, msb = tmp_path / "lsb.raw", tmp_path / "msb.raw"
        lsb.write_bytes(b"\xee" * 4 + self.VALUES.astype("<u2").tobytes())
        msb.write_bytes(b"\xee" * 4 + self.VALUES.astype(">u2").tobytes())
        return lsb, msb

    def test_reads(self, files):
        lsb, msb = files
        n = len(self.VALUES)
        with stdout_lines() as printed:
            got = spotlibs.read_raw(lsb, n, offset=4, quiet=False)
        assert printed == [f"Filename = {lsb}"]
        assert got.dtype == np.int32
        cases = [
            ("least significant byte first", got, self.VALUES),
            ("most significant byte first", spotlibs.read_raw(msb, n, offset=4, msb_first=True),
             self.VALUES),
            ("from byte 0, a numpy integer count", spotlibs.read_raw(lsb, np.int64(2)),
             [0xEEEE, 0xEEEE]),
            ("past the end of the file, partial allowed",
             spotlibs.read_raw(lsb, n + 3, offset=4, allow_partial=True),
             list(self.VALUES) + [0, 0, 0]),
            ("from beyond the end, partial allowed",
             spotlibs.read_raw(lsb, 2, offset=100, allow_partial=True), [0, 0]),
            ("scaled: squares above 2^24 lose low bits",
             spotlibs.read_raw(lsb, n, offset=4, scale=1.0)[5:7], [4097**2 - 1, 32767**2 - 1]),
            ("scaled by 0.25", spotlibs.read_raw(lsb, 2, offset=4, scale=0.25),
             [5428900, 2**30 - 2**15]),
            ("scaled by 0.5, truncated", spotlibs.read_raw(lsb, 5, offset=4, scale=0.5)[4:], [4]),
        ]
        for what, got, want in cases:
            np.testing.assert_array_equal(got, want, err_msg=what)

    @pytest.mark.parametrize("kwargs", [{"quiet": False}, {"scale": 1.0, "quiet": False},
                                        {"msb_first": True}])
    def test_a_short_file_raises_unless_partial_is_allowed(self, files, kwargs):
        lsb, _ = files
        n = len(self.VALUES)
        with stdout_lines() as printed:
            with pytest.raises(spotlibs.TruncatedImageError,
                               match=f"holds {n} of the {n + 3} values asked for") as caught:
                spotlibs.read_raw(lsb, n + 3, offset=4, **kwargs)
        assert isinstance(caught.value, ValueError)
        assert (caught.value.count, caught.value.expected) == (n, n + 3)
        assert printed == ([] if kwargs.get("quiet", True) else [
            f"Filename = {lsb}",
            f"File {lsb} is short: it holds {n} of the {n + 3} values asked for; "
            "the others are set to 0"])

    def test_quiet_by_default(self, files):
        _, msb = files
        with stdout_lines() as printed:
            got = spotlibs.read_raw(msb, len(self.VALUES), offset=4, msb_first=True)
        assert printed == []
        np.testing.assert_array_equal(got, self.VALUES)

    # errno and filename as the packed readers give them: from the library's
    # own open and read (the memory of a process opens, and reads fail).
    @pytest.mark.parametrize("where, error", [(("missing.raw",), errno.ENOENT),
                                              (("",), errno.ENOENT), ((), errno.EISDIR),
                                              (("/proc/self/mem",), errno.EIO)])
    def test_files_it_cannot_read(self, files, where, error):
        path = files[0].parent.joinpath(*where) if where != ("",) else ""
        with pytest.raises(OSError) as raised:
            spotlibs.read_raw(path, 4)
        assert (raised.value.errno, raised.value.filename) == (error, os.fspath(path))

    # Refused before the library is called: never wrapped to 32 bits, never
    # rounded from a float.
    @pytest.mark.parametrize("error, text, kwargs", [
        (ValueError, "count must be positive", {"count": 0}),
        (ValueError, "count does not fit", {"count": 2**31}),
        (ValueError, "count does not fit", {"count": 2**32 + 1}),
        (ValueError, "offset does not fit", {"count": 3, "offset": 2**32 + 2}),
        (ValueError, "offset must not be negative", {"count": 3, "offset": -2}),
        (ValueError, "least significant byte first", {"count": 4, "scale": 1.0, "msb_first": True}),
        (TypeError, "count must be an integer, not float", {"count": 4.0}),
        (TypeError, "offset must be an integer, not str", {"count": 4, "offset": "4"}),
    ])
    def test_arguments_it_cannot_take(self, files, error, text, kwargs):
        with stdout_lines() as printed:
            with pytest.raises(error, match=text):
                spotlibs.read_raw(files[0], **kwargs)
        assert printed == []


IMAGE = FIXTURES / "image.pck"


class TestKeywordFlags:
    """Flags are keyword-only; passed by position as before they still work
    for one release, with a DeprecationWarning that names them."""

    # The call by position, the same by keyword, and the flags named.
    CASES = [
        (lambda: spotlibs.read_packed(IMAGE, True, True),
         lambda: spotlibs.read_packed(IMAGE, allow_partial=True, quiet=True), "allow_partial, quiet"),
        (lambda: spotlibs.read_packed_many([IMAGE] * 2, 1, False),
         lambda: spotlibs.read_packed_many([IMAGE] * 2, 1, progress=False), "progress"),
        (lambda: spotlibs.check_packed([IMAGE], None, False),
         lambda: spotlibs.check_packed([IMAGE], progress=False), "progress"),
        (lambda: spotlibs.dask_stack([IMAGE], True).compute(scheduler="synchronous"),
         lambda: spotlibs.dask_stack([IMAGE], allow_partial=True).compute(scheduler="synchronous"),
         "allow_partial"),
        (lambda: spotlibs.optcut([0.5], 110, 4, 10, 2, 3, 0.5, False),
         lambda: spotlibs.optcut([0.5], 110, 4, 10, 2, 3, 0.5, print_result=False), "print_result"),
    ]

    @pytest.mark.parametrize("by_position, by_keyword, named", CASES,
                             ids=["read_packed", "read_packed_many", "check_packed", "dask_stack",
                                  "optcut"])
    def test_by_position_warns_and_does_the_same(self, by_position, by_keyword, named):
        with pytest.warns(DeprecationWarning, match=f"passing {named} by position is deprecated"):
            got = by_position()
        np.testing.assert_equal(got, by_keyword())

    def test_read_raw_by_position(self, tmp_path):
        raw = tmp_path / "frame.raw"
        raw.write_bytes(np.array([1, 2, 3], dtype=">u2").tobytes())
        with pytest.warns(DeprecationWarning, match="msb_first, scale, allow_partial by position"):
            got = spotlibs.read_raw(raw, 4, 0, True, None, True)
        np.testing.assert_array_equal(got, [1, 2, 3, 0])

    def test_what_python_itself_refuses(self):
        with pytest.raises(TypeError, match=r"takes at most 3 positional arguments \(4 given\)"):
            spotlibs.read_packed(IMAGE, True, True, True)
        with pytest.raises(TypeError, match="multiple values for argument 'quiet'"), \
                pytest.warns(DeprecationWarning):
            spotlibs.read_packed(IMAGE, False, True, quiet=True)

    def test_help_shows_them_keyword_only(self):
        for function, names in [(spotlibs.read_packed, ["allow_partial", "quiet", "dtype"]),
                                (spotlibs.read_raw, ["msb_first", "scale", "allow_partial", "quiet"]),
                                (spotlibs.dask_stack, ["allow_partial", "quiet"]),
                                (spotlibs.read_packed_many, ["progress"]),
                                (spotlibs.optcut, ["print_result"])]:
            parameters = inspect.signature(function).parameters
            assert all(parameters[name].kind == inspect.Parameter.KEYWORD_ONLY for name in names)
