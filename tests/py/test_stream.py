"""Streams: blocks, re-blocking, volts and channel subsets, index spans,
loss records, stopping, and a board that leaves mid-stream."""

import threading
import time

import numpy as np
import pytest

import kavrix
from conftest import counter_ok, eventually, listed, sim, stats, unplug


def test_blocks_are_consecutive_and_carry_their_indexes(board):
    s = board.stream(block=500)
    assert s.rate_hz == 5000.0 and s.first_index == 0
    blocks = [next(s) for _ in range(8)]
    s.close()
    expect = s.first_index
    for blk in blocks:
        assert isinstance(blk, kavrix.Block)
        assert blk.data.shape == (500, 8) and blk.data.dtype == np.int16
        assert blk.index == expect and blk.lost == []
        assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + 500))
        expect += 500
    assert blocks[0].time_ns <= blocks[-1].time_ns <= time.time_ns()
    assert stats(board.serial)["sampling"] is False


def test_blocks_as_read_are_whole_reads(board):
    with board.stream() as s:
        sizes = [len(next(s).data) for _ in range(5)]
    assert all(n > 0 for n in sizes)


@pytest.mark.parametrize("volts, channels", [(True, [3, 1]), (False, [1, 8]), (True, None)])
def test_volts_and_channel_subsets(board, volts, channels):
    sim("code", board.serial, "3", "-500")
    sim("code", board.serial, "8", "777")
    with board.stream(block=200, volts=volts, channels=channels) as s:
        blk = next(s)
    cols = channels or list(range(1, 9))
    assert blk.data.shape == (200, len(cols))
    assert blk.data.dtype == (np.float64 if volts else np.int16)
    assert s.channels == ["AN%d" % c for c in cols]
    vpc = 10 / 32768
    codes = np.round(blk.data / vpc).astype(np.int64) if volts else blk.data.astype(np.int64)
    an1 = codes[:, cols.index(1)]
    assert counter_ok(an1.astype(np.int16), np.arange(blk.index, blk.index + 200))
    if 3 in cols:
        assert (codes[:, cols.index(3)] == -500).all()
    if 8 in cols:
        assert (codes[:, cols.index(8)] == 777).all()


def test_index_span_ends_the_stream(board):
    rows = 0
    with board.stream(samples=1234, block=100) as s:
        for blk in s:
            assert blk.lost == [] and len(blk.data) <= 100
            rows += len(blk.data)
    assert rows == 1234
    acq = board.acquire(samples=3000, volts=False, channels=[1, 2])
    assert acq.data.shape == (3000, 2) and acq.gaps == [] and acq.lost == 0
    assert (acq.index == acq.first_index + np.arange(3000)).all()
    assert counter_ok(acq.data[:, 0], acq.index)
    assert acq.time_s[1] == pytest.approx(1 / 5000)
    assert acq.channels == ["AN1", "AN2"] and acq.serial == board.serial


def test_a_lagging_consumer_loses_as_recorder_never_silently(board):
    span = 8000
    seen = []
    with board.stream(samples=span, ring_seconds=0.05) as s:  # a ring of 250 conversions
        seen.append(next(s))
        start = stats(board.serial)["produced"]
        eventually(lambda: stats(board.serial)["produced"] > start + 2000, what="the board to run ahead")
        seen.extend(s)
    rows = sum(len(b.data) for b in seen)
    holes = [l for b in seen for l in b.lost]
    assert holes and {h.cause for h in holes} == {"recorder"}
    assert rows + sum(h.count for h in holes) == span
    assert stats(board.serial)["dropped"] == 0
    # Every index from the first is in exactly one block or one hole, in order.
    expect = seen[0].index
    for blk in seen:
        for h in blk.lost:
            assert h.first == expect
            expect += h.count
        if len(blk.data):
            assert blk.index == expect
            assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + len(blk.data)))
            expect += len(blk.data)
    assert expect == seen[0].index + span


def test_stop_delivers_the_rest_then_ends(board):
    s = board.stream(block=100)
    first = next(s)
    s.stop()
    rest = list(s)
    assert all(b.index == first.index + 100 * (i + 1) for i, b in enumerate(rest))
    assert stats(board.serial)["sampling"] is False


def test_one_stream_per_board_and_closing_stops_it(serial):
    with kavrix.open(serial) as b:
        b.configure(rate=2000)
        s = b.stream()
        next(s)
        for call in (b.stream, lambda: b.configure(rate=1000), lambda: b.record("x.bin", samples=10),
                     lambda: b.acquire(10)):
            with pytest.raises(kavrix.Error, match="stream is running"):
                call()
        assert stats(serial)["sampling"] is True
    assert stats(serial)["sampling"] is False and stats(serial)["open"] is False
    assert list(s) == []


