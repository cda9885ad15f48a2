"""Closed forms that every backend meets on the smallest scenes: a Lambertian plane's image, BRF, absorption and
flux, and Beer's law through a slab of black turbid leaves."""
import math

import numpy as np
import pytest

import optical_scenes
import photon_scenes
import random_scenes
import workflows
from optix_fixtures import needs_device
from workflows import REFERENCE, identity

ALL_OUTPUTS = ("radiance", "standard_error", "event_aov", "scattering_order")
# the devices sum in float, the CPU in double
ROUNDING = {"embree": 1e-6}
FLOAT_ROUNDING = 1e-5
AREA = photon_scenes.TILE[0] * photon_scenes.TILE[1]


@pytest.mark.parametrize("rho, sun, sky, zenith", [
    ((0.3, 0.6), (1.5, 2.5), None, 0.0),
    ((0.3, 0.6), (1.5, 2.5), None, 30.0),
    ((0.3, 0.6), (1.5, 2.5), (0.2, 0.05), 0.0),
    ((0.2, 0.5, 0.9), (1.0, 2.0, 0.5), None, 30.0),
    (np.linspace(0.05, 0.95, 100), np.linspace(2.0, 1.0, 100), None, 30.0),
])
def test_lambertian_plane_image_is_rho_e_cos_over_pi_plus_rho_l(each_backend, rho, sun, sky, zenith):
    rho, sun = np.asarray(rho), np.asarray(sun)
    rounding = ROUNDING.get(each_backend.name, FLOAT_ROUNDING)
    scene = optical_scenes.plane(each_backend.new_scene(), rho, sun, zenith=zenith,
                                 sky=None if sky is None else np.asarray(sky))
    shape = (5, 6, len(rho))
    sunlit = np.broadcast_to(rho * sun * math.cos(math.radians(zenith)) / math.pi, shape)
    skylit = np.broadcast_to(rho * (0.0 if sky is None else np.asarray(sky)), shape)
    expected = sunlit + skylit
    # every sample of every pixel sees the sun's one reflection off the plane and the sky's: no spread
    plain = each_backend.backward(scene, spp=4, max_depth=16)
    assert list(plain) == ["payload", "standard_error", "_execution"]
    np.testing.assert_allclose(plain["payload"], expected, rtol=rounding)
    np.testing.assert_allclose(plain["standard_error"], 0.0, atol=rounding * expected.max())
    result = each_backend.backward(scene, spp=8, max_depth=4, outputs=ALL_OUTPUTS, max_output_order=1)
    assert list(result) == ["payload", "standard_error", "event_aov", "scattering_order", "_execution"]
    assert result["_execution"] == identity(each_backend, "optical_backward")
    image = result["payload"]
    assert image.shape == shape and image.dtype == np.float32
    np.testing.assert_allclose(image, expected, rtol=rounding)
    np.testing.assert_allclose(result["standard_error"], 0.0, atol=rounding * expected.max())
    # the sun lights the plane directly, the sky's light the plane reflects is the environment's, one interaction
    # into the path; nothing else shines
    aov = result["event_aov"]
    assert list(aov) == ["surface", "medium", "environment", "emission"]
    np.testing.assert_allclose(aov["surface"], sunlit, rtol=FLOAT_ROUNDING)
    np.testing.assert_allclose(aov["environment"], skylit, rtol=FLOAT_ROUNDING)
    assert not aov["medium"].any() and not aov["emission"].any()
    orders = result["scattering_order"]
    assert orders.shape == (3,) + image.shape
    np.testing.assert_allclose(orders[1], image, rtol=FLOAT_ROUNDING)
    assert not orders[0].any() and not orders[2].any()
    # max_output_order 0: slot 0 is the light seen without any interaction, slot 1 everything else
    folded = each_backend.backward(scene, spp=2, max_depth=4, outputs=("scattering_order",))["scattering_order"]
    assert folded.shape == (2,) + image.shape
    assert not folded[0].any()
    np.testing.assert_allclose(folded[1], image, rtol=FLOAT_ROUNDING)


# the sun of the plane's BRF: the last view looks along it (hotspot)
SUN_30 = optical_scenes.sun_at(30.0)
DIRECTIONS = np.concatenate([[0, 0, 1], [0.5, 0.2, 1], [-1, 0.3, 0.4], SUN_30]).astype(np.float32)


