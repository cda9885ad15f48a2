"""Every example runs at its small size from a scratch directory, without a warning (correct use never warns),
and writes its PNG."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("script, arguments, png", [
    ("row_crop_fpar_brf.py", ["--size", "small"], "row_crop_fpar_brf.png"),
    ("thermal_image.py", ["--size", "small"], "thermal_image.png"),
    ("lidar_waveform.py", ["--size", "small"], "lidar_waveform.png"),
    ("canopy.py", ["--spp", "2"], "canopy.png"),
    ("canopy.py", ["--size", "small"], "canopy.png"),
    ("tile_walls.py", ["--size", "small"], "tile_walls.png"),
    ("leaf_energy_balance.py", ["--size", "small"], "leaf_energy_balance.png"),
    ("lookup_table.py", ["--size", "small"], "lookup_table.png"),
])
def test_example_writes_its_png(tmp_path, script, arguments, png):
    result = subprocess.run([sys.executable, "-W", "error::UserWarning", str(EXAMPLES / script), "--out", "output",
                             *arguments],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    written = tmp_path / "output" / png
    assert written.read_bytes()[:8] == PNG_SIGNATURE


def test_the_tile_wall_recipe_keeps_area_and_puts_every_piece_in_the_tile(monkeypatch):
    """wrap_into_tile of examples/tile_walls.py on triangles that cross one wall, a corner, and several
    tiles: the pieces lie in the tile and add up to the triangles' areas, triangle by triangle."""
    monkeypatch.syspath_prepend(str(EXAMPLES))  # the examples import their shared row_crop.py
    spec = importlib.util.spec_from_file_location("tile_walls", EXAMPLES / "tile_walls.py")
    tile_walls = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tile_walls)
    vertices = np.array([[0.6, 0.2, 1.0], [0.9, 0.3, 1.2], [0.7, 0.5, 1.1],      # across x = X
                         [-0.1, -0.1, 0.5], [0.2, -0.05, 0.6], [0.0, 0.3, 0.7],  # across a corner
                         [-1.0, 0.1, 0.2], [2.1, 0.4, 0.3], [0.3, 1.9, 0.9]])    # over several tiles
    triangles = np.arange(9, dtype=np.int32).reshape(3, 3)

    def areas(v, t):
        c = np.asarray(v, np.float64)[t]
        return 0.5 * np.linalg.norm(np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0]), axis=1)

    pieces, piece_triangles, origin = tile_walls.wrap_into_tile(vertices, triangles, 0.75, 0.8)
    assert pieces[:, 0].min() >= -1e-6 and pieces[:, 0].max() <= 0.75 + 1e-6
    assert pieces[:, 1].min() >= -1e-6 and pieces[:, 1].max() <= 0.8 + 1e-6
    np.testing.assert_allclose(np.bincount(origin, areas(pieces, piece_triangles)), areas(vertices, triangles),
                               rtol=1e-5)
