#!/usr/bin/python3
"""Plots a recording (HDF5, bin or CSV) with matplotlib: volts against
time, one trace per channel, lost conversions shaded. Saves a PNG.

    PYTHONPATH=build/python examples/plot_recording.py run.h5 -o run.png
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")  # a file, no window: runs without a display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kavrix  # noqa: E402

# Enough points for a page-wide plot; longer recordings are thinned by a stride.
MAX_POINTS = 200_000


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("recording", help="a .h5, .bin (with .bin.json) or .csv recording")
    p.add_argument("-o", "--output", help="PNG to write (default: RECORDING.png)")
    p.add_argument("--serial", help="the board, in an HDF5 file of several")
    args = p.parse_args()

    acq = kavrix.load(args.recording, serial=args.serial)
    if acq.rate_hz:
        t = acq.time_s
        unit = "s"
    else:  # triggered conversions have no time axis of their own
        t = (acq.index - np.uint64(acq.first_index)).astype(np.float64)
        unit = "conversion"
    step = max(1, len(t) // MAX_POINTS)

    fig, ax = plt.subplots(figsize=(11, 5))
    for c, name in enumerate(acq.channels):
        ax.plot(t[::step], acq.data[::step, c], linewidth=0.8, label=name)
    scale = acq.rate_hz or 1.0
    for i, g in enumerate(acq.gaps):
        start = (g.first - acq.first_index) / scale
        ax.axvspan(start, start + g.count / scale, color="red", alpha=0.25,
                   label="lost (%s)" % g.cause if i == 0 else None)
    lost = sum(g.count for g in acq.gaps)
    ax.set_title("%s  %d conversions at %.6g Hz, %d lost%s" % (
        acq.serial, len(acq.data), acq.rate_hz, lost, "" if acq.complete else ", incomplete"))
    ax.set_xlabel("time (%s)" % unit)
    ax.set_ylabel("volts")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize="small")
    out = args.output or os.path.splitext(args.recording)[0] + ".png"
    fig.savefig(out, dpi=100)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
