"""The CPU element and Turbid leaf tracers, and the energy-balance process that calls them, give the very
same numbers for identical calls however many workers run and whichever worker takes an item: every
element sample and every leaf ray draws a random stream keyed by the item alone.

The scene is a small canopy of tilted leaves at many heights over a warm ground, so that every ray's
answer depends on its draws (shading, reflections, emission of what it meets). The CPU tracers start one
worker per processor the calling thread may run on, so confining the calling thread to one processor
runs them on one worker."""
import contextlib
import math
import os

import numpy as np
import pytest

import vorn_gpu

F32 = np.float32
I32 = np.int32
NO_NORMALS = np.zeros((0, 3), F32)
LEAVES = 120


@contextlib.contextmanager
def one_worker():
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def canopy(media=False):
    """A 4 m x 4 m ground at 300 K under LEAVES small tilted triangles at 290 K; with media, a leafy box
    (medium 0, instance 2) over the ground."""
    rng = np.random.default_rng(7)
    scene = vorn_gpu.EmbreeSceneManager()
    scene.upload_spectral_params(np.array([0.3, 0.3], F32))  # a reflectance for each band of leaf_rrt
    scene.add_material(0, 0, [0.0, 0.0, 300.0])
    scene.add_material(0, 0, [0.0, 0.0, 290.0])
    ground = np.array([[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0]], F32)
    scene.add_instance(scene.add_mesh(ground, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], I32), 0))
    centres = rng.uniform([0.2, 0.2, 0.2], [3.8, 3.8, 1.5], (LEAVES, 3))
    corners = centres[:, None, :] + rng.normal(0.0, 0.12, (LEAVES, 3, 3))
    leaves = np.arange(3 * LEAVES, dtype=I32).reshape(LEAVES, 3)
    scene.add_instance(scene.add_mesh(corners.reshape(-1, 3).astype(F32), NO_NORMALS, leaves, 1))
    if media:
        v = np.array([[x, y, z] for z in (0.1, 1.6) for y in (0.5, 3.5) for x in (0.5, 3.5)], F32)
        faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
        box = np.array([t for a, b, c, d in faces for t in ([a, b, c], [a, c, d])], I32)
        scene.add_material(0, 0)
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, box, 2))
        scene.set_optical_turbid_media([1.5], [0], [1], [0.1], [-1, -1, 0])
    scene.build()
    return scene


SUN = dict(sun_dir_x=math.sin(math.radians(50)), sun_dir_y=0.3, sun_dir_z=math.cos(math.radians(50)))


def element_longwave(scene):
    return vorn_gpu.run_energy_balance_cpu(scene, n_samples=16, band_type=1, sky_lw_radiance=90.0)


def element_shortwave(scene):
    albedos = np.full(scene.n_primitives(), 0.3, F32)
    return vorn_gpu.run_energy_balance_cpu(scene, n_samples=16, band_type=0, sun_irradiance=[800.0],
                                           sky_diffuse_radiance=[40.0], sw_albedos=albedos, **SUN)


def element_multiband(scene):
    n = scene.n_primitives()
    optics = {k: np.full(2 * n, v, F32) for k, v in
              (("sw_reflectance", 0.3), ("sw_back_reflectance", 0.2), ("sw_transmittance", 0.25))}
    return vorn_gpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=16, sun_irradiance=[600.0, 300.0],
                                                     sky_diffuse_radiance=[30.0, 10.0], max_depth=4, **SUN,
                                                     **optics)["payload"]


def energy_balance_process(scene):
    n = scene.n_primitives()
    request = {
        "primitive_material_ids": np.array([1] * 2 + [0] * (n - 2), I32),
        "material_active": np.array([1, 0], np.uint8),
        "material_initial_temperature": np.array([293.15, 300.0], F32),
        "material_emissivity": np.array([0.97, 0.95], F32),
        "material_sidedness": np.array([2.0, 1.0], F32),
        "material_sensible_derivative": np.array([20.0, 10.0], F32),
        "material_latent_coefficient": np.array([0.0, 0.0], F32),
        "material_ground_heat": np.array([0.0, 0.0], F32),
        "material_sw_albedo": np.array([0.3, 0.2], F32),
        "absorbed_shortwave_top": np.zeros(0, F32), "absorbed_shortwave_bottom": np.zeros(0, F32),
        "precomputed_shortwave": False, "sw_direct": 700.0, "sw_diffuse_radiance": 30.0,
        "air_temperature": 293.15, "vapor_pressure": 0.0, "sky_lw_radiance": 90.0, **SUN,
        "n_samples": 8, "max_iterations": 4, "convergence_tolerance": 1e-6, "damping": 0.7,
        "newton_max_iterations": 50, "newton_tolerance": 1e-4,
    }
    payload = vorn_gpu.execute_energy_balance_process_cpu(scene, request)["payload"]
    return [payload[k] for k in ("temperature", "absorbed_shortwave_top", "absorbed_longwave_top",
                                 "absorbed_longwave_bottom", "net_radiation")]


def leaf_rrt(scene):
    rng = np.random.default_rng(3)
    n = 96
    positions = rng.uniform([0.6, 0.6, 0.2], [3.4, 3.4, 1.5], (n, 3)).astype(F32)
    normals = rng.normal(0.0, 1.0, (n, 3)).astype(F32)
    return vorn_gpu.run_turbid_leaf_rrt_cpu(
        scene, positions=positions, normals=normals, medium_ids=np.zeros(n, I32), instance_ids=np.full(n, 2, I32),
        active_medium_offsets=np.zeros(n + 1, I32), active_medium_ids=np.zeros(0, I32),
        active_instance_ids=np.zeros(0, I32), n_bands=2, rays_per_sample=4, max_depth=6,
        sun_irradiance=np.array([700.0, 200.0], F32), sky_diffuse_radiance=np.array([30.0, 10.0], F32),
        medium_reflectance=np.full(2, 0.4, F32), medium_back_reflectance=np.full(2, 0.3, F32),
        medium_transmittance=np.full(2, 0.3, F32), sky_directional_table=None, thermal_mode=False,
        instance_lw_radiance=np.zeros(0, F32), instance_emissivity=np.zeros(0, F32), **SUN)["payload"]


@pytest.mark.parametrize("trace, media", [
    (element_longwave, False),
    (element_shortwave, False),
    (element_multiband, False),
    (energy_balance_process, False),
    (leaf_rrt, True),
], ids=lambda value: getattr(value, "__name__", ""))
def test_identical_calls_give_identical_results_on_any_number_of_workers(trace, media):
    scene = canopy(media)
    first = trace(scene)
    assert all(np.isfinite(values).all() and np.any(values != 0) for values in first)
    again = trace(scene)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    if len(os.sched_getaffinity(0)) < 2:
        return
    with one_worker():
        alone = trace(scene)
    for a, b in zip(first, alone):
        np.testing.assert_array_equal(a, b)
