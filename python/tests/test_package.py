"""The package as users install it: pip install --no-build-isolation . from a
copy of the source tree into a fresh virtual environment that sees the
system's packages, then used from another folder with no environment
variable, on its own and on a two-process Dask cluster; and the README's
first steps and the Python guide's example run with it."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import FIXTURES

SOURCE = Path(os.environ["SPOT_SOURCE_DIR"])
# What the source tree's copy leaves out: build and version-control folders at
# the top, and what Python leaves behind anywhere.
SKIPPED_AT_TOP = ("build", ".", "out")
SKIPPED = ("__pycache__",)


def skipped(folder, names):
    at_top = Path(folder) == SOURCE
    return [name for name in names if name in SKIPPED or name.endswith(".egg-info") or
            (at_top and name.startswith(SKIPPED_AT_TOP))]


def clean_environment():
    return {name: value for name, value in os.environ.items()
            if name not in ("PYTHONPATH", "SPOT_LIB_DIR")}


def pip_install(scratch, *options, **environment):
    """Installs the package with pip from a copy of the source tree into a
    fresh virtual environment in scratch; returns the environment's
    interpreter and pip's output."""
    source = scratch / "source"
    shutil.copytree(SOURCE, source, ignore=skipped)
    venv = scratch / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index",
                           "--no-cache-dir", *options, "."], cwd=source,
                          env={**clean_environment(), **environment}, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return python, done.stdout + done.stderr


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    """The interpreter of a virtual environment with the package installed."""
    return pip_install(tmp_path_factory.mktemp("install"))[0]


def run_elsewhere(python, code, folder, *args):
    """Runs code with python in folder, of no interest to it, with neither
    PYTHONPATH nor SPOT_LIB_DIR set."""
    return subprocess.run([str(python), "-c", code, *args], cwd=folder, env=clean_environment(),
                          capture_output=True, text=True)


CHECK = """
import sys
from pathlib import Path
import numpy as np
import spotlibs
from dask.distributed import Client, LocalCluster

fixtures = Path(sys.argv[1])
package = Path(spotlibs.__file__).parent
print(package.relative_to(sys.prefix).parts[-2:])
print(spotlibs.library_path("crunch") == str(package / "libcrunch.so"))
print(spotlibs.__version__)
image = spotlibs.read_packed(fixtures / "image.pck", quiet=True)
raw = np.fromfile(fixtures / "image.raw", dtype="<i2").reshape(image.shape)
print(np.array_equal(image, raw))
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, \\
            Client(cluster) as client:
        sums = spotlibs.dask_stack([fixtures / "image.pck"] * 3).sum(axis=(1, 2)).compute()
        print(sums.tolist() == [int(image.sum())] * 3)
        print(set(client.run(spotlibs.library_path, "crunch").values()) ==
              {str(package / "libcrunch.so")})
"""


def test_the_installed_package_from_any_folder(venv_python, tmp_path):
    done = run_elsewhere(venv_python, CHECK, tmp_path, str(FIXTURES))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "('site-packages', 'spotlibs')", "True", os.environ["SPOT_VERSION"], "True",
        "True", "True"], done.stderr


