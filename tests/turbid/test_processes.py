"""Turbid radiation, static physiology and energy balance on the CPU backend: physics against independent
evaluations, the transaction rules (stale tokens, injected failures) and the result dicts."""
import math

import numpy as np
import pytest
from scipy.optimize import brentq

import vorn_gpu
from turbid_fixtures import component, config, cube_mesh, energy_contract, request_of, two_cube_request

LEAF_ANGLE_TYPE = {"spherical": 0, "planophile": 1, "erectophile": 2}
G_NADIR = {"planophile": 8 / (3 * math.pi), "spherical": 0.5, "erectophile": 4 / (3 * math.pi)}
STALE_STATE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
STALE_DOMAIN = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
SIGMA = 5.6703744e-8


def exact(message):
    return "^" + message.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)") + "$"


def cube_scene(lad="spherical", density=1e-3, budget=256):
    """A unit cube of leaves, medium 0 behind instance 0, and its resident Turbid domain."""
    scene = vorn_gpu.EmbreeSceneManager()
    v, t = cube_mesh()
    scene.upload_spectral_params(np.array([0.1], np.float32))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(v, np.zeros((0, 3), np.float32), t.astype(np.int32), 0))
    scene.set_optical_turbid_media([density], [LEAF_ANGLE_TYPE[lad]], [1], [0.1], [0])
    scene.build()
    request = request_of(v, t, [component(lad=lad, leaf_area_density=density)])
    domain = vorn_gpu._build_turbid_domains_embree(scene, [{"request": request, "config": config(sample_budget=budget)}])[0]
    return scene, domain


def radiation_contract(sun=1000.0, sky=0.0, wavelengths=(550.0,), rays=4, optics=(0.1, 0.1, 0.1), **extra):
    b = len(wavelengths)
    c = {"contract_revision": 1, "workflow_revision": 1, "wavelengths": list(wavelengths), "band_widths": [10.0] * b,
         "direct_irradiance": [sun] * b, "sky_radiance": [sky] * b, "sun_direction": [0.0, 0.0, 1.0],
         "rays_per_sample": rays, "max_depth": 4, "seed": 3,
         "owners": [{"instance_id": 1, "component_id": 1, "medium_id": 101, "transport_medium_id": 0,
                     "transport_instance_id": 0, "reflectance": [optics[0]] * b,
                     "back_reflectance": [optics[1]] * b, "transmittance": [optics[2]] * b}]}
    c.update(extra)
    return c


def physiology_contract(token, temperature=298.15, **owner):
    o = {"vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.2, "ball_berry_slope": 9.0, "ball_berry_intercept": 0.02,
         "quantum_yield": 0.02, "active": 1, "fluorescent": 1, "temperature_sunlit": temperature,
         "temperature_shaded": temperature, "co2": 400.0, "relative_humidity": 0.6}
    o.update(owner)
    return {"contract_revision": 1, "workflow_revision": 1, "radiation_token": token, "max_iterations": 50,
            "tolerance": 1e-3, "owners": [o]}


def sample_values(scene, domain, token, fields):
    ids = vorn_gpu._debug_turbid_domain_samples_embree(scene, domain["domain_id"])["sample_id"]
    return vorn_gpu._aggregate_turbid_state_embree(scene, token, fields, "samples", list(ids))["samples"]


def residency(scene):
    return vorn_gpu._debug_turbid_state_residency_embree(scene)


@pytest.mark.parametrize("lad", ["planophile", "spherical", "erectophile"])
def test_direct_sun_absorbed_per_leaf_area_follows_the_projection(lad):
    scene, domain = cube_scene(lad, density=1e-2, budget=4096)
    result = vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_contract())
    group = result["groups"][0]
    assert group["support"] == domain["sample_count"]
    assert group["absorbed_sw_direct"][0] == pytest.approx(0.8 * 1000.0 * G_NADIR[lad], rel=0.01)


