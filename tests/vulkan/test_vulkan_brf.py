"""VulkanSceneManager.simulate_brf: the sensor restored after errors (the Lambertian plane, the progress
reports, the sensor restored after a failing progress callable and the agreement with simulate_brf_cpu are
tested in tests/backends)."""
import re

import numpy as np
import pytest

import vorn_gpu
from optical_scenes import plane


@pytest.fixture
def manager(context, trace_shader):
    return lambda: vorn_gpu.VulkanSceneManager(context, trace_shader)


def perspective_scene(manager):
    scene = plane(manager(), np.array([0.5]), np.array([1.0]), footprint=(4.0, 4.0))
    camera = np.array([1, 0, 0, 0.25, 0, 0.8, -0.6, -3, 0, 0.6, 0.8, 7, 0, 0, 0, 1], np.float32)
    scene.set_sensor(1, 7, 5, 4.0, 4.0, camera, 35.0, 2)
    return scene


def assert_same_sensor(after, before):
    assert {k: v for k, v in after.items() if k != "camera_to_world"} == \
        {k: v for k, v in before.items() if k != "camera_to_world"}
    assert after["camera_to_world"].tobytes() == before["camera_to_world"].tobytes()


@pytest.mark.parametrize("directions, num_photons, max_depth, error, message, rendered", [
    (np.zeros(0, np.float32), 1000, 16, ValueError, "Vulkan BRF requires at least one observation direction", 0),
    # the shared refusal of a run of no photons
    (np.float32([0, 0, 1]), 0, 16, ValueError, "run: num_photons = 0 lies outside [1, inf); give the photons the run "
                                              "traces, at least 1 (a run of none would report every tally 0)", 0),
    (np.float32([0, 0, 1]), 1000, 0, ValueError, "Vulkan BRF maximum path depth must be positive", 0),
    (np.float32([0, 0, 1, 0, 0, 0, 0, 0, 1]), 1000, 16, ValueError,
     "Vulkan BRF observation directions must be nonzero", 1),
    (np.float32([0, 0, 5, 1, 0, 0.0005, 0, 0, 1]), 1000, 16, ValueError,
     "Vulkan BRF observation directions must point upward", 1),
])
def test_errors_leave_the_sensor_as_it_was(manager, directions, num_photons, max_depth, error, message, rendered):
    scene = perspective_scene(manager)
    before = scene.sensor_config()
    calls = []
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        scene.simulate_brf(directions, num_photons, max_depth, progress=lambda *a: calls.append(a))
    assert len(calls) == rendered  # a direction is checked only when its turn comes
    assert_same_sensor(scene.sensor_config(), before)


def test_binding_and_scene_errors(manager):
    scene = plane(manager(), np.array([0.5]), np.array([1.0]))
    for bad, shape in ((np.zeros((2, 3), np.float32), r"\(2, 3\)"), (np.float32([0, 0, 1, 0]), r"\(4,\)")):
        with pytest.raises(ValueError, match=f"^directions must be a flat float3 array, not shape {shape} "
                                             r"\(np.ravel an \(N, 3\) array\)$"):
            scene.simulate_brf(bad, 1000)
    scene.set_sensor(1, 4, 4, 0.0, 0.0, np.eye(4, dtype=np.float32).reshape(16))
    with pytest.raises(RuntimeError, match="^Vulkan BRF scene extent is unknown$"):
        scene.simulate_brf(np.float32([0, 0, 1]), 1000)
    unbuilt = manager()
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before simulating BRF$"):
        unbuilt.simulate_brf(np.float32([0, 0, 1]), 1000)