@pytest.mark.parametrize("kwargs", [dict(block=0), dict(samples=-1), dict(channels=[0]), dict(channels=[9]),
                                    dict(channels=[1, 1]), dict(channels=[]), dict(ring_seconds=0)])
def test_bad_stream_arguments(board, kwargs):
    with pytest.raises(kavrix.SettingsError):
        board.stream(**kwargs)
    assert stats(board.serial)["sampling"] is False


def test_unplug_mid_stream_raises_board_gone_after_the_rows_read(board):
    rows = 0
    with pytest.raises(kavrix.BoardGoneError, match=board.serial):
        for i, blk in enumerate(board.stream(block=100)):
            rows += len(blk.data)
            if i == 2:
                unplug(board.serial)
    assert rows >= 300
    assert not listed(board.serial)


def _accounted(blocks, first, span):
    """Every index from `first` is in exactly one block or one hole, in order; the holes."""
    expect = first
    holes = []
    for blk in blocks:
        for h in blk.lost:
            assert h.first == expect
            expect += h.count
            holes.append(h)
        if len(blk.data):
            assert blk.index == expect
            expect += len(blk.data)
    assert expect == first + span
    return holes


def test_raw_blocks_are_views_that_keep_their_rows_while_the_stream_goes_on(board):
    with board.stream(block=100, ring_seconds=0.2) as s:  # a ring of 1000 conversions
        assert s.views and s.ring_size == 1000
        kept = [next(s) for _ in range(4)]
        assert s.ring_held == 400
        assert kept[0].data.base is not None and not kept[0].data.flags.owndata
        copies = [b.data.copy() for b in kept]
        for _ in range(30):  # three times the ring's size, each block freed at once
            assert len(next(s).data) <= 100
        assert s.ring_held == 400
        for blk, copy in zip(kept, copies):
            assert (blk.data == copy).all()
            assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + len(blk.data)))
        column = kept[1].data[:, 0]  # a view of a view holds the rows too
        del kept, blk, copies
        assert s.ring_held == 100
        del column
        assert s.ring_held == 0
    assert stats(board.serial)["dropped"] == 0


def test_a_ring_held_whole_loses_as_recorder_until_views_are_freed(board):
    span = 6000
    with board.stream(block=50, ring_seconds=0.1, samples=span) as s:  # a ring of 500
        blocks = []
        while s.ring_held < s.ring_size:
            blocks.append(next(s))
        held = [(b.index, b.data.copy()) for b in blocks]
        start = stats(board.serial)["produced"]

        def read_past(st):  # conversions the stream's reader has taken out of the FIFO
            return st["produced"] - st["fifo"]["level"] // 16

        # The reader, not only the board, must go on: what it takes while the
        # ring is held whole is what it loses.
        eventually(lambda: read_past(stats(board.serial)) > start + 1000, what="the reader to run on")
        for (index, copy), blk in zip(held, blocks):
            assert blk.index == index and (blk.data == copy).all()  # never written over
        blocks = [(b.index, len(b.data), b.lost) for b in blocks]  # the views go
        del blk
        assert s.ring_held == 0
        rest = []
        for blk in s:
            if len(blk.data):
                assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + len(blk.data)))
            rest.append(kavrix.Block(blk.index, np.empty((len(blk.data), 0)), blk.lost, blk.time_ns))
    first = [kavrix.Block(i, np.empty((n, 0)), lost, 0) for i, n, lost in blocks]
    holes = _accounted(first + rest, s.first_index, span)
    assert holes and {h.cause for h in holes} == {"recorder"}
    assert sum(h.count for h in holes) >= 1000
    assert len(rest) > 1 and sum(len(b.data) for b in rest) > 0  # room came back
    assert stats(board.serial)["dropped"] == 0


def _received(serial):
    """What the board has been sent so far: request counts by code, and bulk writes."""
    st = stats(serial)
    return st["requests"], st["writes"]["count"]