def unit_z(directions):
    d = directions.reshape(-1, 3).astype(np.float64)
    return d[:, 2] / np.linalg.norm(d, axis=1)


def brf_workflows():
    """Every backend's BRF workflow, and the BRF that its forward photons tally where that is a workflow of its
    own (the CPU's; Vulkan's forward photons tally no BRF)."""
    pairs = [(name, "brf") for name in workflows.BACKENDS]
    pairs += [(name, "photon_brf") for name, backend in workflows.BACKENDS.items()
              if hasattr(backend, "photon_brf") and not backend.brf_from_photons]
    return [pytest.param(name, workflow, marks=needs_device if name == "optix" else (), id=f"{name}-{workflow}")
            for name, workflow in pairs]


@pytest.mark.parametrize("zenith, sky", [(30.0, None), (0.0, (0.2, 0.05))])
@pytest.mark.parametrize("tiling, footprint", [(None, (2.0, 3.0)), ((10.0, 20.0), (10.0, 20.0))])
@pytest.mark.parametrize("backend_name, workflow", brf_workflows())
def test_lambertian_plane_brf_is_its_reflectance(request, backend_name, workflow, zenith, sky, tiling, footprint):
    backend = workflows.open_backend(backend_name, request)
    photons = workflow == "photon_brf" or backend.brf_from_photons
    rho, sun = np.array([0.3, 0.6]), np.array([1.5, 2.5])
    sky = np.zeros(2) if sky is None else np.array(sky)
    # the BRF rendered from views measures the tile, where there is one, whatever the sensor's footprint;
    # the photon BRF is given a sensor footprint equal to the tile, and without tiles a plane that fills the
    # footprint (the photons light the whole scene, and only the footprint's share of them would count)
    sensor = footprint if photons else (2.0, 3.0)
    scene = optical_scenes.plane(backend.new_scene(), rho, sun, zenith=zenith, footprint=sensor, sky=sky,
                                 tile=tiling, fill=photons)
    # the radiance rho (E cos(sun) / pi + L) of the plane times the footprint projected on each view
    area = footprint[0] * footprint[1]
    views = area * unit_z(DIRECTIONS)[:, None]
    sun_part = views * rho * sun * math.cos(math.radians(zenith)) / math.pi
    sky_part = views * rho * sky
    if not photons:
        result = backend.brf(scene, DIRECTIONS, num_photons=1000)
        assert list(result) == ["brf", "_execution"]
        assert result["brf"].shape == (4, 2) and result["brf"].dtype == np.float32
        assert result["_execution"] == identity(backend, "optical_brf")
        np.testing.assert_allclose(result["brf"], sun_part + sky_part, rtol=FLOAT_ROUNDING)
        return
    # Forward photons tally each reflection's radiance into every view, so a sun-lit plane gives its closed
    # form per photon; with a sky each photon comes from the sun or the sky (prob_sun 1/2, twice the power),
    # a binomial split of standard error |sun - sky| / sqrt(n). The albedo is the power reflected, rho of the
    # power arriving.
    n = 20000
    prob_sun = 1.0 if not sky.any() else 0.5
    result = backend.photon_brf(scene, DIRECTIONS, n, bands=2, prob_sun=prob_sun)
    if backend_name == REFERENCE:
        assert list(result) == ["grid", "brf", "albedo", "_execution"]
    assert result["_execution"] == identity(backend, "optical_brf")
    brf = result["brf"]
    assert brf.shape == (4, 2) and brf.dtype == np.float32
    error = np.abs(sun_part - sky_part) / math.sqrt(n)
    assert (np.abs(brf - (sun_part + sky_part)) <= 4 * error + 5e-4 * (sun_part + sky_part)).all()
    sun_power, sky_power = area * sun * math.cos(math.radians(zenith)), area * math.pi * sky
    error = rho * np.abs(sun_power - sky_power) / math.sqrt(n)
    albedo = rho * (sun_power + sky_power)
    assert (np.abs(result["albedo"] - albedo) <= 4 * error + 5e-4 * albedo).all(), (result["albedo"], albedo)


ONE_LAYER = np.float32([-1.0, 1.0])


