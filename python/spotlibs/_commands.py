"""The programs that come with the package, as commands on the environment's
PATH: pip installs a script for each that runs the program shipped inside
the package."""

from __future__ import annotations

import os
import sys
from pathlib import Path


def _run(name: str) -> None:
    """Replaces this process with the program `name` shipped in the
    package's bin folder, with this command's arguments."""
    program = Path(__file__).resolve().parent / "bin" / name
    try:
        os.execv(program, [name, *sys.argv[1:]])
    except OSError as error:
        sys.exit(f"{name}: cannot run {program}: {error.strerror} (the package was not installed "
                 "by pip with its programs; build them with CMake instead)")


def spotimage() -> None:
    """The spotimage command: describes, checks, unpacks and packs packed
    images (spotimage --help)."""
    _run("spotimage")
