"""Backward images that every backend renders to a closed form: a Lambertian plane under the sun and the sky at
the path depth limit, the sun's disk seen from below, a periodic ground seen by a camera outside its tile, the
thermal emission of a surface (emissivity times Planck), the SIF of each primitive alone, and the SIF of a leaf
layer over a bright soil, short of the endless field's by what the paths that run out of tile walls lose."""
import functools
import math
import pathlib
import re

import numpy as np
import pytest
from scipy import constants

from agreement import Estimate, assert_agree
from backend_scenes import nadir_camera, quad
from optical_scenes import plane

F32 = np.float32
# the devices sum in float, the CPU in double; Planck's law is evaluated in float everywhere
ROUNDING = {"embree": 1e-6}
FLOAT_ROUNDING = 1e-5
SUN_SOLID_ANGLE = F32(6.794e-5)  # sr: the radiance of the sun's disk is its irradiance over this


def planck(wavelength_nm, temperature):
    """Spectral radiance, W m-2 sr-1 nm-1."""
    lam = wavelength_nm * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / math.expm1(h * c / (lam * k * temperature)) * 1e-9


@pytest.mark.parametrize("max_depth", [0, 1])
def test_depth_one_sees_the_sun_at_the_first_hit_and_no_sky_after_it(each_backend, max_depth):
    rho, sun = 0.3, 2.0
    scene = plane(each_backend.new_scene(), np.array([rho]), np.array([sun]), zenith=0.0, sky=np.array([0.5]))
    image = each_backend.backward(scene, 2, max_depth)["payload"]
    np.testing.assert_allclose(image, rho * sun / math.pi * max_depth,
                               rtol=ROUNDING.get(each_backend.name, FLOAT_ROUNDING))


@pytest.mark.parametrize("thermal", [False, True])
def test_a_camera_looking_into_the_sun_sees_the_disk(each_backend, thermal):
    """An orthographic camera looking up along the sun's direction; in thermal mode the sun does not shine."""
    sun = np.array([1.5, 2.5])
    scene = plane(each_backend.new_scene(), np.array([0.3, 0.6]), sun, zenith=0.0)
    scene.set_sensor(0, 2, 2, 1.0, 1.0, np.diag([1, -1, -1, 1]).astype(F32).reshape(16))
    if thermal:
        scene.set_thermal_mode(True, [10000.0, 11000.0])
    result = each_backend.backward(scene, 1, 16, outputs=("radiance", "event_aov"))
    expected = 0.0 if thermal else sun.astype(F32) / SUN_SOLID_ANGLE
    np.testing.assert_allclose(result["payload"], np.broadcast_to(expected, (2, 2, 2)),
                               rtol=ROUNDING.get(each_backend.name, FLOAT_ROUNDING))
    np.testing.assert_allclose(result["event_aov"]["environment"], result["payload"])


@pytest.mark.parametrize("repetitions", [0, 2])
def test_a_camera_outside_the_periodic_tile_enters_it(each_backend, repetitions):
    """The ground covers the tile [0, 2] x [0, 2] alone; the camera looks down towards +y, far outside it: it
    sees the tiled ground, or nothing without tiles."""
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.4, 3.0]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(*quad(0.0, 0.0, 2.0, 2.0), 0), 0.0, 0.0, 0.0)
    scene.set_emitter(0, F32([0, 0, 1]), 1)
    camera = np.eye(4, dtype=F32)
    camera[:3, :3] = [[1, 0, 0], [0, 0.8, -0.6], [0, 0.6, 0.8]]
    camera[:3, 3] = (7.0, 9.0, 12.0)
    scene.set_sensor(0, 4, 4, 1.0, 1.0, camera.reshape(16))
    scene.set_repetitive(repetitions, 2.0, 2.0)
    scene.build()
    image = each_backend.backward(scene, 2, 16)["payload"]
    np.testing.assert_allclose(image, 0.4 * 3.0 / math.pi if repetitions else 0.0, rtol=FLOAT_ROUNDING)


