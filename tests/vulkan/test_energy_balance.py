"""Element energy-balance transport on Vulkan: analytic irradiances, 32-band groups, the CPU element
tracers on the same scenes (z-scores from replicate elements), and the argument checks."""
import math

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import NO_NORMALS, Z_LIMIT, cube, quad, z_scores

SIGMA = 5.6703744e-8
TRIANGLE = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]], np.float32)  # normal +z


def rotation_x(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]], np.float32)


def add(manager, vertices, indices, material=0, at=(0.0, 0.0, 0.0)):
    mesh = manager.add_mesh(np.asarray(vertices, np.float32), NO_NORMALS, np.asarray(indices, np.int32), material)
    manager.add_instance(mesh, *(float(c) for c in at))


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
# scenes with interreflection: replicates give standard errors

REPLICATES = 24
SPACING = 40.0


def replicated_scene(manager, leaf_tilt, canopy):
    """A large ground (material 0, global primitives 0 and 1) and REPLICATES copies, SPACING apart, of a
    small leaf (material 1) tilted by leaf_tilt at 1 m, optionally under a horizontal 'canopy' leaf
    (material 2) at 1.5 m. Replicate k's leaf is primitive 2 + k (and its canopy 2 + REPLICATES + 2k, +1)."""
    for material in range(3):
        manager.add_material(0, 0)
    add(manager, *quad(2000.0), material=0)
    leaf = np.array([[-0.05, -0.05, 0], [0.05, -0.05, 0], [0, 0.05, 0]], np.float32) @ rotation_x(leaf_tilt).T
    grid = [((k % 6) * SPACING, (k // 6) * SPACING) for k in range(REPLICATES)]
    for x, y in grid:
        add(manager, leaf, [[0, 1, 2]], material=1, at=(x, y, 1.0))
    if canopy:
        for x, y in grid:
            add(manager, *quad(0.3), material=2, at=(x, y + 0.07, 1.5))
    manager.build()


def test_single_band_shortwave_agrees_with_the_cpu_tracer_and_view_factors(context, trace_shader):
    """Tilted small leaves over a sunlit ground of albedo 0.3: the face irradiances follow the view
    factors of sky and ground, on Vulkan and on the CPU."""
    tilt, sun_zenith, e_sun, l_sky, rho = 0.8, 0.5, 600.0, 30.0, 0.3
    sun = (0.0, -math.sin(sun_zenith), math.cos(sun_zenith))
    vulkan = vorn_gpu.VulkanSceneManager(context, trace_shader)
    cpu = vorn_gpu.EmbreeSceneManager()
    replicated_scene(vulkan, tilt, canopy=False)
    replicated_scene(cpu, tilt, canopy=False)
    n = vulkan.n_primitives()
    albedos = np.full(n, 0.5, np.float32)
    albedos[:2] = rho
    v_top, v_bottom = vulkan.run_energy_balance_gpu(0, 256, e_sun, l_sky, 0.0, *sun, True, albedos)
    c_top, c_bottom = vorn_gpu.run_energy_balance_cpu(cpu, n_samples=256, band_type=0, sun_irradiance=[e_sun],
                                                      sky_diffuse_radiance=[l_sky], sun_dir_x=sun[0],
                                                      sun_dir_y=sun[1], sun_dir_z=sun[2], sw_albedos=albedos)
    leaves = slice(2, 2 + REPLICATES)
    gpu = np.column_stack([v_top[leaves], v_bottom[leaves]])
    assert np.all(np.abs(z_scores(gpu, np.column_stack([c_top[leaves], c_bottom[leaves]]))) < Z_LIMIT)

    normal = rotation_x(tilt) @ np.array([0, 0, 1.0])
    cosine = float(np.dot(normal, sun))
    ground = rho * (e_sun * sun[2] + math.pi * l_sky)  # pi times the ground's radiance
    sky_view = (1 + normal[2]) / 2
    expected = [e_sun * max(cosine, 0) + math.pi * l_sky * sky_view + ground * (1 - sky_view),
                e_sun * max(-cosine, 0) + math.pi * l_sky * (1 - sky_view) + ground * sky_view]
    se = gpu.std(axis=0, ddof=1) / math.sqrt(REPLICATES)
    assert np.all(np.abs((gpu.mean(axis=0) - expected) / se) < Z_LIMIT)


def test_longwave_exchange_agrees_with_the_cpu_tracer(context, trace_shader):
    vulkan = vorn_gpu.VulkanSceneManager(context, trace_shader)
    cpu = vorn_gpu.EmbreeSceneManager()
    for manager in (vulkan, cpu):
        replicated_scene(manager, 0.6, canopy=True)
        n = manager.n_primitives()
        temperatures = np.full(n, 295.0, np.float32)
        temperatures[:2] = 310.0  # ground
        temperatures[2 + REPLICATES:] = 285.0  # canopy
        manager.set_primitive_temperatures(temperatures)
        manager.set_primitive_emissivities(np.linspace(0.9, 0.99, n).astype(np.float32))
    v_top, v_bottom = vulkan.run_energy_balance_gpu(1, 128, 0.0, 0.0, 80.0, 0.0, 0.0, 1.0, True)
    c_top, c_bottom = vorn_gpu.run_energy_balance_cpu(cpu, n_samples=128, band_type=1, sky_lw_radiance=80.0)
    leaves = slice(2, 2 + REPLICATES)
    canopy = slice(2 + REPLICATES, None, 2)  # the first triangle of each canopy quad
    gpu = np.column_stack([v_top[leaves], v_bottom[leaves], v_top[canopy], v_bottom[canopy]])
    cpu_values = np.column_stack([c_top[leaves], c_bottom[leaves], c_top[canopy], c_bottom[canopy]])
    assert np.all(np.abs(z_scores(gpu, cpu_values)) < Z_LIMIT)


def test_multiband_walk_with_split_optics_agrees_with_the_cpu_tracer(context, trace_shader):
    """Leaves under a transmitting canopy leaf over a reflecting ground, two bands, four scattering
    events: both backends run the same random walk."""
    bands = 2
    vulkan = vorn_gpu.VulkanSceneManager(context, trace_shader)
    cpu = vorn_gpu.EmbreeSceneManager()
    replicated_scene(vulkan, 0.4, canopy=True)
    replicated_scene(cpu, 0.4, canopy=True)
    n = vulkan.n_primitives()
    reflectance = np.empty((bands, n), np.float32)
    back = np.empty((bands, n), np.float32)
    transmittance = np.zeros((bands, n), np.float32)
    reflectance[:, :2] = back[:, :2] = [[0.15], [0.35]]  # ground
    reflectance[:, 2:] = [[0.08], [0.45]]
    back[:, 2:] = [[0.05], [0.4]]
    transmittance[:, 2:] = [[0.45], [0.1]]
    sun = (0.3, -0.4, 0.866)
    common = dict(sw_reflectance=reflectance, sw_back_reflectance=back, sw_transmittance=transmittance,
                  max_depth=4)
    v_top, v_bottom, v_sunlit = vulkan.run_energy_balance_multiband_gpu(
        bands, 128, np.array([700, 300], np.float32), np.array([25, 40], np.float32), *sun, True,
        **common)["payload"]
    c_top, c_bottom, c_sunlit = vorn_gpu.run_energy_balance_multiband_cpu(
        cpu, bands, n_samples=128, sun_irradiance=[700, 300], sky_diffuse_radiance=[25, 40], sun_dir_x=sun[0],
        sun_dir_y=sun[1], sun_dir_z=sun[2], **common)["payload"]
    leaves = slice(2, 2 + REPLICATES)
    canopy = slice(2 + REPLICATES, None, 2)

    def columns(top, bottom, sunlit):
        return np.column_stack([top[:, leaves].T, bottom[:, leaves].T, top[:, canopy].T, bottom[:, canopy].T,
                                sunlit[leaves]])

    gpu = columns(v_top, v_bottom, v_sunlit)
    assert 0.05 < v_sunlit[leaves].mean() < 0.95  # the canopy shades the leaves in part
    assert np.all(np.abs(z_scores(gpu, columns(c_top, c_bottom, c_sunlit))) < Z_LIMIT)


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
     "sun_dir_x, sun_dir_y, sun_dir_z must give a nonzero sun direction with a finite squared length"),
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
    add(scene, TRIANGLE, [[0, 1, 2]], at=(0, 0, 1))  # the temperatures no longer cover the primitives
    scene.build()
    with pytest.raises(RuntimeError, match="^Vulkan primitive temperatures have an invalid length$"):
        scene.run_energy_balance_gpu(1, 8, 0.0, 0.0, 1.0, 0, 0, 1, True)
