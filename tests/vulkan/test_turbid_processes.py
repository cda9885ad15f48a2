"""Resident Turbid radiation, static physiology and energy balance on Vulkan: the energy balance closed per
sample, the residency counters of a chain of processes, refusals before any device work, and the passive
source contract's identity (the agreement of the processes with the CPU, and their commit checkpoints, are
tested in tests/backends)."""
import math
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
from turbid_fixtures import energy_contract  # noqa: E402
from turbid_scenes import ResidentDomain, physiology_contract, radiation_contract, turbid_scene  # noqa: E402

NO_FALLBACK = ". No fallback was performed."
STALE_STATE = "Stale TurbidState token belongs to another scene/domain or revision" + NO_FALLBACK


def exact(message):
    return "^" + message.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)") + "$"


def vulkan_backend(context, trace_shader, shader_dir, kind, budget):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    request = turbid_scene(scene, kind)
    artifact = str(shader_dir / "turbid_sampling.spv")
    return ResidentDomain("vulkan", scene, request, budget,
                          lambda batch: vorn_gpu._build_turbid_domains_vulkan(context, scene, artifact, batch))


@pytest.fixture
def vulkan(context, trace_shader, shader_dir):
    return vulkan_backend(context, trace_shader, shader_dir, "transparent", 32)


def test_energy_balance_closes_per_sample(context, trace_shader, shader_dir):
    vulkan = vulkan_backend(context, trace_shader, shader_dir, "crown", 32)
    radiation = vulkan.run("radiation_field", radiation_contract())
    contract = energy_contract(radiation["state_token"])
    result = vulkan.run("energy_balance", contract)
    assert result["groups"][0]["converged"] == vulkan.domain["sample_count"]
    fields = ["absorbed_sw_direct", "absorbed_lw_top", "emitted_longwave", "sensible_heat", "latent_heat",
              "temperature"]
    values = vulkan.samples(result["state_token"], fields)
    owner = contract["owners"][0]
    for side in ("sunlit", "shaded"):
        v = {f: values[f][side].astype(np.float64) for f in fields}
        residual = (v["absorbed_sw_direct"] + v["absorbed_lw_top"] - v["emitted_longwave"] - v["sensible_heat"]
                    - v["latent_heat"] - owner["ground_heat"])
        # One Newton tolerance of temperature times the balance's slope (below 40 W m-2 K-1 here), plus the
        # single-precision rounding of the terms.
        scale = v["absorbed_sw_direct"] + v["absorbed_lw_top"] + v["emitted_longwave"]
        assert np.all(np.abs(residual) <= 40 * contract["newton_tolerance"] + 1e-6 * scale), side
        emitted = owner["emissivity"] * owner["sidedness"] * 5.6703744e-8 * v["temperature"] ** 4
        np.testing.assert_allclose(v["emitted_longwave"], emitted, rtol=1e-5)


def state_residency(scene):
    return vorn_gpu._debug_turbid_state_residency_vulkan(scene)


def test_residency_counters_follow_the_chain(vulkan):
    radiation = vulkan.run("radiation_field", radiation_contract())
    r = state_residency(vulkan.scene)
    assert [(s["state_id"], s["state_revision"], s["buffer_generation_id"]) for s in r["states"]] == [
        (radiation["state_token"]["state_id"], 1, 1)]
    expected = {"allocation_count": 4, "upload_count": 0, "free_count": 0, "generation_count": 1, "commit_count": 1,
                "aggregate_download_count": 1, "sample_download_count": 0, "device_reduction_count": 1}
    assert {k: r[k] for k in expected} == expected
    # Static physiology replaces the state (same id, next revision): two buffers made, the radiation
    # state's two released and counted, its spectra kept with the new entry.
    static = vulkan.run("static_physiology", physiology_contract(radiation["state_token"]))
    assert (static["state_token"]["state_id"], static["state_token"]["state_revision"]) == (
        radiation["state_token"]["state_id"], 2)
    expected.update(allocation_count=6, free_count=2, generation_count=2, commit_count=2, aggregate_download_count=2,
                    device_reduction_count=2)
    r = state_residency(vulkan.scene)
    assert {k: r[k] for k in expected} == expected
    energy = vulkan.run("energy_balance", energy_contract(static["state_token"], max_iterations=3))
    expected.update(allocation_count=8, free_count=4, generation_count=3, commit_count=3, aggregate_download_count=3,
                    device_reduction_count=3)
    r = state_residency(vulkan.scene)
    assert {k: r[k] for k in expected} == expected
    assert r["states"] == [{"state_id": energy["state_token"]["state_id"], "domain_id": vulkan.domain["domain_id"],
                            "state_revision": 3, "buffer_generation_id": 3}]
    # A new radiation revision releases all four buffers of the entry it replaces, the spectra that entry
    # took over included.
    vulkan.run("radiation_field", radiation_contract())
    assert state_residency(vulkan.scene)["free_count"] == 4 + 4


