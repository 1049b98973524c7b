"""Builds the Python package spotlibs: the modules in python/spotlibs, with
the five libraries, built by CMake (a library-only build, BUILD_TESTING=OFF),
the version file and the demo's sample image copied in beside them.

    pip install --no-build-isolation .

setuptools and CMake work in build-python/ of this folder.
"""

import os
import re
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
LIBRARIES = ("crunch", "dofprob", "nbrsum", "optcut", "rawread")


def project_version():
    """The version that project() in CMakeLists.txt gives, the one source of
    the project's version."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*spotlibs\s+VERSION\s+([0-9.]+)", text).group(1)


class BuildWithLibraries(build_py):
    """build_py, then the libraries built by CMake into the package."""

    def run(self):
        super().run()
        cmake_build = Path(self.get_finalized_command("build").build_temp, "cmake")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(cmake_build), "-DBUILD_TESTING=OFF",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True)
        subprocess.run(["cmake", "--build", str(cmake_build), "--parallel", str(os.cpu_count() or 1),
                        "--target", *LIBRARIES], check=True)
        package = Path(self.build_lib, "spotlibs")
        for name in LIBRARIES:
            self.copy_file(str(cmake_build / "lib" / f"lib{name}.so"), str(package))
        self.copy_file(str(cmake_build / "python" / "spotlibs" / "_version.py"), str(package))
        self.copy_file(str(ROOT / "demo" / "sample.pck"), str(package))


class BinaryDistribution(Distribution):
    """The wheel holds compiled libraries: it is tagged for this platform."""

    def has_ext_modules(self):
        return True


setup(
    name="spotlibs",
    version=project_version(),
    description="Spot integration on area-detector images: packed image reading, "
                "profile-fitting cutoffs and chi-square probabilities",
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"progress": ["tqdm"], "dask": ["dask[array]", "distributed"]},
    package_dir={"": "python"},
    packages=["spotlibs"],
    cmdclass={"build_py": BuildWithLibraries},
    distclass=BinaryDistribution,
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