def test_sky_only_diffuse_absorption_matches_an_independent_evaluation():
    sky, rays = 20.0, 8
    scene, domain = cube_scene(density=1e-3, budget=128)
    result = vorn_gpu._execute_turbid_radiation_field_embree(
        scene, domain["domain_id"], radiation_contract(sun=0.0, sky=sky, rays=rays))
    group = result["groups"][0]
    # Without a ground an escaping ray sees the sky above the horizon alone: a face of normal n receives
    # pi L (1 + n_z) / 2, so the two faces of any leaf pi L together, attenuated by at most exp(-G lad sqrt(3))
    # through the cube; both faces absorb 1 - R - T. Which of a face's cosine-weighted rays point up is
    # binomial: the two faces' sum has at most the variance (pi L)^2 / 2 per ray.
    expected = 0.8 * math.pi * sky
    attenuation = 0.5 * 1e-3 * math.sqrt(3)
    n = domain["sample_count"] * rays
    standard_error = expected * math.sqrt((0.5 + attenuation * (1 - attenuation)) / n)
    assert abs(group["absorbed_sw_diffuse"][0] - expected) <= 4 * standard_error + expected * attenuation
    # no sun: the sunlit total is the diffuse part alone
    assert group["absorbed_sw_direct"][0] == pytest.approx(group["absorbed_sw_diffuse"][0], rel=1e-6)


def test_identical_radiation_calls_give_identical_results():
    """Dense scattering leaves: every ray's path depends on its draws, and the workers take the samples in no
    fixed order. Two identical calls agree bit for bit, in the groups and sample by sample."""
    scene, domain = cube_scene(density=2.0, budget=512)
    contract = radiation_contract(sun=800.0, sky=30.0, wavelengths=(450.0, 650.0), rays=8, optics=(0.3, 0.2, 0.3))
    runs = []
    for _ in range(2):
        result = vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], contract)
        fields = ["absorbed_sw_direct", "absorbed_sw_top", "apar"]
        runs.append((result["groups"][0], sample_values(scene, domain, result["state_token"], fields)))
    (groups, samples), (again, samples_again) = runs
    for key in ("p_sun", "absorbed_sw_direct", "absorbed_sw_diffuse"):
        np.testing.assert_array_equal(groups[key], again[key])
    for field in fields:
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(samples[field][side], samples_again[field][side])


def test_radiation_result_dict_and_par_bands():
    scene, domain = cube_scene()
    # black leaves: nothing is scattered, so every band's sunlit total is the same direct sun
    contract = radiation_contract(wavelengths=(399.9, 400.0, 700.0, 700.1), optics=(0.0, 0.0, 0.0))
    result = vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], contract)
    assert list(result) == ["state_token", "wavelengths", "units", "diagnostics", "groups", "backend", "workflow",
                            "executor", "native"]
    assert (result["units"], result["diagnostics"], result["executor"], result["native"]) == (
        "W m-2 leaf area", "components", "embree.cpp.turbid_radiation", True)
    assert result["wavelengths"].dtype == np.float32
    np.testing.assert_array_equal(result["wavelengths"], np.array(contract["wavelengths"], np.float32))
    token = result["state_token"]
    assert (token["stage"], token["workflow"]) == ("radiation", "turbid_radiation_field")
    group = result["groups"][0]
    assert list(group) == ["instance_id", "component_id", "leaf_area", "support", "p_sun", "absorbed_sw_direct",
                           "absorbed_sw_diffuse"]
    assert len(group["absorbed_sw_direct"]) == len(group["absorbed_sw_diffuse"]) == 4
    values = sample_values(scene, domain, token, ["absorbed_sw_direct", "apar", "temperature", "an"])
    # only 400 and 700 nm count as PAR; the sunlit totals of the four bands are equal
    lit = values["absorbed_sw_direct"]["sunlit"]
    photons = (lit / 4) * (400e-9 + 700e-9) / 0.119626565638697 * 1e6
    np.testing.assert_allclose(values["apar"]["sunlit"], photons, rtol=1e-4)
    assert not values["temperature"]["sunlit"].any() and not values["an"]["shaded"].any()