def test_thermal_emission_is_emissivity_times_planck(each_backend):
    """A ground of emissivities 0.95 and 0.7 at 300 K, then at the 310 K of its per-primitive temperatures."""
    wavelengths, emissivity = [10000.0, 4000.0], [0.95, 0.7]
    scene = each_backend.new_scene()
    scene.set_num_bands(2)
    scene.upload_spectral_params(F32(emissivity))
    scene.add_material(0, 0, [0.0, 0.0, 300.0])
    scene.add_instance(scene.add_mesh(*quad(-50.0, -50.0, 50.0, 50.0), 0), 0.0, 0.0, 0.0)
    scene.set_sensor(0, 2, 2, 1.0, 1.0, nadir_camera(0.0, 0.0, 20.0))
    scene.set_thermal_mode(True, wavelengths)
    scene.build()
    result = each_backend.backward(scene, 2, 4, outputs=("radiance", "event_aov"))
    expected = [e * planck(w, 300.0) for e, w in zip(emissivity, wavelengths)]
    np.testing.assert_allclose(result["payload"], np.broadcast_to(expected, (2, 2, 2)), rtol=FLOAT_ROUNDING)
    np.testing.assert_allclose(result["event_aov"]["emission"], result["payload"],
                               rtol=ROUNDING.get(each_backend.name, FLOAT_ROUNDING))
    scene.set_primitive_temperatures(F32([310.0, 310.0]))
    image = each_backend.backward(scene, 1, 4)["payload"]
    np.testing.assert_allclose(image[0, 0], [e * planck(w, 310.0) for e, w in zip(emissivity, wavelengths)],
                               rtol=FLOAT_ROUNDING)


