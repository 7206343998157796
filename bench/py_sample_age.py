#!/usr/bin/python3
"""Sample age through a Python stream: each conversion's age when its block
reaches the loop (by the simulator's run clock, kavrix-sim stats --json), and
the CPU of the Python process and the daemon, with KAVRIX_LOG empty.

One simulated board at 200 kSPS, b.stream(latency=L, volts=True).

    bench/py_sample_age.py BUILD_DIR [SECONDS [LATENCY_S]]    (default 10, 0.001)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from py_stream_cpu import cpu_ns  # ns on a CPU of every thread of a process

CHILD = r"""
import json, subprocess, sys, time
import numpy as np
import kavrix
seconds, latency, sim = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
ages = []
with kavrix.open("PYAGE001") as b:
    b.configure(rate=200_000)
    with b.stream(volts=True, latency=latency) as s:
        run = None
        end = time.monotonic() + seconds
        for blk in s:
            now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            if run is None:
                run = json.loads(subprocess.run([sim, "stats", "PYAGE001", "--json"], capture_output=True,
                                                check=True).stdout)["run"]
                print("ready", flush=True)
                continue  # the first block waited for the stats request
            made = run["startNs"] + (np.arange(blk.index, blk.index + len(blk.data)) - run["firstIndex"]) * run["periodNs"]
            ages.append(now - made)
            if blk.lost:
                print("lost", sum(l.count for l in blk.lost), flush=True)
            if time.monotonic() >= end:
                break
        # Before the stream closes: the daemon's session thread, and its CPU time, are still there.
        a = np.concatenate(ages) / 1e6
        print(json.dumps({"rows": len(a), "median": float(np.median(a)), "p99": float(np.percentile(a, 99)),
                          "max": float(a.max())}), flush=True)
        sys.stdin.readline()  # the parent has taken its figures
"""


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    latency = sys.argv[3] if len(sys.argv) > 3 else "0.001"
    base = tempfile.mkdtemp(prefix="kavrix-py-age-")
    env = dict(os.environ, XDG_RUNTIME_DIR=base, PYTHONPATH=os.path.join(build, "python"), KAVRIX_LOG="")
    sim = os.path.join(build, "SW/SIM/kavrix-sim")
    simd = subprocess.Popen([os.path.join(build, "SW/SIM/kavrix-simd"), "--board", "PYAGE001"], env=env, cwd=base)
    try:
        while not os.path.exists(os.path.join(base, "kavrix", "sim.sock")):
            time.sleep(0.05)
        subprocess.run([sim, "signal", "PYAGE001", "1", "counter"], env=env, check=True)
        for ch in range(2, 9):
            subprocess.run([sim, "code", "PYAGE001", str(ch), "256"], env=env, check=True)
        child = subprocess.Popen(["/usr/bin/python3", "-c", CHILD, str(seconds), latency, sim], env=env, cwd=base,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        c0, d0, t0 = cpu_ns(child.pid), cpu_ns(simd.pid), time.monotonic()
        lines = []
        for line in child.stdout:
            lines.append(line.strip())
            if line.startswith("{"):
                break
        c1, d1, t1 = cpu_ns(child.pid), cpu_ns(simd.pid), time.monotonic()
        child.stdin.write("\n")
        child.stdin.close()
        child.wait()
        result = json.loads(lines[-1])
        lost = sum(int(l.split()[1]) for l in lines if l.startswith("lost"))
        wall = (t1 - t0) * 1e9
        print("python latency %s s: rows %d lost %d | age median %.3f ms p99 %.3f ms max %.3f ms | "
              "cpu python %.2f %% daemon %.2f %% of one core"
              % (latency, result["rows"], lost, result["median"], result["p99"], result["max"],
                 100 * (c1 - c0) / wall, 100 * (d1 - d0) / wall))
        return 0 if lost == 0 else 3
    finally:
        simd.terminate()
        simd.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
