"""The element tracers against closed forms on every backend: a lone plate under the longwave sky, under the sun
and the sky and under a directional sky, and a plate inside a closed isothermal box."""
import contextlib
import math

import numpy as np
import pytest

from backend_scenes import add, rotation_x
from vulkan_scenes import cube
from workflows import identity

SIGMA = 5.6703744e-8
TRIANGLE = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0]], np.float32)  # normal +z
# Every backend takes the band types 0 (shortwave) and 1 (longwave) alone (the CPU and OptiX ran any other as
# the shortwave).
BAND_TYPE_REFUSED = r"^energy balance: band_type = 2 lies outside \[0, 1\]; give 0 \(shortwave\) or 1 \(longwave\)$"


def sky_above_horizon(radiance, up, samples):
    """What a face whose normal has vertical component `up` receives of an isotropic sky of `radiance` in an
    untiled scene: pi L (1 + up) / 2, the share of its cosine-weighted view above the horizon; and the bound on
    its error over `samples` rays (five standard errors of that binomial share, 0 for a level face)."""
    share = (1 + np.asarray(up, np.float64)) / 2
    return math.pi * radiance * share, 5 * math.pi * radiance * np.sqrt(share * (1 - share) / samples)


def assert_no_bottom(backend, bottom, n):
    """One-sided: the CPU returns the bottom faces as zeros, the devices return none."""
    assert bottom.shape == ((n,) if backend.name == "embree" else (0,)) and not bottom.any()


def lone_plate(backend, tilt=0.0):
    """The small triangle, tilted about x by `tilt`: its normal is (0, -sin tilt, cos tilt)."""
    scene = backend.new_scene()
    scene.add_material(0, 0)
    add(scene, TRIANGLE @ rotation_x(tilt).T, [[0, 1, 2]])
    scene.build()
    return scene


@pytest.mark.parametrize("tilt", [0.0, math.pi / 3], ids=["level", "tilted 60 degrees"])
def test_a_lone_plate_under_the_longwave_sky_receives_it_from_above_the_horizon(each_backend, tilt):
    """An untiled plate tilted by b sees the sky above the horizon alone: its top pi L (1 + cos b) / 2, its
    bottom pi L (1 - cos b) / 2 (the share of each face's cosine-weighted view above the horizon); below the
    horizon lies nothing that emits. Level, every ray of each face brings L or nothing; tilted, each ray's
    share is binomial."""
    samples = 4096
    scene = lone_plate(each_backend, tilt)
    top, bottom = each_backend.element_irradiance(scene, 1, samples, sky_lw_radiance=100.0)
    assert top.dtype == np.float32 and top.shape == (1,) and bottom.shape == (1,)
    up = (1 + math.cos(tilt)) / 2
    error = 100 * math.pi * math.sqrt(up * (1 - up) / samples)
    np.testing.assert_allclose([top[0], bottom[0]], [100 * math.pi * up, 100 * math.pi * (1 - up)],
                               rtol=1e-5, atol=5 * error)
    _, one_sided = each_backend.element_irradiance(scene, 1, 8, sky_lw_radiance=100.0, two_sided=False)
    assert_no_bottom(each_backend, one_sided, 1)


# The walls of material 0 are at 300 K; the plate's material has no temperature of its own.
@pytest.mark.parametrize("temperature, emissivity, expected", [
    (None, 1.0, SIGMA * 300.0**4),  # the material's temperature, black walls
    (None, None, 0.97 * SIGMA * 300.0**4),  # the default emissivity
    (250.0, 1.0, SIGMA * 250.0**4),  # a per-primitive temperature wins over the material's
    (250.0, 0.9, 0.9 * SIGMA * 250.0**4),
    (310.0, None, 0.97 * SIGMA * 310.0**4),
    (0.0, 1.0, 0.0),  # walls without a temperature emit nothing
])
def test_a_plate_in_a_closed_isothermal_box_receives_the_walls_emission(each_backend, temperature, emissivity,
                                                                        expected):
    """Every face inside the box receives eps sigma T^4 (the sky outside is never seen, and emission alone is
    traced in the longwave); the walls' outer faces see the sky above the horizon alone."""
    scene = each_backend.new_scene()
    scene.add_material(0, 0, [0.0, 0.0, 300.0])
    scene.add_material(0, 0)
    add(scene, TRIANGLE, [[0, 1, 2]], material=1)
    add(scene, *cube(2.0))
    scene.build()
    n = scene.n_primitives()
    if emissivity is not None:
        scene.set_primitive_emissivities(np.full(n, emissivity, np.float32))
    if temperature is not None:
        with pytest.warns(UserWarning, match="below 150 K") if temperature < 150 else contextlib.nullcontext():
            scene.set_primitive_temperatures(np.full(n, temperature, np.float32))
    top, bottom = each_backend.element_irradiance(scene, 1, 32, sky_lw_radiance=1e6)
    assert top.shape == (13,)
    # the plate's two faces and the walls' inner faces (their normals point outwards)
    np.testing.assert_allclose(np.concatenate([top[:1], bottom]), expected, rtol=1e-5)
    up = np.asarray(scene.get_primitive_normals(), np.float64).reshape(-1, 3)[1:, 2]
    sky, error = sky_above_horizon(1e6, up, 32)
    assert (np.abs(top[1:] - sky) <= error + 1e-5 * sky).all(), (top[1:], sky)


