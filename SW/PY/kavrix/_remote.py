"""Boards published to a NATS JetStream cluster (``kavrix publish``), seen from anywhere."""

from __future__ import annotations

import os
import weakref
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Tuple

from . import _kavrix
from ._board import _channels, _Sampling
from ._types import Error, SettingsError


class RunInfo(NamedTuple):
    """One run in the stream: one publication of a board, oldest first in :meth:`Remote.runs`.

    ``start_utc`` (ISO 8601) and ``start_ns`` (CLOCK_REALTIME) say when
    sampling started; ``first_index`` is the run's first conversion index;
    ``rate_hz`` is 0 when triggers paced it; ``channels``: the published
    inputs ("AN1" ...). ``ended``: the publisher's end record is in; then
    ``written`` and ``lost`` (fifo, recorder, transport) are its totals,
    else both are None.
    """

    host: str
    serial: str
    run: str
    start_utc: str
    start_ns: int
    first_index: int
    rate_hz: float
    channels: List[str]
    ended: bool
    written: Optional[int]
    lost: Optional[Tuple[int, int, int]]


def _file(name: str, path: Optional[str]) -> str:
    if path is None:
        return ""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise SettingsError("%s=%r is not a file" % (name, path))
    return path


def remote(url: str, *, stream: str = "KAVRIX", user_file: Optional[str] = None,
           token_file: Optional[str] = None, tls_ca: Optional[str] = None, tls_cert: Optional[str] = None,
           tls_key: Optional[str] = None) -> "Remote":
    """Connects to the cluster at ``url``; use the result in a ``with`` block.

    ``url``: ``nats://HOST:PORT`` or ``tls://HOST:PORT``, comma-separated for
    a cluster. ``stream``: the JetStream stream. Credentials never go in the
    URL (one with user information is refused): ``user_file`` (user on its
    first line, password on its second) or ``token_file`` (the token), else
    the environment's KAVRIX_NATS_USER and KAVRIX_NATS_PASSWORD, or
    KAVRIX_NATS_TOKEN. ``tls_ca``, ``tls_cert``, ``tls_key``: PEM files for
    tls:// URLs. Raises SettingsError for a bad URL or option, Error when no
    server answers, the credentials are refused or the TLS handshake fails
    (the message never holds a credential). Waits up to 5 s per server.
    """
    if not hasattr(_kavrix, "_Remote"):
        raise Error("this build of kavrix has no NATS support (built without libnats)")
    if not isinstance(url, str) or not isinstance(stream, str) or not stream:
        raise SettingsError("remote() takes the URL and the stream name as text")
    return Remote(_kavrix._Remote(url, stream, _file("user_file", user_file), _file("token_file", token_file),
                                  _file("tls_ca", tls_ca), _file("tls_cert", tls_cert), _file("tls_key", tls_key)))


class Remote:
    """A connection to a NATS JetStream cluster that boards are published to.

    A context manager: the connection closes when the ``with`` block ends.
    Boards opened from it keep the connection while they stream.
    """

    def __init__(self, raw: "_kavrix._Remote") -> None:
        self._raw = raw

    def __enter__(self) -> "Remote":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<kavrix.Remote closed>" if self._raw.closed else "<kavrix.Remote %s stream %s>" % (
            self._raw.where, self._raw.stream)

    @property
    def where(self) -> str:
        """The URLs, as they may be printed."""
        return self._raw.where

    def close(self) -> None:
        """Closes the connection for new calls; streams already running go on until they end."""
        self._raw.close()

    def runs(self) -> List[RunInfo]:
        """Every run in the stream, oldest first (an empty list when nothing was published)."""
        return [RunInfo(*r) for r in self._raw.runs()]

    def open(self, serial: Optional[str] = None, run: Optional[str] = None) -> "RemoteBoard":
        """A view-only board: one run of ``serial``.

        ``serial``: any case; without it, the only board in the stream.
        ``run``: a run id from :meth:`runs`; default the newest run of that
        board. Raises NoBoardError for a serial or run not in the stream,
        SettingsError when the stream holds several boards and none is named.
        """
        if run is not None and (not isinstance(run, str) or not run or run == "all"):
            raise SettingsError("run=%r is not accepted; give one run id (see runs())" % (run,))
        return RemoteBoard(self._raw.open(serial or "", run or ""))


