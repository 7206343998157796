"""Other processes: Ctrl-C during a stream or a recording, two processes
wanting one board, and FIFO holes forced by a paused process, checked
against the simulator's own figures."""

import json
import signal

import numpy as np
import pytest

import kavrix
from conftest import counter_ok, eventually, listed, stats

# A child that streams and reports: "ready" after its first block.
STREAM_UNTIL_INTERRUPTED = """
import kavrix
try:
    with kavrix.open({serial!r}) as b:
        b.configure(rate=2000)
        for blk in b.stream(block=100):
            print("block", blk.index, flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("state", [x.state for x in kavrix.boards() if x.serial == {serial!r}], flush=True)
"""


def test_ctrl_c_ends_a_stream_cleanly(serial, script):
    child = script(STREAM_UNTIL_INTERRUPTED.format(serial=serial))
    child.wait_for("block")
    child.proc.send_signal(signal.SIGINT)
    assert child.finish() == 0
    out = child.output()
    assert "interrupted" in out and "state ['available']" in out, out
    s = stats(serial)
    assert s["sampling"] is False and s["open"] is False


def test_ctrl_c_ends_a_continuous_recording_with_a_finished_file(serial, script, tmp_path):
    path = str(tmp_path / "run.h5")
    child = script("""
import kavrix
with kavrix.open({serial!r}) as b:
    b.configure(rate=2000)
    print("recording", flush=True)
    s = b.record({path!r}, continuous=True)
    print("summary", s.written, s.stopped, s.lost, flush=True)
""".format(serial=serial, path=path))
    child.wait_for("recording")
    eventually(lambda: stats(serial)["produced"] > 500, what="the recording to run")
    child.proc.send_signal(signal.SIGINT)
    assert child.finish() == 0, child.output()
    written, stopped, lost = child.output().split("summary")[1].split()
    assert stopped == "True" and lost == "0"
    acq = kavrix.load(path, volts=False)
    assert acq.complete and len(acq.data) == int(written) > 0
    assert counter_ok(acq.data[:, 0], acq.index)


def test_two_processes_want_the_same_board(serial, script):
    child = script("""
import sys, kavrix
with kavrix.open({serial!r}):
    print("open", flush=True)
    sys.stdin.read()
""".format(serial=serial))
    child.wait_for("open")
    assert listed(serial)[0].state == "busy"
    with pytest.raises(kavrix.BoardBusyError, match=serial):
        kavrix.open(serial)
    child.proc.stdin.close()
    assert child.finish() == 0
    with kavrix.open(serial) as b:
        assert b.serial == serial


# A child that covers SPAN indexes at 5 kSPS and reports what it saw; the
# test pauses it (SIGSTOP) until the board's FIFO has dropped conversions.
PAUSED = """
import json, kavrix, numpy as np
SPAN = 6000
with kavrix.open({serial!r}) as b:
    b.configure(rate=5000)
    {body}
"""

STREAM_BODY = """
    blocks = []
    for blk in b.stream(samples=SPAN, volts=False):
        if not blocks:
            print("running", flush=True)
        an1 = blk.data[:, 0].astype(np.int64)
        blocks.append([blk.index, len(blk.data), [list(l) for l in blk.lost], an1[:1].tolist()])
        idx = np.arange(blk.index, blk.index + len(blk.data))
        blocks[-1].append(bool(len(idx) == 0 or (((an1 - idx) % 65536) == ((an1[0] - idx[0]) % 65536)).all()))
    print("result", json.dumps(blocks), flush=True)
"""

ACQUIRE_BODY = """
    print("running", flush=True)
    try:
        b.acquire(samples=SPAN, volts=False)
        print("result", "no loss", flush=True)
    except kavrix.LossError as e:
        a = e.acquisition
        print("result", json.dumps([len(a.data), [list(g) for g in a.gaps]]), flush=True)
"""


def pause_until_dropped(child, serial):
    child.wait_for("running")
    eventually(lambda: stats(serial)["sampling"], what="sampling to start")
    child.proc.send_signal(signal.SIGSTOP)
    try:
        eventually(lambda: stats(serial)["dropped"] > 0, what="the FIFO to drop conversions")
    finally:
        child.proc.send_signal(signal.SIGCONT)


def test_fifo_holes_in_a_stream_match_the_simulator(serial, script):
    child = script(PAUSED.format(serial=serial, body=STREAM_BODY))
    pause_until_dropped(child, serial)
    assert child.finish() == 0, child.output()
    blocks = json.loads(child.output().split("result", 1)[1])
    holes = [h for b in blocks for h in b[2]]
    assert holes and {h[2] for h in holes} == {"fifo"}
    s = stats(serial)
    assert sum(h[1] for h in holes) == s["dropped"]
    rows = sum(b[1] for b in blocks)
    assert rows + s["dropped"] == 6000
    expect = 0
    for first, n, lost, _, counter_follows in blocks:
        for h in lost:
            assert h[0] == expect
            expect += h[1]
        assert counter_follows and (n == 0 or first == expect)
        expect += n
    assert expect == 6000


def test_acquire_raises_loss_error_with_the_data(serial, script):
    child = script(PAUSED.format(serial=serial, body=ACQUIRE_BODY))
    pause_until_dropped(child, serial)
    assert child.finish() == 0, child.output()
    rows, gaps = json.loads(child.output().split("result", 1)[1])
    dropped = stats(serial)["dropped"]
    assert sum(g[1] for g in gaps) == dropped and {g[2] for g in gaps} == {"fifo"}
    assert rows + dropped == 6000


@pytest.mark.parametrize("ext", ["h5", "csv", "bin"])
def test_recording_with_fifo_holes_loads_with_its_gaps(serial, script, tmp_path, ext):
    path = str(tmp_path / ("run." + ext))
    body = """
    print("running", flush=True)
    try:
        b.record({path!r}, samples=SPAN)
        print("result no loss", flush=True)
    except kavrix.LossError as e:
        print("result", e.summary.written, e.summary.lost_fifo, flush=True)
""".format(path=path)
    child = script(PAUSED.format(serial=serial, body=body))
    pause_until_dropped(child, serial)
    assert child.finish() == 0, child.output()
    written, lost_fifo = map(int, child.output().split("result", 1)[1].split())
    assert lost_fifo == stats(serial)["dropped"] and written + lost_fifo == 6000
    acq = kavrix.load(path, volts=False)
    assert len(acq.data) == written
    assert sum(g.count for g in acq.gaps) == lost_fifo and {g.cause for g in acq.gaps} == {"fifo"}
    assert counter_ok(acq.data[:, 0], acq.index)
    assert (np.diff(acq.index.astype(np.int64)) >= 1).all()
    assert int(acq.index[-1]) + sum(g.count for g in acq.gaps if g.first > acq.index[-1]) == 5999
