"""Element energy-balance transport on Vulkan: dispatches past one row of workgroups, 32-band groups and the
argument checks (the closed forms and the agreement with the CPU element tracers are tested in tests/backends)."""
import math
import re

import numpy as np
import pytest

import vorn_gpu
import vulkan_scenes  # noqa: F401  first: outside pytest it puts the backend comparisons' scenes on the path
from backend_scenes import REPLICATES, add, replicated_scene, rotation_x  # noqa: F401  REPLICATES: read here by repros

TRIANGLE = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]], np.float32)  # normal +z


@pytest.fixture
def new_scene(context, trace_shader):
    def make():
        scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
        scene.add_material(0, 0)
        return scene
    return make


def lone_plate(new_scene, tilt=0.0):
    scene = new_scene()
    add(scene, TRIANGLE @ rotation_x(tilt).T, [[0, 1, 2]])
    scene.build()
    return scene


def test_primitives_past_one_dispatch_row(new_scene):
    """70,000 primitives need two rows of 65,535 workgroups; the last ones are served as well."""
    n = 70_000
    corners = np.array([[0, 0, 0], [0.5, 0, 0], [0, 0.5, 0]], np.float32)
    offsets = np.stack([np.arange(n) % 300, np.arange(n) // 300, np.zeros(n)], axis=1).astype(np.float32)
    vertices = (corners[None, :, :] + offsets[:, None, :]).reshape(-1, 3)
    scene = new_scene()
    add(scene, vertices, np.arange(3 * n, dtype=np.int32).reshape(n, 3))
    scene.build()
    top, bottom = scene.run_energy_balance_gpu(1, 1, 0.0, 0.0, 2.0, 0.0, 0.0, 1.0, True)
    assert top.shape == (n,)
    np.testing.assert_allclose(top, 2 * math.pi, rtol=1e-6)
    np.testing.assert_array_equal(bottom, 0.0)  # below the horizon of the untiled scene nothing emits


# ---------------------------------------------------------------------------------------------------
# band groups (the agreement with the CPU element tracers is tested in tests/backends)


def test_forty_bands_run_as_groups_of_thirty_two_in_band_order(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    replicated_scene(scene, 0.5, canopy=True)
    n = scene.n_primitives()
    bands = 40
    rng = np.random.default_rng(3)
    sun = rng.uniform(100, 900, bands).astype(np.float32)
    sky = rng.uniform(5, 50, bands).astype(np.float32)
    albedos = rng.uniform(0.05, 0.6, (bands, n)).astype(np.float32)
    whole = scene.run_energy_balance_multiband_gpu(bands, 16, sun, sky, 0.2, 0.1, 0.9, True, albedos, max_depth=3)
    first = scene.run_energy_balance_multiband_gpu(32, 16, sun[:32], sky[:32], 0.2, 0.1, 0.9, True, albedos[:32],
                                                   max_depth=3)
    rest = scene.run_energy_balance_multiband_gpu(8, 16, sun[32:], sky[32:], 0.2, 0.1, 0.9, True, albedos[32:],
                                                  max_depth=3)
    top, bottom, sunlit = whole["payload"]
    assert top.shape == (bands, n) and bottom.shape == (bands, n) and sunlit.shape == (n,)
    np.testing.assert_array_equal(top, np.vstack([first["payload"][0], rest["payload"][0]]))
    np.testing.assert_array_equal(bottom, np.vstack([first["payload"][1], rest["payload"][1]]))
    np.testing.assert_array_equal(sunlit, first["payload"][2])
    assert np.any(top[32:] != top[:8])


# ---------------------------------------------------------------------------------------------------
# arguments

ONE = np.ones(1, np.float32)


@pytest.mark.parametrize("call, error, message", [
    # the shared run arguments, in the argument rules' words on every backend
    (lambda s: s.run_energy_balance_gpu(2, 8, 1.0, 1.0, 1.0, 0, 0, 1, True), ValueError,
     re.escape("energy balance: band_type = 2 lies outside [0, 1]; give 0 (shortwave) or 1 (longwave)")),
    (lambda s: s.run_energy_balance_gpu(0, 0, 1.0, 1.0, 1.0, 0, 0, 1, True), ValueError,
     re.escape("energy balance: n_samples = 0 lies outside [1, 2147483647]; give the rays each element traces, at "
               "least 1")),
    (lambda s: s.run_energy_balance_gpu(0, 8, 1.0, 1.0, 1.0, 0, 0, 0, True), ValueError,
     "Vulkan energy balance sun direction must be non-zero"),
    (lambda s: s.run_energy_balance_gpu(0, 8, 1.0, 1.0, 1.0, 0, 0, 1, True, np.ones(2, np.float32)), ValueError,
     r"Vulkan energy balance albedos must have bands \* n_primitives values"),
    (lambda s: s.run_energy_balance_multiband_gpu(0, 8, ONE, ONE, 0, 0, 1, True), ValueError,
     "Vulkan energy balance n_bands must be positive"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 8, ONE, ONE, 0, 0, 1, True, max_depth=-1), ValueError,
     re.escape("run: max_depth = -1 lies outside [0, 2147483647]; give the most scattering events a path takes, 0 or "
               "more (0 traces none: an image of zeros, a forward or element run the light that arrives unscattered)")),
    (lambda s: s.run_energy_balance_multiband_gpu(2, 8, ONE, np.ones(2, np.float32), 0, 0, 1, True), ValueError,
     "Vulkan energy balance sun and sky arrays must match n_bands"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 8, ONE, ONE, 0, 0, 1, True,
                                                  sky_directional_table=np.zeros((1, 32, 16))), RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 8, ONE, ONE, 0, 0, 1, True, sw_reflectance=ONE), ValueError,
     r"Vulkan split optics must have bands \* n_primitives values"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 8, ONE, ONE, 0, 0, 1, True, sw_albedos=np.ones(3)),
     ValueError, r"Vulkan energy balance albedos must have bands \* n_primitives values"),
])
def test_argument_checks(new_scene, call, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        call(lone_plate(new_scene))


def test_scene_state_checks(new_scene):
    scene = new_scene()
    add(scene, TRIANGLE, [[0, 1, 2]])
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before energy-balance transport$"):
        scene.run_energy_balance_gpu(1, 8, 0.0, 0.0, 1.0, 0, 0, 1, True)
    scene.build()
    scene.set_primitive_temperatures(np.full(1, 300.0, np.float32))
    add(scene, TRIANGLE, [[0, 1, 2]], at=(0, 0, 1))  # the temperatures cover the first primitive only
    scene.build()
    top, bottom = scene.run_energy_balance_gpu(1, 8, 0.0, 0.0, 1.0, 0, 0, 1, True)
    assert top.shape == bottom.shape == (2,)
