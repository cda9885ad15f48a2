import math

import numpy as np
import pytest

import vorn_gpu

SIGMA = 5.6703744e-8
NO_NORMALS = np.zeros((0, 3), np.float32)
TRIANGLE = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]], np.float32)  # normal +z, area 0.005


def tilted_triangle(theta):
    """The small triangle rotated about x by theta: its normal is (0, -sin theta, cos theta)."""
    c, s = math.cos(theta), math.sin(theta)
    rot = np.array([[1, 0, 0], [0, c, -s], [0, s, c]], np.float32)
    return (TRIANGLE @ rot.T).astype(np.float32)


def add(scene, vertices, indices, material_id=0, z=0.0):
    mesh = scene.add_mesh(np.asarray(vertices, np.float32), NO_NORMALS, np.asarray(indices, np.int32), material_id)
    scene.add_instance(mesh, 0.0, 0.0, z)


def lone_triangle(vertices=TRIANGLE):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    add(scene, vertices, [[0, 1, 2]])
    scene.build()
    return scene


def quad(half, z=0.0):
    v = [[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]]
    return v, [[0, 1, 2], [0, 2, 3]]


def cube(half):
    """Closed cube around the origin, 12 triangles with outward normals."""
    v = [[x, y, z] for z in (-half, half) for y in (-half, half) for x in (-half, half)]
    faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
    return v, [t for a, b, c, d in faces for t in ([a, b, c], [a, c, d])]


@pytest.fixture
def box_scene():
    """The small triangle in the middle of a closed box whose walls (material 0) are at 300 K."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0, [0.0, 0.0, 300.0])
    scene.add_material(0, 0)
    add(scene, TRIANGLE, [[0, 1, 2]], material_id=1)
    add(scene, *cube(2.0))
    scene.build()
    return scene


def test_longwave_sky_gives_pi_radiance_on_both_faces():
    top, bottom = vorn_gpu.run_energy_balance_cpu(lone_triangle(), n_samples=32, band_type=1, sky_lw_radiance=100.0)
    assert top.dtype == np.float32 and top.shape == (1,) and bottom.shape == (1,)
    np.testing.assert_allclose([top[0], bottom[0]], [100 * math.pi] * 2, rtol=1e-5)


@pytest.mark.parametrize("band_type, two_sided, theta, expect_top, expect_bottom", [
    (0, True, 0.0, 500 + 20 * math.pi, 20 * math.pi),
    (0, False, 0.0, 500 + 20 * math.pi, 0.0),
    (0, True, math.pi / 3, 250 + 20 * math.pi, 20 * math.pi),  # cos 60 deg of the sun on the top face
    (0, True, 2 * math.pi / 3, 20 * math.pi, 250 + 20 * math.pi),  # facing away: the bottom gets the sun
    (2, True, 0.0, 20 * math.pi, 20 * math.pi),  # neither longwave nor shortwave 0: no direct sun
])
def test_shortwave_sun_and_sky(band_type, two_sided, theta, expect_top, expect_bottom):
    scene = lone_triangle(tilted_triangle(theta))
    top, bottom = vorn_gpu.run_energy_balance_cpu(scene, n_samples=16, band_type=band_type, sun_irradiance=[500.0],
                                                  sky_diffuse_radiance=[20.0], two_sided=two_sided)
    np.testing.assert_allclose([top[0], bottom[0]], [expect_top, expect_bottom], rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("temperatures, emissivities, expected", [
    (None, 1.0, SIGMA * 300.0**4),  # material temperature, black walls
    (None, None, 0.97 * SIGMA * 300.0**4),  # default emissivity
    (250.0, 1.0, SIGMA * 250.0**4),  # the per-primitive temperature wins over the material's
])
def test_closed_isothermal_box(box_scene, temperatures, emissivities, expected):
    n = box_scene.n_primitives()
    if emissivities is not None:
        box_scene.set_primitive_emissivities(np.full(n, emissivities, np.float32))
    if temperatures is not None:
        box_scene.set_primitive_temperatures(np.full(n, temperatures, np.float32))
    top, bottom = vorn_gpu.run_energy_balance_cpu(box_scene, n_samples=32, band_type=1, sky_lw_radiance=1e6)
    np.testing.assert_allclose([top[0], bottom[0]], [expected] * 2, rtol=1e-5)
    assert top.shape == (13,)


def test_walls_without_temperature_emit_nothing(box_scene):
    box_scene.set_primitive_temperatures(np.zeros(box_scene.n_primitives(), np.float32))
    top, bottom = vorn_gpu.run_energy_balance_cpu(box_scene, n_samples=8, band_type=1)
    assert top[0] == 0.0 and bottom[0] == 0.0


def ground_scene(height=10.0):
    """The small triangle `height` above a huge ground quad: the bottom face sees ground only."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    add(scene, TRIANGLE, [[0, 1, 2]], z=height)
    add(scene, *quad(1e4))
    scene.build()
    return scene


