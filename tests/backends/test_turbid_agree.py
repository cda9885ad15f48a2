"""The resident Turbid workflows and the joint thermo-physiology give one answer on every backend: each backend
(`compared`) builds the same domain as the CPU (`reference`) and runs the same contracts; the answers are
compared by z-scores from replicate radiation seeds or replicate owners (agreement.py)."""
import math

import numpy as np
import pytest

import vorn_gpu
from agreement import assert_agree, from_replicates
from test_joint import joint_request
from turbid_fixtures import energy_contract
from turbid_scenes import (ResidentDomain, crown_scene, joint_canopy, physiology_contract, radiation_contract,
                           turbid_owner, turbid_scene)


def resident(backend, make, budget):
    """The backend's scene of `make` (a builder returning the domain request) with its resident domain."""
    scene = backend.new_scene()
    request = make(scene)
    return ResidentDomain(backend.turbid_suffix, scene, request, budget,
                          lambda batch: backend.build_turbid_domains(scene, batch),
                          tracer=backend.tracer)


# ---------------------------------------------------------------------------------------------------------
# radiation, static physiology and energy balance of a resident domain

REPLICATES = 8


def chain(domain, seed):
    """A domain sampled from `seed`, its radiation, the static physiology of that state and the energy
    balance of that: the compared quantities of every stage. A device energy balance may trace with the same
    seed in every call: then its replicates differ by their samples."""
    domain.sample(seed)
    radiation = domain.run("radiation_field", radiation_contract(seed=seed))
    static = domain.run("static_physiology", physiology_contract(radiation["state_token"]))
    # A few undamped iterations reach the fixed point on every backend.
    energy = domain.run("energy_balance", energy_contract(static["state_token"], rays_per_sample=2, max_depth=2,
                                                          max_iterations=6))
    g, s, e = radiation["groups"][0], static["groups"][0]["fields"], energy["groups"][0]["fields"]
    return (list(g["absorbed_sw_direct"]) + list(g["absorbed_sw_diffuse"]) + [g["p_sun"]] +
            [s["an"]["sunlit_mean"], s["an"]["shaded_mean"], s["gs"]["mean"], s["phi_f"]["mean"]] +
            [e["temperature"]["sunlit_mean"], e["temperature"]["shaded_mean"], e["absorbed_lw_top"]["mean"],
             e["latent_heat"]["mean"]])


@pytest.mark.parametrize("kind, budget", [("transparent", 32), ("crown", 48)])
def test_turbid_processes_agree(compared, reference, kind, budget):
    a, b = (resident(backend, lambda scene: turbid_scene(scene, kind), budget) for backend in (compared, reference))
    # Every backend draws the same samples from the same domain request.
    np.testing.assert_array_equal(
        compared.turbid("debug_turbid_domain_samples", a.scene, a.domain["domain_id"])["position"],
        reference.turbid("debug_turbid_domain_samples", b.scene, b.domain["domain_id"])["position"])
    rows_a = [chain(a, seed) for seed in range(1, REPLICATES + 1)]
    rows_b = [chain(b, 100 + seed) for seed in range(1, REPLICATES + 1)]
    assert_agree(from_replicates(rows_a), from_replicates(rows_b), kind)


def test_passive_source_contract_agrees(compared, reference):
    for mode, values in [(0, (2.5, 7.0, 0.25)), (1, (0.0, 7.0, 0.0)), (2, (0.0, -0.0, 0.1))]:
        got = compared.turbid("test_passive_source_contract", compared.new_scene(), mode, *values)
        expected = reference.turbid("test_passive_source_contract", reference.new_scene(), mode, *values)
        assert {k: v for k, v in got.items() if k not in ("backend", "executor")} == \
            {k: v for k, v in expected.items() if k not in ("backend", "executor")}
        assert got["backend"] == compared.name


# ---------------------------------------------------------------------------------------------------------
# backward images of a crown that emits through resident thermal and SIF source fields

