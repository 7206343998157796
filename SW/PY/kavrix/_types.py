"""The package's value types and exception classes."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, NamedTuple, Optional

import numpy as np


class Error(Exception):
    """Any failure of the boards or of a recording; the message names the board and what happened."""


class NoBoardError(Error):
    """No board with that serial is present (or no board at all)."""


class BoardBusyError(Error):
    """Another process has the board open."""


class BoardGoneError(Error):
    """The board was unplugged while it was in use; what was read before is kept."""


class LossError(Error):
    """Conversions were lost (``allow_loss=False``).

    ``acquisition`` (from :meth:`Board.acquire`) or ``summary`` (from
    :meth:`Board.record`) holds what was recorded all the same.
    """

    def __init__(self, message: str, acquisition: Optional["Acquisition"] = None,
                 summary: Optional["Summary"] = None) -> None:
        super().__init__(message)
        self.acquisition = acquisition
        self.summary = summary


class SettingsError(Error, ValueError):
    """A setting outside its range, or arguments that do not go together."""


class BoardInfo(NamedTuple):
    """A board in the device table: its index, serial and state ("available" or "busy")."""

    index: int
    serial: str
    state: str


class Loss(NamedTuple):
    """A hole: conversions ``first`` .. ``first + count - 1`` were lost.

    ``cause`` is "fifo" (the driver's FIFO was full), "recorder" (this
    program's ring was full because it did not keep up) or "transport".
    """

    first: int
    count: int
    cause: str


class Block(NamedTuple):
    """Consecutive conversions of a stream; a block never spans a hole.

    ``index``: the index of the first row (row ``i`` has index ``index + i``).
    ``data``: (rows, channels) array, float64 volts or int16 codes.
    ``lost``: the holes between the previous block and this one.
    ``time_ns``: CLOCK_REALTIME (ns) when the read that brought the first row returned.
    """

    index: int
    data: np.ndarray
    lost: List[Loss]
    time_ns: int


@dataclass
class Acquisition:
    """Conversions of one board over an index span, with their holes.

    ``data``: (rows, channels), float64 volts or int16 codes; ``index``:
    uint64, the conversion index of each row; ``gaps``: the holes, in order.
    ``rate_hz`` is 0 when triggers paced the conversions.
    """

    data: np.ndarray
    index: np.ndarray
    gaps: List[Loss]
    serial: str = ""
    rate_hz: float = 0.0
    volts_per_code: float = 0.0
    channels: List[str] = field(default_factory=list)
    first_index: int = 0
    units: str = "V"
    start_utc: str = ""
    complete: bool = True
    end_reason: str = ""
    requested: int = 0

    @property
    def lost(self) -> int:
        """Conversions lost, all causes."""
        return sum(g.count for g in self.gaps)

    @property
    def time_s(self) -> np.ndarray:
        """Seconds from the first index for each row (needs a rate)."""
        if not self.rate_hz:
            raise ValueError("this acquisition has no fixed rate (triggered conversions)")
        return (self.index - np.uint64(self.first_index)).astype(np.float64) / self.rate_hz

    def volts(self) -> np.ndarray:
        """The data in volts (converted when it holds codes)."""
        if self.data.dtype == np.int16:
            return self.data * self.volts_per_code
        return self.data


class Summary(NamedTuple):
    """What :meth:`Board.record` wrote: rows, losses per cause, the actual rate,
    and ``stopped`` (True when Ctrl-C ended the recording before its end)."""

    serial: str
    path: str
    written: int
    lost_fifo: int
    lost_recorder: int
    lost_transport: int
    rate_hz: float
    stopped: bool

    @property
    def lost(self) -> int:
        """Conversions lost, all causes."""
        return self.lost_fifo + self.lost_recorder + self.lost_transport
