"""Every commit checkpoint of the device-resident Turbid tables, armed in turn on every backend that keeps
them on a device: a domain extension, a state publication, a field build and each resident process that
fails at any checkpoint leaves the tables, their counters and the resident handles as they were, and the
disarmed call then commits. (The CPU's own checkpoints are tested in tests/turbid.)"""
import re

import numpy as np
import pytest

from turbid_fixtures import config, cube_request, energy_contract
from turbid_scenes import ResidentDomain, physiology_contract, radiation_contract, turbid_scene
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]
DOMAIN_STAGES = ["packaging", "derived_prune_stage", "allocation:1", "allocation:2", "upload:1", "upload:2",
                 "table_stage", "table_replace", "removal"]
STATE_STAGES = ["state_packaging", "derived_prune_stage", "state_allocation:1", "state_allocation:2",
                "state_upload:1", "state_upload:2", "state_table_stage", "state_table_replace", "state_removal"]
FIELD_STAGES = ["field_packaging", "field_allocation:1", "field_allocation:2", "field_allocation:3",
                "field_upload:1", "field_upload:2", "field_assembly", "field_allocation:4", "field_upload:3",
                "field_table_stage", "field_table_replace", "field_removal"]
PROCESS_STAGES = ["state_packaging", "derived_prune_stage", "state_table_stage", "state_table_replace",
                  "state_removal"]
CHANNELS = {"source": "temperature", "direct": "an", "diffuse": "gs"}
BUDGET = 10**7
STALE_FIELD = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."


def injected(backend, stage):
    return "^" + re.escape(f"Injected {backend.label} Turbid commit failure: {stage}") + "$"


def random_state(rng, n, spread=1.0, converged=None):
    def side():
        values = {f: rng.normal(300.0 if f == "temperature" else 0.0, spread, n).astype(np.float32) for f in FIELDS}
        values["converged"] = (rng.integers(0, 2, n) if converged is None else np.full(n, converged)).astype(np.uint8)
        return values
    return {"p_sun": rng.uniform(0, 1, n).astype(np.float32), "sunlit": side(), "shaded": side()}


def live_buffers(counters):
    return counters["allocation_count"] - counters["free_count"]


def resident_state(backend, scene, rng, budget=0, batch=False, **state):
    """A cube's domain and a random state of it; a batch build also relates the scene to the domain's owner,
    as its fields need."""
    if batch:
        description = {"request": cube_request(), "config": config(sample_budget=budget)}
        domain = backend.build_turbid_domains(scene, [description])[0]
    else:
        domain = backend.build_turbid_domain(scene, cube_request(), config(sample_budget=budget))
    token = backend.turbid("build_turbid_state", scene, domain["domain_id"],
                           random_state(rng, domain["sample_count"], **state))
    return domain, token


def unchanged_part(backend, scene, domain_id):
    """What a failed domain or state commit must leave: entries, generations, commits, live buffers, host
    revisions."""
    d = backend.turbid("debug_turbid_residency", scene)
    s = backend.turbid("debug_turbid_state_residency", scene)
    return (d["domains"], d["counters"]["generation_count"], d["counters"]["commit_count"], live_buffers(d["counters"]),
            s["states"], s["generation_count"], s["commit_count"], live_buffers(s),
            backend.turbid("turbid_domain_revisions", scene, domain_id))


def test_every_domain_checkpoint_leaves_the_scene_as_it_was(each_device):
    scene = each_device.new_scene()
    domain, _ = resident_state(each_device, scene, np.random.default_rng(4))
    domain_id = domain["domain_id"]
    before = unchanged_part(each_device, scene, domain_id)
    for stage in DOMAIN_STAGES:
        each_device.turbid("set_turbid_commit_failure", scene, stage)
        with pytest.raises(RuntimeError, match=injected(each_device, stage)):
            each_device.extend_turbid_samples(scene, domain_id, config(sample_budget=1024))
        assert unchanged_part(each_device, scene, domain_id) == before, stage
    # Disarmed, the extension commits; the state derived from the old samples leaves with its buffers.
    frees = each_device.turbid("debug_turbid_state_residency", scene)["free_count"]
    each_device.extend_turbid_samples(scene, domain_id, config(sample_budget=1024))
    assert each_device.turbid("debug_turbid_residency", scene)["domains"][0]["resident_revision"] == 2
    states = each_device.turbid("debug_turbid_state_residency", scene)
    assert states["states"] == [] and states["free_count"] == frees + 2


