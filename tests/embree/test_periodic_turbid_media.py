"""Backward paths through a homogeneous optical turbid slab in a periodic tile, with the slab's box and the soil
either ending at the tile walls or reaching past them (the usual way to build such a scene)."""
import math
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from test_backward import BOX_INDICES, BOX_VERTICES, NO_NORMALS, image_mean_and_error  # noqa: E402

TILE = 1.0
BASE, HEIGHT = 0.5, 1.0  # slab from z = 0.5 to 1.5 above the soil at z = 0
LAD = 1.0
SUN = 2.0


def direction(zenith_deg, azimuth_deg=0.0):
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)], np.float32)


def oblique_camera(view, pixels):
    """Orthographic view along -view whose footprint on z = 0 is the tile."""
    reach = 10.0 / view[2]
    cam = np.array([[1, 0, view[0], view[0] * reach + TILE / 2],
                    [0, 1, view[1], view[1] * reach + TILE / 2],
                    [0, 0, view[2], view[2] * reach],
                    [0, 0, 0, 1]], np.float32)
    return cam.reshape(16)


def slab_scene(overhang, sun, view, soil=0.5, leaf=(0.0, 0.0, 0.0), pixels=32):
    """Spherical-leaf slab over a Lambertian soil in a TILE x TILE periodic tile; box and soil reach `overhang`
    past every tile wall. `leaf` holds the front reflectance, back reflectance and transmittance."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([soil, SUN, *leaf], np.float32))
    scene.add_material(0, 0)  # soil
    scene.add_material(13, 2)  # leaves
    lo, hi = -overhang, TILE + overhang
    soil_vertices = np.array([[lo, lo, 0], [hi, lo, 0], [hi, hi, 0], [lo, hi, 0]], np.float32)
    scene.add_instance(scene.add_mesh(soil_vertices, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0))
    half = 0.5 * TILE + overhang
    box = np.array([[half, 0, 0, 0.5 * TILE], [0, half, 0, 0.5 * TILE], [0, 0, 0.5 * HEIGHT, BASE + 0.5 * HEIGHT]],
                   np.float32)
    scene.add_instance_xform(scene.add_mesh(BOX_VERTICES, NO_NORMALS, BOX_INDICES, 1), box.reshape(12))
    scene.set_optical_turbid_media(np.array([LAD], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_emitter(0, sun, 1)
    scene.set_sensor(0, pixels, pixels, TILE, TILE, oblique_camera(view, pixels))
    scene.set_repetitive(20, TILE, TILE)
    scene.build()
    return scene


def render(scene, spp, max_depth):
    result = vorn_gpu.simulate_cpu(scene, spp=spp, max_depth=max_depth, outputs=["radiance", "standard_error"])
    return image_mean_and_error(result)


@pytest.mark.parametrize("overhang", [0.0, 0.5])
@pytest.mark.parametrize("sun_zenith, view_zenith", [(0.0, 60.0), (60.0, 0.0)])
def test_black_leaf_slab_follows_beers_law_across_the_tile_walls(overhang, sun_zenith, view_zenith):
    soil = 0.5
    scene = slab_scene(overhang, direction(sun_zenith), direction(view_zenith, 180.0), soil=soil)
    g = scene.optical_turbid_medium(0)["projection_g"]
    mu_s, mu_v = math.cos(math.radians(sun_zenith)), math.cos(math.radians(view_zenith))
    # the soil seen through the slab, lit through it: two independent Beer's-law legs
    tau = LAD * HEIGHT * (g[int(sun_zenith)] / mu_s + g[int(view_zenith)] / mu_v)
    expected = soil * SUN * mu_s / math.pi * math.exp(-tau)
    mean, error = render(scene, spp=64, max_depth=2)
    assert abs(mean - expected) < 4 * error, (mean, expected, error)


@pytest.mark.parametrize("sun, view", [
    ((10.0, 0.0), (60.0, 90.0)),
    ((20.0, 30.0), (50.0, 210.0)),
    ((40.0, 0.0), (70.0, 45.0)),
])
def test_bi_lambertian_slab_brf_is_reciprocal(sun, view):
    s, v = direction(*sun), direction(*view)
    brfs = []
    for a, b in ((s, v), (v, s)):
        scene = slab_scene(0.5, a, b, soil=0.2, leaf=(0.45, 0.35, 0.4), pixels=16)
        mean, error = render(scene, spp=64, max_depth=12)
        scale = math.pi / (SUN * float(a[2]))
        brfs.append((mean * scale, error * scale))
    (forward, e1), (backward, e2) = brfs
    assert abs(forward - backward) < 4 * math.hypot(e1, e2), brfs