def test_static_physiology_without_par_respires_at_the_intercept():
    scene, domain = cube_scene()
    radiation = vorn_gpu._execute_turbid_radiation_field_embree(
        scene, domain["domain_id"], radiation_contract(sun=0.0, sky=0.0))
    temperature, rd25, g0 = 303.0, 1.5, 0.03
    result = vorn_gpu._execute_turbid_static_physiology_embree(
        scene, domain["domain_id"],
        physiology_contract(radiation["state_token"], temperature, rd25=rd25, ball_berry_intercept=g0))
    assert list(result) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert list(result["groups"][0]["fields"]) == ["an", "gs", "ci", "phi_f"]
    rd = rd25 * math.exp(46390 * (temperature - 298.15) / (8.314 * 298.15 * temperature))
    values = sample_values(scene, domain, result["state_token"], ["an", "gs", "ci"])
    for side in ("sunlit", "shaded"):
        np.testing.assert_allclose(values["an"][side], -rd, rtol=1e-5)
        np.testing.assert_allclose(values["gs"][side], g0, rtol=1e-6)
        np.testing.assert_allclose(values["ci"][side], 400.0, rtol=1e-6)
    assert result["groups"][0]["converged"] == domain["sample_count"]


def leaf_root(absorbed, owner, contract):
    def balance(t):
        es = 610.78 * math.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))
        return (absorbed - owner["emissivity"] * owner["sidedness"] * SIGMA * t ** 4
                - owner["sensible_derivative"] * (t - contract["air_temperature"])
                - owner["latent_coefficient"] * (es - contract["vapor_pressure"]) - owner["ground_heat"])
    return brentq(balance, 200.0, 350.0, xtol=1e-6)


@pytest.mark.parametrize("source_stage", ["radiation", "static_physiology"])
def test_energy_balance_converges_to_the_root_for_either_damping(source_stage):
    scene, domain = cube_scene(budget=64)
    temperatures = {}
    for damping in (0.5, 1.0):
        # a domain holds one current state: publish the source again before each run
        token = vorn_gpu._execute_turbid_radiation_field_embree(
            scene, domain["domain_id"], radiation_contract(sun=0.0, sky=40.0))["state_token"]
        if source_stage == "static_physiology":
            token = vorn_gpu._execute_turbid_static_physiology_embree(
                scene, domain["domain_id"], physiology_contract(token))["state_token"]
        contract = energy_contract(token, damping)
        result = vorn_gpu._execute_turbid_energy_balance_embree(scene, domain["domain_id"], contract)
        group = result["groups"][0]
        assert list(group["fields"]) == ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat",
                                         "emitted_longwave"]
        assert group["converged"] == domain["sample_count"]
        values = sample_values(scene, domain, result["state_token"], ["absorbed_sw_direct", "absorbed_lw_top",
                                                                      "absorbed_lw_bottom", "temperature"])
        owner = contract["owners"][0]
        for side in ("sunlit", "shaded"):
            assert not values["absorbed_lw_bottom"][side].any()
            absorbed = values["absorbed_sw_direct"][side] + values["absorbed_lw_top"][side]
            roots = np.array([leaf_root(a, owner, contract) for a in absorbed])
            np.testing.assert_allclose(values["temperature"][side], roots, atol=0.01)
        temperatures[damping] = group["fields"]["temperature"]["mean"]
    assert abs(temperatures[0.5] - temperatures[1.0]) < 0.05


def two_owner_scene():
    scene = vorn_gpu.EmbreeSceneManager()
    scene.upload_spectral_params(np.array([0.1], np.float32))
    scene.add_material(0, 0)
    request = two_cube_request()
    for k in range(2):
        v, t = cube_mesh(origin=(2.0 * k, 0.0, 0.0))
        scene.add_instance(scene.add_mesh(v, np.zeros((0, 3), np.float32), t.astype(np.int32), 0))
        request["components"][k]["leaf_area_density"] = 1e-3
    scene.set_optical_turbid_media([1e-3], [0], [1], [0.1], [0])
    scene.build()
    domain = vorn_gpu._build_turbid_domains_embree(scene, [{"request": request, "config": config(sample_budget=16)}])[0]
    return scene, domain


