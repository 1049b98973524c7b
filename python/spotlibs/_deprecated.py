"""Calls that still work for one release, with a DeprecationWarning."""

from __future__ import annotations

import functools
import inspect
import warnings
from typing import Any, Callable, TypeVar, cast

_Function = TypeVar("_Function", bound=Callable[..., Any])


def positional_flags(*names: str) -> Callable[[_Function], _Function]:
    """Lets the keyword-only parameters `names`, the first keyword-only ones
    in this order, still be passed by position, as they could be before they
    became keyword-only; such a call warns.  The function's signature, as
    help() and type checkers see it, stays keyword-only."""

    def decorate(function: _Function) -> _Function:
        parameters = list(inspect.signature(function).parameters.values())
        positional = sum(parameter.kind == parameter.POSITIONAL_OR_KEYWORD
                         for parameter in parameters)
        keyword_only = [parameter.name for parameter in parameters
                        if parameter.kind == parameter.KEYWORD_ONLY]
        assert keyword_only[:len(names)] == list(names), (function.__name__, names)

        @functools.wraps(function)
        def accept(*args: Any, **kwargs: Any) -> Any:
            if len(args) > positional:
                given = args[positional:]
                if len(given) > len(names):
                    raise TypeError(f"{function.__name__}() takes at most "
                                    f"{positional + len(names)} positional arguments "
                                    f"({len(args)} given)")
                moved = names[:len(given)]
                for name in moved:
                    if name in kwargs:
                        raise TypeError(f"{function.__name__}() got multiple values for "
                                        f"argument '{name}'")
                warnings.warn(f"{function.__name__}(): passing {', '.join(moved)} by position is "
                              "deprecated and will stop working in the next release; pass "
                              f"{', '.join(name + '=...' for name in moved)} instead",
                              DeprecationWarning, stacklevel=2)
                kwargs.update(zip(moved, given))
                args = args[:positional]
            return function(*args, **kwargs)

        return cast(_Function, accept)

    return decorate
