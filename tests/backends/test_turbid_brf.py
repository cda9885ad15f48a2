"""The BRF of a turbid canopy on every backend: its BRF workflow and, where a backend has one, the BRF that
its forward photons tally at their scattering events, inside the medium's leaves as on surfaces. A periodic
slab of bi-Lambertian leaves (spherical leaf angles, LAI 3 in 1 m) 0.1 m over a Lambertian soil, lit by
the sun alone, seen from five upward views, one of them the sun's (the hotspot)."""
import math

import numpy as np
import pytest

import backend_scenes as scenes
from photon_scenes import box
from agreement import Estimate, assert_agree, exact
from workflows import brf_estimate

LAI, DEPTH, BASE, TILE, SOIL = 3.0, 1.0, 0.1, 2.0, 0.2
LEAF = (0.45, 0.45)  # reflectance, transmittance
SUN_ZENITH = 30.0
VIEWS = np.concatenate([scenes.sun_at(0.0), scenes.sun_at(45.0, 180.0), scenes.sun_at(45.0, 0.0),
                        scenes.sun_at(60.0, 90.0), scenes.sun_at(SUN_ZENITH)]).astype(np.float32)
FOOTPRINT = (TILE, TILE)
PLANE = BASE + DEPTH


def slab(backend, hotspot=0.0):
    """Table: soil | leaf front, back, transmittance | sun."""
    manager = backend.new_scene()
    rho, tau = LEAF
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([SOIL, rho, rho, tau, 1.0]))
    soil = manager.add_material(0, 0)
    boundary = manager.add_material(13, 1, [rho / (rho + tau), tau / (rho + tau)])
    manager.add_instance(manager.add_mesh(*scenes.quad(0.0, 0.0, TILE, TILE), soil), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(*box((0.0, 0.0, BASE), (TILE, TILE, BASE + DEPTH)), boundary), 0.0, 0.0,
                         0.0)
    manager.set_optical_turbid_media(np.float32([LAI / DEPTH]), np.int32([0]), np.int32([1]), np.float32([hotspot]),
                                     np.int32([-1, 0]))
    manager.set_emitter(0, scenes.sun_at(SUN_ZENITH), 4)
    return scenes._tiled(manager, TILE, 20, 5.0, PLANE, 16)


def leaf_phase(sun, view, rho, tau, n=400):
    """The mean over spherically distributed leaves of |n.sun| |n.view| f, f = rho / pi when the view lies on
    the sunlit side of the leaf and tau / pi otherwise (midpoint rule over the sphere of normals)."""
    cos_theta = (np.arange(n) + 0.5) / n * 2.0 - 1.0
    phi = (np.arange(2 * n) + 0.5) / (2 * n) * 2.0 * math.pi
    c, p = np.meshgrid(cos_theta, phi, indexing="ij")
    s = np.sqrt(1.0 - c * c)
    normals = np.stack([s * np.cos(p), s * np.sin(p), c], axis=-1)
    a, b = normals @ sun, normals @ view
    f = np.where(np.sign(a) == np.sign(b), rho, tau) / math.pi
    return float(np.mean(np.abs(a) * np.abs(b) * f))


def single_scattering_brf(sun, view):
    """Light scattered once, by the leaves or by the soil, as the BRF tally's units (pi BRF / (E A mu_view)
    is the reflectance factor, E the sun's irradiance on the horizontal, A the tile). Leaf area density u
    over depth H, G = 1/2: the leaves give pi gamma (1 - exp(-G LAI (1/mu_s + 1/mu_v))) / (G (mu_s + mu_v)),
    the soil rho_s exp(-G LAI (1/mu_s + 1/mu_v))."""
    mu_s, mu_v, g = sun[2], view[2], 0.5
    k = g * (1.0 / mu_s + 1.0 / mu_v)
    leaves = math.pi * leaf_phase(sun, view, *LEAF) * -math.expm1(-LAI * k) / (g * (mu_s + mu_v))
    factor = leaves + SOIL * math.exp(-LAI * k)
    return factor * mu_s * FOOTPRINT[0] * FOOTPRINT[1] * mu_v / math.pi


def workflows_of(backend):
    runs = ["brf"]
    if hasattr(backend, "photon_brf") and not backend.brf_from_photons:
        runs.append("photon_brf")
    return runs


@pytest.mark.parametrize("workflow", ["brf", "photon_brf"])
def test_single_scattering_brf_of_a_turbid_slab(each_backend, workflow):
    """With one scattering event per path the BRF is the closed form's."""
    if workflow not in workflows_of(each_backend):
        pytest.skip(f"{each_backend.label}'s BRF workflow is its only BRF")
    photons = 4 * 1024 * 16 if workflow == "brf" and not each_backend.brf_from_photons else 4 * 8 * 6000
    estimate = brf_estimate(each_backend, slab(each_backend), VIEWS, photons, 1, FOOTPRINT, PLANE, 5.0, 1,
                            photons=workflow == "photon_brf" or each_backend.brf_from_photons)
    sun = scenes.sun_at(SUN_ZENITH).astype(np.float64)
    closed = [single_scattering_brf(sun, v) for v in VIEWS.reshape(-1, 3).astype(np.float64)]
    assert_agree(Estimate(estimate.mean[:, 0], estimate.se[:, 0], estimate.df), exact(closed),
                 f"{each_backend.label} {workflow}")


@pytest.mark.parametrize("hotspot", [0.0, 0.1])
def test_photon_brf_of_a_turbid_slab_agrees_with_the_backward_brf(each_backend, reference, hotspot):
    """Every order of scattering: the forward photons' BRF against the CPU's backward render; with a hotspot
    (leaves of 0.1 m) the sun's own view is a third brighter, as its backward render is."""
    if not hasattr(each_backend, "photon_brf"):
        pytest.skip(f"{each_backend.label} tallies no BRF of forward photons")
    photons = int(4 * 8 * 6000 * each_backend.sample_share)
    forward = brf_estimate(each_backend, slab(each_backend, hotspot), VIEWS, photons, 12, FOOTPRINT, PLANE, 5.0, 1,
                           photons=True)
    backward = brf_estimate(reference, slab(reference, hotspot), VIEWS, 4 * 1024 * 32, 12, FOOTPRINT, PLANE, 5.0,
                            1)
    assert (forward.mean > 0).all()
    assert_agree(forward, backward, f"{each_backend.label} photon BRF")