BUDGET = 10**7
EXCITATION = (450.0, 650.0, 860.0)
SPP = 32
DEPTH = 4


def source(domain, mode, seed=3):
    """The radiation (traced with `seed`) and static physiology of the domain, with sunlit leaves at 310 K and
    shaded ones at 290 K, and its source field of `mode`."""
    radiation = domain.run("radiation_field", radiation_contract(seed=seed))
    static = domain.run("static_physiology", physiology_contract(radiation["state_token"], temperature=310.0,
                                                                 temperature_shaded=290.0))
    token = static["state_token"]
    if mode == "thermal":
        return getattr(vorn_gpu, f"_build_turbid_thermal_source_{domain.name}")(
            domain.scene, token, np.float32([10000]), np.float32([0.98]), BUDGET)
    forward = np.float32([[0.0, 0.01, 0.002]])
    return getattr(vorn_gpu, f"_build_turbid_sif_source_{domain.name}")(
        domain.scene, token, np.float32([740]), np.float32(EXCITATION), forward, 2 * forward, BUDGET)


def crowns(compared, reference, mode):
    domains = [resident(backend, lambda scene: crown_scene(scene, mode), 64) for backend in (compared, reference)]
    # Without a field the leaves emit nothing: their material carries no temperature or SIF.
    assert not compared.backward(domains[0].scene, SPP, DEPTH, outputs=("radiance",))["payload"].any()
    return domains


def test_thermal_images_of_turbid_fields_agree(compared, reference):
    # Every backend holds the same leaf temperatures in every sample, so their fields are equal, and traces
    # the image's paths from the same streams: the images agree to float rounding.
    domains = crowns(compared, reference, "thermal")
    for domain in domains:
        source(domain, "thermal")
    a, b = (backend.backward(domain.scene, SPP, DEPTH) for backend, domain in zip((compared, reference), domains))
    assert a["payload"].min() > 0  # every pixel sees the crown or its emission off the soil
    for key in ("payload", "standard_error"):
        np.testing.assert_allclose(a[key], b[key], rtol=1e-5, atol=1e-6 * float(b[key].max()), err_msg=key)


def test_sif_images_of_turbid_fields_agree(compared, reference):
    # The SIF field follows the absorbed light of each radiation replicate; the image's own paths are the
    # same on every backend, so the replicate spread is the field's.
    domains = crowns(compared, reference, "sif")
    rows = []
    for backend, domain, first_seed in zip((compared, reference), domains, (1, 101)):
        images = []
        for seed in range(first_seed, first_seed + REPLICATES):
            source(domain, "sif", seed=seed)
            images.append(backend.backward(domain.scene, SPP, DEPTH, outputs=("radiance",))["payload"].ravel())
        rows.append(from_replicates(images))
    assert np.min(rows[0].mean) > 0
    assert_agree(*rows, "SIF image")


# ---------------------------------------------------------------------------------------------------------
# joint thermo-physiology


def canopy_elements(domain_id):
    """A fixed-coefficient owner, a Farquhar owner, a mesh triangle and a terrain element of the soil. The
    owners' leaves are well ventilated (a sensible-heat derivative of 100 W m-2 K-1; narrow leaves in a
    3 m/s wind), so the Monte Carlo noise of their absorbed longwave moves them by about 0.01 K."""
    farquhar = {"mode": 3, "row": 0, "vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.0, "ball_berry_slope": 9.0,
                "ball_berry_intercept": 0.02, "apar_sunlit": 1200.0, "apar_shaded": 150.0, "leaf_width": 0.02}
    return [turbid_owner(domain_id, 0, absorbed_shortwave_sunlit=300.0, absorbed_shortwave_shaded=40.0,
                         ground_heat=5.0, sensible_derivative=100.0),
            turbid_owner(domain_id, 1, absorbed_shortwave_sunlit=250.0, absorbed_shortwave_shaded=30.0, **farquhar),
            {"representation": 0, "local": 24, "absorbed_shortwave_sunlit": 400.0, "absorbed_shortwave_shaded": 400.0},
            {"representation": 2, "absorbed_shortwave_sunlit": 100.0, "absorbed_shortwave_shaded": 100.0}]


