"""Boards: listing, opening, settings, single reads, versions, errors, and
closing from another thread while a call runs."""

import json
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import kavrix
from conftest import WORK, eventually, listed, plug, sim, stats, unplug


def test_import_sets_no_log_and_versions():
    assert os.environ["KAVRIX_LOG"] == ""
    assert not os.path.exists(os.path.join(WORK, "KavrixIO.log"))
    assert re.fullmatch(r"\d+\.\d+\.\d+", kavrix.__version__)
    assert kavrix.library_version()


def test_boards_never_open_and_show_state(serial):
    (info,) = listed(serial)
    assert isinstance(info, kavrix.BoardInfo) and info.state == "available"
    assert stats(serial)["opens"] == 0
    with kavrix.open(serial.lower()) as b:
        assert b.serial == serial and b.index == info.index
        assert listed(serial)[0].state == "busy"
        assert stats(serial)["open"] is True
    assert b.closed and listed(serial)[0].state == "available"
    assert stats(serial)["open"] is False


def test_open_without_serial_needs_exactly_one_board():
    with pytest.raises(kavrix.NoBoardError):
        kavrix.open()
    a = plug()
    try:
        with kavrix.open() as b:
            assert b.serial == a
        c = plug()
        with pytest.raises(kavrix.SettingsError, match="%s.*%s" % (a, c)):
            kavrix.open()
        unplug(c)
    finally:
        unplug(a)


def test_open_unknown_board():
    with pytest.raises(kavrix.NoBoardError, match="NOSUCH01"):
        kavrix.open("NOSUCH01")


@pytest.mark.parametrize("settings, expect", [
    (dict(rate=10_000), dict(rate=10_000.0, mode="periodic")),
    (dict(rate="2k"), dict(rate=2000.0)),
    (dict(rate=3000), dict(rate=pytest.approx(1e6 / 333))),  # the nearest period in us
    (dict(range=5), dict(range=5, volts_per_code=5 / 32768)),
    (dict(oversampling=4, rate=1000), dict(oversampling=4, rate=1000.0)),
    (dict(mode="level+periodic", edge="both", compare_channel=3, compare_level=1.5, compare_cond="le"),
     dict(mode="level+periodic", edge="both", compare_channel=3, compare_level=pytest.approx(1.5, abs=1e-3),
          compare_cond="le")),
])
def test_configure_sets_what_the_board_reports(board, settings, expect):
    board.configure(**settings)
    got = board.settings
    for k, v in expect.items():
        assert got[k] == v, k
    assert board.rate == got["rate"]
    assert stats(board.serial)["config"].startswith(got["config_hex"][:4])


@pytest.mark.parametrize("settings", [
    dict(rate=300_000), dict(rate=0), dict(range=7), dict(oversampling=3), dict(mode="fast"),
    dict(compare_channel=9), dict(compare_level=11.0), dict(compare_cond="gt"), dict(edge=True),
    dict(oversampling=4, rate=100_000),  # above the converter's pace with oversampling 4
])
def test_configure_refuses_bad_values_and_sends_nothing(board, settings):
    before = board.settings["config_hex"]
    with pytest.raises(kavrix.SettingsError) as e:
        board.configure(**settings)
    assert isinstance(e.value, ValueError)
    assert board.settings["config_hex"] == before


def test_configure_unknown_keyword(board):
    with pytest.raises(TypeError, match="sample_rate"):
        board.configure(sample_rate=1000)


@pytest.mark.parametrize("range_v", [5, 10])
def test_read_one_conversion(board, range_v):
    board.configure(range=range_v)
    sim("code", board.serial, "2", "1234")
    sim("code", board.serial, "8", "-32768")
    raw = board.read(raw=True)
    assert raw.dtype == np.int16 and raw.shape == (8,)
    assert raw[1] == 1234 and raw[7] == -32768
    volts = board.read()
    assert volts.dtype == np.float64 and volts.shape == (8,)
    assert volts[1] == pytest.approx(1234 * range_v / 32768)
    assert volts[7] == -range_v


def test_versions(board):
    sim("set", board.serial, "--driver-version", "drv 9.8", "--firmware-version", "fw 7.6")
    v = board.versions
    assert v == dict(library=kavrix.library_version(), driver="drv 9.8", firmware="fw 7.6",
                     firmware_text2=v["firmware_text2"])


def test_a_closed_board_refuses_calls(serial):
    b = kavrix.open(serial)
    b.close()
    b.close()
    assert "closed" in repr(b)
    for call in (b.read, lambda: b.settings, lambda: b.configure(rate=1000), b.stream):
        with pytest.raises(kavrix.Error, match=serial):
            call()


def test_unplugged_board_fails_as_gone(board):
    unplug(board.serial)
    with pytest.raises(kavrix.BoardGoneError, match=board.serial):
        board.read()


def test_a_log_named_before_import_is_kept(tmp_path):
    log = tmp_path / "lib.log"
    env = dict(os.environ, KAVRIX_LOG=str(log))
    code = "import kavrix, os; kavrix.set_trace(True); kavrix.boards(); print(os.environ['KAVRIX_LOG'])"
    r = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(log)
    assert log.exists() and log.stat().st_size > 0
    assert not (tmp_path / "KavrixIO.log").exists()


def _iterate(b, path):
    for _ in b.stream(block=100):
        pass


def _acquire(b, path):
    b.acquire(samples=10**6)  # 200 s at 5 kSPS: only the close ends it


def _record(b, path):
    return b.record(path, continuous=True)


def _settings(b, path):
    while True:
        b.configure(rate=5000)
        b.read()


def _heard(serial):
    """Requests the board has received and conversions it has made, so far."""
    st = stats(serial)
    return sum(r["count"] for r in st["requests"].values()) + st["produced"]


@pytest.mark.parametrize("run", [_iterate, _acquire, _record, _settings])
def test_close_from_another_thread_ends_the_running_call(serial, tmp_path, run):
    # Many rounds, the close landing before the call, while it starts and
    # once it runs; under AddressSanitizer a board freed under the call is a report.
    for i in range(24):
        path = str(tmp_path / ("run%d.bin" % i))
        b = kavrix.open(serial)
        b.configure(rate=5000, range=10, oversampling=1, mode="periodic")
        outcome = {}

        def call():
            try:
                outcome["result"] = run(b, path)
            except kavrix.Error as e:
                outcome["error"] = e
            except BaseException as e:  # noqa: B036 - anything else fails the test
                outcome["other"] = e

        base = _heard(serial)
        t = threading.Thread(target=call)
        t.start()
        if i % 3:
            eventually(lambda: _heard(serial) > base + (200 if i % 3 == 2 else 0) or not t.is_alive(),
                       what="the call to reach the board")
        b.close()
        t.join(60)
        assert not t.is_alive(), "the call went on after close()"
        assert "other" not in outcome, outcome
        if "error" in outcome:
            assert serial in str(outcome["error"])
        elif run is _record:
            assert outcome["result"].stopped
            assert kavrix.load(path).data.shape[0] == outcome["result"].written
            with open(path + ".json") as side:  # close() is a stop, as the file says
                assert json.load(side)["end_reason"] == "stopped"
        else:
            assert run is _iterate  # its iteration ended
        eventually(lambda: stats(serial)["open"] is False, what="the board to close")
        assert stats(serial)["sampling"] is False
