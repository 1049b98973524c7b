"""Builds the Python package spotlibs: the modules in python/spotlibs, with
the five libraries and the spotimage program, built by CMake (a library-only
build, BUILD_TESTING=OFF), the version file and the demo's sample image
copied in beside them.  The package's metadata is in pyproject.toml.

    pip install --no-build-isolation .

setuptools and CMake work in build-python/ of this folder.
"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent
LIBRARIES = ("crunch", "dofprob", "nbrsum", "optcut", "rawread")
PROGRAMS = ("spotimage",)


def missing_tools():
    """What this interpreter and machine lack to build the package.  A
    python3 without Debian's packages (pyenv's, say) has no wheel module,
    which pip needs to build, and no numpy, which it cannot fetch offline."""
    missing = [f"python3-{name}" for name in ("wheel", "numpy")
               if importlib.util.find_spec(name) is None]
    missing += [package for tool, package in (("cmake", "cmake"), ("c++", "g++"))
                if shutil.which(tool) is None]
    return missing


if missing := missing_tools():
    sys.exit(f"spotlibs: {sys.executable} lacks {', '.join(missing)}: install them "
             f"(sudo apt-get install {' '.join(missing)} libtiff-dev libpng-dev) and use Debian's "
             "/usr/bin/python3, e.g. /usr/bin/python3 -m venv --system-site-packages ENV")

from setuptools import Distribution, setup  # noqa: E402  (after the check above)
from setuptools.command.build_py import build_py  # noqa: E402


def project_version():
    """The version that project() in CMakeLists.txt gives, the one source of
    the project's version."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*spotlibs\s+VERSION\s+([0-9.]+)", text).group(1)


class BuildWithLibraries(build_py):
    """build_py, then the libraries and the program built by CMake into the
    package."""

    def run(self):
        super().run()
        cmake_build = Path(self.get_finalized_command("build").build_temp, "cmake")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(cmake_build), "-DBUILD_TESTING=OFF",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True)
        if not (cmake_build / "spotimage" / "CMakeFiles" / "spotimage.dir").is_dir():
            sys.exit("spotlibs: the spotimage program needs libtiff and libpng "
                     "(sudo apt-get install libtiff-dev libpng-dev)")
        subprocess.run(["cmake", "--build", str(cmake_build), "--parallel", str(os.cpu_count() or 1),
                        "--target", *LIBRARIES, *PROGRAMS], check=True)
        package = Path(self.build_lib, "spotlibs")
        for name in LIBRARIES:
            self.copy_file(str(cmake_build / "lib" / f"lib{name}.so"), str(package))
        self.mkpath(str(package / "bin"))
        for name in PROGRAMS:
            self.copy_file(str(cmake_build / "bin" / name), str(package / "bin"))
        self.copy_file(str(cmake_build / "python" / "spotlibs" / "_version.py"), str(package))
        self.copy_file(str(ROOT / "demo" / "sample.pck"), str(package))


class BinaryDistribution(Distribution):
    """The wheel holds compiled libraries: it is tagged for this platform."""

    def has_ext_modules(self):
        return True


setup(
    version=project_version(),
    cmdclass={"build_py": BuildWithLibraries},
    distclass=BinaryDistribution,
    options={"build": {"build_base": "build-python"}},
)