# Every photon meets the plane once, which keeps 1 - rho of it and reflects the rest out of the scene; as the
# terrain it takes that from the grid and its triangles. An oblique photon that re-enters the tile within 1e-4
# (the rays' near distance) of the plane passes it and is lost: about 1e-4 of the light at this sun. Without
# tiles the photons enter over the sensor's footprint, which is the plane's.
@pytest.mark.parametrize("sun_dir, periodic, rtol", [((0.0, 0.0, 1.0), True, 1e-5), ((0.48, -0.36, 0.8), True, 5e-4),
                                                     ((0.0, 0.0, 1.0), False, 1e-5)])
@pytest.mark.parametrize("terrain", [False, True])
def test_lambertian_plane_absorbs_what_it_does_not_reflect(each_backend, sun_dir, periodic, rtol, terrain):
    rho, sun = np.array([0.3, 0.6]), np.array([2.0, 1.0])
    scene = photon_scenes.plane(each_backend.new_scene(), rho=rho, sun=sun, sun_dir=sun_dir, periodic=periodic)
    r = each_backend.forward_field(scene, 2, 3, ONE_LAYER, 20000, 2, per_leaf=True,
                                   terrain_instance_id=0 if terrain else -1)
    if each_backend.name == REFERENCE:
        assert list(r) == ["grid", "leaf"] + ["terrain"] * terrain + ["_execution"]
    assert r["_execution"] == identity(each_backend, "optical_forward")
    assert r["grid"].shape == (1, 3, 2, 2) and r["grid"].dtype == np.float32
    assert r["leaf"].shape == (2, 2)  # the plane's triangles
    absorbed = (1 - rho) * sun * sun_dir[2] * AREA
    if terrain:
        np.testing.assert_allclose(r["terrain"], absorbed, rtol=rtol)
        assert not r["grid"].any() and not r["leaf"].any()
    else:
        np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)), absorbed, rtol=rtol)
        np.testing.assert_allclose(r["leaf"].sum(axis=0), r["grid"].sum(axis=(0, 1, 2)),
                                   rtol=ROUNDING.get(each_backend.name, FLOAT_ROUNDING))


# An oblique photon that a tile wall sends past the ground within the rays' near distance escapes: about 1e-4
# of the light at the steepest of these suns.
@pytest.mark.parametrize("sun_dir, lad, escapes", [((0.0, 0.0, 1.0), 1.0, False), ((0.6, 0.0, 0.8), 1.0, True),
                                                   ((0.3156, 0.1052, 0.9430), 1.2, False)])
