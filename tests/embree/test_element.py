import math

import numpy as np
import pytest

import vorn_gpu

NO_NORMALS = np.zeros((0, 3), np.float32)
TRIANGLE = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]], np.float32)  # normal +z, area 0.005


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
    np.testing.assert_array_equal(bottom[:, 0], [0.0, 0.0])  # below the horizon of the untiled scene nothing
    assert sunlit[0] == pytest.approx(1.0)

    one_sided = vorn_gpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=4, two_sided=False)["payload"]
    assert one_sided[1].shape == (2, 1) and not one_sided[1].any()


def test_multiband_without_spectra_reads_the_scenes_sky():
    """No sun or sky spectra given: the CPU reads the sky of the scene (the devices count them as zero or ask for
    them)."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    add(scene, TRIANGLE, [[0, 1, 2]])
    scene.upload_spectral_params(np.array([0.5, 3.0, 7.0], np.float32))
    scene.set_sky(1)
    scene.build()
    top, bottom, _ = vorn_gpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=8)["payload"]
    np.testing.assert_allclose(top[:, 0], [3 * math.pi, 7 * math.pi], rtol=1e-4)
    np.testing.assert_array_equal(bottom[:, 0], [0.0, 0.0])  # the sky lies above the horizon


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


def crown(leaves, seed=3):
    """A plant of `leaves` quads (two triangles each) scattered through a 1 m crown 1.5 m up."""
    rng = np.random.default_rng(seed)
    turns = np.linalg.qr(rng.normal(size=(leaves, 3, 3)))[0]
    leaf = np.array([[-0.04, -0.02, 0], [0.04, -0.02, 0], [0.04, 0.02, 0], [-0.04, 0.02, 0]])
    centres = rng.normal(size=(leaves, 3)) * 0.3 + [0.0, 0.0, 1.5]
    corners = np.einsum("kij,cj->kci", turns, leaf) + centres[:, None]
    quads = 4 * np.arange(leaves)[:, None, None] + np.int32([[0, 1, 2], [0, 2, 3]])
    return corners.reshape(-1, 3).astype(np.float32), quads.reshape(-1, 3).astype(np.int32)


PLANTS = np.array([[1.0, 1.0], [1.6, 1.3], [1.2, 1.8]], np.float32)  # crowns that overlap


def plants(one_mesh, moved=None, refit=False):
    """Three overlapping plants of 4,200 triangles over a soil: one mesh instanced three times, which the
    build keeps instanced, or a copy of it per plant, each placed once, which it holds in world space. With
    `moved`, the last plant moved there (after an element run where it is refit)."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    scene.upload_spectral_params(np.float32([0.2, 0.4, 1.0]))
    add(scene, *quad(3.0))
    vertices, triangles = crown(2100)
    mesh = scene.add_mesh(vertices, NO_NORMALS, triangles, 1) if one_mesh else None
    for x, y in PLANTS:
        placed = mesh if one_mesh else scene.add_mesh(vertices, NO_NORMALS, triangles, 1)
        scene.add_instance(placed, float(x), float(y), 0.0)
    scene.build()
    if moved is not None:
        if refit:
            element_run(scene, samples=1)
        scene.update_instance_transform(2, np.float32([1, 0, 0, moved[0], 0, 1, 0, moved[1], 0, 0, 1, 0]))
        if refit:
            scene.refit_ias()
    return scene


def element_run(scene, samples=4):
    n = scene.n_primitives()
    top, bottom = vorn_gpu.run_energy_balance_cpu(scene, n_samples=samples, sun_irradiance=[800.0],
                                                  sky_diffuse_radiance=[40.0], sun_dir_x=0.3, sun_dir_y=0.2,
                                                  sun_dir_z=0.93, sw_albedos=np.full(n, 0.3, np.float32))
    result = vorn_gpu.run_energy_balance_multiband_cpu(scene, 1, n_samples=samples, max_depth=3,
                                                       sun_irradiance=[800.0], sky_diffuse_radiance=[40.0],
                                                       sun_dir_x=0.3, sun_dir_y=0.2, sun_dir_z=0.93,
                                                       sw_albedos=np.full(n, 0.3, np.float32))
    return [np.asarray(a) for a in (top, bottom, *result["payload"])]


@pytest.mark.parametrize("moved", [None, (2.2, 2.1)], ids=["as built", "one plant moved and refit"])
def test_element_runs_trace_instanced_large_plants_as_world_space_triangles(moved):
    """Element rays from inside overlapping crowns cross the neighbours' instances at every step: the element
    runs trace instanced plants of more triangles than a build flattens as the world-space triangles they are,
    so they give bit for bit what plants held in world space by the build give, also after a refit."""
    instanced = element_run(plants(True, moved, refit=True))
    for got, want in zip(instanced, element_run(plants(False, moved, refit=True))):
        np.testing.assert_array_equal(got, want)
    assert instanced[0][3:].std() > 0  # the leaves see each other


def test_element_runs_over_a_plant_moved_but_not_refit_trace_it_where_it_was():
    """Until refit_ias() the element runs trace a moved instance where the build placed it (through the
    build's instances, to within their rounding) and warn; after it, where it stands."""
    with pytest.warns(UserWarning, match="refit"):
        waiting = element_run(plants(True, (2.2, 2.1)))
    built, refit = element_run(plants(True)), element_run(plants(True, (2.2, 2.1), refit=True))
    for now, was, after in zip(waiting, built, refit):
        assert abs(now.sum() - was.sum()) < 1e-4 * abs(was.sum())
        assert abs(after.sum() - was.sum()) > 1e-2 * abs(was.sum())