@pytest.mark.parametrize("call, kwargs, error, names", [
    ("stream", dict(block=2**61, volts=True), MemoryError, "block="),  # rows x 8 x 8 bytes wraps to 0
    ("stream", dict(block=2**61), MemoryError, "block="),
    ("stream", dict(block=2**40, channels=[2]), MemoryError, "block="),
    ("stream", dict(samples=2**63 + 1), kavrix.SettingsError, "samples="),
    ("stream", dict(ring_seconds=float("inf")), kavrix.SettingsError, "ring_seconds="),
    ("acquire", dict(samples=2**40), MemoryError, "samples="),
    ("acquire", dict(samples=2**63, volts=False, channels=[1]), MemoryError, "samples="),
    ("acquire", dict(samples=2**64), kavrix.SettingsError, "samples="),
    ("record", dict(samples=2**64), kavrix.SettingsError, "samples="),
    ("record", dict(seconds=float("inf")), kavrix.SettingsError, "seconds="),
    ("record", dict(seconds=1e300), kavrix.SettingsError, "seconds="),
    ("record", dict(seconds=float("nan")), kavrix.SettingsError, "seconds="),
])
def test_sizes_beyond_memory_or_range_are_refused_before_the_board_hears_of_them(board, tmp_path, call, kwargs,
                                                                                  error, names):
    if call == "record":
        kwargs = dict(kwargs, path=str(tmp_path / "run.bin"))
    before = _received(board.serial)
    with pytest.raises(error, match=names):
        getattr(board, call)(**kwargs)
    assert _received(board.serial) == before
    assert list(tmp_path.iterdir()) == []
    with board.stream(block=10) as s:  # the board is free and works
        assert len(next(s).data) == 10


def test_views_kept_past_the_ring_give_recorder_holes_and_never_block_next(board):
    lost_wanted = 2000  # four rings' worth, taken by the reader while every view is kept
    with board.stream(block=50, ring_seconds=0.1) as s:  # a ring of 500
        kept = []
        result = {}

        def consume():  # next() in a thread: a blocked call fails the test instead of hanging it
            try:
                while sum(h.count for b in kept for h in b.lost) < lost_wanted:
                    kept.append(next(s))
            except BaseException as e:  # noqa: B036 - reported below
                result["error"] = e

        t = threading.Thread(target=consume, daemon=True)
        t.start()
        t.join(60)
        stuck = t.is_alive()
        if stuck:
            s.close()  # ends the call that blocked
        assert not stuck, "next() blocked while views held the ring (%d held)" % s.ring_held
        assert "error" not in result, result
        assert s.ring_held == s.ring_size
        with_rows = [b for b in kept if len(b.data)]
        assert sum(len(b.data) for b in with_rows) == s.ring_size
        for blk in with_rows:  # held rows were never written over
            assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + len(blk.data)))
        holes = [h for b in kept for h in b.lost]
        assert {h.cause for h in holes} == {"recorder"}
        expect = s.first_index
        for blk in kept:  # every index in one block or one hole, in order; a block of no rows sits after its holes
            for h in blk.lost:
                assert h.first == expect
                expect += h.count
            assert blk.index == expect
            expect += len(blk.data)
        del kept, with_rows, blk
        assert s.ring_held == 0
        eventually(lambda: len(next(s).data) > 0, what="rows once the views were freed")
    assert stats(board.serial)["dropped"] == 0


def test_latency_targets_deliver_every_conversion_and_bad_ones_are_refused(board, tmp_path):
    with board.stream(latency=0.001) as s:
        blocks = [next(s) for _ in range(20)]
    index = blocks[0].index
    for blk in blocks:
        assert blk.index == index and blk.lost == []
        assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + len(blk.data)))
        index += len(blk.data)
    acq = board.acquire(3000, latency=0.00025)
    assert acq.complete and len(acq.data) == 3000 and acq.lost == 0
    summary = board.record(str(tmp_path / "r.h5"), samples=3000, latency=1)
    assert summary.written == 3000
    for bad in (0.0002, 1.5, "soon", float("nan")):
        with pytest.raises(kavrix.SettingsError, match="latency="):
            board.stream(latency=bad)


def test_an_older_driver_is_polled_with_one_warning(board, tmp_path):
    sim("fault", board.serial, "unknown", "--count", "0")
    with pytest.warns(UserWarning, match="cannot wait for conversions") as seen:
        acq = board.acquire(2000)
    assert len(seen) == 1
    assert acq.complete and acq.lost == 0
    assert counter_ok(acq.data[:, 0].astype(np.int16) if acq.data.dtype == np.int16 else
                      np.round(acq.data[:, 0] / (10 / 32768)).astype(np.int16), acq.index)
    with pytest.warns(UserWarning, match="cannot wait for conversions"):
        summary = board.record(str(tmp_path / "r.bin"), samples=2000)
    assert summary.written == 2000


def test_close_is_not_held_up_by_the_longest_latency(board):
    s = board.stream(latency=1.0)
    next(s)
    start = time.monotonic()
    s.close()
    assert time.monotonic() - start < 2.0
    assert stats(board.serial)["sampling"] is False