def test_turbid_slab_follows_beers_law_and_conserves_energy(each_backend, sun_dir, lad, escapes):
    mu = sun_dir[2]
    n = int(100000 * each_backend.sample_share)
    scene = photon_scenes.turbid_slab(each_backend.new_scene(), lad, sun_dir)
    bottom, top = photon_scenes.SLAB_BOTTOM, photon_scenes.SLAB_TOP
    layers = np.float32([-0.5, bottom, (bottom + top) / 2, top + 0.2])
    r = each_backend.forward_field(scene, 1, 1, layers, n, 1, per_leaf=True, terrain_instance_id=0)
    keys = ["grid", "leaf", "terrain", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
    assert (list(r) if each_backend.name == REFERENCE else sorted(r)) == (keys if each_backend.name == REFERENCE
                                                                          else sorted(keys))
    incident = r["incident"].sum()
    np.testing.assert_allclose(incident, mu * AREA, rtol=ROUNDING.get(each_backend.name, FLOAT_ROUNDING))
    # black leaves and ground: each photon ends where it first interacts
    absorbed = r["grid"].sum() + r["terrain"].sum()
    np.testing.assert_allclose(absorbed + r["escaped"].sum(), incident, rtol=FLOAT_ROUNDING)
    if mu == 1.0:
        np.testing.assert_allclose(absorbed, incident, rtol=FLOAT_ROUNDING)
    assert r["escaped"].sum() < 1e-3 * incident if escapes else r["escaped"].sum() == 0
    # spherical leaves, G = 1/2: each half of the slab's depth passes the fraction exp(-G LAD dz / mu) of the
    # direct beam; nothing lies under the slab but the ground
    k = 0.5 * lad * (top - bottom) / mu
    expected = {"upper": 1 - math.exp(-k / 2), "lower": math.exp(-k / 2) - math.exp(-k), "ground": math.exp(-k)}
    got = {"upper": r["grid"][2].sum(), "lower": r["grid"][1].sum(), "ground": r["terrain"].sum()}
    for part, p in expected.items():
        assert abs(got[part] / incident - p) < 4 * math.sqrt(p * (1 - p) / n), part
    assert r["grid"][0].sum() == 0
    # the leaf rows list the triangles (2 ground + 12 slab), and then the medium where the backend keeps it
    triangles = 14
    assert r["leaf"].shape == (triangles + each_backend.leaf_media_rows, 1)
    if each_backend.leaf_media_rows:
        np.testing.assert_allclose(r["leaf"][triangles], r["grid"].sum(), rtol=FLOAT_ROUNDING)
    np.testing.assert_array_equal(r["grid_direct"], r["grid"])
    assert not r["grid_diffuse"].any()


# The flux of the slab: every photon crosses its top going down and none comes back up. A flux that also tallies
# where its photons end (the CPU's and Vulkan's) shows Beer's law on the ground, and the medium's row of its leaf
# tally, after the 14 triangles', holds what the slab absorbs.
@pytest.mark.parametrize("sun_dir", [(0.0, 0.0, 1.0), (0.0, 0.6, 0.8)])
def test_turbid_slab_flux_leaves_the_ground_beers_share(each_backend, sun_dir):
    n, mu = int(100000 * each_backend.sample_share), sun_dir[2]
    r = each_backend.flux(photon_scenes.turbid_slab(each_backend.new_scene(), 1.0, sun_dir), 2, 2, n, 1)
    incident = mu * AREA
    np.testing.assert_allclose(r["downwelling"].sum(), incident, rtol=FLOAT_ROUNDING)
    assert not r["upwelling"].any()
    if each_backend.flux_tallies is not None:
        assert set(r) <= {*each_backend.flux_tallies, "_execution"}
        return
    assert list(r) == ["downwelling", "upwelling", "grid", "leaf", "terrain", "escaped", "incident", "grid_direct",
                       "grid_diffuse", "_execution"]
    np.testing.assert_allclose(r["incident"].sum(), incident, rtol=ROUNDING.get(each_backend.name, FLOAT_ROUNDING))
    # black leaves on black ground: one event per photon, where it is absorbed
    absorbed = r["grid"].sum() + r["terrain"].sum()
    np.testing.assert_allclose(absorbed + r["escaped"].sum(), incident, rtol=FLOAT_ROUNDING)
    np.testing.assert_allclose(r["downwelling"].sum(), absorbed, rtol=FLOAT_ROUNDING)
    if mu == 1.0:
        np.testing.assert_allclose(absorbed, incident, rtol=FLOAT_ROUNDING)
    transmitted = math.exp(-0.5 * 1.0 * 1.0 / mu)  # G = 1/2, LAD 1, depth 1
    assert abs(r["terrain"].sum() / incident - transmitted) < 4 * math.sqrt(transmitted * (1 - transmitted) / n)
    assert r["leaf"].shape == (15, 1)
    np.testing.assert_allclose(r["leaf"][14], r["grid"].sum(), rtol=FLOAT_ROUNDING)
    assert not r["leaf"][:14].any()


# A slab of leaves that reflect and transmit, over a ground that reflects one band of two: photons scatter many
# times, and from their fourth event on Russian roulette ends the faint ones and carries the survivors on at
# their power divided by the survival probability, the largest band weight. That keeps the budget in
# expectation only, and a run's budget is off by what the roulette ended minus what it carried on.
SLAB = random_scenes.Spec(bands=2, ground_rho=(0.0, 0.5), leaf_optics=((0.1, 0.1), (0.15, 0.15), (0.1, 0.1)),
                          medium=(2.0, 0.125, 0.25), sun=None, sun_irradiance=(1.0, 1.0), sky=(0.2, 0.2),
                          prob_sun=0.0)
SLAB_LAYERS = np.float32([0.0, 0.2, 0.43])
SLAB_DEPTH = 40


def slab_budget(result):
    """Per band, what the photons left in the scene or took out of it, and the power they brought."""
    absorbed = np.asarray(result["grid"], np.float64).reshape(-1, 2).sum(axis=0) + result["terrain"]
    return absorbed + np.asarray(result["escaped"], np.float64), np.asarray(result["incident"], np.float64)


# the photon runs that take a roulette depth, with it past the depth limit: no photon meets roulette
WITHOUT_ROULETTE = {
    "flux": lambda b, scene, n: b.flux(scene, 1, 1, n, 2, prob_sun=0.0, max_bounces=1, max_depth=SLAB_DEPTH,
                                       rr_depth=SLAB_DEPTH + 1),
    "forward": lambda b, scene, n: b.forward_field(scene, 1, 1, SLAB_LAYERS, n, 2, prob_sun=0.0,
                                                   max_depth=SLAB_DEPTH, rr_depth=SLAB_DEPTH + 1,
                                                   terrain_instance_id=0),
}


@pytest.mark.parametrize("backend_name, workflow", [("embree", "flux"), ("vulkan", "flux"), ("vulkan", "forward")])
def test_photons_in_a_scattering_slab_keep_their_power_without_roulette(request, backend_name, workflow):
    """Every photon's power ends absorbed or escaped, whatever its path through the slab, its first step in
    and its last step out: 200 photons keep the budget to float rounding once no roulette ends them (the CPU's
    and OptiX's forward runs start roulette at a fixed depth; OptiX's flux tallies no budget)."""
    backend = workflows.open_backend(backend_name, request)
    scene = random_scenes.build(backend.new_scene(), SLAB)
    accounted, incident = slab_budget(WITHOUT_ROULETTE[workflow](backend, scene, 200))
    assert incident.min() > 0
    np.testing.assert_allclose(accounted, incident, rtol=FLOAT_ROUNDING)


@pytest.mark.parametrize("backend_name", ["embree", "optix"])
def test_a_forward_budget_differs_from_its_incident_power_by_the_roulette_alone(request, reference, backend_name):
    """With roulette on (the forward runs), a budget is off by roulette's net alone: the CPU's and OptiX's
    forward photons keep the budget of the CPU's flux photons with the same roulette (the same photons, the same
    draws) to float rounding, and those keep it exactly once no roulette ends them (above)."""
    backend = workflows.open_backend(backend_name, request)
    scene = random_scenes.build(backend.new_scene(), SLAB)
    run = dict(prob_sun=0.0, max_depth=SLAB_DEPTH)
    forward = slab_budget(backend.forward_field(scene, 1, 1, SLAB_LAYERS, 200, 2, terrain_instance_id=0, **run))
    cpu_scene = random_scenes.build(reference.new_scene(), SLAB)
    flux = slab_budget(reference.flux(cpu_scene, 1, 1, 200, 2, max_bounces=1, rr_depth=3, **run))
    for got, want in zip(forward, flux):
        np.testing.assert_allclose(got, want, rtol=FLOAT_ROUNDING)


FLUX_GRIDS = ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]