class RemoteBoard(_Sampling):
    """A board published to the cluster, seen through one of its runs: view-only.

    It has the ``stream``, ``acquire`` and ``record`` of a local
    :class:`Board`, with the same blocks, holes and files; ``channels=``
    may name only published inputs (default: all of them). A stream follows
    the run from its first conversion: a run still being published is
    followed live, and without ``samples`` the stream ends with the run
    (or on ``stop()``). Holes the network made are lost as "transport"; the
    publisher's own ("fifo", "recorder") keep their cause. A consumer that
    falls behind is waited for, never overrun (the cluster keeps what it has
    not taken yet), so ``ring_seconds`` only sizes its buffer; only views
    kept until they hold all of it make what comes meanwhile lost as
    "recorder", as on a local board. ``record``
    writes what ``kavrix record --from`` writes; ``seconds`` counts
    conversions at the run's rate, ``continuous=True`` lasts until the run
    ends or Ctrl-C. ``configure`` and ``read`` raise Error. Closing it (or
    leaving its ``with`` block) ends the streams it started.
    """

    _ended_early = "the run ended"

    def __init__(self, raw: "_kavrix._RemoteRun") -> None:
        self._raw = raw
        self._info = RunInfo(*raw.info)
        self._streams: "weakref.WeakSet[_kavrix._Stream]" = weakref.WeakSet()

    def __repr__(self) -> str:
        return "<kavrix.RemoteBoard %s run %s from %s>" % (self.serial, self.run, self.host)

    def close(self) -> None:
        """Ends the streams this board started, as closing a Board does. Closing twice is harmless."""
        for st in list(self._streams):
            st.close()

    @property
    def serial(self) -> str:
        """The board's serial, upper case."""
        return self._info.serial

    @property
    def host(self) -> str:
        """The publishing host's id."""
        return self._info.host

    @property
    def run(self) -> str:
        """The run id (32 hex digits)."""
        return self._info.run

    @property
    def info(self) -> RunInfo:
        """The run as listed when it was opened."""
        return self._info

    @property
    def rate(self) -> float:
        """The run's actual rate in Hz (0 when triggers paced it)."""
        return self._info.rate_hz

    @property
    def channels(self) -> List[str]:
        """The published inputs, "AN1" ..."""
        return list(self._info.channels)

    @property
    def settings(self) -> Dict[str, Any]:
        """The publishing board's settings (the keys of Board.settings), read-only."""
        return self._raw.settings()

    @property
    def versions(self) -> Dict[str, str]:
        """The publisher's version texts: library, driver, firmware."""
        return self._raw.versions()

    def configure(self, **settings: Any) -> None:
        """Refused: the publishing host owns the board's settings."""
        raise Error("view-only: board %s is published by %s; configure it there" % (self.serial, self.host))

    def read(self, raw: bool = False) -> Any:
        """Refused: a remote board gives streams, not single conversions."""
        raise Error("view-only: board %s is published by %s; use stream() or acquire() for its conversions"
                    % (self.serial, self.host))

    def _columns(self, channels: Optional[Iterable[int]]) -> List[int]:
        published = [int(c[2:]) - 1 for c in self._info.channels]
        if channels is None:
            return published
        cols = _channels(channels)
        missing = [c for c in cols if c not in published]
        if missing:
            raise SettingsError("AN%d of %s was not published (published: %s)"
                                % (missing[0] + 1, self.serial, ", ".join(self._info.channels)))
        return cols

    def _latency(self, latency: Optional[float]) -> Optional[float]:
        if latency is not None:
            raise SettingsError("latency= applies to a board's FIFO; a run read from a stream has none")
        return None

    def _start_stream(self, block: Optional[int], volts: bool, cols: List[int], samples: Optional[int],
                      ring_seconds: float, latency: Optional[float]) -> "_kavrix._Stream":
        st = self._raw.stream(block, volts, cols, samples, ring_seconds)
        self._streams.add(st)
        return st

    def _record(self, path: str, seconds: Optional[float], samples: Optional[int], format: str,
                cols: List[int], overwrite: bool, raw: bool, ring_seconds: float,
                latency: Optional[float]) -> Dict[str, Any]:
        return self._raw.record(path, seconds, samples, format, cols, overwrite, raw)
