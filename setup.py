"""Builds the Python package spotlibs: the modules in python/spotlibs, with
the five libraries and the spotimage program, built by CMake (a library-only
build, BUILD_TESTING=OFF), the version file and the demo's sample image
copied in beside them.  The package's metadata is in pyproject.toml.

    pip install --no-build-isolation .

setuptools and CMake work in build-python/ of this folder.  CMAKE_ARGS in the
environment adds its words (split as a shell does) to CMake's command line,
as other CMake-built Python packages take it.  Without libtiff or libpng the
package is built without spotimage, with a warning that says so.
"""

import importlib.util
import json
import os
import re
import shlex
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
             f"(sudo apt-get install {' '.join(missing)}; libtiff-dev and libpng-dev bring the "
             "spotimage program) and use Debian's /usr/bin/python3, e.g. /usr/bin/python3 -m "
             "venv --system-site-packages ENV")

from setuptools import Distribution, setup  # noqa: E402  (after the check above)
from setuptools.command.build_py import build_py  # noqa: E402


def project_version():
    """The version that project() in CMakeLists.txt gives, the one source of
    the project's version."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*spotlibs\s+VERSION\s+([0-9.]+)", text).group(1)


def configured_targets(cmake_build):
    """The targets the configuration in cmake_build defines, as CMake's file
    API tells them (its reply to the query made before configuring): a
    folder left by an earlier configuration says nothing."""
    reply = cmake_build / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    return {target["name"] for configuration in model["configurations"]
            for target in configuration["targets"]}


class BuildWithLibraries(build_py):
    """build_py, then the libraries and the programs (those that CMake
    configured) built by CMake into the package."""

    def run(self):
        super().run()
        cmake_build = Path(self.get_finalized_command("build").build_temp, "cmake")
        query = cmake_build / ".cmake" / "api" / "v1" / "query" / "codemodel-v2"
        query.parent.mkdir(parents=True, exist_ok=True)
        query.touch()
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(cmake_build), "-DBUILD_TESTING=OFF",
                        "-DCMAKE_BUILD_TYPE=Release",
                        *shlex.split(os.environ.get("CMAKE_ARGS", ""))], check=True)
        programs = [name for name in PROGRAMS if name in configured_targets(cmake_build)]
        if "spotimage" not in programs:
            print("spotlibs: warning: built without the spotimage program, which needs libtiff "
                  "and libpng: sudo apt-get install libtiff-dev libpng-dev, then install "
                  "spotlibs again", file=sys.stderr, flush=True)
        subprocess.run(["cmake", "--build", str(cmake_build), "--parallel", str(os.cpu_count() or 1),
                        "--target", *LIBRARIES, *programs], check=True)
        package = Path(self.build_lib, "spotlibs")
        for name in LIBRARIES:
            self.copy_file(str(cmake_build / "lib" / f"lib{name}.so"), str(package))
        self.mkpath(str(package / "bin"))
        for name in programs:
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
