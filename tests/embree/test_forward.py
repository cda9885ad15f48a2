import pathlib
import re
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from forward_scenes import plane_scene, slab_scene  # noqa: E402

ONE_LAYER = np.array([-1.0, 1.0], np.float32)


def forward(scene, **kw):
    kw.setdefault("layer_heights", ONE_LAYER)
    kw.setdefault("num_photons", 20000)
    return vorn_gpu.simulate_forward_cpu(scene, **kw)


def test_turbid_slab_splits_sun_and_sky_absorption():
    r = forward(slab_scene(lad=1.0, sky=0.2), prob_sun=0.5)
    assert r["grid_direct"].sum() > 0 and r["grid_diffuse"].sum() > 0
    np.testing.assert_allclose(r["grid_direct"] + r["grid_diffuse"], r["grid"], rtol=1e-5)


def test_same_call_gives_identical_arrays():
    scene = slab_scene(lad=1.0, sun_dir=(0.6, 0.0, 0.8), sky=0.2)
    a = forward(scene, prob_sun=0.5, nx=3, ny=2, num_photons=30000)
    b = forward(scene, prob_sun=0.5, nx=3, ny=2, num_photons=30000)
    for key in ("grid", "grid_direct", "grid_diffuse", "escaped", "incident"):
        np.testing.assert_array_equal(a[key], b[key])


@pytest.mark.parametrize("kw, error, message", [
    ({"layer_heights": np.array([0.0], np.float32)}, ValueError,
     r"forward: layer_heights = 1 lies outside \[2, 2147483647\] for the number of heights; give the heights of the "
     r"layer boundaries, the bottom and the top of one layer at least"),
    ({"layer_heights": np.zeros((2, 2), np.float32)}, ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ({"nx": 0}, ValueError, "forward grid dimensions and band count must be positive"),
    ({"ny": -1}, ValueError, "forward grid dimensions and band count must be positive"),
    ({"num_bands": 0}, ValueError, "forward grid dimensions and band count must be positive"),
    ({"num_bands": 2}, ValueError, r"num_bands \(2\) must equal the scene's band count \(1\)"),
    ({"num_brf_dirs": 2, "brf_directions": np.array([0, 0, 1], np.float32)}, ValueError,
     r"brf_directions must hold 3 \* num_brf_dirs values"),
    ({"num_brf_dirs": 1}, ValueError, r"brf_directions must hold 3 \* num_brf_dirs values"),
    ({"brf_directions": np.array([0, 0, 1], np.float32)}, ValueError,
     r"brf_directions must hold 3 \* num_brf_dirs values"),
    ({"num_brf_dirs": 1, "brf_directions": np.zeros((1, 3), np.float32)}, ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ({"nx": 2**31 - 1, "ny": 2**31 - 1}, OverflowError, "forward grid tally exceeds the addressable range"),
    ({"prob_sun": float("nan")}, ValueError, "prob_sun must be a number"),
])
def test_argument_errors(kw, error, message, capfd):
    with pytest.raises(error, match=message):
        forward(plane_scene(), **kw)
    assert "Forward fPAR" not in capfd.readouterr().out  # refused before tracing


def test_scene_errors():
    unbuilt = vorn_gpu.EmbreeSceneManager()
    with pytest.raises(RuntimeError, match="Embree: build the scene before tracing rays"):
        forward(unbuilt)
    with pytest.raises(TypeError):
        vorn_gpu.simulate_forward_cpu(plane_scene())  # layer_heights has no default
    scene = plane_scene()
    scene.set_emitter(0, np.array([0, 0, 1], np.float32), 7)  # sun spectrum beyond the table
    scene.build()
    with pytest.raises(ValueError, match="the sun spectrum lies outside the spectral table"):
        forward(scene)


def test_stdout_lines_and_depth_override(capfd, monkeypatch):
    scene = plane_scene()
    forward(scene, nx=2, ny=3, num_photons=1000)
    assert re.fullmatch(r"Forward fPAR \(CPU\): 1000 photons, grid 2x3x1, 1 bands, \d+ threads\n",
                        capfd.readouterr().out)
    views = {"brf_directions": np.array([0, 0, 1], np.float32), "num_brf_dirs": 1}
    monkeypatch.setenv("VORN_MAX_DEPTH", "1")
    r = forward(scene, **views)
    assert capfd.readouterr().out.startswith("[CPU fwd] VORN_MAX_DEPTH=1\nForward fPAR (CPU): ")
    assert not r["albedo"].any()  # one scattering event, then the path stops before it can escape
    for ignored in ("0", "deep"):
        monkeypatch.setenv("VORN_MAX_DEPTH", ignored)
        assert forward(scene, **views)["albedo"].any()
        assert capfd.readouterr().out.startswith("Forward fPAR (CPU): ")
