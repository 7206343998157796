"""kavrix.remote: boards published with `kavrix publish` into a real
nats-server, read back from Python as view-only boards."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import urllib.request

import numpy as np
import pytest

import kavrix
from conftest import WORK, counter_ok, eventually, sim, stats

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
KAVRIX = os.environ.get("KAVRIX_PATH")

# Skipped for want of these, except under KAVRIX_REQUIRE_ALL=1 (CI), where
# a missing one fails every test here.
_MISSING = [
    reason
    for missing, reason in (
        (not os.access(NATS_SERVER, os.X_OK), "nats-server is not installed"),
        (not hasattr(kavrix._kavrix, "_Remote"), "kavrix was built without NATS"),
        (not KAVRIX, "KAVRIX_PATH (the kavrix command) is not set"),
    )
    if missing
]
if _MISSING and os.environ.get("KAVRIX_REQUIRE_ALL") == "1":

    @pytest.fixture(autouse=True)
    def _everything_required():
        pytest.fail("; ".join(_MISSING) + " (KAVRIX_REQUIRE_ALL=1)")

    pytestmark = []
else:
    pytestmark = [pytest.mark.skipif(bool(_MISSING), reason="; ".join(_MISSING))]

RATE = 10000


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _healthy(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


@contextlib.contextmanager
def nats_server(extra=""):
    """A JetStream nats-server of the test's own on a free loopback port, in a temp dir; its URL."""
    d = tempfile.mkdtemp(prefix="nats-", dir=WORK)
    port, http = _free_port(), _free_port()
    conf = os.path.join(d, "server.conf")
    with open(conf, "w") as f:
        f.write('listen: 127.0.0.1:%d\nhttp: 127.0.0.1:%d\njetstream { store_dir: "%s" }\n%s'
                % (port, http, d, extra))
    with open(os.path.join(d, "server.log"), "w") as log:
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # the sanitizer's runtime is ours only
        proc = subprocess.Popen([NATS_SERVER, "-c", conf], stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env)
    try:
        eventually(lambda: proc.poll() is not None or _healthy(http), what="nats-server")
        assert proc.poll() is None, open(os.path.join(d, "server.log")).read()
        yield "nats://127.0.0.1:%d" % port
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def nats_url():
    with nats_server() as url:
        yield url


def publish_args(url, serial, *more):
    return [KAVRIX, "publish", "-d", serial, "--rate", "10k", "--to", url, "--host-id", "lab 1", "--quiet", *more]


