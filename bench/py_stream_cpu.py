#!/usr/bin/python3
"""CPU of a Python stream against the kavrix command, over the same seconds.

Two simulated boards at 200 kSPS: this script's child streams board A
through b.stream(volts=True) into a running sum (with "raw": b.stream(),
int16 views of the ring), while `kavrix record -O bin
-o -` records board B into /dev/null. CPU time of each process comes from
/proc/<pid>/task/*/schedstat (ns on a CPU, all threads) at start and end; nothing may be lost.

    bench/py_stream_cpu.py BUILD_DIR [SECONDS [raw]]      (default 60, volts)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHILD = """
import sys, kavrix
with kavrix.open("PYBENCHA") as b:
    b.configure(rate=200_000)
    total, rows, lost = 0.0, 0, 0
    print("ready", flush=True)
    volts = sys.argv[2] != "raw"
    for blk in b.stream(volts=volts, samples=int(200_000 * float(sys.argv[1]))):
        total += float(blk.data.sum(dtype=None if volts else "int64"))
        rows += len(blk.data)
        lost += sum(l.count for l in blk.lost)
print(rows, lost, total)
"""


def cpu_ns(pid):
    """ns on a CPU of every thread of the process (each task has its own schedstat)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    mode = sys.argv[3] if len(sys.argv) > 3 else "volts"
    base = tempfile.mkdtemp(prefix="kavrix-py-bench-")
    env = dict(os.environ, XDG_RUNTIME_DIR=base, PYTHONPATH=os.path.join(build, "python"), KAVRIX_LOG="")
    simd = subprocess.Popen([os.path.join(build, "SW/SIM/kavrix-simd"), "--board", "PYBENCHA", "--board", "PYBENCHB"],
                            env=env, cwd=base)
    try:
        while not os.path.exists(os.path.join(base, "kavrix", "sim.sock")):
            time.sleep(0.05)
        kavrix = os.path.join(build, "SW/CLI/kavrix")
        subprocess.run([kavrix, "config", "-d", "PYBENCHB", "--rate", "200k"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        py = subprocess.Popen(["/usr/bin/python3", "-c", CHILD, str(seconds), mode], env=env, cwd=base,
                              stdout=subprocess.PIPE, text=True)
        assert py.stdout.readline().strip() == "ready"
        with open(os.devnull, "wb") as null:
            cli = subprocess.Popen([kavrix, "record", "-d", "PYBENCHB", "--duration", str(seconds), "-O", "bin",
                                    "-o", "-", "--quiet"], env=env, cwd=base, stdout=null)
        start = {p.pid: cpu_ns(p.pid) for p in (py, cli)}
        # The figures are read just before each process ends: sleep until then.
        time.sleep(seconds - 0.5)
        end = {p.pid: cpu_ns(p.pid) for p in (py, cli)}
        rows, lost, _ = py.stdout.read().split()
        cli_status = cli.wait()
        py.wait()
        wall = seconds - 0.5
        py_cpu = (end[py.pid] - start[py.pid]) / 1e9
        cli_cpu = (end[cli.pid] - start[cli.pid]) / 1e9
        print(json.dumps({"mode": mode, "seconds": wall, "python_cpu_s": round(py_cpu, 3), "cli_cpu_s": round(cli_cpu, 3),
                          "python_core_pct": round(100 * py_cpu / wall, 2),
                          "cli_core_pct": round(100 * cli_cpu / wall, 2),
                          "ratio": round(py_cpu / cli_cpu, 2) if cli_cpu else None,
                          "python_rows": int(rows), "python_lost": int(lost), "cli_status": cli_status}))
    finally:
        simd.terminate()
        simd.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
