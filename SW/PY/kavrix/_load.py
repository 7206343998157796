"""Reading recordings back: HDF5, bin (with its PATH.json) and CSV files
as written by ``kavrix record`` and :meth:`Board.record`. The library's
reader does the work, so the index rule lives in one place."""

from __future__ import annotations

import os
from typing import Optional

import numpy as np

from . import _kavrix
from ._types import Acquisition, Loss


def _finish(values: np.ndarray, is_codes: bool, volts: bool, vpc: float) -> np.ndarray:
    if volts and is_codes:
        return values.astype(np.float64) * vpc
    if not volts and not is_codes:
        return np.round(values / vpc).astype(np.int16)
    return values


def load(path: "os.PathLike[str] | str", serial: Optional[str] = None, volts: bool = True) -> Acquisition:
    """Reads a recording back into an :class:`Acquisition` (data, each row's index, the gaps).

    The format comes from the extension: .h5/.hdf5, .bin (with PATH.json
    beside it) or .csv. ``serial`` picks a board of an HDF5 file that holds
    several. ``volts=False`` gives int16 codes. A recording that was killed
    loads up to its last flush, with ``complete`` False; ``end_reason``
    says how a closed one ended ("" where the file does not say) and
    ``requested`` the conversions asked for (0: unknown). WAV files are
    refused (SettingsError): they zero-fill their holes, so they cannot give
    the gaps back; read them as audio. Raises Error when the file or its
    metadata cannot be read or does not hang together (a CSV cell that is
    not a number names its row and column), and never makes up a row.
    """
    r = _kavrix._read_recording(os.fspath(path), serial or "")
    vpc = r["volts_per_code"]
    return Acquisition(data=_finish(r["data"], r["is_codes"], volts, vpc), index=r["index"],
                       gaps=[Loss(*g) for g in r["gaps"]], serial=r["serial"], rate_hz=r["rate_hz"],
                       volts_per_code=vpc, channels=list(r["channels"]), first_index=r["first_index"],
                       units="V" if volts else "code", start_utc=r["start_utc"], complete=r["complete"],
                       end_reason=r["end_reason"], requested=r["requested"])