def test_result_dicts(vulkan):
    radiation = vulkan.run("radiation_field", radiation_contract())
    assert list(radiation) == ["state_token", "wavelengths", "units", "diagnostics", "groups", "backend", "workflow",
                               "executor", "native"]
    assert (radiation["backend"], radiation["workflow"], radiation["executor"], radiation["units"]) == (
        "vulkan", "turbid_radiation_field", "vulkan.slang.turbid_radiation", "W m-2 leaf area")
    assert radiation["wavelengths"].dtype == np.float32 and radiation["wavelengths"].tolist() == [450.0, 650.0, 860.0]
    token = radiation["state_token"]
    assert (token["stage"], token["backend"], token["executor"]) == ("radiation", "vulkan", "vulkan.slang.turbid_radiation")
    group = radiation["groups"][0]
    assert (group["support"], len(group["absorbed_sw_direct"])) == (vulkan.domain["sample_count"], 3)
    static = vulkan.run("static_physiology", physiology_contract(token))
    assert list(static) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert static["executor"] == "vulkan.slang.turbid_static_physiology"
    assert list(static["groups"][0]["fields"]) == ["an", "gs", "ci", "phi_f"]
    # The static state holds the owner's temperatures and no heat fluxes.
    values = vulkan.samples(static["state_token"], ["temperature", "sensible_heat"])
    np.testing.assert_array_equal(values["temperature"]["sunlit"], np.float32(298.15))
    np.testing.assert_array_equal(values["temperature"]["shaded"], np.float32(296.15))
    assert not values["sensible_heat"]["sunlit"].any()
    energy = vulkan.run("energy_balance", energy_contract(static["state_token"], max_iterations=2))
    assert energy["executor"] == "vulkan.slang.turbid_energy_balance"
    assert list(energy["groups"][0]["fields"]) == ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat",
                                                   "emitted_longwave"]


def test_static_physiology_keeps_the_radiation_blocks(vulkan):
    radiation = vulkan.run("radiation_field", radiation_contract())
    fields = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar"]
    before = vulkan.samples(radiation["state_token"], fields)
    static = vulkan.run("static_physiology", physiology_contract(radiation["state_token"], active=0))
    after = vulkan.samples(static["state_token"], fields + ["an", "gs", "ci", "phi_f"])
    for f in fields:
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(after[f][side], before[f][side])
    # an inactive owner: prescribed temperatures, no photosynthesis, every sample converged
    assert not any(after[f][side].any() for f in ("an", "gs", "ci", "phi_f") for side in ("sunlit", "shaded"))
    assert static["groups"][0]["converged"] == vulkan.domain["sample_count"]


def test_dark_leaves_respire_at_the_intercept(vulkan):
    radiation = vulkan.run("radiation_field", radiation_contract(sun=0.0, sky=0.0))
    temperature, rd25, g0 = 303.0, 1.5, 0.03
    result = vulkan.run("static_physiology", physiology_contract(radiation["state_token"], temperature, rd25=rd25,
                                                                 ball_berry_intercept=g0))
    rd = rd25 * math.exp(46390 * (temperature - 298.15) / (8.314 * 298.15 * temperature))
    values = vulkan.samples(result["state_token"], ["an", "gs", "ci"])
    np.testing.assert_allclose(values["an"]["sunlit"], -rd, rtol=1e-5)
    np.testing.assert_allclose(values["gs"]["shaded"], g0, rtol=1e-6)
    np.testing.assert_allclose(values["ci"]["sunlit"], 400.0, rtol=1e-6)


@pytest.mark.parametrize("process, stage, message", [
    ("static_physiology", "energy_balance", "StaticPhysiology requires a radiation-stage token"),
    ("static_physiology", "static_physiology", "StaticPhysiology requires a radiation-stage token"),
    ("energy_balance", "energy_balance", "TurbidEnergyBalance requires a radiation- or static-physiology-stage token"),
])
def test_wrong_stage_tokens_are_refused_before_device_work(context, trace_shader, shader_dir, process, stage, message):
    vulkan = vulkan_backend(context, trace_shader, shader_dir, "transparent", 16)
    token = dict(vulkan.run("radiation_field", radiation_contract())["state_token"], stage=stage)
    contract = physiology_contract(token) if process == "static_physiology" else energy_contract(token)
    # Unbuilt, the scene could not trace: the contract is refused first.
    vulkan.scene.add_instance(0, 5.0, 0.0, 0.0)
    before = state_residency(vulkan.scene)
    with pytest.raises(ValueError, match=exact(message)):
        vulkan.run(process, contract)
    assert state_residency(vulkan.scene) == before


def test_prerequisites_are_refused_before_device_work(context, trace_shader, shader_dir):
    vulkan = vulkan_backend(context, trace_shader, shader_dir, "transparent", 16)
    radiation = vulkan.run("radiation_field", radiation_contract())
    token = radiation["state_token"]
    with pytest.raises(ValueError, match=exact("Stale TurbidDomain handle belongs to another scene/domain" + NO_FALLBACK)):
        vorn_gpu._execute_turbid_radiation_field_vulkan(vulkan.scene, vulkan.domain["domain_id"] + 99,
                                                        radiation_contract())
    # a newer state of the domain makes the older token stale
    static = vulkan.run("static_physiology", physiology_contract(token))
    with pytest.raises(ValueError, match=exact(STALE_STATE)):
        vulkan.run("energy_balance", energy_contract(token))
    before = state_residency(vulkan.scene)
    vulkan.scene.add_instance(0, 5.0, 0.0, 0.0)  # unbuilt again
    for process, contract, workflow in [
            ("radiation_field", radiation_contract(), "Turbid radiation"),
            ("static_physiology", physiology_contract(dict(token, state_revision=2, stage="radiation")),
             "Turbid static physiology"),
            ("energy_balance", energy_contract(static["state_token"]), "Turbid energy balance")]:
        with pytest.raises(RuntimeError, match=exact(f"Vulkan {workflow} requires a built optical scene" + NO_FALLBACK)):
            vulkan.run(process, contract)
    assert state_residency(vulkan.scene) == before


def test_passive_source_contract_identity_and_reserved_mode(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    result = vorn_gpu._test_passive_source_contract_vulkan(scene, 0, 2.5, 7.0, 0.25)
    assert (result["backend"], result["executor"]) == ("vulkan", "vulkan.cpp.passive_source_contract")
    with pytest.raises(ValueError, match="^reserved passive source mode$"):
        vorn_gpu._test_passive_source_contract_vulkan(scene, 3, 2.5, 7.0, 0.25)
