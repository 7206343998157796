"""kavrix: the 8-channel 16-bit USB acquisition boards from Python.

    import kavrix
    with kavrix.open() as b:                 # or kavrix.open("KX3A0017")
        b.configure(rate=10_000, range=10)
        for blk in b.stream(block=1000, volts=True, channels=[1, 2]):
            print(blk.index, blk.data.mean(axis=0), blk.lost)
            break
        acq = b.acquire(samples=100_000)
        b.record("run.h5", seconds=10)
    data = kavrix.load("run.h5")

    # A board published with `kavrix publish`, from any machine (view-only):
    with kavrix.remote("nats://lab:4222") as r, r.open("KX3A0017") as b:
        acq = b.acquire(samples=10_000)

The library's log: importing writes no KavrixIO.log. To get the library's
log, set KAVRIX_LOG to a file before importing, and call
kavrix.set_trace(True) for its per-call trace.
"""

import os as _os

# libKavrixIO opens its log while it loads, in the working directory unless
# KAVRIX_LOG says otherwise; an empty value means no log file.
_os.environ.setdefault("KAVRIX_LOG", "")

from . import _kavrix  # noqa: E402  (after KAVRIX_LOG)
from ._board import Board, Stream, boards, open  # noqa: E402,A004
from ._load import load  # noqa: E402
from ._remote import Remote, RemoteBoard, RunInfo, remote  # noqa: E402
from ._types import (Acquisition, Block, BoardBusyError, BoardGoneError, BoardInfo,  # noqa: E402
                     Error, Loss, LossError, NoBoardError, SettingsError, Summary)

__version__: str = _kavrix.__version__


def library_version() -> str:
    """The version text of libKavrixIO."""
    return _kavrix.library_version()


def set_trace(on: bool) -> None:
    """Turns the library's per-call trace on or off (off at import). It goes
    to the log, which exists only when KAVRIX_LOG named a file before import."""
    _kavrix.set_trace(bool(on))


__all__ = ["Acquisition", "Block", "Board", "BoardBusyError", "BoardGoneError", "BoardInfo", "Error",
           "Loss", "LossError", "NoBoardError", "Remote", "RemoteBoard", "RunInfo", "SettingsError", "Stream",
           "Summary", "boards", "library_version", "load", "open", "remote", "set_trace", "__version__"]