def test_sif_only_mode_shows_the_primitive_spectra(each_backend):
    """A unit square of two triangles under the sun and the sky, each triangle with its own SIF spectrum: only
    the SIF shows."""
    scene = each_backend.new_scene()
    scene.set_num_bands(2)
    scene.upload_spectral_params(F32([0.4, 0.4, 1.0, 1.0]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(*quad(0.0, 0.0, 1.0, 1.0), 0), 0.0, 0.0, 0.0)
    scene.set_emitter(0, F32([0, 0, 1]), 2)
    scene.set_sky(2)
    scene.set_sensor(0, 4, 4, 1.0, 1.0, nadir_camera(0.5, 0.5, 20.0))
    scene.build()
    scene.set_primitive_sif_spectra(F32([1.5, 3.0, 0.25, 0.5]), 2)  # band-major: [band][primitive]
    scene.set_sif_only_mode(True)
    image = each_backend.backward(scene, 2, 16)["payload"]
    # row 0 lies at -y: pixel (x 3, y 0) sits below the diagonal (triangle 0), pixel (x 0, y 3) above it
    rounding = ROUNDING.get(each_backend.name, FLOAT_ROUNDING)
    np.testing.assert_allclose(image[0, 3], [1.5, 0.25], rtol=rounding)
    np.testing.assert_allclose(image[3, 0], [3.0, 0.5], rtol=rounding)


# A leaf layer of reflectance and transmittance 0.45 on both faces (a leaf at 740 nm) at height h over a
# Lambertian soil, both filling a square tile of side X, every leaf face emitting SIF of radiance 1.
LAYER_LEAF = 0.45


def layer_sif(rho_s, leaf=LAYER_LEAF):
    """The endless field's nadir SIF: the layer's own emission, plus what its lower face sends to the soil, passed
    back and forth between soil and layer and transmitted up."""
    return 1.0 + leaf * rho_s / (1.0 - leaf * rho_s)


@functools.lru_cache(maxsize=None)
def walls_crossed(height_over_tile, paths=400_000, passes=8, seed=11):
    """(passes, paths): the tile walls a path has crossed when it is back at the layer after each pass down to the
    soil and up again. A camera path meets the layer at a uniform point of the tile; every leg is a straight
    segment of Lambertian (cosine-weighted) direction that moves h tan(t) sideways. Unwrapped over the endless
    field, the walls a path crosses are the cell lines its points pass. Nothing here is the tracer's."""
    rng = np.random.default_rng(seed)
    point = rng.random((paths, 2))
    cell = np.zeros((paths, 2))
    crossed = np.zeros(paths)
    back = np.empty((passes, paths))
    for leg in range(2 * passes):
        u = rng.random(paths)
        step = height_over_tile * np.sqrt(u / (1.0 - u))  # tan(t) of a cosine-weighted direction, in tiles
        azimuth = rng.uniform(0.0, 2.0 * np.pi, paths)
        point = point + step[:, None] * np.column_stack([np.cos(azimuth), np.sin(azimuth)])
        crossed += np.abs(np.floor(point) - cell).sum(axis=1)
        cell = np.floor(point)
        if leg % 2 == 1:
            back[leg // 2] = crossed
    return back


def layer_sif_lost(rho_s, repetitions, height_over_tile, leaf=LAYER_LEAF):
    """(share of layer_sif lost, its standard error) when a path may cross `repetitions` tile walls in all: one
    that would cross more ends there, and the emission of the layer's lower face that pass m would have brought,
    leaf rho_s (leaf rho_s)^m, is lost with every later pass's."""
    back = walls_crossed(height_over_tile)
    weights = leaf * rho_s * (leaf * rho_s) ** np.arange(len(back))
    lost = weights @ (back > repetitions)
    total = layer_sif(rho_s, leaf)
    return lost.mean() / total, lost.std(ddof=1) / np.sqrt(lost.size) / total


def sif_layer_over_soil(scene, rho_s, height, tile, repetitions):
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([rho_s, LAYER_LEAF, LAYER_LEAF, LAYER_LEAF]))
    soil, leaf = scene.add_material(0, 0), scene.add_material(13, 1, [0.5, 0.5])
    scene.add_instance(scene.add_mesh(*quad(0.0, 0.0, tile, tile), soil), 0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(*quad(0.0, 0.0, tile, tile, height), leaf), 0.0, 0.0, 0.0)
    scene.set_repetitive(repetitions, tile, tile)
    scene.set_sensor(0, 1, 1, tile, tile, nadir_camera(tile / 2, tile / 2, height + 1.0))
    scene.build()
    scene.set_sif_only_mode(True)
    scene.set_primitive_sif_spectra(F32([0.0, 0.0, 1.0, 1.0]), 1)
    return scene


@pytest.mark.parametrize("rho_s, height, tile, repetitions", [(0.3, 0.8, 0.2, 30), (0.5, 0.75, 0.75, 10)],
                         ids=["a crop 0.8 m tall on 0.2 m tiles, 30 walls", "as tall as its tile, 10 walls"])
def test_sif_over_a_bright_soil_falls_short_by_what_the_paths_past_the_last_wall_lose(each_backend, rho_s, height,
                                                                                    tile, repetitions):
    scene = sif_layer_over_soil(each_backend.new_scene(), rho_s, height, tile, repetitions)
    result = each_backend.backward(scene, int(100_000 * each_backend.sample_share), 64)
    image = Estimate(result["payload"].ravel(), result["standard_error"].ravel())
    lost, se = layer_sif_lost(rho_s, repetitions, height / tile)
    truth = layer_sif(rho_s)
    assert_agree(image, Estimate([truth * (1.0 - lost)], [truth * se]), "the SIF of the layer", detect=0.005)
    # the loss shows: the endless field's answer is not the image's
    assert abs(image.mean[0] - truth) > 5 * image.se[0]


def test_the_sif_shares_lost_at_the_last_wall_are_those_the_page_states():
    """docs/thermal-and-sif.md's table (h / X = 4), its reach over h / X from 0.5 to 8 and its advice, against the
    walk: each stated share within three standard errors and half its last digit."""
    page = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "thermal-and-sif.md").read_text()
    section = page.split("### Tiled SIF images: the wall crossings")[1]
    ratios = [float(x) for x in re.search(r"^\| N X / h \|(.*)\|$", section, re.M)[1].split("|")]
    rows = re.findall(r"^\| soil ρs = ([\d.]+) \|(.*)\|$", section, re.M)
    assert ratios == [7.5, 10, 20, 40, 75] and [float(r) for r, _ in rows] == [0.1, 0.3, 0.5]
    for rho_s, cells in rows:
        for ratio, cell in zip(ratios, cells.split("|")):
            stated = cell.strip().removesuffix(" %")
            share, se = layer_sif_lost(float(rho_s), round(4 * ratio), 4.0)
            half_digit = 0.5 * 10.0 ** -len(stated.partition(".")[2])
            assert abs(100 * share - float(stated)) <= 300 * se + half_digit, (rho_s, ratio, 100 * share, stated)
            if ratio >= 10:
                for height_over_tile in (0.5, 8.0):
                    other, _ = layer_sif_lost(float(rho_s), round(height_over_tile * ratio), height_over_tile)
                    assert abs(other / share - 1) < 0.2, (rho_s, ratio, height_over_tile, other / share)
            if ratio == 40:
                assert share < 0.001
            if ratio == 20:
                assert share < 0.005
    assert ("leave the SIF of a crop 0.8 m tall on tiles 0.2 m wide (N X / h = 7.5) 1.8 % low over a soil of 0.3"
            in " ".join(section.split()))
    assert "**Give a tiled SIF image N of at least 40 h / X**" in section
    assert "the share stays under 0.1 % for soils up to ρs = 0.5, and 20 h / X keeps it under\n0.5 %" in section
