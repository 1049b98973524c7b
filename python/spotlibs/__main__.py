"""python -m spotlibs --version: the package's version, and where its
libraries and programs are."""

import argparse

from . import __version__, library_path


def main() -> None:
    parser = argparse.ArgumentParser(
        prog="python -m spotlibs",
        description="The spot integration libraries from Python; the package's commands are "
                    "installed beside python (spotimage).")
    parser.add_argument("--version", action="version", version=f"spotlibs {__version__}")
    parser.add_argument("--libraries", action="store_true",
                        help="print the folder the libraries are loaded from")
    args = parser.parse_args()
    if args.libraries:
        print(library_path("crunch").rsplit("/", 1)[0])
    else:
        parser.print_help()


if __name__ == "__main__":
    main()