@pytest.mark.parametrize("tilt, sun_zenith, band_type, two_sided", [
    (0.0, 0.0, 0, True),
    (0.0, 0.0, 0, False),
    (0.0, 0.6, 0, True),
    (0.5, 0.2, 0, True),
    (math.pi / 3, 0.0, 0, True),  # cos 60 degrees of the sun on the top face
    (2 * math.pi / 3, 0.0, 0, True),  # facing away: the bottom face gets the sun
    (2.5, 0.3, 0, True),
    (0.0, 0.0, 2, True),  # neither longwave nor shortwave 0: no direct sun
])
def test_a_plate_under_the_sun_and_the_sky(each_backend, tilt, sun_zenith, band_type, two_sided):
    """Sun E and isotropic sky L on a lone plate: the face towards the sun receives E cos, and each face the sky
    above the horizon (sky_above_horizon); the sun direction is normalised. In many bands each band scales its
    sources."""
    samples = 2048
    scene = lone_plate(each_backend, tilt)
    if band_type not in (0, 1):
        with pytest.raises(ValueError, match=BAND_TYPE_REFUSED):
            each_backend.element_irradiance(scene, band_type, 16, sun_irradiance=500.0, sky_diffuse_radiance=20.0)
        return
    sun = np.array([0.0, math.sin(sun_zenith), math.cos(sun_zenith)])
    cosine = float(np.dot(rotation_x(tilt) @ np.array([0, 0, 1.0]), sun))
    direct = [500 * max(cosine, 0.0), 500 * max(-cosine, 0.0)] if band_type == 0 else [0.0, 0.0]
    up = math.cos(tilt)  # the plate's normal's vertical component
    top, bottom = each_backend.element_irradiance(scene, band_type, samples, sun_irradiance=500.0,
                                                  sky_diffuse_radiance=20.0, sun_dir=tuple(2 * sun),
                                                  two_sided=two_sided)
    sky, error = sky_above_horizon(20.0, up, samples)
    np.testing.assert_allclose(top[0], direct[0] + sky, rtol=1e-5, atol=error)
    if not two_sided:
        assert_no_bottom(each_backend, bottom, 1)
        return
    sky, error = sky_above_horizon(20.0, -up, samples)
    np.testing.assert_allclose(bottom[0], direct[1] + sky, rtol=1e-5, atol=error)
    if band_type != 0:
        return
    result = each_backend.element_irradiance_multiband(scene, 2, samples, [500.0, 100.0], [20.0, 5.0],
                                                       sun_dir=tuple(sun), envelope=True)
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == identity(each_backend, "radiation_field_process")
    top, bottom, sunlit = result["payload"]
    assert [np.shape(a) for a in (top, bottom, sunlit)] == [(2, 1), (2, 1), (1,)]
    for face, sign in ((top, 1), (bottom, -1)):
        sky, error = sky_above_horizon(np.array([20.0, 5.0]), sign * up, samples)
        np.testing.assert_allclose(face[:, 0], np.array([1, 0.2]) * direct[(1 - sign) // 2] + sky, rtol=1e-5,
                                   atol=error.max())
    assert sunlit[0] == 1.0
    top, bottom, _ = each_backend.element_irradiance_multiband(scene, 1, 4, [1.0], [1.0], two_sided=False)
    assert top.shape == (1, 1)
    assert bottom.shape == ((1, 1) if each_backend.name == "embree" else (0, 0)) and not bottom.any()


def test_a_directional_sky_lights_the_upper_hemisphere(each_backend):
    table = np.stack([np.full((16, 32), 3.0), np.full((16, 32), 7.0)]).astype(np.float32)
    top, bottom, _ = each_backend.element_irradiance_multiband(lone_plate(each_backend), 2, 8, np.zeros(2),
                                                               np.ones(2), sky_directional_table=table)
    np.testing.assert_allclose(top[:, 0], [3 * math.pi, 7 * math.pi], rtol=1e-5)
    np.testing.assert_array_equal(bottom[:, 0], [0, 0])
