import pathlib
import re
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from forward_scenes import plane_scene  # noqa: E402


def flux(scene, nx=2, ny=3, num_photons=20000, num_bands=1, **kw):
    return vorn_gpu.simulate_flux_cpu(scene, nx, ny, num_photons, num_bands, **kw)


# the shared refusal of a run of no photons
NO_PHOTONS = (r"run: num_photons = 0 lies outside \[1, inf\); give the photons the run traces, at least 1 "
              r"\(a run of none would report every tally 0\)")


@pytest.mark.parametrize("args, error, message", [
    ((0, 3, 1000, 1), ValueError, "flux grid dimensions and band count must be positive"),
    ((2, 0, 1000, 1), ValueError, "flux grid dimensions and band count must be positive"),
    ((2, 3, 1000, 0), ValueError, "flux grid dimensions and band count must be positive"),
    ((65536, 65536, 1000, 1), OverflowError, "flux grid element count exceeds signed device index range"),
    ((2, 3, 0, 1), ValueError, NO_PHOTONS),
    ((2, 3, 1000, 2), ValueError, r"num_bands \(2\) must equal the scene's band count \(1\)"),
])
def test_argument_errors(args, error, message, capfd, monkeypatch):
    monkeypatch.setenv("VORN_MAX_DEPTH", "4")
    with pytest.raises(error, match=message):
        flux(plane_scene(), *args)
    out = capfd.readouterr().out
    assert "Forward flux" not in out
    # the grid and photon checks come before the depth override is read
    assert ("VORN_MAX_DEPTH" in out) == (message.startswith("num_bands"))


def test_scene_without_tiling_or_sensor_footprint_is_refused():
    scene = plane_scene(periodic=False)
    scene.set_sensor(1, 8, 8, 0.0, 0.0, np.eye(4, dtype=np.float32).ravel())  # a camera without footprint
    with pytest.raises(ValueError, match="flux scene extent must be at least the minimum normalized float"):
        flux(scene)


def test_stdout_line(capfd):
    flux(plane_scene(sky=0.25, sun_dir=(0.0, -0.6, -0.8)), num_photons=2_000_001, prob_sun=0.5, max_depth=0,
         max_bounces=3)
    assert re.fullmatch(r"Forward flux \(CPU\): 2000001 photons, grid 2x3, 1 bands, max_bounces_record=3, \d+ threads\n",
                        capfd.readouterr().out)
