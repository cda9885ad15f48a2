"""Element energy-balance transport on Vulkan: analytic irradiances, 32-band groups and the argument checks
(the agreement with the CPU element tracers is tested in tests/backends)."""
import math

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import cube  # first: outside pytest it puts the backend comparisons' scenes on the path
from backend_scenes import REPLICATES, add, replicated_scene, rotation_x

SIGMA = 5.6703744e-8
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


def test_isolated_plate_under_an_isotropic_longwave_sky(new_scene):
    top, bottom = lone_plate(new_scene).run_energy_balance_gpu(1, 64, 0.0, 0.0, 100.0, 0.0, 0.0, 1.0, True)
    assert top.dtype == np.float32 and top.shape == (1,) and bottom.shape == (1,)
    np.testing.assert_allclose([top[0], bottom[0]], [100 * math.pi] * 2, rtol=1e-6)
    _, one_sided = lone_plate(new_scene).run_energy_balance_gpu(1, 8, 0.0, 0.0, 100.0, 0.0, 0.0, 1.0, False)
    assert one_sided.shape == (0,)


@pytest.mark.parametrize("temperature, emissivity", [(300.0, None), (250.0, 0.9), (310.0, 1.0)])
def test_closed_isothermal_box(new_scene, temperature, emissivity):
    """Every face inside a closed box of surfaces at T receives their emission eps sigma T^4 (the sky
    outside is never seen, and emission alone is traced in the longwave)."""
    scene = new_scene()
    add(scene, TRIANGLE, [[0, 1, 2]])
    add(scene, *cube(2.0))
    scene.build()
    n = scene.n_primitives()
    scene.set_primitive_temperatures(np.full(n, temperature, np.float32))
    if emissivity is not None:
        scene.set_primitive_emissivities(np.full(n, emissivity, np.float32))
    top, bottom = scene.run_energy_balance_gpu(1, 32, 0.0, 0.0, 1e6, 0.0, 0.0, 1.0, True)
    expected = (0.97 if emissivity is None else emissivity) * SIGMA * temperature**4
    # the leaf's two faces and the walls' inner faces (their normals point outwards)
    np.testing.assert_allclose(np.concatenate([top[:1], bottom]), expected, rtol=1e-5)
    np.testing.assert_allclose(top[1:], 1e6 * math.pi, rtol=1e-6)


@pytest.mark.parametrize("tilt, sun_zenith", [(0.0, 0.0), (0.0, 0.6), (0.5, 0.2), (2.5, 0.3)])
def test_plate_under_the_sun(new_scene, tilt, sun_zenith):
    """Sun E and isotropic sky L on a lone plate: the face towards the sun receives E cos + pi L, the
    other pi L; the sun direction is normalised."""
    scene = lone_plate(new_scene, tilt)
    sun = np.array([0.0, math.sin(sun_zenith), math.cos(sun_zenith)])
    cosine = float(np.dot(rotation_x(tilt) @ np.array([0, 0, 1.0]), sun))
    direct = [500 * max(cosine, 0.0), 500 * max(-cosine, 0.0)]
    top, bottom = scene.run_energy_balance_gpu(0, 16, 500.0, 20.0, 0.0, *(2 * sun), True)
    np.testing.assert_allclose([top[0], bottom[0]], np.add(direct, 20 * math.pi), rtol=1e-5)

    result = scene.run_energy_balance_multiband_gpu(2, 16, np.array([500, 100], np.float32),
                                                    np.array([20, 5], np.float32), *sun, True)
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == {"backend": "vulkan", "workflow": "radiation_field_process",
                                    "executor": "vulkan.ray_query.radiation_field_process", "native": True}
    top, bottom, sunlit = result["payload"]
    assert [a.shape for a in result["payload"]] == [(2, 1), (2, 1), (1,)]
    np.testing.assert_allclose(top[:, 0], np.array([1, 0.2]) * direct[0] + np.array([20, 5]) * math.pi, rtol=1e-5)
    np.testing.assert_allclose(bottom[:, 0], np.array([1, 0.2]) * direct[1] + np.array([20, 5]) * math.pi, rtol=1e-5)
    assert sunlit[0] == 1.0

    one_sided = scene.run_energy_balance_multiband_gpu(1, 4, np.ones(1, np.float32), np.ones(1, np.float32), 0, 0, 1,
                                                       False)["payload"]
    assert one_sided[1].shape == (0, 0) and one_sided[0].shape == (1, 1)


def test_directional_sky_lights_the_upper_hemisphere(new_scene):
    table = np.stack([np.full((16, 32), 3.0), np.full((16, 32), 7.0)]).astype(np.float32)
    top, bottom, _ = lone_plate(new_scene).run_energy_balance_multiband_gpu(
        2, 8, np.zeros(2, np.float32), np.ones(2, np.float32), 0, 0, 1, True, sky_directional_table=table)["payload"]
    np.testing.assert_allclose(top[:, 0], [3 * math.pi, 7 * math.pi], rtol=1e-5)
    np.testing.assert_array_equal(bottom[:, 0], [0, 0])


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
    np.testing.assert_allclose(bottom, 2 * math.pi, rtol=1e-6)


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
    (lambda s: s.run_energy_balance_gpu(2, 8, 1.0, 1.0, 1.0, 0, 0, 1, True), ValueError,
     "Vulkan energy balance band_type must be 0 or 1"),
    (lambda s: s.run_energy_balance_gpu(0, 0, 1.0, 1.0, 1.0, 0, 0, 1, True), ValueError,
     "Vulkan energy balance n_samples must be positive"),
    (lambda s: s.run_energy_balance_gpu(0, 8, 1.0, 1.0, 1.0, 0, 0, 0, True), ValueError,
     "Vulkan energy balance sun direction must be non-zero"),
    (lambda s: s.run_energy_balance_gpu(0, 8, 1.0, 1.0, 1.0, 0, 0, 1, True, np.ones(2, np.float32)), ValueError,
     r"Vulkan energy balance albedos must have bands \* n_primitives values"),
    (lambda s: s.run_energy_balance_multiband_gpu(0, 8, ONE, ONE, 0, 0, 1, True), ValueError,
     "Vulkan energy balance n_bands must be positive"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 8, ONE, ONE, 0, 0, 1, True, max_depth=0), ValueError,
     "Vulkan energy balance max_depth must be positive"),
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
