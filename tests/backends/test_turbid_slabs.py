"""Backward paths through optical turbid media on every backend, against closed forms: Beer's law through a box
of black leaves over a Lambertian ground, with the hotspot, and through a slab in a periodic tile whose box and
soil end at the tile walls or reach past them (the usual way to build such a scene); and the reciprocity of the
BRF of a slab of bi-Lambertian leaves."""
import math

import numpy as np
import pytest

from backend_scenes import nadir_camera, quad
from photon_scenes import box

TILE = 1.0
SLAB_BASE, SLAB_HEIGHT = 0.5, 1.0  # the periodic slab, from z = 0.5 to 1.5 above the soil at z = 0
LAD = 1.0
SUN = 2.0


def direction(zenith_degrees, azimuth_degrees=0.0):
    t, p = math.radians(zenith_degrees), math.radians(azimuth_degrees)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)], np.float32)


def leaves_over_soil(manager, soil, leaf, soil_corners, box_corners, leaf_length, sun):
    """A Lambertian soil quad (instance 0) under a box of spherical leaves of density LAD (instance 1, medium 0),
    under the sun (irradiance SUN) along `sun`. Table: soil | sun | leaf front, back, transmittance."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([soil, SUN, *leaf], np.float32))
    manager.add_material(0, 0)
    manager.add_material(13, 2)
    manager.add_instance(manager.add_mesh(*quad(*soil_corners), 0), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(*box(*box_corners), 1), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([leaf_length]),
                                     np.int32([-1, 0]))
    manager.set_emitter(0, sun, 1)


def extinction(manager, cos_theta):
    """The medium's extinction along a direction of cosine cos_theta (its G table read as the tracers read it)."""
    medium = manager.optical_turbid_medium(0)
    g = medium["projection_g"]
    theta = math.degrees(math.acos(min(abs(cos_theta), 1.0)))
    i = min(int(theta), 90)
    j = min(i + 1, 90)
    return ((1 - (theta - i)) * g[i] + (theta - i) * g[j]) * medium["leaf_area_density"]


def mean_and_error(result):
    image, se = result["payload"], result["standard_error"]
    return float(image.mean()), float(np.sqrt((se.astype(np.float64) ** 2).sum()) / se.size)


@pytest.mark.parametrize("leaf_length, sun_zenith, correlated", [
    (0.0, 0.0, False),  # no leaf size: sun and view legs independent
    (0.0, 60.0, False),  # oblique sun leg
    (0.1, 0.0, True),  # sun behind the camera: the sun re-travels the viewed gap
])
def test_turbid_box_attenuates_by_beers_law_with_the_hotspot(each_backend, leaf_length, sun_zenith, correlated):
    """Black leaves 1 m deep from 2 m over a ground of 0.5, seen from 20 m by an 8 x 8 nadir camera."""
    rho, height = 0.5, 1.0
    manager = each_backend.new_scene()
    leaves_over_soil(manager, rho, (0.0, 0.0, 0.0), (-50.0, -50.0, 50.0, 50.0),
                     ((-20.0, -20.0, 2.0), (20.0, 20.0, 2.0 + height)), leaf_length, direction(sun_zenith))
    manager.set_sensor(0, 8, 8, 1.0, 1.0, nadir_camera(0.0, 0.0, 20.0))
    manager.build()
    mu_s = math.cos(math.radians(sun_zenith))
    view_leg = math.exp(-extinction(manager, 1.0) * height)
    sun_leg = 1.0 if correlated else math.exp(-extinction(manager, mu_s) * height / mu_s)
    expected = rho * SUN * mu_s / math.pi * view_leg * sun_leg
    result = each_backend.backward(manager, 64, 4, outputs=("radiance", "standard_error", "event_aov"))
    mean, error = mean_and_error(result)
    assert abs(mean - expected) < 5 * error + 1e-6, (mean, expected, error)
    # black leaves scatter nothing: all light is the ground's
    assert not result["event_aov"]["medium"].any()


def periodic_slab(backend, overhang, sun, view, soil=0.5, leaf=(0.0, 0.0, 0.0), pixels=32):
    """The slab over a Lambertian soil in a TILE x TILE periodic tile, box and soil reaching `overhang` past every
    tile wall, seen by an orthographic camera looking along -view whose footprint on z = 0 is the tile. `leaf`
    holds the front reflectance, back reflectance and transmittance."""
    manager = backend.new_scene()
    lo, hi = -overhang, TILE + overhang
    leaves_over_soil(manager, soil, leaf, (lo, lo, hi, hi), ((lo, lo, SLAB_BASE), (hi, hi, SLAB_BASE + SLAB_HEIGHT)),
                     0.0, sun)
    reach = 10.0 / view[2]
    camera = np.array([[1, 0, view[0], view[0] * reach + TILE / 2], [0, 1, view[1], view[1] * reach + TILE / 2],
                       [0, 0, view[2], view[2] * reach], [0, 0, 0, 1]], np.float32)
    manager.set_sensor(0, pixels, pixels, TILE, TILE, camera.reshape(16))
    manager.set_repetitive(20, TILE, TILE)
    manager.build()
    return manager


@pytest.mark.parametrize("overhang", [0.0, 0.5])
@pytest.mark.parametrize("sun_zenith, view_zenith", [(0.0, 60.0), (60.0, 0.0)])
def test_black_leaf_slab_follows_beers_law_across_the_tile_walls(each_backend, overhang, sun_zenith, view_zenith):
    soil = 0.5
    manager = periodic_slab(each_backend, overhang, direction(sun_zenith), direction(view_zenith, 180.0), soil=soil)
    g = manager.optical_turbid_medium(0)["projection_g"]
    mu_s, mu_v = math.cos(math.radians(sun_zenith)), math.cos(math.radians(view_zenith))
    # the soil seen through the slab, lit through it: two independent Beer's-law legs
    tau = LAD * SLAB_HEIGHT * (g[int(sun_zenith)] / mu_s + g[int(view_zenith)] / mu_v)
    expected = soil * SUN * mu_s / math.pi * math.exp(-tau)
    mean, error = mean_and_error(each_backend.backward(manager, 64, 2))
    assert abs(mean - expected) < 4 * error, (mean, expected, error)


@pytest.mark.parametrize("sun, view", [
    ((10.0, 0.0), (60.0, 90.0)),
    ((20.0, 30.0), (50.0, 210.0)),
    ((40.0, 0.0), (70.0, 45.0)),
])
def test_bi_lambertian_slab_brf_is_reciprocal(each_backend, sun, view):
    s, v = direction(*sun), direction(*view)
    brfs = []
    for a, b in ((s, v), (v, s)):
        manager = periodic_slab(each_backend, 0.5, a, b, soil=0.2, leaf=(0.45, 0.35, 0.4), pixels=16)
        mean, error = mean_and_error(each_backend.backward(manager, 64, 12))
        scale = math.pi / (SUN * float(a[2]))
        brfs.append((mean * scale, error * scale))
    (forward, e1), (backward, e2) = brfs
    assert abs(forward - backward) < 4 * math.hypot(e1, e2), brfs