def test_single_band_reflection_from_sunlit_ground():
    albedos = np.array([0.9, 0.3, 0.3], np.float32)
    top, bottom = vorn_gpu.run_energy_balance_cpu(ground_scene(), n_samples=64, sun_irradiance=[800.0],
                                                  sw_albedos=albedos)
    # the ground hit reflects rho E / pi from every direction below: rho E on the bottom face
    np.testing.assert_allclose(bottom[0], 0.3 * 800.0, rtol=1e-4)
    np.testing.assert_allclose(top[0], 800.0, rtol=1e-5)
    # without albedos the ground contributes nothing
    _, dark = vorn_gpu.run_energy_balance_cpu(ground_scene(), n_samples=8, sun_irradiance=[800.0])
    assert dark[0] == 0.0


def test_multiband_envelope_and_lone_triangle():
    scene = lone_triangle()
    result = vorn_gpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=16, sun_irradiance=[500.0, 100.0],
                                                       sky_diffuse_radiance=[20.0, 5.0])
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == {"backend": "embree", "workflow": "radiation_field_process",
                                    "executor": "embree.cpu.radiation_field_process", "native": True}
    top, bottom, sunlit = result["payload"]
    assert [a.shape for a in result["payload"]] == [(2, 1), (2, 1), (1,)]
    assert all(a.dtype == np.float32 for a in result["payload"])
    np.testing.assert_allclose(top[:, 0], [500 + 20 * math.pi, 100 + 5 * math.pi], rtol=1e-5)
    np.testing.assert_allclose(bottom[:, 0], [20 * math.pi, 5 * math.pi], rtol=1e-5)
    assert sunlit[0] == pytest.approx(1.0)

    one_sided = vorn_gpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=4, two_sided=False)["payload"]
    assert one_sided[1].shape == (2, 1) and not one_sided[1].any()


@pytest.mark.parametrize("sky", ["table", "scene"])
def test_multiband_sky_sources(sky):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    add(scene, TRIANGLE, [[0, 1, 2]])
    kwargs = {}
    if sky == "table":
        # a directional sky lights the upper hemisphere only
        kwargs["sky_directional_table"] = np.stack([np.full((16, 32), 3.0), np.full((16, 32), 7.0)])
        expect_bottom = [0.0, 0.0]
    else:
        scene.upload_spectral_params(np.array([0.5, 3.0, 7.0], np.float32))
        scene.set_sky(1)
        expect_bottom = [3 * math.pi, 7 * math.pi]
    scene.build()
    top, bottom, _ = vorn_gpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=8, **kwargs)["payload"]
    np.testing.assert_allclose(top[:, 0], [3 * math.pi, 7 * math.pi], rtol=1e-4)
    np.testing.assert_allclose(bottom[:, 0], expect_bottom, rtol=1e-4, atol=1e-6)


def test_multiband_walk_over_ground_and_depth_zero():
    n = 3
    albedos = np.zeros((2, n), np.float32)
    albedos[:, 1:] = [[0.2], [0.6]]  # band-major: the ground's two triangles
    common = dict(n_samples=64, sun_irradiance=[800.0, 400.0], sw_albedos=albedos)
    top, bottom, sunlit = vorn_gpu.run_energy_balance_multiband_cpu(ground_scene(), 2, **common)["payload"]
    np.testing.assert_allclose(bottom[:, 0], [0.2 * 800, 0.6 * 400], rtol=1e-4)
    np.testing.assert_allclose(top[:, 0], [800, 400], rtol=1e-5)
    assert sunlit[0] == pytest.approx(1.0)
    # the ground's own sunlit fraction: the small triangle's shadow covers a negligible part
    assert sunlit[1:] == pytest.approx([1.0, 1.0], abs=0.05)

    _, flat, _ = vorn_gpu.run_energy_balance_multiband_cpu(ground_scene(), 2, max_depth=0, **common)["payload"]
    assert not flat[:, 0].any()  # no scattering event allowed: the ground adds nothing below


