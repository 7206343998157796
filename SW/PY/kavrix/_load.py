"""Reading recordings back: HDF5, bin (with its PATH.json) and CSV files
as written by ``kavrix record`` and :meth:`Board.record`."""

from __future__ import annotations

import json
import os
from typing import List, Optional, Sequence

import numpy as np

from ._types import Acquisition, Error, Loss, SettingsError

_CAUSES = ("fifo", "recorder", "transport")


def _cause(code: int) -> str:
    return _CAUSES[code] if 0 <= code < len(_CAUSES) else "cause%d" % code


def _index(first_index: int, rows: int, gaps: Sequence[Loss]) -> np.ndarray:
    """Each row's conversion index: rows are in index order and skip the holes."""
    shift = np.zeros(rows + 1, dtype=np.uint64)
    lost_before = 0
    for g in sorted(gaps, key=lambda g: g.first):
        at = g.first - first_index - lost_before  # rows stored before this hole
        shift[min(max(at, 0), rows)] += np.uint64(g.count)
        lost_before += g.count
    return np.uint64(first_index) + np.arange(rows, dtype=np.uint64) + np.cumsum(shift)[:rows]


def _finish(codes_or_volts: np.ndarray, is_codes: bool, volts: bool, vpc: float) -> np.ndarray:
    if volts and is_codes:
        return codes_or_volts.astype(np.float64) * vpc
    if not volts and not is_codes:
        return np.round(codes_or_volts / vpc).astype(np.int16)
    return codes_or_volts


def _load_hdf5(path: str, serial: Optional[str], volts: bool) -> Acquisition:
    try:
        import h5py
    except ImportError as e:  # pragma: no cover - h5py is a dependency of the package
        raise Error("reading HDF5 needs h5py (Debian: python3-h5py)") from e
    # A SWMR reader also opens a file whose recording was killed.
    with h5py.File(path, "r", swmr=True) as f:
        names = list(f.keys())
        if serial is None:
            if len(names) != 1:
                raise SettingsError("%s holds boards %s; choose one with serial=" % (path, ", ".join(names)))
            serial = names[0]
        serial = serial.upper()
        if serial not in f:
            raise SettingsError("%s holds no board %s (it holds %s)" % (path, serial, ", ".join(names)))
        g = f[serial]
        a = g.attrs
        codes = g["codes"][()]
        gaps = [Loss(int(r[0]), int(r[1]), _cause(int(r[2]))) for r in g["gaps"][()]]
        first = int(a["first_index"])
        vpc = float(a["volts_per_code"])
        channels = [c.decode() if isinstance(c, bytes) else str(c) for c in a["channels"]]
        return Acquisition(data=_finish(codes, True, volts, vpc), index=_index(first, len(codes), gaps),
                           gaps=gaps, serial=serial, rate_hz=float(a["rate_hz"]), volts_per_code=vpc,
                           channels=channels, first_index=first, units="V" if volts else "code",
                           start_utc=str(a["start_utc"]), complete=bool(a["complete"]))


def _load_bin(path: str, volts: bool) -> Acquisition:
    side = path + ".json"
    if not os.path.exists(side):
        raise Error("cannot load %s: its metadata %s is missing (a recording to a pipe has none)" % (path, side))
    with open(side, encoding="utf-8") as f:
        meta = json.load(f)
    channels = list(meta["channels"])
    codes = np.fromfile(path, dtype="<i2")
    rows = len(codes) // len(channels)
    codes = codes[:rows * len(channels)].reshape(rows, len(channels)).astype(np.int16)
    gaps = [Loss(int(g[0]), int(g[1]), _cause(int(g[2]))) for g in meta["gaps"]]
    first = int(meta["first_index"])
    vpc = float(meta["volts_per_code"])
    return Acquisition(data=_finish(codes, True, volts, vpc), index=_index(first, rows, gaps), gaps=gaps,
                       serial=meta["serial"], rate_hz=float(meta["rate_hz"]), volts_per_code=vpc,
                       channels=channels, first_index=first, units="V" if volts else "code",
                       start_utc=meta.get("start_utc", ""), complete=bool(meta.get("complete", 0)))


def _load_csv(path: str, volts: bool) -> Acquisition:
    meta = {}
    gaps: List[Loss] = []
    header: List[str] = []
    rows: List[str] = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# gap "):
                kv = dict(p.split("=", 1) for p in line[6:].split())
                gaps.append(Loss(int(kv["first"]), int(kv["count"]), kv["cause"]))
            elif line.startswith("#"):
                key, _, value = line[1:].strip().partition(": ")
                meta[key] = value
            elif not header:
                header = line.strip().split(",")
            elif line.strip():
                rows.append(line)
    if header[:2] != ["index", "time_s"]:
        raise Error("cannot load %s: not a kavrix CSV recording (no index,time_s header)" % path)
    nch = len(header) - 2
    if rows:
        index = np.loadtxt(rows, delimiter=",", usecols=[0], dtype=np.uint64, ndmin=1)
        values = np.loadtxt(rows, delimiter=",", usecols=range(2, 2 + nch), dtype=np.float64, ndmin=2)
    else:
        index = np.empty(0, dtype=np.uint64)
        values = np.empty((0, nch))
    vpc = float(meta.get("volts_per_code", "0"))
    is_codes = meta.get("units") == "code"
    if is_codes:
        values = values.astype(np.int16)
    return Acquisition(data=_finish(values, is_codes, volts, vpc), index=index, gaps=gaps,
                       serial=meta.get("serial", ""), rate_hz=float(meta.get("rate_hz", "0")),
                       volts_per_code=vpc, channels=header[2:],
                       first_index=int(meta.get("first_index", "0")), units="V" if volts else "code",
                       start_utc=meta.get("start_utc", ""), complete=True)


def load(path: "os.PathLike[str] | str", serial: Optional[str] = None, volts: bool = True) -> Acquisition:
    """Reads a recording back into an :class:`Acquisition` (data, each row's index, the gaps).

    The format comes from the extension: .h5/.hdf5, .bin (with PATH.json
    beside it) or .csv. ``serial`` picks a board of an HDF5 file that holds
    several. ``volts=False`` gives int16 codes. A recording that was killed
    loads up to its last flush, with ``complete`` False. WAV files zero-fill
    their holes, so they cannot give the gaps back: read them as audio.
    """
    path = os.fspath(path)
    ext = os.path.splitext(path)[1].lower()
    if ext in (".h5", ".hdf5"):
        return _load_hdf5(path, serial, volts)
    if ext == ".bin":
        return _load_bin(path, volts)
    if ext == ".csv":
        return _load_csv(path, volts)
    raise SettingsError("cannot load %s: kavrix.load reads .h5, .bin and .csv recordings" % path)
