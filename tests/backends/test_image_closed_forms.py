"""Backward images that every backend renders to a closed form: a Lambertian plane under the sun and the sky at
the path depth limit, the sun's disk seen from below, a periodic ground seen by a camera outside its tile, the
thermal emission of a surface (emissivity times Planck) and the SIF of each primitive alone."""
import math

import numpy as np
import pytest
from scipy import constants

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