# An oblique photon that re-enters the tile within 1e-4 (the rays' near distance) of the plane passes it and
# is lost: about 1e-4 of the light at this sun. Without tiles the source covers the sensor's footprint.
@pytest.mark.parametrize("sun_dir, periodic, max_bounces, rtol", [((0.0, 0.0, 1.0), True, 0, 1e-5),
                                                                  ((0.6, 0.0, 0.8), True, 1, 5e-4),
                                                                  ((0.0, 0.0, 1.0), False, None, 1e-5)])
def test_lambertian_plane_flux_and_direct_split(each_backend, sun_dir, periodic, max_bounces, rtol):
    rho, sun, n, nx, ny = 0.3, 2.0, 60000, 2, 3
    scene = photon_scenes.plane(each_backend.new_scene(), rho=rho, sun=sun, sun_dir=sun_dir, periodic=periodic)
    bounces = {} if max_bounces is None else {"max_bounces": max_bounces}
    r = each_backend.flux(scene, nx, ny, n, 1, decompose=True, **bounces)
    assert list(r)[:4] == FLUX_GRIDS and list(r)[-1] == "_execution"
    if each_backend.name == REFERENCE:
        assert list(r) == FLUX_GRIDS + ["_execution"]
    assert r["_execution"] == identity(each_backend, "optical_flux")
    assert r["downwelling"].shape == (ny, nx, 1) and r["downwelling"].dtype == np.float32
    # every photon arrives once at the plane, and what it reflects leaves the scene from that column
    irradiance = sun * sun_dir[2] * AREA
    np.testing.assert_allclose(r["downwelling"].sum(), irradiance, rtol=rtol)
    np.testing.assert_allclose(r["upwelling"].sum(), rho * irradiance, rtol=rtol)
    np.testing.assert_allclose(r["upwelling"], rho * r["downwelling"], rtol=5e-4)
    np.testing.assert_array_equal(r["downwelling_direct"], r["downwelling"])
    assert not r["downwelling_diffuse"].any()
    # the columns are hit uniformly: each receives E cos(sun) per unit area from about n / 6 photons
    cell = irradiance / (nx * ny)
    assert np.all(np.abs(r["downwelling"] / cell - 1) < 4 / math.sqrt(n / (nx * ny)))
    if "terrain" in r:
        # a flux that also tallies where its photons end (Vulkan's): the plane is its terrain, which keeps 1 - rho
        f32 = np.float32
        incident = f32(f32(photon_scenes.TILE[0]) * f32(photon_scenes.TILE[1])) * (f32(sun_dir[2]) * f32(sun))
        assert r["incident"][0] == incident
        assert r["terrain"][0] == pytest.approx((1 - rho) * incident, rel=4 / math.sqrt(n))
        assert not r["grid"].any()
        assert r["escaped"][0] == max(f32(0), incident - f32(r["terrain"][0]))