def test_multiband_split_optics_transmit_through_an_upper_leaf():
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(13, 0)
    add(scene, TRIANGLE, [[0, 1, 2]])  # element 0
    add(scene, *quad(1e4), z=10.0)  # elements 1, 2: a leaf canopy far above
    scene.build()
    reflectance = np.zeros((1, 3), np.float32)
    transmittance = np.array([[0.0, 0.25, 0.25]], np.float32)
    top, _, sunlit = vorn_gpu.run_energy_balance_multiband_cpu(
        scene, 1, n_samples=64, sun_irradiance=[1000.0], sw_reflectance=reflectance, sw_back_reflectance=reflectance,
        sw_transmittance=transmittance)["payload"]
    # shaded from the sun; the canopy's lower face transmits tau E / pi towards it from every upward direction
    assert sunlit[0] == 0.0
    np.testing.assert_allclose(top[0, 0], 0.25 * 1000, rtol=1e-4)


def test_sixty_five_bands_are_refused():
    with pytest.raises(ValueError, match="^radiation field n_bands must not exceed 64$"):
        vorn_gpu.run_energy_balance_multiband_cpu(lone_triangle(), 65)
    payload = vorn_gpu.run_energy_balance_multiband_cpu(lone_triangle(), 64, n_samples=1)["payload"]
    assert payload[0].shape == (64, 1)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(n_bands=2, sun_irradiance=[1.0]), RuntimeError, "sun_irradiance must hold at least n_bands values"),
    (dict(n_bands=2, sky_diffuse_radiance=[1.0]), RuntimeError,
     "sky_diffuse_radiance must hold at least n_bands values"),
    (dict(n_bands=2, sky_directional_table=np.zeros((1, 16, 32))), RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    (dict(n_bands=2, sw_albedos=np.zeros(1)), RuntimeError,
     r"sw_albedos must hold at least n_bands \* n_primitives values"),
    (dict(n_bands=1, sw_reflectance=[0.1], sw_back_reflectance=[0.1], sw_transmittance=[]), None, None),
    (dict(n_bands=2, sw_reflectance=np.zeros(2), sw_back_reflectance=np.zeros(1), sw_transmittance=np.zeros(2)),
     RuntimeError, "sw_reflectance, sw_back_reflectance and sw_transmittance must each hold at least"),
    (dict(n_bands=-1), ValueError, "n_bands must not be negative"),
])
def test_multiband_argument_checks(kwargs, error, message):
    scene = lone_triangle()
    if error is None:  # an incomplete split is not read: the albedos (absent) are used
        vorn_gpu.run_energy_balance_multiband_cpu(scene, n_samples=1, **kwargs)
        return
    with pytest.raises(error, match=message):
        vorn_gpu.run_energy_balance_multiband_cpu(scene, n_samples=1, **kwargs)


def test_single_band_checks_and_unbuilt_scene():
    scene = ground_scene()
    with pytest.raises(RuntimeError, match="^sw_albedos must hold at least n_primitives values$"):
        vorn_gpu.run_energy_balance_cpu(scene, sw_albedos=[0.1, 0.2])
    vorn_gpu.run_energy_balance_cpu(scene, n_samples=1, band_type=1, sw_albedos=[0.1])  # longwave reads none

    unbuilt = vorn_gpu.EmbreeSceneManager()
    add(unbuilt, TRIANGLE, [[0, 1, 2]])
    with pytest.raises(RuntimeError, match="build the scene"):
        vorn_gpu.run_energy_balance_cpu(unbuilt)
    empty = vorn_gpu.run_energy_balance_cpu(vorn_gpu.EmbreeSceneManager())
    assert isinstance(empty, tuple) and [a.shape for a in empty] == [(0,), (0,)]


def test_scene_sky_past_the_spectral_table_is_refused():
    scene = lone_triangle()
    scene.set_sky(0)  # the table is empty
    with pytest.raises(ValueError, match="^scene sky reads past the spectral table$"):
        vorn_gpu.run_energy_balance_multiband_cpu(scene, 1, n_samples=1)
