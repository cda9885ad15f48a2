import math
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from test_backward import NO_NORMALS, nadir_camera, plane_scene, quad  # noqa: E402

DIRECTIONS = np.array([0, 0, 1, 0.5, 0.2, 1, -1, 0.3, 0.4], np.float32)


def unit_z(directions):
    d = directions.reshape(-1, 3)
    return d[:, 2] / np.linalg.norm(d, axis=1)


# the shared refusal of a run of no photons
NO_PHOTONS = (r"run: num_photons = 0 lies outside \[1, inf\); give the photons the run traces, at least 1 "
              r"\(a run of none would report every tally 0\)")


@pytest.mark.parametrize("directions, num_photons, max_depth, message", [
    (np.zeros((2, 3), np.float32), 1000, 16, r"directions must be a nonempty flat float3 array, not shape \(2, 3\) "
                                             r"\(np.ravel an \(N, 3\) array\)"),
    (np.array([0, 0, 1, 0], np.float32), 1000, 16, r"directions must be a nonempty flat float3 array, not shape \(4,\)"
                                                   r" \(np.ravel an \(N, 3\) array\)"),
    (np.zeros(0, np.float32), 1000, 16, r"directions must be a nonempty flat float3 array, not shape \(0,\) "
                                        r"\(np.ravel an \(N, 3\) array\)"),
    (np.array([0, 0, 1], np.float32), 0, 16, NO_PHOTONS),
    (np.array([0, 0, 1], np.float32), 1000, 0, "BRF photon count and maximum depth must be positive"),
    (np.array([0, 0, 0], np.float32), 1000, 16, "BRF observation directions must be nonzero"),
    (np.array([1, 0, 0], np.float32), 1000, 16, "BRF observation directions must point upward"),
    (np.array([0, 0, 1, 0, 0, -1], np.float32), 1000, 16, "BRF observation directions must point upward"),
])
def test_errors_leave_the_sensor_as_it_was(directions, num_photons, max_depth, message):
    scene = plane_scene()
    before = scene.sensor_config()
    calls = []
    with pytest.raises(ValueError, match=f"^{message}$"):
        vorn_gpu.simulate_brf_cpu(scene, directions, num_photons, max_depth, progress=lambda *a: calls.append(a))
    after = scene.sensor_config()
    assert {k: v for k, v in after.items() if k != "camera_to_world"} == \
        {k: v for k, v in before.items() if k != "camera_to_world"}
    np.testing.assert_array_equal(after["camera_to_world"], before["camera_to_world"])
    # a direction is checked only when its turn comes: the upward one before it was rendered
    assert len(calls) == (1 if len(directions) == 6 else 0)


def test_every_view_covers_the_same_footprint():
    # a black square over [0, 1] x [0, 1] of the 4 x 4 footprint hides 1/16 of the lit plane in every view
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, math.pi, 0.0], np.float32))
    scene.add_material(0, 0)
    scene.add_material(0, 2)
    vertices, indices = quad(50.0)
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, indices, 0))
    square = np.array([[0, 0, 0.01], [1, 0, 0.01], [1, 1, 0.01], [0, 1, 0.01]], np.float32)
    scene.add_instance(scene.add_mesh(square, NO_NORMALS, indices, 1))
    scene.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
    scene.set_sensor(0, 8, 8, 4.0, 4.0, nadir_camera(x=-30.0))
    scene.build()
    directions = np.array([0, 0, 2, 0.3, -0.2, 1], np.float32)
    brf = vorn_gpu.simulate_brf_cpu(scene, directions, 100000)["brf"][:, 0]
    # 16 samples per pixel over 32 x 32 pixels: the square's edge falls on pixel boundaries at nadir
    np.testing.assert_allclose(brf, 0.5 * 15.0 * unit_z(directions), rtol=0.02)


def test_a_scene_without_tiling_or_footprint_is_refused():
    # a perspective camera has no footprint, and nothing tiles the scene: there is no area to measure
    scene = plane_scene()
    scene.set_sensor(1, 4, 4, 0.0, 0.0, nadir_camera())
    with pytest.raises(ValueError, match=r"^BRF needs periodic tiling or a sensor footprint \(ortho_w, ortho_h\)"):
        vorn_gpu.simulate_brf_cpu(scene, DIRECTIONS, 1000)
    assert scene.sensor_config()["type"] == 1

