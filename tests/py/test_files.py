"""Recordings: the command's writers from Python, and load() of each format
against what was recorded."""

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