def test_inactive_owner_keeps_its_prescribed_state():
    scene, domain = two_owner_scene()
    contract = radiation_contract(sky=30.0)
    contract["owners"].append(dict(contract["owners"][0], instance_id=2, medium_id=102, transport_instance_id=1))
    radiation = vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], contract)
    assert [g["support"] for g in radiation["groups"]] == [16, 16]
    physiology = physiology_contract(radiation["state_token"], 300.0)
    physiology["owners"].append(dict(physiology["owners"][0], active=0, temperature_sunlit=310.0,
                                     temperature_shaded=305.0))
    static = vorn_gpu._execute_turbid_static_physiology_embree(scene, domain["domain_id"], physiology)
    values = sample_values(scene, domain, static["state_token"], ["an", "gs", "ci", "phi_f", "temperature"])
    assert not values["an"]["sunlit"][16:].any() and not values["phi_f"]["shaded"][16:].any()
    assert (values["an"]["sunlit"][:16] > 0).all()  # sunlit, active
    np.testing.assert_array_equal(values["temperature"]["sunlit"][16:], 310.0)
    energy = energy_contract(static["state_token"], max_iterations=50)
    energy["owners"].append(dict(energy["owners"][0], active=0, transport_instance_id=1))
    result = vorn_gpu._execute_turbid_energy_balance_embree(scene, domain["domain_id"], energy)
    assert [g["converged"] for g in result["groups"]] == [16, 16]
    values = sample_values(scene, domain, result["state_token"], ["temperature", "absorbed_lw_top", "sensible_heat",
                                                                  "latent_heat", "emitted_longwave"])
    for side, prescribed in (("sunlit", 310.0), ("shaded", 305.0)):
        np.testing.assert_array_equal(values["temperature"][side][16:], prescribed)
        for field in ("sensible_heat", "latent_heat", "emitted_longwave"):
            assert not values[field][side][16:].any()
        assert (values["absorbed_lw_top"][side][16:] > 0).all()
        assert (values["emitted_longwave"][side][:16] > 0).all()


def test_tokens_chain_and_go_stale():
    scene, domain = cube_scene(budget=64)
    first = vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_contract())
    physiology = vorn_gpu._execute_turbid_static_physiology_embree(
        scene, domain["domain_id"], physiology_contract(first["state_token"]))
    vorn_gpu._execute_turbid_energy_balance_embree(scene, domain["domain_id"], energy_contract(physiology["state_token"], max_iterations=3))
    before = residency(scene)
    # a newer state of the domain replaced the radiation state: its token is stale for both processes
    with pytest.raises(ValueError, match=exact(STALE_STATE)):
        vorn_gpu._execute_turbid_static_physiology_embree(scene, domain["domain_id"], physiology_contract(first["state_token"]))
    with pytest.raises(ValueError, match=exact(STALE_STATE)):
        vorn_gpu._execute_turbid_energy_balance_embree(scene, domain["domain_id"], energy_contract(first["state_token"]))
    assert residency(scene) == before


@pytest.mark.parametrize("process, token_stage, message", [
    ("static", "static_physiology", "StaticPhysiology requires a radiation-stage token"),
    ("energy", "energy_balance", "TurbidEnergyBalance requires a radiation- or static-physiology-stage token"),
])
def test_wrong_stage_tokens_are_refused(process, token_stage, message):
    scene, domain = cube_scene(budget=32)
    token = dict(vorn_gpu._execute_turbid_radiation_field_embree(
        scene, domain["domain_id"], radiation_contract())["state_token"], stage=token_stage)
    run, contract = ((vorn_gpu._execute_turbid_static_physiology_embree, physiology_contract(token)) if process == "static"
                     else (vorn_gpu._execute_turbid_energy_balance_embree, energy_contract(token)))
    with pytest.raises(ValueError, match=exact(message)):
        run(scene, domain["domain_id"], contract)