def canopy_request(domain_id, **overrides):
    # The comparison needs the temperatures to about the Monte Carlo noise of the owners' absorbed
    # longwave (0.01 K), so the solvers may stop at changes of 0.05 K.
    settings = dict(terrain_primitive_indices=np.array([25], np.uint32), sky_lw_radiance=110.0, rays_per_element=128,
                    max_depth=3, max_iterations=100, convergence_tolerance=0.05, energy_tolerance=1.0,
                    microclimate={"air_temperature": 293.0, "co2": 400.0, "relative_humidity": 0.5, "pressure": 101.3,
                                  "wind_speed": 3.0})
    settings.update(overrides)
    return joint_request(canopy_elements(domain_id), **settings)


def joint(backend, scene, request):
    return backend.turbid("execute_joint_thermo_physiology", scene, request)


def test_joint_canopy_temperatures_agree(compared, reference):
    results = []
    for backend in (compared, reference):
        scene = backend.new_scene()
        domain = joint_canopy(scene, backend.build_turbid_domains)
        results.append(joint(backend, scene, canopy_request(domain["domain_id"])))
    got, expected = results
    assert got["converged"] and expected["converged"]
    for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
        np.testing.assert_allclose(got[key], expected[key], atol=0.05, err_msg=key)
    assert got["an_sunlit"][1] > got["an_shaded"][1] > 0
    # the open soil's top sees the sky, its bottom the nothing below the horizon: the mesh and terrain elements
    # absorb pi eps L exactly
    np.testing.assert_allclose(got["absorbed_longwave"][2:], math.pi * 0.95 * 110.0, rtol=1e-5)
    assert got["mesh"]["absorbed_longwave_mean"] == pytest.approx(float(got["absorbed_longwave"][2]))
    assert got["turbid"]["absorbed_longwave_mean"] == pytest.approx(float(got["absorbed_longwave"][:2].mean()))


OWNERS = 6


def test_joint_owners_over_a_warm_ground_agree(compared, reference):
    """Six equal leaf cubes 10 m apart, 2 mm above a ground held at 340 K (a prescribed terrain element): the
    owners' longwave, and so their temperatures, take the ground's emission in; the owners are replicates of
    one another."""
    rows = []
    for backend in (compared, reference):
        scene = backend.new_scene()
        domain = joint_canopy(scene, backend.build_turbid_domains, density=0.8, owners=OWNERS, ground=(0.002, 80.0),
                              spacing=10.0)
        owners = [turbid_owner(domain["domain_id"], k, absorbed_shortwave_sunlit=200.0, absorbed_shortwave_shaded=40.0,
                               sensible_derivative=30.0) for k in range(OWNERS)]
        ground = {"representation": 2, "mode": 0, "dynamic": 0, "initial_temperature": 340.0,
                  "initial_temperature_sunlit": 340.0, "initial_temperature_shaded": 340.0}
        ground_primitives = np.array([12 * OWNERS, 12 * OWNERS + 1], np.uint32)
        result = joint(backend, scene, joint_request(
            owners + [ground], terrain_primitive_indices=ground_primitives, sky_lw_radiance=90.0, rays_per_element=256,
            max_depth=3, max_iterations=100, convergence_tolerance=0.02, energy_tolerance=1.0))
        assert result["converged"]
        rows.append(np.column_stack([result[k][:OWNERS] for k in ("temperature", "temperature_sunlit",
                                                                  "temperature_shaded", "absorbed_longwave")]))
    a, b = from_replicates(rows[0]), from_replicates(rows[1])
    assert_agree(a, b, "owners over a warm ground")
