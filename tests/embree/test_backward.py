import math

import numpy as np
import pytest

import vorn_gpu

NO_NORMALS = np.zeros((0, 3), np.float32)

# Closed unit box [-1, 1]^3 with outward-facing triangles.
BOX_VERTICES = np.array([[x, y, z] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)], np.float32)
BOX_INDICES = np.array([
    [0, 2, 1], [1, 2, 3],  # z = -1
    [4, 5, 6], [5, 7, 6],  # z = +1
    [0, 1, 4], [1, 5, 4],  # y = -1
    [2, 6, 3], [3, 6, 7],  # y = +1
    [0, 4, 2], [2, 4, 6],  # x = -1
    [1, 3, 5], [3, 7, 5],  # x = +1
], np.int32)


def quad(half, z=0.0):
    vertices = np.array([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], np.float32)
    return vertices, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def nadir_camera(height=20.0, x=0.0, y=0.0):
    cam = np.eye(4, dtype=np.float32)
    cam[:3, 3] = (x, y, height)
    return cam.reshape(16)


def plane_scene(rho=(0.3, 0.6), sun=(1.5, 2.5), sun_direction=(0.0, 0.0, 1.0), sky=None, size=(4, 3),
                footprint=(2.0, 2.0), plane_half=50.0):
    """Lambertian plane z = 0 under the sun (irradiance per band), an optional isotropic sky, and a
    nadir orthographic camera."""
    scene = vorn_gpu.EmbreeSceneManager()
    bands = len(rho)
    table = list(rho) + list(sun) + (list(sky) if sky is not None else [])
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.array(table, np.float32))
    scene.add_material(0, 0)
    vertices, indices = quad(plane_half)
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, indices, 0))
    scene.set_emitter(0, np.array(sun_direction, np.float32), bands)
    if sky is not None:
        scene.set_sky(2 * bands)
    scene.set_sensor(0, size[0], size[1], footprint[0], footprint[1], nadir_camera())
    scene.build()
    return scene


