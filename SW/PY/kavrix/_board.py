"""Boards, streams and recordings: the Python face of the extension."""

from __future__ import annotations

import math
import warnings
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, TypeVar

import numpy as np

from . import _kavrix
from ._types import (Acquisition, Block, BoardInfo, Loss, LossError, NoBoardError,
                     SettingsError, Summary)
from . import _types

# configure() keywords: the command's setting flags, with "_" for "-".
_SETTINGS = ("rate", "range", "oversampling", "mode", "edge",
             "compare_channel", "compare_level", "compare_cond")

# The longest span a count may name (indexes are 64-bit), and the longest
# recording in seconds: sums of indexes and rounded durations stay exact.
_MAX_COUNT = 2 ** 63
_MAX_SECONDS = 100 * 365.25 * 86400
_MIN_LATENCY, _MAX_LATENCY = 0.00025, 1.0  # seconds


def boards() -> List[BoardInfo]:
    """The boards present, by index. Never opens a board."""
    return [BoardInfo(*b) for b in _kavrix.boards()]


def open(serial: Optional[str] = None) -> "Board":  # noqa: A001 - the package's verb
    """Opens a board for this process; use it in a ``with`` block.

    ``serial``: the board's serial (any case). Without it, the one board
    present; several boards raise SettingsError naming them.
    Raises NoBoardError, BoardBusyError (another process has it open) or Error.
    May wait up to half a second for a board that was just plugged in.
    """
    if serial is None:
        present = boards()
        if not present:
            raise NoBoardError("no board is present (plug one in, or check with kavrix.boards())")
        if len(present) > 1:
            raise SettingsError("several boards are present (%s); choose one with kavrix.open(SERIAL)"
                                % ", ".join(b.serial for b in present))
        serial = present[0].serial
    return Board(_kavrix._Board(serial))


def _channels(channels: Optional[Iterable[int]]) -> List[int]:
    """1-based channel numbers (AN1 = 1) to 0-based columns, checked."""
    if channels is None:
        return list(range(8))
    out = []
    for c in channels:
        if isinstance(c, bool) or not isinstance(c, (int, np.integer)) or not 1 <= c <= 8:
            raise SettingsError("channel %r is not accepted; channels are 1 to 8 (AN1..AN8)" % (c,))
        if c - 1 in out:
            raise SettingsError("channel %d is given twice" % c)
        out.append(int(c) - 1)
    if not out:
        raise SettingsError("no channel chosen; give channels 1 to 8")
    return out


def _count(name: str, value: Optional[int]) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 1 <= value <= _MAX_COUNT:
        raise SettingsError("%s=%r is not accepted; %s takes a whole number from 1 to 2**63" % (name, value, name))
    return int(value)


