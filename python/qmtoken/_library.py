"""Loads libqmtoken.so.0: the one installed with this module, by its path,
so that neither the loader's search path nor the system's copy can stand in
for it. A module that was never installed (its source directory) has no
_installed.py and takes the library the loader finds."""

import ctypes
import os
from typing import Optional

SONAME = "libqmtoken.so.0"


def location() -> Optional[str]:
    """The path of the library this module was installed with, or None."""
    try:
        from ._installed import LIBRARY
    except ImportError:
        return None
    here = os.path.dirname(os.path.realpath(__file__))
    return os.path.normpath(os.path.join(here, LIBRARY))


def load() -> ctypes.CDLL:
    path = location()
    if path is None:
        return ctypes.CDLL(SONAME)
    if not os.path.isfile(path):
        raise ImportError(f"qmtoken: {path}, the library this module was installed with, "
                          "is missing")
    return ctypes.CDLL(path)
