"""The package kavrix against a kavrix-simd of this pytest process's own.

The library picks its runtime directory when it loads, so each pytest
process (one per test file under ctest) gets a fresh XDG_RUNTIME_DIR and one
simulator, started before kavrix is imported; each test plugs boards of its
own. Needs KAVRIX_SIMD and KAVRIX_SIM (set by ctest) and PYTHONPATH=<build>/python.
"""

import ctypes
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

SIMD = os.environ.get("KAVRIX_SIMD")
SIM = os.environ.get("KAVRIX_SIM")
if not SIMD or not SIM:
    raise RuntimeError("set KAVRIX_SIMD and KAVRIX_SIM to kavrix-simd and kavrix-sim (ctest does)")

FIFO_BYTES = 32768  # 2048 conversions: a paused reader loses conversions within a second at 5 kSPS

BASE = tempfile.mkdtemp(prefix="kavrix-py-test-")
WORK = os.path.join(BASE, "work")
os.mkdir(WORK)
os.environ["XDG_RUNTIME_DIR"] = BASE
os.environ.pop("KAVRIX_LOG", None)  # the package's own default is under test
os.chdir(WORK)


def _end_with_parent():
    # A pytest that crashes must not leave its simulator running.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


_simd = subprocess.Popen([SIMD, "--no-boards", "--fifo-bytes", str(FIFO_BYTES)], preexec_fn=_end_with_parent,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def eventually(cond, deadline=20.0, what="the condition"):
    """Polls cond() until it is true; fails the test at the deadline."""
    end = time.monotonic() + deadline
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.01)


eventually(lambda: os.path.exists(os.path.join(BASE, "kavrix", "sim.sock")), what="the simulator")

import kavrix  # noqa: E402  (after the runtime directory and the simulator)


def pytest_sessionfinish(session, exitstatus):
    _simd.send_signal(signal.SIGTERM)
    try:
        _simd.wait(10)
    except subprocess.TimeoutExpired:
        _simd.kill()
    os.chdir("/")
    shutil.rmtree(BASE, ignore_errors=True)


def sim(*args, check=True):
    """Runs kavrix-sim; its stdout."""
    r = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        pytest.fail("kavrix-sim %s failed: %s" % (" ".join(args), r.stderr))
    return r.stdout


def control(cmd, **fields):
    """One request on the simulator's control socket (what kavrix-sim sends),
    without starting a process: under ASan each kavrix-sim costs a third of a second."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(os.path.join(BASE, "kavrix", "sim.sock"))
        s.sendall((json.dumps(dict(cmd=cmd, **fields)) + "\n").encode())
        reply = b""
        while b"\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply.split(b"\n")[0])


def stats(serial):
    r = control("stats", serial=serial)
    assert r.get("ok"), r
    return r["stats"]


_serials = itertools.count(1)


def listed(serial):
    return [b for b in kavrix.boards() if b.serial == serial]


def plug(serial=None):
    """Plugs a board with a counter on AN1; waits until this process lists it."""
    serial = serial or "PYT%05d" % next(_serials)
    for cmd, fields in (("plug", dict(lowerCase=False)),
                        ("signal", dict(channel=1, kind="counter", amplitude=1.0, frequency=1.0, offset=0.0))):
        r = control(cmd, serial=serial, **fields)
        assert r.get("ok"), r
    eventually(lambda: listed(serial), what="board %s to be listed" % serial)
    return serial


def unplug(serial):
    control("unplug", serial=serial)
    eventually(lambda: not listed(serial), what="board %s to leave" % serial)


@pytest.fixture
def serial():
    """A board of the test's own (counter on AN1), unplugged afterwards."""
    s = plug()
    yield s
    unplug(s)


@pytest.fixture
def board(serial):
    """The test's board, open, at 5 kSPS."""
    with kavrix.open(serial) as b:
        b.configure(rate=5000, range=10, oversampling=1, mode="periodic")
        yield b


def counter_ok(codes_an1, index):
    """Whether each row's AN1 counter value follows its index (one offset for all rows)."""
    import numpy as np
    if len(index) == 0:
        return True
    d = (codes_an1.astype(np.int64) - index.astype(np.int64)) % 65536
    return bool((d == d[0]).all())


class Script:
    """A Python child running `code` with the tests' environment; its output in a file."""

    def __init__(self, code, name="child"):
        self.out_path = os.path.join(WORK, "." + name + ".out")
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                     stdout=self._out, stderr=subprocess.STDOUT, text=True)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def wait_for(self, text, deadline=20.0):
        eventually(lambda: text in self.output() or self.proc.poll() is not None, deadline, repr(text))
        assert text in self.output(), self.output()

    def finish(self, deadline=30.0):
        try:
            rc = self.proc.wait(deadline)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("child did not end: " + self.output())
        self._out.close()
        return rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()


@pytest.fixture
def script():
    made = []

    def start(code, name="child"):
        s = Script(code, name)
        made.append(s)
        return s
    yield start
    for s in made:
        s.close()
