"""Recordings: the command's writers from Python, and load() of each format
against what was recorded."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kavrix
from conftest import counter_ok, stats

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "plot_recording.py")


@pytest.mark.parametrize("ext", ["h5", "csv", "bin"])
def test_record_then_load_gives_the_rows_back(board, tmp_path, ext):
    path = str(tmp_path / ("run." + ext))
    summary = board.record(path, samples=3000, channels=[1, 4])
    assert summary == kavrix.Summary(board.serial, path, 3000, 0, 0, 0, 5000.0, False)
    codes = kavrix.load(path, volts=False)
    assert codes.data.shape == (3000, 2) and codes.data.dtype == np.int16
    assert codes.gaps == [] and codes.channels == ["AN1", "AN4"] and codes.complete
    assert codes.serial == board.serial and codes.rate_hz == 5000.0
    assert (codes.index == codes.first_index + np.arange(3000)).all()
    assert counter_ok(codes.data[:, 0], codes.index)
    volts = kavrix.load(path)
    assert volts.data.dtype == np.float64
    np.testing.assert_allclose(volts.data, codes.data * codes.volts_per_code, atol=1e-6)


def test_record_seconds_and_csv_codes(board, tmp_path):
    board.configure(rate=2000)
    path = str(tmp_path / "run.csv")
    assert board.record(path, seconds=0.5, raw=True).written == 1000
    with open(path) as f:
        assert "# units: code" in f.read()
    acq = kavrix.load(path, volts=False)
    assert len(acq.data) == 1000 and counter_ok(acq.data[:, 0], acq.index)


def test_record_wav_is_written_but_not_loaded(board, tmp_path):
    path = str(tmp_path / "run.wav")
    assert board.record(path, samples=500).written == 500
    assert os.path.getsize(path) >= 500 * 16
    with pytest.raises(kavrix.SettingsError, match="wav"):
        kavrix.load(path)


def test_existing_file_is_refused_unless_overwrite(board, tmp_path):
    path = str(tmp_path / "run.bin")
    board.record(path, samples=100)
    with pytest.raises(kavrix.Error, match="file exists"):
        board.record(path, samples=100)
    assert stats(board.serial)["sampling"] is False
    assert board.record(path, samples=200, overwrite=True).written == 200
    assert len(kavrix.load(path).data) == 200


@pytest.mark.parametrize("kwargs", [
    dict(path="run.txt", samples=10),                      # no format from the extension
    dict(path="run.bin", samples=10, format="mp3"),
    dict(path="run.bin"),                                  # no length
    dict(path="run.bin", samples=10, seconds=1.0),
    dict(path="run.bin", seconds=-1.0),
    dict(path="run.bin", samples=10, raw=True),            # raw is for CSV
    dict(path="run.bin", samples=10, channels=[0]),
])
def test_bad_record_arguments(board, tmp_path, kwargs):
    kwargs["path"] = str(tmp_path / kwargs["path"])
    with pytest.raises(kavrix.SettingsError):
        board.record(**kwargs)
    assert not os.path.exists(kwargs["path"])


def test_load_refuses_what_it_cannot_read(tmp_path):
    with pytest.raises(kavrix.SettingsError):
        kavrix.load(str(tmp_path / "x.txt"))
    bare = tmp_path / "x.bin"
    bare.write_bytes(b"\0" * 32)
    with pytest.raises(kavrix.Error, match="x.bin.json"):
        kavrix.load(str(bare))


def test_the_plotting_example_saves_a_png(board, tmp_path):
    path = str(tmp_path / "run.h5")
    board.record(path, samples=1000, channels=[1, 2])
    out = str(tmp_path / "plot.png")
    r = subprocess.run([sys.executable, EXAMPLE, path, "-o", out], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    with open(out, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


CSV_HEAD = ("# format_version: 2\n# serial: KXR00001\n# first_index: 10\n# rate_hz: 1000.000000\n"
            "# volts_per_code: 0.000305175781\n# units: V\n# requested: 3\nindex,time_s,AN1,AN2\n")
CSV_ROWS = "10,0.000000,0.000305,-1.250000\n11,0.001000,2.500000,0.000000\n"
CSV_END = ("# end_reason: stopped\n# requested: 3\n# produced: 2\n# lost_fifo: 0\n# lost_recorder: 0\n"
           "# lost_transport: 0\n# complete: 1\n")


def _bin(tmp_path, meta):
    path = tmp_path / "r.bin"
    path.write_bytes(np.array([[1, 2], [3, 4]], dtype="<i2").tobytes())
    base = {"serial": "KXR00001", "first_index": 10, "rate_hz": 1000.0, "volts_per_code": 0.0003,
            "channels": ["AN1", "AN2"], "start_utc": "", "rows": 2}
    (tmp_path / "r.bin.json").write_text(json.dumps({**base, **meta}))
    return str(path)


@pytest.mark.parametrize("make, complete, end_reason, requested", [
    (lambda d: _csv(d, CSV_HEAD + CSV_ROWS + CSV_END), True, "stopped", 3),
    (lambda d: _csv(d, CSV_HEAD + CSV_ROWS), False, "", 3),                       # killed: no closing block
    (lambda d: _csv(d, CSV_HEAD.replace("# format_version: 2\n", "").replace("# requested: 3\n", "") + CSV_ROWS),
     True, "", 0),                                                                 # written before
    (lambda d: _bin(d, {"complete": 1, "gaps": [], "host_time": [], "end_reason": "board_left",
                        "requested": 9}), True, "board_left", 9),
    (lambda d: _bin(d, {"complete": 0, "journal": "r.bin.jsonl", "end_reason": "", "requested": 9}), False, "", 9),
])
def test_load_says_whether_and_how_a_recording_ended(tmp_path, make, complete, end_reason, requested):
    (tmp_path / "r.bin.jsonl").write_text('{"host_time":[10,1]}\n')
    acq = kavrix.load(make(tmp_path))
    assert (acq.complete, acq.end_reason, acq.requested) == (complete, end_reason, requested)
    assert len(acq.data) == 2 and list(acq.index) == [10, 11]


def _csv(tmp_path, text):
    path = tmp_path / "r.csv"
    path.write_text(text)
    return str(path)


def test_load_makes_up_no_number(tmp_path):
    with pytest.raises(kavrix.Error, match=r'row 2, column 3 \(AN1\): "abc" is not a number'):
        kavrix.load(_csv(tmp_path, CSV_HEAD + "10,0.0,1.0,2.0\n11,0.001,abc,2.0\n"))
    cut = kavrix.load(_csv(tmp_path, CSV_HEAD + CSV_ROWS + "12,0.002000,9"))  # "999" cut to "9"
    assert len(cut.data) == 2 and not cut.complete and 9 not in cut.data


LOCALE_CHILD = """
import json, locale, sys
locale.setlocale(locale.LC_ALL, "")
assert locale.str(0.5) == "0,5", locale.str(0.5)
import kavrix
acq = kavrix.load(sys.argv[1])
print(json.dumps([acq.data.tolist(), acq.volts_per_code, acq.rate_hz]))
"""


def test_load_reads_numbers_the_same_under_a_comma_locale(tmp_path):
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                          capture_output=True)
    if made.returncode != 0:
        pytest.skip("localedef cannot make de_DE.UTF-8 (install the locales package)")
    env = dict(os.environ, LOCPATH=str(locales), LC_ALL="de_DE.UTF-8", LC_NUMERIC="de_DE.UTF-8")
    r = subprocess.run([sys.executable, "-c", LOCALE_CHILD, _csv(tmp_path, CSV_HEAD + CSV_ROWS)],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [[[0.000305, -1.25], [2.5, 0.0]], 0.000305175781, 1000.0]
