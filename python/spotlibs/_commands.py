"""The programs that come with the package, as commands on the environment's
PATH: pip installs a script for each that runs the program shipped inside
the package."""

from __future__ import annotations

import os
import sys
from pathlib import Path


def _run(name: str, needs: str, packages: str) -> None:
    """Replaces this process with the program `name` shipped in the
    package's bin folder, with this command's arguments; the build makes it
    where `needs` are found (Debian's `packages`)."""
    program = Path(__file__).resolve().parent / "bin" / name
    if not program.exists():
        sys.exit(f"{name}: not built: spotlibs was installed where {needs} were missing; install "
                 f"them (sudo apt-get install {packages}) and install spotlibs again")
    try:
        os.execv(program, [name, *sys.argv[1:]])
    except OSError as error:
        sys.exit(f"{name}: cannot run {program}: {error.strerror}")


def spotimage() -> None:
    """The spotimage command: describes, checks, unpacks and packs packed
    images (spotimage --help)."""
    _run("spotimage", "libtiff and libpng", "libtiff-dev libpng-dev")