# Under the sun and an isotropic sky a photon comes from the sun with the probability prob_sun, else from the
# sky, its power divided by that probability: the sky brings pi L per unit area, all of it diffuse, the sun
# E cos(sun), all of it direct, and the plane keeps 1 - rho of both. With both sources each one's share of the
# photons is binomial: the standard error of a source's total is its power over sqrt(n), that of the sum
# |sun - sky| / sqrt(n) times the power. Without a sky every photon is the sun's, whatever prob_sun says.
@pytest.mark.parametrize("workflow", ["forward", "flux"])
@pytest.mark.parametrize("sun_dir", [(0.0, 0.0, 1.0), (0.6, 0.0, 0.8)])
def test_lambertian_plane_under_the_sun_and_the_sky(each_backend, workflow, sun_dir):
    rho, sun, sky, n = 0.3, 2.0, 0.25, 40000
    keep = 1 - rho if workflow == "forward" else 1.0

    def run(scene, prob_sun):
        if workflow == "flux":
            return each_backend.flux(scene, 2, 3, n, 1, prob_sun=prob_sun, decompose=True)
        return each_backend.forward_field(scene, 2, 3, ONE_LAYER, n, 1, prob_sun=prob_sun)

    scene = photon_scenes.plane(each_backend.new_scene(), rho=rho, sun=sun, sun_dir=sun_dir, sky=sky)
    for prob_sun in (0.0, 0.5, 1.0):
        r = run(scene, prob_sun)
        sun_part = keep * sun * sun_dir[2] * AREA * (prob_sun > 0)
        sky_part = keep * math.pi * sky * AREA * (prob_sun < 1)
        if workflow == "forward":
            got, expected, error = [r["grid"].sum()], [sun_part + sky_part], [abs(sun_part - sky_part)]
        else:
            np.testing.assert_allclose(r["downwelling_direct"] + r["downwelling_diffuse"], r["downwelling"],
                                       rtol=FLOAT_ROUNDING)
            got = [r["downwelling_direct"].sum(), r["downwelling_diffuse"].sum()]
            expected = error = [sun_part, sky_part]
        binomial = 4 / math.sqrt(n) if prob_sun == 0.5 else 0.0
        for g, e, s in zip(got, expected, error):
            assert abs(g - e) <= binomial * s + FLOAT_ROUNDING * e, (prob_sun, got, expected)
        if "terrain" in r:  # the flux that also tallies where its photons end: the incident power is exact
            f32 = np.float32
            xy = f32(f32(photon_scenes.TILE[0]) * f32(photon_scenes.TILE[1]))
            sources = f32(f32(3.1415927) * f32(sky)) * (prob_sun < 1) + f32(f32(sun_dir[2]) * f32(sun)) * (prob_sun > 0)
            assert r["incident"][0] == xy * f32(sources), prob_sun
            absorbed = f32(r["terrain"][0] + r["grid"].astype(np.float64).sum())
            assert r["escaped"][0] == max(f32(0), r["incident"][0] - absorbed)
    sunlit = photon_scenes.plane(each_backend.new_scene(), rho=rho, sun=sun, sun_dir=sun_dir)
    key = "grid" if workflow == "forward" else "downwelling"
    np.testing.assert_array_equal(run(sunlit, 0.5)[key], run(sunlit, 1.0)[key])
    assert not run(sunlit, 0.0)[key].any()