def test_the_installed_commands(venv_python, tmp_path):
    # The environment's PATH gets spotimage, the program shipped inside the
    # package; python -m spotlibs tells the version.
    bin_folder = venv_python.parent
    env = clean_environment()
    env["PATH"] = f"{bin_folder}{os.pathsep}{env['PATH']}"
    done = subprocess.run(["spotimage", "info", str(FIXTURES / "image.pck")], cwd=tmp_path,
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == str(FIXTURES / "image.pck")
    assert shutil.which("spotimage", path=env["PATH"]) == str(bin_folder / "spotimage")
    done = subprocess.run(["spotimage", "--version"], cwd=tmp_path, env=env,
                          capture_output=True, text=True)
    assert done.stdout == f"spotimage (spotlibs) {os.environ['SPOT_VERSION']}\n", done.stderr
    done = run_elsewhere(venv_python, "import runpy; runpy.run_module('spotlibs', run_name='__main__')",
                         tmp_path)
    assert done.returncode == 0 and "--version" in done.stdout, done.stderr
    done = subprocess.run([str(venv_python), "-m", "spotlibs", "--version"], cwd=tmp_path,
                          env=clean_environment(), capture_output=True, text=True)
    assert done.stdout == f"spotlibs {os.environ['SPOT_VERSION']}\n", done.stderr


def test_an_interpreter_without_the_build_tools(tmp_path):
    # A python3 without Debian's packages (pyenv's, or a venv that does not
    # see them) has pip and setuptools but neither wheel nor numpy: the
    # install says so in one line, naming what to install.
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=skipped)
    venv = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    done = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install",
                           "--no-build-isolation", "--no-index", "--no-cache-dir", "."],
                          cwd=source, env=clean_environment(), capture_output=True, text=True)
    assert done.returncode != 0
    said = [line for line in (done.stdout + done.stderr).splitlines() if "spotlibs:" in line]
    assert len(said) == 1, done.stdout + done.stderr
    assert "lacks python3-wheel, python3-numpy" in said[0] and "apt-get install" in said[0], said


def test_a_machine_without_libtiff_and_libpng(tmp_path):
    # Out of CMake's reach, the two libraries that spotimage needs: the
    # package installs without the program, with one line that says what
    # would bring it (pip shows a build's lines with -v), and the command
    # says it was not built.
    python, said = pip_install(tmp_path, "-v", CMAKE_ARGS="-DCMAKE_DISABLE_FIND_PACKAGE_TIFF=ON "
                                                          "-DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON")
    warned = [line.strip() for line in said.splitlines() if "spotlibs: warning" in line]
    assert warned == ["spotlibs: warning: built without the spotimage program, which needs "
                      "libtiff and libpng: sudo apt-get install libtiff-dev libpng-dev, then "
                      "install spotlibs again"], said
    done = subprocess.run([str(python.parent / "spotimage"), "--version"], cwd=tmp_path,
                          env=clean_environment(), capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("spotimage: not built: spotlibs was installed where libtiff and libpng "
                           "were missing; install them (sudo apt-get install libtiff-dev "
                           "libpng-dev) and install spotlibs again\n")
    done = run_elsewhere(python, "import sys, spotlibs; print(spotlibs.packed_size(sys.argv[1]))",
                         tmp_path, str(FIXTURES / "image.pck"))
    assert done.returncode == 0 and done.stdout.startswith("("), done.stderr


def readme_block(first_line, document="README.md"):
    """The indented block that starts with first_line in a document of the
    source tree (the README, or a guide in docs/)."""
    lines = (SOURCE / document).read_text().splitlines()
    start = lines.index("    " + first_line)
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block))


def test_the_readme_first_steps(venv_python, tmp_path):
    # What the comments promise, and nothing else (the readers are quiet):
    # the cutoff, the probability, and the raw pixels equal to the packed
    # ones.
    done = run_elsewhere(venv_python, readme_block("from importlib.resources import files"),
                         tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stdout
    assert lines[0] == "1.0" and lines[1].startswith("0.70283") and lines[2] == "True", done.stdout
    assert (tmp_path / "copy.pck").exists()


def test_the_python_guides_example(venv_python, tmp_path):
    # It finds the demo's spots and numbers: the first and the twelfth of
    # its table.
    done = run_elsewhere(venv_python, readme_block("from importlib.resources import as_file, files",
                                                   "docs/python.md"), tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 16, done.stdout
    assert lines[0] == "(163, 213)  peak 27409  cutoff 0.1 %  I 387496  P(chi2) 1.0000"
    assert lines[11] == "(145, 149)  peak  1673  cutoff 5.0 %  I  21107  P(chi2) 0.0130"