def publish(url, serial, *more):
    r = subprocess.run(publish_args(url, serial, *more), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


@pytest.fixture
def live_publisher():
    """Starts `kavrix publish --continuous` in the background; killed afterwards if still running."""
    made = []

    def start(url, serial):
        p = subprocess.Popen(publish_args(url, serial, "--continuous"), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        made.append(p)
        return p
    yield start
    for p in made:
        if p.poll() is None:
            p.kill()
            p.wait()


# What a process maps once it has streamed from a board, locally or through
# the network: the network's libraries only in the second.
_MAPS_AFTER = """
import kavrix
with %s:
    with b.stream(samples=1000, block=100) as s:
        next(s)
        print(open("/proc/self/maps").read())
"""
NETWORK_ONLY = ("libnats", "libprotobuf-c", "libkavrix-nats.so")


def test_only_a_process_that_uses_the_network_loads_its_libraries(nats_url, serial, script):
    local = script(_MAPS_AFTER % ("kavrix.open(%r) as b" % serial), "local")
    assert local.finish() == 0, local.output()
    assert "/libkavrix-acq.so" in local.output()
    assert [lib for lib in NETWORK_ONLY if lib in local.output()] == []

    publish(nats_url, serial, "--samples", "2000")
    remote = script(_MAPS_AFTER % ("kavrix.remote(%r) as r, r.open(%r) as b" % (nats_url, serial)), "remote")
    assert remote.finish() == 0, remote.output()
    assert "/libkavrix-nats.so" in remote.output() and "/libnats" in remote.output()


def test_a_published_run_reads_back_as_the_local_board_would(nats_url, serial):
    sim("code", serial, "3", "-500")
    publish(nats_url, serial, "--samples", "6000", "--range", "5")
    with kavrix.remote(nats_url) as r:
        [run] = r.runs()
        assert (run.host, run.serial, run.rate_hz, run.ended, run.written, run.lost) == \
            ("lab 1", serial, RATE, True, 6000, (0, 0, 0))
        assert run.channels == ["AN%d" % c for c in range(1, 9)]
        with r.open(serial.lower()) as b:
            assert (b.serial, b.run, b.rate) == (serial, run.run, RATE)
            assert (b.settings["rate"], b.settings["range"], b.settings["volts_per_code"]) == (RATE, 5, 5 / 32768)
            assert b.versions["library"] == kavrix.library_version()

            acq = b.acquire(samples=6000, volts=False)
            assert acq.gaps == [] and acq.serial == serial and acq.rate_hz == RATE
            assert (acq.index == run.first_index + np.arange(6000)).all()
            assert counter_ok(acq.data[:, 0], acq.index)
            assert (acq.data[:, 2] == -500).all()

            # Without samples the stream ends with the run.
            blocks = list(b.stream(block=1000, volts=True, channels=[3, 1]))
            assert [blk.index for blk in blocks] == [run.first_index + 1000 * i for i in range(6)]
            assert all(blk.lost == [] and blk.data.shape == (1000, 2) for blk in blocks)
            volts = np.concatenate([blk.data for blk in blocks])
            assert np.allclose(volts, acq.data[:, [2, 0]] * acq.volts_per_code)

            summary = b.record("run.h5", continuous=True)
            assert (summary.written, summary.lost, summary.stopped) == (6000, 0, False)
            part = b.record("part.csv", samples=2500, channels=[1], raw=True)
            assert part.written == 2500
    back = kavrix.load("run.h5", volts=False)
    assert back.serial == serial and back.gaps == [] and back.rate_hz == RATE
    assert (back.index == acq.index).all() and (back.data == acq.data).all()
    part_back = kavrix.load("part.csv", volts=False)
    assert (part_back.data[:, 0] == acq.data[:2500, 0]).all()


def test_a_live_run_is_followed_until_the_publisher_ends_it(nats_url, serial, live_publisher):
    pub = live_publisher(nats_url, serial)
    with kavrix.remote(nats_url) as r:
        eventually(lambda: r.runs(), what="the run to be listed")
        b = r.open(serial)
        assert not b.info.ended
        with b.stream(block=500) as early:  # stop() ends a stream before the run does
            first = next(early)
            early.stop()
            rest = list(early)
        assert first.index == b.info.first_index
        assert sum(len(x.data) for x in rest) < 5 * RATE
        with r.open(serial) as other:  # closing the board ends its streams
            left = other.stream()
            next(left)
        assert list(left) == []

        rows, expect, stopped = 0, b.info.first_index, False
        for blk in b.stream():
            assert blk.lost == [] and blk.index == expect
            assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + len(blk.data)))
            expect += len(blk.data)
            rows += len(blk.data)
            if rows >= RATE and not stopped:
                pub.send_signal(signal.SIGINT)  # the stream goes on to the run's end record
                stopped = True
        assert pub.wait(30) == 0, pub.stderr.read()
        [run] = eventually(lambda: [x for x in r.runs() if x.ended], what="the run's totals")
        assert run.lost == (0, 0, 0) and run.written == rows > RATE


def test_ctrl_c_ends_a_remote_recording_with_a_finished_file(nats_url, serial, live_publisher, script):
    live_publisher(nats_url, serial)
    with kavrix.remote(nats_url) as r:
        eventually(lambda: r.runs(), what="the run to be listed")
    path = os.path.join(WORK, "remote-ctrl-c.h5")
    child = script("""
import kavrix
with kavrix.remote({url!r}) as r:
    print("recording", flush=True)
    s = r.open({serial!r}).record({path!r}, continuous=True)
    print("summary", s.written, s.stopped, s.lost, flush=True)
""".format(url=nats_url, serial=serial, path=path))
    child.wait_for("recording")
    eventually(lambda: os.path.exists(path), what="the file")
    start = stats(serial)["produced"]
    eventually(lambda: stats(serial)["produced"] > start + 3000, what="more conversions")
    child.proc.send_signal(signal.SIGINT)
    assert child.finish() == 0, child.output()
    written, stopped, lost = child.output().split("summary")[1].split()
    assert stopped == "True" and lost == "0"
    acq = kavrix.load(path, volts=False)
    assert acq.complete and len(acq.data) == int(written) > 0 and acq.gaps == []
    assert counter_ok(acq.data[:, 0], acq.index)