def _seconds(name: str, value: Any, most: float = math.inf) -> float:
    """A finite number of seconds above 0 and at most `most`, as a float."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        v = math.nan
    if not 0 < v <= most or math.isinf(v):
        raise SettingsError("%s=%r is not accepted; it takes seconds above 0%s"
                            % (name, value, "" if math.isinf(most) else ", at most a century"))
    return v


def _text(value: Any) -> str:
    if isinstance(value, bool):
        raise SettingsError("%r is not a setting value" % (value,))
    if isinstance(value, float):
        return repr(value)
    return str(value)


class Stream:
    """The blocks of a running stream; iterate over it (see :meth:`Board.stream`).

    Sampling stops when the iteration ends, on ``stop()``/``close()``, when
    the stream object goes, or when its board closes.
    """

    def __init__(self, raw: "_kavrix._Stream", channels: List[int]) -> None:
        self._raw = raw
        self.channels = ["AN%d" % (c + 1) for c in channels]

    rate_hz = property(lambda self: self._raw.rate_hz, doc="Actual rate in Hz (0 when triggers pace it).")
    volts_per_code = property(lambda self: self._raw.volts_per_code, doc="Volts of one code step.")
    first_index = property(lambda self: self._raw.first_index, doc="Index of the stream's first conversion.")
    start_ns = property(lambda self: self._raw.start_ns, doc="CLOCK_REALTIME (ns) when sampling started.")
    views = property(lambda self: self._raw.views,
                     doc="Whether blocks are views of the ring (int16 codes of all eight channels).")
    ring_size = property(lambda self: self._raw.ring_size, doc="The ring's room, in conversions.")
    ring_held = property(lambda self: self._raw.ring_held,
                         doc="Conversions of the ring held by blocks still alive (views only).")

    def __iter__(self) -> Iterator[Block]:
        return self

    def __next__(self) -> Block:
        first, data, lost, time_ns = self._raw.next()
        return Block(first, data, [Loss(*l) for l in lost], time_ns)

    def stop(self) -> None:
        """Asks the board to stop sampling; the blocks still on their way come out, then the iteration ends."""
        self._raw.stop()

    def close(self) -> None:
        """Stops sampling at once, dropping blocks not taken yet."""
        self._raw.close()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


_S = TypeVar("_S", bound="_Sampling")


class _Sampling:
    """stream(), acquire() and record(), shared by a local and a remote board,
    and the ``with`` block that closes either; a subclass says how a stream
    starts, how a recording runs and what closing does."""

    serial: str
    _ended_early = "the stream ended"  # why an acquisition can be short

    def __enter__(self: _S) -> _S:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        raise NotImplementedError

    def _columns(self, channels: Optional[Iterable[int]]) -> List[int]:
        return _channels(channels)

    def _start_stream(self, block: Optional[int], volts: bool, cols: List[int], samples: Optional[int],
                      ring_seconds: float, latency: Optional[float]) -> "_kavrix._Stream":
        raise NotImplementedError

    def _record(self, path: str, seconds: Optional[float], samples: Optional[int], format: str,
                cols: List[int], overwrite: bool, raw: bool, ring_seconds: float,
                latency: Optional[float]) -> Dict[str, Any]:
        raise NotImplementedError

    def _latency(self, latency: Optional[float]) -> Optional[float]:
        """``latency=`` checked: seconds from 0.00025 to 1, or None for the default (0.02)."""
        if latency is None:
            return None
        try:
            value = float(latency)
        except (TypeError, ValueError):
            raise SettingsError("latency=%r is not a number of seconds" % (latency,)) from None
        if not _MIN_LATENCY <= value <= _MAX_LATENCY:
            raise SettingsError("latency=%r is out of range: give 0.00025 to 1 seconds" % (latency,))
        return value

    def stream(self, block: Optional[int] = None, volts: bool = False,
               channels: Optional[Sequence[int]] = None, samples: Optional[int] = None,
               ring_seconds: float = 4.0, latency: Optional[float] = None) -> Stream:
        """Starts continuous sampling with the settings in force; iterate for :class:`Block` s.

        ``block``: the most rows in one block (default: as read, with reads
        that arrive within 50 ms of the block's first joined); a block never
        spans a hole, and holes are reported in the next block's ``lost``.
        ``volts``: float64 volts instead of int16 codes. ``channels``: inputs 1-8 to keep, in this order (default all eight).
        ``samples``: end after this many indexes from the first (rows + lost
        = samples); default: until stopped. ``ring_seconds``: how long this
        program may fall behind before conversions are lost as "recorder".
        ``latency``: the longest, in seconds, a conversion waits in the
        board's FIFO before it is read (0.00025 to 1; default 0.02); blocks
        gather reads for no longer than it. A driver that cannot wait for
        conversions is polled instead, with one warning.
        Codes of all eight channels (the default) come as views of the ring,
        without a copy: each holds its rows' room in the ring until the
        array (and every view of it) is freed, so keeping blocks shrinks the
        room left (``ring_held``); once none is left, new conversions are
        lost as "recorder" and held rows are never overwritten: while the
        kept blocks hold the whole ring, ``next()`` returns those holes at
        once on blocks of no rows. Copy a block (``blk.data.copy()``) to keep
        it long. With volts or a channel subset each block is a new array.
        A ``block`` or ring (``ring_seconds``) larger than the machine's
        memory raises MemoryError before anything starts. Waits release the
        GIL and wake every 100 ms for signals: Ctrl-C stops sampling and
        raises KeyboardInterrupt. The board's ``close()`` from another thread
        ends the iteration. A failed stream raises BoardGoneError (unplugged)
        or Error after its last block. One stream per board at a time.
        """
        cols = self._columns(channels)
        if block is not None:
            block = _count("block", block)
        samples = _count("samples", samples)
        ring_seconds = _seconds("ring_seconds", ring_seconds)
        raw = self._start_stream(block, volts, cols, samples, ring_seconds, self._latency(latency))
        if raw.polling_note:
            warnings.warn(raw.polling_note, stacklevel=2)
        return Stream(raw, cols)

    def acquire(self, samples: int, volts: bool = True, channels: Optional[Sequence[int]] = None,
                allow_loss: bool = False, ring_seconds: float = 4.0,
                latency: Optional[float] = None) -> Acquisition:
        """Samples the next ``samples`` conversion indexes into one :class:`Acquisition`.

        Rows plus lost conversions equal ``samples``. Raises MemoryError,
        before sampling starts, when the arrays would not fit in the
        machine's memory; LossError when a conversion was lost (its
        ``acquisition`` holds what was read) unless ``allow_loss``;
        BoardGoneError or Error when the stream fails, Error (with
        ``acquisition``) when a remote run ended before the span or the
        board was closed from another thread.
        """
        samples = _count("samples", samples)
        row_bytes = len(self._columns(channels)) * (8 if volts else 2) + 8  # data and index
        _kavrix._check_fits("samples=%d" % samples, samples, row_bytes)
        st = self.stream(volts=volts, channels=channels, samples=samples, ring_seconds=ring_seconds,
                         latency=latency)
        with st:
            data = np.empty((samples, len(st.channels)), dtype=np.float64 if volts else np.int16)
            index = np.empty(samples, dtype=np.uint64)
            gaps: List[Loss] = []
            rows = 0
            for blk in st:
                gaps.extend(blk.lost)
                n = len(blk.data)
                data[rows:rows + n] = blk.data
                index[rows:rows + n] = np.arange(blk.index, blk.index + n, dtype=np.uint64)
                rows += n
            acq = Acquisition(data=data[:rows], index=index[:rows], gaps=gaps, serial=self.serial,
                              rate_hz=st.rate_hz, volts_per_code=st.volts_per_code,
                              channels=st.channels, first_index=st.first_index,
                              units="V" if volts else "code", complete=rows + sum(g.count for g in gaps) == samples)
        if not acq.complete:
            # A remote run that ended before the span: the missing tail is no loss, but no data either.
            err = _types.Error("board %s: %s after %d of %d conversions"
                               % (self.serial, self._ended_early, rows + acq.lost, samples))
            err.acquisition = acq  # type: ignore[attr-defined]
            raise err
        if acq.lost and not allow_loss:
            raise LossError("board %s: %d of %d conversions lost (%s)"
                            % (self.serial, acq.lost, samples, _causes(gaps)), acquisition=acq)
        return acq

    def record(self, path: str, seconds: Optional[float] = None, samples: Optional[int] = None,
               continuous: bool = False, format: Optional[str] = None,
               channels: Optional[Sequence[int]] = None, overwrite: bool = False,
               allow_loss: bool = False, raw: bool = False, ring_seconds: float = 4.0,
               latency: Optional[float] = None) -> Summary:
        """Records to a file with the writers of ``kavrix record``; returns a :class:`Summary`.

        Give one of ``seconds`` (N = round(seconds x rate); wall time in io
        mode), ``samples`` (N indexes from the first) or ``continuous=True``
        (until Ctrl-C). ``format``: "hdf5", "csv", "wav" or "bin" (default
        from the extension). ``channels``: inputs 1-8 to store. ``raw``: CSV
        with codes. Ctrl-C, or the board's ``close()`` from another thread,
        ends the recording cleanly (the file is finished) and the Summary
        says ``stopped``. Raises Error ("file exists" unless
        ``overwrite``), LossError when a conversion was lost (unless
        ``allow_loss``; its ``summary`` holds the figures), BoardGoneError
        when the board left (the rows before stay in the file).
        """
        given = sum(x for x in (seconds is not None, samples is not None, bool(continuous)))
        if given != 1:
            raise SettingsError("give exactly one of seconds=, samples= or continuous=True")
        if seconds is not None:
            seconds = _seconds("seconds", seconds, _MAX_SECONDS)
        samples = _count("samples", samples)
        ring_seconds = _seconds("ring_seconds", ring_seconds)
        cols = self._columns(channels)
        r = self._record(str(path), seconds, samples,
                         format or "", cols, overwrite, raw, ring_seconds, self._latency(latency))
        summary = Summary(r["serial"], r["path"], r["written"], r["lost_fifo"], r["lost_recorder"],
                          r["lost_transport"], r["rate_hz"], r["stopped"])
        if r["error"] is not None:
            err = getattr(_types, r["error_kind"])(r["error"])
            err.summary = summary
            raise err
        if summary.lost and not allow_loss:
            raise LossError("board %s: %d conversions lost (fifo %d, recorder %d, transport %d); %s holds the rest"
                            % (summary.serial, summary.lost, summary.lost_fifo, summary.lost_recorder,
                               summary.lost_transport, summary.path), summary=summary)
        return summary



class Board(_Sampling):
    """One board opened by this process (from :func:`kavrix.open`).

    A context manager: the board closes when its ``with`` block ends (a
    stream still running is stopped first). Use a Board from one thread at a
    time; the GIL is released while it waits for the board. The exception is
    ``close()``: from another thread it ends a running stream (its iteration
    ends), stops a running recording as Ctrl-C does, and makes later calls
    raise Error; the device closes once the running call returns.
    """

    def __init__(self, raw: "_kavrix._Board") -> None:
        self._raw = raw

    def __repr__(self) -> str:
        return "<kavrix.Board %s%s>" % (self._raw.serial, " closed" if self._raw.closed else "")

    @property
    def serial(self) -> str:
        """The board's serial, upper case."""
        return self._raw.serial

    @property
    def index(self) -> int:
        """The board's index in the device table."""
        return self._raw.index

    @property
    def closed(self) -> bool:
        """Whether close() was called (or the with block ended)."""
        return self._raw.closed

    def close(self) -> None:
        """Stops a running stream or recording and closes the board. Closing twice is harmless."""
        self._raw.close()

    def configure(self, **settings: Any) -> None:
        """Sets sampling settings; the keywords are the command's flags with ``_``:

        ``rate`` (Hz, or text such as "10k"; rounded to a period the board can
        hold), ``range`` (5 or 10 V), ``oversampling`` (1, 2, 4 .. 64),
        ``mode`` ("periodic", "io", "io+periodic", "level+periodic"),
        ``edge`` ("falling", "rising", "both"), ``compare_channel`` (1-8),
        ``compare_level`` (volts), ``compare_cond`` ("ge", "le").
        Fields not given keep the board's values. Raises SettingsError for a
        value out of range (nothing is sent then), TypeError for an unknown keyword.
        """
        fields = []
        for name, value in settings.items():
            if name not in _SETTINGS:
                raise TypeError("configure() got an unexpected keyword argument %r (settings: %s)"
                                % (name, ", ".join(_SETTINGS)))
            fields.append((name.replace("_", "-"), _text(value)))
        self._raw.configure(fields)

    @property
    def settings(self) -> Dict[str, Any]:
        """The settings as the board reports them now: rate (actual Hz), range,
        oversampling, mode, edge, compare_channel, compare_level, compare_cond,
        samples (the board's count limit, 0 none), volts_per_code, config_hex."""
        return self._raw.settings()

    @property
    def rate(self) -> float:
        """The actual rate in Hz: the period the board holds, capped by the converter."""
        return self._raw.settings()["rate"]

    @property
    def versions(self) -> Dict[str, str]:
        """Version texts: library, driver, firmware, firmware_text2."""
        return self._raw.versions()

    def read(self, raw: bool = False) -> np.ndarray:
        """One conversion of AN1..AN8: float64 volts, or int16 codes with ``raw=True``."""
        return self._raw.read(raw)

    def _start_stream(self, block: Optional[int], volts: bool, cols: List[int], samples: Optional[int],
                      ring_seconds: float, latency: Optional[float]) -> "_kavrix._Stream":
        return _kavrix._Stream(self._raw, block, volts, cols, samples, ring_seconds, latency)

    def _record(self, path: str, seconds: Optional[float], samples: Optional[int], format: str,
                cols: List[int], overwrite: bool, raw: bool, ring_seconds: float,
                latency: Optional[float]) -> Dict[str, Any]:
        return _kavrix._record(self._raw, path, seconds, samples, format, cols, overwrite, raw, ring_seconds,
                               latency)


def _causes(gaps: Sequence[Loss]) -> str:
    totals: Dict[str, int] = {}
    for g in gaps:
        totals[g.cause] = totals.get(g.cause, 0) + g.count
    return ", ".join("%s %d" % kv for kv in sorted(totals.items()))
