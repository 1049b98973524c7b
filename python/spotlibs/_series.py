"""A data set as a series: the natural order of its names, and the numbered
series among them with the numbers they lack.  spotimage keeps the very same
rules: a change here is a change there."""

from __future__ import annotations

import collections
import os
import re
from dataclasses import dataclass
from typing import Any, Iterable

from ._native import PathLike

# Runs of ASCII digits and runs of anything else, of a name's bytes.
_RUNS = re.compile(rb"[0-9]+|[^0-9]+")
# A digit run compares with any other run by its first byte, a digit; no
# other run begins with one, so every digit run may stand at that byte.
_DIGIT_BYTE = ord("0")
# The last run of digits of a name, and what stands before and after it.
_LAST_NUMBER = re.compile(r"\A(.*?)([0-9]+)([^0-9]*)\Z", re.DOTALL)
# Longer runs are names, not numbers: a run of 18 digits fits a signed 64-bit
# integer whatever its digits, as spotimage counts.
_MAX_DIGITS = 18


def natural_key(name: PathLike | bytes) -> tuple[Any, ...]:
    """A sort key that puts names in natural order.

    A name (its bytes, as the file system holds them) is split into runs of
    ASCII digits and runs of anything else; two names compare run by run:
    two digit runs by their numeric value (leading zeros ignored; on equal
    values the shorter run first), any other two runs by their bytes (for
    UTF-8 names, the order of their code points); a name that is a prefix
    of the other comes first; names equal by this rule keep plain byte
    order.  ``img_2 < img_10 < img_10b < img_11``.

    Parameters
    ----------
    name : str, bytes or path-like
        A file's name, folders included.

    Returns
    -------
    tuple
        Keys that compare as the names do.

    Examples
    --------
    >>> sorted(["img_10.pck", "img_2.pck", "img_1.pck"], key=spotlibs.natural_key)
    ['img_1.pck', 'img_2.pck', 'img_10.pck']
    """
    raw = os.fsencode(name)
    runs = tuple((_DIGIT_BYTE, int(run), len(run)) if run[:1].isdigit() else (run[0], run)
                 for run in _RUNS.findall(raw))
    return runs, raw


@dataclass(frozen=True)
class NumberedSeries:
    """Names that differ only in their last run of digits: a numbered series,
    and the numbers missing from it.

    Attributes
    ----------
    pattern : str
        The names with that run shown as '#' repeated to its length when
        every member's run has the same length, else as one '#':
        ``"frames/frame_####.pck"``, ``"img_#.pck"``.
    first, last : int
        The least and the greatest number.
    missing : tuple of (int, int)
        The numbers between first and last that no name holds, as ranges
        (both ends included), in increasing order; empty when none is
        missing.
    """

    pattern: str
    first: int
    last: int
    missing: tuple[tuple[int, int], ...]

    def __str__(self) -> str:
        """``"frame_####.pck: 51-53, 60 missing of 1-200"``, as spotimage
        says it, or ``"frame_####.pck: none missing of 1-200"``."""
        ranges = ", ".join(str(low) if low == high else f"{low}-{high}"
                           for low, high in self.missing)
        return f"{self.pattern}: {ranges or 'none'} missing of {self.first}-{self.last}"


def _ranges_between(numbers: list[int]) -> tuple[tuple[int, int], ...]:
    """The ranges of numbers that lie between sorted, distinct numbers."""
    return tuple((low + 1, high - 1) for low, high in zip(numbers, numbers[1:]) if high > low + 1)


def numbered_series(names: Iterable[PathLike]) -> list[NumberedSeries]:
    """The numbered series among names (each as given, folders included).

    A name's series key is the name with its last run of digits replaced by
    a placeholder; names without a digit, or whose last run has more than 18
    digits, are in no series.  The names that share a key and hold two or
    more distinct numbers make a series.  Series come in the natural order
    of their patterns.
    """
    groups: dict[tuple[str, str], list[str]] = collections.defaultdict(list)
    for name in names:
        parts = _LAST_NUMBER.match(os.fsdecode(name))
        if parts and len(parts[2]) <= _MAX_DIGITS:
            groups[parts[1], parts[3]].append(parts[2])
    found = []
    for (before, after), runs in groups.items():
        numbers = sorted({int(run) for run in runs})
        if len(numbers) < 2:
            continue
        widths = {len(run) for run in runs}
        placeholder = "#" * widths.pop() if len(widths) == 1 else "#"
        found.append(NumberedSeries(before + placeholder + after, numbers[0], numbers[-1],
                                    _ranges_between(numbers)))
    return sorted(found, key=lambda series: natural_key(series.pattern))