def test_conversions_the_stream_discarded_are_holes_of_cause_transport(nats_url, serial):
    # 30000 conversions of 16 bytes into a stream that keeps 200 KiB: the oldest are gone.
    publish(nats_url, serial, "--samples", "30000", "--max-bytes", "200K")
    with kavrix.remote(nats_url) as r, r.open(serial) as b:
        first = b.info.first_index
        with pytest.raises(kavrix.LossError) as e:
            b.acquire(30000, volts=False)
        acq = e.value.acquisition
        assert acq.gaps[0].first == first and {g.cause for g in acq.gaps} == {"transport"}
        assert 0 < len(acq.data) < 30000 and len(acq.data) + acq.lost == 30000
        assert counter_ok(acq.data[:, 0], acq.index)

        blocks = list(b.stream(volts=False))
        assert blocks[0].lost == acq.gaps[:1] and blocks[0].index == acq.gaps[0].first + acq.gaps[0].count
        assert sum(len(x.data) for x in blocks) == len(acq.data)

        with pytest.raises(kavrix.LossError) as e:
            b.record("late.h5", continuous=True)
        assert e.value.summary.lost_transport == acq.lost and e.value.summary.written == len(acq.data)
    back = kavrix.load("late.h5", volts=False)
    assert back.gaps == acq.gaps and (back.data == acq.data).all()


def test_view_only_refusals_and_unknown_boards(nats_url, serial):
    publish(nats_url, serial, "--samples", "1000", "--channels", "1-4")
    with kavrix.remote(nats_url) as r:
        b = r.open()  # the only board in the stream
        assert b.channels == ["AN1", "AN2", "AN3", "AN4"]
        for call in (lambda: b.configure(rate=1000), lambda: b.read()):
            with pytest.raises(kavrix.Error, match="^view-only: "):
                call()
        for call in (lambda: b.stream(channels=[5]), lambda: b.acquire(100, channels=[2, 8]),
                     lambda: b.record("x.h5", samples=10, channels=[6])):
            with pytest.raises(kavrix.SettingsError, match="was not published"):
                call()
        for call in (lambda: b.stream(latency=0.001), lambda: b.acquire(100, latency=0.001),
                     lambda: b.record("x.h5", samples=10, latency=0.001)):
            with pytest.raises(kavrix.SettingsError, match="latency= applies to a board's FIFO"):
                call()
        assert not os.path.exists("x.h5")
        acq = b.acquire(1000)
        assert acq.channels == ["AN1", "AN2", "AN3", "AN4"] and acq.data.shape == (1000, 4)
        with pytest.raises(kavrix.Error, match="the run ended after 1000 of 1500 conversions") as e:
            b.acquire(1500)
        assert e.value.acquisition.data.shape == (1000, 4) and not e.value.acquisition.complete
        with pytest.raises(kavrix.NoBoardError, match="no run of NOSUCH1"):
            r.open("nosuch1")
        with pytest.raises(kavrix.NoBoardError, match="no run 0123 of " + serial):
            r.open(serial, run="0123")


@pytest.mark.parametrize("url, kind, message", [
    ("nats://ann:s3cret@127.0.0.1:4222", kavrix.SettingsError, "user information"),
    ("http://127.0.0.1:4222", kavrix.SettingsError, ""),
    ("nats://127.0.0.1:1", kavrix.Error, ""),
])
def test_bad_urls_are_refused_without_their_credentials(url, kind, message):
    with pytest.raises(kind, match=message) as e:
        kavrix.remote(url)
    assert "s3cret" not in str(e.value)


def test_credentials_come_from_files_and_never_show(tmp_path, monkeypatch):
    for name in ("KAVRIX_NATS_USER", "KAVRIX_NATS_PASSWORD", "KAVRIX_NATS_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    good, bad = tmp_path / "good", tmp_path / "bad"
    good.write_text("ann\nright-horse\n")
    bad.write_text("ann\nwrong-horse\n")
    with nats_server('authorization { user: "ann", password: "right-horse" }\n') as url:
        with kavrix.remote(url, user_file=str(good)) as r:
            assert r.runs() == []
        for kwargs in ({"user_file": str(bad)}, {}):
            with pytest.raises(kavrix.Error) as e:
                kavrix.remote(url, **kwargs)
            assert "horse" not in str(e.value)
        monkeypatch.setenv("KAVRIX_NATS_USER", "ann")
        monkeypatch.setenv("KAVRIX_NATS_PASSWORD", "right-horse")
        with kavrix.remote(url) as r:
            assert r.runs() == []
    with pytest.raises(kavrix.SettingsError, match="is not a file"):
        kavrix.remote(url, token_file=str(tmp_path / "missing"))