@pytest.mark.parametrize("process", ["radiation", "static_physiology", "energy_balance"])
@pytest.mark.parametrize("stage", ["state_packaging", "derived_prune_stage"])
def test_injected_commit_failures_leave_states_and_counters(stage, process):
    scene, domain = cube_scene(budget=32)
    token = vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_contract())["state_token"]
    run, contract = {
        "radiation": (vorn_gpu._execute_turbid_radiation_field_embree, radiation_contract(sun=500.0)),
        "static_physiology": (vorn_gpu._execute_turbid_static_physiology_embree, physiology_contract(token)),
        "energy_balance": (vorn_gpu._execute_turbid_energy_balance_embree, energy_contract(token, max_iterations=3)),
    }[process]
    before = residency(scene)
    vorn_gpu._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError, match=exact("Injected Embree Turbid commit failure: " + stage)):
        run(scene, domain["domain_id"], contract)
    assert residency(scene) == before
    result = run(scene, domain["domain_id"], contract)  # the failure fired once; the same call now commits
    after = residency(scene)
    assert after["aggregate_download_count"] == before["aggregate_download_count"] + 1
    assert after["commit_count"] == before["commit_count"] + 1
    assert after["states"][0]["state_revision"] == result["state_token"]["state_revision"] == 2


def test_executor_preconditions():
    scene, domain = cube_scene(budget=32)
    with pytest.raises(ValueError, match=exact(STALE_DOMAIN)):
        vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"] + 1000, radiation_contract())
    # a ray budget the tracer's signed 32-bit count cannot hold is refused, not wrapped to nothing traced
    with pytest.raises(ValueError, match=exact("Turbid radiation rays per sample exceeds native device indexing")):
        vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_contract(rays=2 ** 31))
    bare = vorn_gpu.EmbreeSceneManager()
    v, t = cube_mesh()
    request = request_of(v, t, [component()])
    other = vorn_gpu._build_turbid_domains_embree(bare, [{"request": request, "config": config(sample_budget=16)}])[0]
    with pytest.raises(RuntimeError, match=exact(
            "Embree Turbid radiation requires a built optical scene. No fallback was performed.")):
        vorn_gpu._execute_turbid_radiation_field_embree(bare, other["domain_id"], radiation_contract())
    assert residency(bare)["aggregate_download_count"] == 0


@pytest.mark.parametrize("change, message", [
    ({"sun_direction": [0.0, 0.0, 1.0001]}, "Turbid radiation sun direction must be normalized"),
    ({"wavelengths": [500.0, 500.0], "band_widths": [1.0, 1.0], "direct_irradiance": [1.0, 1.0],
      "sky_radiance": [0.0, 0.0]}, None),
    ({"contract_revision": 2}, "unsupported Turbid process contract revision"),
    ({"owners": []}, "Turbid radiation owners must match domain components"),
])
def test_radiation_contract_errors(change, message):
    scene, domain = cube_scene(budget=16)
    contract = radiation_contract()
    contract.update(change)
    if message is None:  # two bands with one-band owners: the reader refuses the owner arrays first
        with pytest.raises(ValueError, match=exact("owner reflectance must be a one-dimensional float array")):
            vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], contract)
        return
    with pytest.raises(ValueError, match=exact(message)):
        vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], contract)


def test_transport_medium_outside_the_scene():
    scene, domain = cube_scene(budget=16)
    contract = radiation_contract()
    contract["owners"][0]["transport_medium_id"] = 1
    with pytest.raises(ValueError, match=exact("Turbid transport medium ID is not resident in the scene")):
        vorn_gpu._execute_turbid_radiation_field_embree(scene, domain["domain_id"], contract)