def test_every_state_checkpoint_leaves_the_scene_as_it_was(each_device):
    scene = each_device.new_scene()
    rng = np.random.default_rng(5)
    domain, token = resident_state(each_device, scene, rng)
    changed = random_state(rng, domain["sample_count"])
    before = unchanged_part(each_device, scene, domain["domain_id"])
    for stage in STATE_STAGES:
        each_device.turbid("set_turbid_commit_failure", scene, stage)
        with pytest.raises(RuntimeError, match=injected(each_device, stage)):
            each_device.turbid("build_turbid_state", scene, domain["domain_id"], changed)
        assert unchanged_part(each_device, scene, domain["domain_id"]) == before, stage
        # The resident token still works.
        each_device.turbid("aggregate_turbid_state", scene, token, ["temperature"], "components", None)
    frees = each_device.turbid("debug_turbid_state_residency", scene)["free_count"]
    republished = each_device.turbid("build_turbid_state", scene, domain["domain_id"], changed)
    assert (republished["state_id"], republished["state_revision"]) == (token["state_id"], 2)
    states = each_device.turbid("debug_turbid_state_residency", scene)
    assert states["states"][0]["buffer_generation_id"] == 2 and states["free_count"] == frees + 2
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        each_device.turbid("aggregate_turbid_state", scene, token, ["temperature"], "components", None)


def test_every_field_checkpoint_leaves_the_tables_unchanged(each_device):
    scene = each_device.new_scene()
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
    scene.add_instance(0, 0, 0, 0)
    rng = np.random.default_rng(23)
    domain, token = resident_state(each_device, scene, rng, budget=64, batch=True, spread=5.0, converged=1)
    first = each_device.turbid("build_turbid_field", scene, token, CHANNELS, BUDGET)
    points, normals = rng.uniform(0, 1, (3, 3)).astype(np.float32), np.float32([[0, 0, 1]] * 3)
    values = each_device.turbid("lookup_turbid_field", scene, first, points, normals, "source")["values"]

    def residency():
        return each_device.turbid("debug_turbid_field_residency", scene)

    def unchanged():
        r = residency()
        return r["fields"], r["generation_count"], r["commit_count"], live_buffers(r)

    before = unchanged()
    for stage in FIELD_STAGES:
        each_device.turbid("set_turbid_commit_failure", scene, stage)
        with pytest.raises(RuntimeError, match=injected(each_device, stage)):
            each_device.turbid("build_turbid_field", scene, token, CHANNELS, BUDGET // 2)
        assert unchanged() == before, stage
        # The resident field still answers, from its own buffers.
        again = each_device.turbid("lookup_turbid_field", scene, first, points, normals, "source")["values"]
        np.testing.assert_array_equal(again, values)
    # The first build, and the sweep's three failures after the field was assembled and entered.
    assert residency()["device_assembly_count"] == 4
    second = each_device.turbid("build_turbid_field", scene, token, CHANNELS, BUDGET // 2)
    assert (second["field_id"], second["field_revision"]) == (first["field_id"], 2)
    after = residency()
    assert after["fields"][0]["buffer_generation_id"] == 2 and live_buffers(after) == 4
    with pytest.raises(ValueError, match="^" + re.escape(STALE_FIELD) + "$"):
        each_device.turbid("lookup_turbid_field", scene, first, points, normals, "source")
    # a republished state leaves no field derived from the old one
    each_device.turbid("build_turbid_state", scene, domain["domain_id"], random_state(rng, domain["sample_count"]))
    assert residency()["fields"] == []


@pytest.mark.parametrize("process", ["radiation_field", "static_physiology", "energy_balance"])
def test_every_process_checkpoint_leaves_the_scene_as_it_was(each_device, process):
    scene = each_device.new_scene()
    domain = ResidentDomain(each_device.turbid_suffix, scene, turbid_scene(scene, "transparent"), 32,
                            lambda batch: each_device.build_turbid_domains(scene, batch), tracer=each_device.tracer)

    def residency():
        return each_device.turbid("debug_turbid_state_residency", scene)

    token = domain.run("radiation_field", radiation_contract())["state_token"]
    contract = {"radiation_field": radiation_contract(seed=9), "static_physiology": physiology_contract(token),
                "energy_balance": energy_contract(token, max_iterations=2)}[process]
    before = residency()
    for stage in PROCESS_STAGES:
        each_device.turbid("set_turbid_commit_failure", scene, stage)
        with pytest.raises(RuntimeError, match=injected(each_device, stage)):
            domain.run(process, contract)
        assert residency() == before, stage
    # the resident state is still the current one
    each_device.turbid("aggregate_turbid_state", scene, token, ["apar"], "components", None)
    before = residency()
    result = domain.run(process, contract)
    assert result["state_token"]["state_revision"] == 2
    assert residency()["commit_count"] == before["commit_count"] + 1
