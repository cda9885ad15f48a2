"""Every example runs at its small size from a scratch directory and writes its PNG."""
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("script, arguments, png", [
    ("row_crop_fpar_brf.py", ["--size", "small"], "row_crop_fpar_brf.png"),
    ("thermal_image.py", ["--size", "small"], "thermal_image.png"),
    ("lidar_waveform.py", ["--size", "small"], "lidar_waveform.png"),
    ("canopy.py", ["--spp", "2"], "canopy.png"),
])
def test_example_writes_its_png(tmp_path, script, arguments, png):
    result = subprocess.run([sys.executable, str(EXAMPLES / script), "--out", "output", *arguments],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    written = tmp_path / "output" / png
    assert written.read_bytes()[:8] == PNG_SIGNATURE