def turbid_box_scene(lad, copies):
    """Nested turbid boxes of black leaves (scaled copies of one box, tops from 3 m) over a Lambertian ground of
    0.5 under the sun of 2 at the zenith (Beer's law through one box is tested on every backend in
    tests/backends)."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 2.0, 0.0, 0.0, 0.0], np.float32))
    scene.add_material(0, 0)  # ground
    scene.add_material(13, 2)  # leaves: reflect and transmit nothing
    vertices, indices = quad(50.0)
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, indices, 0))
    box = scene.add_mesh(BOX_VERTICES, NO_NORMALS, BOX_INDICES, 1)
    for k in range(copies):
        m = np.zeros((3, 4), np.float32)
        m[:, :3] = np.diag([20.0 + k, 20.0 + k, 0.5 * (1 + 0.05 * k)])
        m[:, 3] = (0.0, 0.0, 2.5)
        scene.add_instance_xform(box, m.reshape(12))
    scene.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 1)
    scene.set_sensor(0, 8, 8, 1.0, 1.0, nadir_camera())
    scene.build()
    return scene


@pytest.mark.parametrize("copies, expected", [(8, "ground"), (9, 0.0)])
def test_overlapping_media_beyond_eight_end_paths_quietly(copies, expected):
    with pytest.warns(UserWarning, match="^build: instances .* bound optical turbid medium 0 and their volumes overlap"):
        scene = turbid_box_scene(lad=1e-7, copies=copies)
    image = vorn_gpu.simulate_cpu(scene, spp=2, max_depth=4)["payload"]
    assert np.isfinite(image).all()
    value = 0.5 * 2.0 / math.pi if expected == "ground" else 0.0
    np.testing.assert_allclose(image, value, rtol=1e-4, atol=1e-7)


def test_one_pass_gives_a_zero_standard_error_and_a_sensor_that_sees_nothing_zero_pixels():
    scene = plane_scene()
    assert not vorn_gpu.simulate_cpu(scene, spp=1, outputs=["standard_error"])["standard_error"].any()
    scene.set_sensor(0, 3, 2, 1.0, 1.0, nadir_camera(height=-20.0))  # below the plane, under no sky
    calls = []
    image = vorn_gpu.simulate_cpu(scene, spp=3, progress=lambda *a: calls.append(a))["payload"]
    assert image.shape == (2, 3, 2) and not image.any() and len(calls) == 3


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(outputs=["radiance", "albedo"]), ValueError, "unknown optical output name: albedo"),
    (dict(outputs=["scattering_order"], max_output_order=-1), ValueError, "max_output_order must be non-negative"),
    (dict(spp=0), ValueError, r"image: spp = 0 lies outside \[1, 2147483647\]; give the samples each pixel averages, "
                              r"at least 1"),
    (dict(spp=-4), ValueError, r"image: spp = -4 lies outside \[1, 2147483647\]; give the samples each pixel averages, "
                               r"at least 1"),
])
def test_argument_errors(kwargs, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        vorn_gpu.simulate_cpu(plane_scene(), **kwargs)


def test_scene_errors_before_tracing():
    scene = vorn_gpu.EmbreeSceneManager()
    with pytest.raises(RuntimeError, match="build the scene"):
        vorn_gpu.simulate_cpu(scene)
    # a mesh whose material the table lacks
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 1.0], np.float32))
    scene.add_material(0, 0)
    vertices, indices = quad(5.0)
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, indices, 3))
    scene.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
    scene.set_sensor(0, 2, 2, 1.0, 1.0, nadir_camera())
    scene.build()
    with pytest.raises(ValueError, match="^instance 0 uses material 3, outside the 1 materials of the scene$"):
        vorn_gpu.simulate_cpu(scene)


@pytest.mark.parametrize("material, sun_offset, sky_offset, message", [
    ((1, 0), 1, -1, "material 1 reads past the spectral table"),  # RPV reads 4 values, the table holds 3
    ((0, -1), 1, -1, "material 1 reads past the spectral table"),
    ((0, 0), 3, -1, "sun spectrum reads past the spectral table"),
    ((0, 0), 1, 3, "scene sky reads past the spectral table"),
])
def test_spectral_spans_are_checked_before_tracing(material, sun_offset, sky_offset, message):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 1.0, 0.1], np.float32))
    scene.add_material(0, 0)
    scene.add_material(*material)
    vertices, indices = quad(5.0)
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, indices, 1))
    scene.set_emitter(0, np.array([0, 0, 1], np.float32), sun_offset)
    if sky_offset >= 0:
        scene.set_sky(sky_offset)
    scene.set_sensor(0, 2, 2, 1.0, 1.0, nadir_camera())
    scene.build()
    with pytest.raises(ValueError, match=f"^{message}$"):
        vorn_gpu.simulate_cpu(scene)


@pytest.mark.parametrize("value, depth_used", [("2", 2), ("3xyz", 3), ("0", None), ("-3", None), ("abc", None),
                                               ("99999999999", None), ("", None)])
def test_max_depth_environment_override(monkeypatch, capfd, value, depth_used):
    monkeypatch.setenv("VORN_MAX_DEPTH", value)
    scene = plane_scene(np.array([0.3]), np.array([2.0]), sky=np.array([0.5]))
    image = vorn_gpu.simulate_cpu(scene, spp=1, max_depth=0)["payload"]
    out = capfd.readouterr().out
    if depth_used is None:
        assert out == "" and not image.any()
    else:
        assert out == f"[CPU bwd] VORN_MAX_DEPTH={depth_used}\n"
        np.testing.assert_allclose(image, 0.3 * (2.0 / np.pi + 0.5), rtol=1e-5)


def plants_scene(flat):
    """Twelve plants of 40 leaf triangles over a ground, instanced or transformed into one mesh, under the
    sun and a sky; a nadir orthographic camera of 24 x 24 pixels."""
    rng = np.random.default_rng(4)
    centres = rng.uniform(-0.8, 0.8, (40, 3)) + [0.0, 0.0, 1.5]
    leaf = (centres[:, None, :] + rng.uniform(-0.15, 0.15, (40, 3, 3))).reshape(-1, 3).astype(np.float32)
    leaf_triangles = np.arange(120, dtype=np.int32).reshape(40, 3)
    transforms = []
    for k in range(12):
        a, s = rng.uniform(0, 2 * np.pi), rng.uniform(0.8, 1.2)
        c, n = np.cos(a) * s, np.sin(a) * s
        sx = -1.0 if k == 5 else 1.0  # one mirrored plant
        transforms.append([sx * c, -n, 0, rng.uniform(-3, 3), sx * n, c, 0, rng.uniform(-3, 3), 0, 0, s, 0])
    transforms = np.array(transforms, np.float32)
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.2, 0.3, 0.45, 0.1, 1.0, 1.0, 0.05, 0.1], np.float32))
    scene.add_material(0, 0)
    scene.add_material(0, 2)
    vertices, indices = quad(5.0)
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, indices, 0))
    if flat:
        world = [leaf @ m.reshape(3, 4)[:, :3].T + m.reshape(3, 4)[:, 3] for m in transforms]
        triangles = np.concatenate([leaf_triangles + k * len(leaf) for k in range(len(transforms))])
        scene.add_instance(scene.add_mesh(np.concatenate(world).astype(np.float32), NO_NORMALS, triangles, 1))
    else:
        scene.add_instances_xform(scene.add_mesh(leaf, NO_NORMALS, leaf_triangles, 1), transforms)
    scene.set_emitter(0, np.array([0.3, 0.2, 0.93], np.float32) / np.linalg.norm([0.3, 0.2, 0.93]), 4)
    scene.set_sky(6)
    scene.set_sensor(0, 24, 24, 8.0, 8.0, nadir_camera())
    scene.build()
    return scene


def test_instanced_plants_render_as_the_same_plants_in_one_mesh():
    # the same random streams in both: they differ only where a ray meets the plants' triangles a few
    # ulps apart, so every pixel agrees within its standard error (floored at float rounding)
    instanced = vorn_gpu.simulate_cpu(plants_scene(False), spp=16, outputs=["radiance", "standard_error"])
    flat = vorn_gpu.simulate_cpu(plants_scene(True), spp=16, outputs=["radiance", "standard_error"])
    a, b = instanced["payload"].astype(np.float64), flat["payload"].astype(np.float64)
    error = np.hypot(instanced["standard_error"], flat["standard_error"]) + 1e-5 * np.abs(a)
    assert np.all(np.abs(a - b) <= 5 * error)
    assert a.mean() > 0.01 and a.std() > 0.1 * a.mean()  # plants and ground both in view
