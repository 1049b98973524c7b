"""The TIFF files spotimage writes, as tifffile (the reader numpy users have)
reads them: the same pixels, the frame's text and where it came from.

CTest runs it with SPOTIMAGE_PROGRAM naming the built program."""

import datetime
import math
import os
import subprocess

import numpy as np
import pytest

try:
    import tifffile
except ImportError:
    pytest.fail("tifffile is missing: install python3-tifffile (scripts/install-deps test)",
                pytrace=False)

TEXT = "detector serial 42\nwavelength 0.9795\n\ndistance 250.0\n"
X, Y = 700, 300  # rows of 1400 bytes: 47 a strip make 64 KiB


def spotimage(*arguments):
    done = subprocess.run([os.environ["SPOTIMAGE_PROGRAM"], *map(str, arguments)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def frame(tmp_path_factory):
    """A packed frame of random pixels over the whole 16-bit range, with a
    text part, and its pixels."""
    folder = tmp_path_factory.mktemp("frame")
    pixels = np.random.default_rng(21).integers(-32768, 32768, (Y, X)).astype(np.int16)
    tifffile.imwrite(folder / "source.tif", pixels)
    (folder / "text.txt").write_text(TEXT)
    spotimage("pack", "--text", folder / "text.txt", folder / "source.tif", folder / "frame.pck")
    return folder / "frame.pck", pixels


@pytest.mark.parametrize("options, dtype", [
    ([], np.int16),
    (["--compress", "zlib"], np.int16),
    (["--compress", "lzma"], np.int16),
    (["--unsigned"], np.uint16),
    (["--compress", "zlib", "--unsigned"], np.uint16),
])
def test_reads_back_identical(frame, tmp_path, options, dtype):
    packed, pixels = frame
    spotimage("unpack", *options, packed, tmp_path / "frame.tif")
    with tifffile.TiffFile(tmp_path / "frame.tif") as tiff:
        page = tiff.pages[0]
        read = page.asarray()
        tags = {tag.name: tag.value for tag in page.tags}
    assert read.dtype == dtype
    assert np.array_equal(read.view(np.int16), pixels)
    # tifffile drops the description's last newline.
    assert tags["ImageDescription"] == TEXT.rstrip("\n")
    assert tags["Software"] == f"spotimage {os.environ['SPOT_VERSION']}"
    assert tags["DocumentName"] == "frame.pck"
    modified = datetime.datetime.fromtimestamp(int(packed.stat().st_mtime))
    assert tags["DateTime"] == modified.strftime("%Y:%m:%d %H:%M:%S")
    assert tags["RowsPerStrip"] == 47 and len(page.dataoffsets) == math.ceil(Y / 47)


def test_zstd_needs_imagecodecs(frame, tmp_path):
    # Debian's tifffile decodes zlib and lzma itself, zstd only through imagecodecs.
    packed, pixels = frame
    spotimage("unpack", "--compress", "zstd", packed, tmp_path / "frame.tif")
    try:
        import imagecodecs  # noqa: F401
    except ImportError:
        with pytest.raises(ValueError, match="imagecodecs"):
            tifffile.imread(tmp_path / "frame.tif")
    else:
        assert np.array_equal(tifffile.imread(tmp_path / "frame.tif"), pixels)


@pytest.mark.parametrize("options", [[], ["--bigtiff"], ["--unsigned", "--compress", "zlib"]])
def test_a_stack_is_one_array_and_packs_back_byte_for_byte(tmp_path, options):
    rng = np.random.default_rng(5)
    frames = rng.integers(0, 4000, (3, 40, 50)).astype(np.int16)
    names = []
    for i, pixels in enumerate(frames):
        tifffile.imwrite(tmp_path / "source.tif", pixels)
        (tmp_path / "text.txt").write_text(f"frame {i + 1}\nwavelength 0.9795\n")
        names.append(tmp_path / f"frame_{i + 1:04d}.pck")
        spotimage("pack", "--text", tmp_path / "text.txt", tmp_path / "source.tif", names[-1])
    spotimage("unpack", *options, "--stack", tmp_path / "stack.tif", *names)
    with tifffile.TiffFile(tmp_path / "stack.tif") as tiff:
        assert tiff.is_bigtiff == ("--bigtiff" in options)
        stack = tiff.asarray()
        pages = [{tag.name: tag.value for tag in page.tags} for page in tiff.pages]
    assert stack.shape == (3, 40, 50)
    assert np.array_equal(stack.view(np.int16), frames)
    assert [p["DocumentName"] for p in pages] == [n.name for n in names]
    assert [p["ImageDescription"] for p in pages] == [f"frame {i + 1}\nwavelength 0.9795" for i in range(3)]
    spotimage("pack", "--out-dir", tmp_path / "back", tmp_path / "stack.tif")
    for name in names:
        assert (tmp_path / "back" / name.name).read_bytes() == name.read_bytes()
