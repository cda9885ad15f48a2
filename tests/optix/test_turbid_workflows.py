"""The OptiX Turbid functions run whole on the host-emulated device of the test builds (or an NVIDIA device),
against the CPU backend: domains drawn by the native sampling program, every commit checkpoint armed in
turn, state reductions, the device-built field and its lookups. The scenes and helpers are those of the
Vulkan Turbid tests; the resident processes and the joint thermo-physiology are compared with the CPU in
tests/backends."""
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu
from optix_fixtures import PTX_DIR, needs_device

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "vulkan"))
sys.path.insert(0, str(TESTS / "turbid"))
from turbid_fixtures import config, cube_request, two_cube_request  # noqa: E402

pytestmark = needs_device

ARTIFACT = str(PTX_DIR / "turbid_sampling.ptx")
INJECTED = "Injected OptiX Turbid commit failure: "


@pytest.fixture
def scene(context):
    return vorn_gpu.SceneManager(context)


def test_native_samples_are_the_cpu_generators(context, scene):
    cfg = config(sample_budget=512)
    domain = vorn_gpu._build_turbid_domains_optix(context, scene, ARTIFACT, [{"request": two_cube_request(),
                                                                              "config": cfg}])[0]
    cpu = vorn_gpu.EmbreeSceneManager()
    cpu_domain = vorn_gpu._build_turbid_domains_embree(cpu, [{"request": two_cube_request(), "config": cfg}])[0]
    assert domain["sample_count"] == cpu_domain["sample_count"] > 0
    got = vorn_gpu._debug_turbid_domain_samples_optix(scene, domain["domain_id"])
    want = vorn_gpu._debug_turbid_domain_samples_embree(cpu, cpu_domain["domain_id"])
    for key in ("position", "normal", "sample_id"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_every_commit_checkpoint_leaves_the_scene_as_it_was(context, scene):
    from test_turbid_residency import DOMAIN_STAGES, STATE_STAGES, random_state
    rng = np.random.default_rng(4)
    domain = vorn_gpu._build_turbid_domain_optix(context, scene, ARTIFACT, cube_request(), config())
    domain_id = domain["domain_id"]
    token = vorn_gpu._build_turbid_state_optix(scene, domain_id, random_state(rng, domain["sample_count"]))

    def unchanged_part():
        """What a failed commit must leave: entries, generations, commits, live buffers, host revisions."""
        d, s = vorn_gpu._debug_turbid_residency_optix(scene), vorn_gpu._debug_turbid_state_residency_optix(scene)
        c = d["counters"]
        return (d["domains"], c["generation_count"], c["commit_count"], c["allocation_count"] - c["free_count"],
                s["states"], s["generation_count"], s["commit_count"], s["allocation_count"] - s["free_count"],
                vorn_gpu._turbid_domain_revisions_optix(scene, domain_id))

    changed = random_state(rng, domain["sample_count"])
    before = unchanged_part()
    for stage in STATE_STAGES:
        vorn_gpu._set_turbid_commit_failure_optix(scene, stage)
        with pytest.raises(RuntimeError) as raised:
            vorn_gpu._build_turbid_state_optix(scene, domain_id, changed)
        assert str(raised.value) == INJECTED + stage
        assert unchanged_part() == before, stage
        vorn_gpu._aggregate_turbid_state_optix(scene, token, ["temperature"], "components", None)
    for stage in DOMAIN_STAGES:
        vorn_gpu._set_turbid_commit_failure_optix(scene, stage)
        with pytest.raises(RuntimeError) as raised:
            vorn_gpu._extend_turbid_samples_optix(context, scene, ARTIFACT, domain_id, config(sample_budget=1024))
        assert str(raised.value) == INJECTED + stage
        assert unchanged_part() == before, stage
    vorn_gpu._extend_turbid_samples_optix(context, scene, ARTIFACT, domain_id, config(sample_budget=1024))
    assert vorn_gpu._debug_turbid_residency_optix(scene)["domains"][0]["resident_revision"] == 2
    assert vorn_gpu._debug_turbid_state_residency_optix(scene)["states"] == []


def test_state_reductions_equal_the_cpu_backend(context, scene):
    from test_turbid_residency import FIELDS, groups_close, random_state
    rng = np.random.default_rng(6)
    cpu = vorn_gpu.EmbreeSceneManager()
    domain = vorn_gpu._build_turbid_domain_optix(context, scene, ARTIFACT, two_cube_request(), config())
    cpu_domain = vorn_gpu._build_turbid_domain_embree(cpu, two_cube_request(), config())
    state = random_state(rng, domain["sample_count"])
    token = vorn_gpu._build_turbid_state_optix(scene, domain["domain_id"], state)
    cpu_token = vorn_gpu._build_turbid_state_embree(cpu, cpu_domain["domain_id"], state)
    fields = FIELDS[::-1]
    result = vorn_gpu._aggregate_turbid_state_optix(scene, token, fields, "components", None)
    assert result["backend"] == "optix"
    groups_close(result["groups"], vorn_gpu._aggregate_turbid_state_embree(cpu, cpu_token, fields, "components",
                                                                           None)["groups"])
    ids = vorn_gpu._debug_turbid_domain_samples_optix(scene, domain["domain_id"])["sample_id"][[3, 700, 3]].tolist()
    samples = vorn_gpu._aggregate_turbid_state_optix(scene, token, ["an", "gs"], "samples", ids)["samples"]
    cpu_samples = vorn_gpu._aggregate_turbid_state_embree(cpu, cpu_token, ["an", "gs"], "samples", ids)["samples"]
    for name in ("an", "gs"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(samples[name][side], cpu_samples[name][side])


def test_device_field_equals_the_cpu_octree_and_its_lookups(context, scene):
    from test_turbid_fields import BUDGET, CHANNELS, random_state
    rng = np.random.default_rng(21)
    cfg = config(sample_budget=512, max_samples_per_leaf_cell=8)
    state = random_state(rng, 1024)
    domain = vorn_gpu._build_turbid_domains_optix(context, scene, ARTIFACT, [{"request": two_cube_request(),
                                                                              "config": cfg}])[0]
    token = vorn_gpu._build_turbid_state_optix(scene, domain["domain_id"], state)
    cpu = vorn_gpu.EmbreeSceneManager()
    cpu_domain = vorn_gpu._build_turbid_domains_embree(cpu, [{"request": two_cube_request(), "config": cfg}])[0]
    cpu_field = vorn_gpu._build_turbid_field_embree(
        cpu, vorn_gpu._build_turbid_state_embree(cpu, cpu_domain["domain_id"], state), CHANNELS, BUDGET)
    field = vorn_gpu._build_turbid_field_optix(scene, token, CHANNELS, BUDGET)
    d = vorn_gpu._debug_turbid_field_optix(scene, field)
    h = vorn_gpu._debug_turbid_field_embree(cpu, cpu_field)
    for key in ("cell_count", "max_leaf_samples", "ancestor_fallback_count"):
        assert d[key] == h[key], key
    for key in ("morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets"):
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-6)
    points = rng.uniform(0, 1, (300, 3)).astype(np.float32)
    points[150:, 0] += 2
    normals = rng.normal(size=(300, 3)).astype(np.float32)
    for kind, rows in (("source", slice(0, 100)), ("direct", slice(100, 200)), ("diffuse", slice(200, 300))):
        got = vorn_gpu._lookup_turbid_field_optix(scene, field, points[rows], normals[rows], kind)
        want = vorn_gpu._lookup_turbid_field_embree(cpu, cpu_field, points[rows], normals[rows], kind)
        for key in ("matched_depth", "fallback_depth"):
            np.testing.assert_array_equal(got[key], want[key], err_msg=f"{kind} {key}")
        # the kernels' float bin sums may round once differently from the host's
        np.testing.assert_allclose(got["values"], want["values"], rtol=2e-7,
                                   atol=2e-7 * np.abs(want["values"]).max(), err_msg=kind)


@pytest.mark.parametrize("lad", ["spherical", "planophile", "extremophile"])
def test_sampling_diagnostic_equals_the_cpu_sampler(context, scene, lad):
    from test_turbid_sampling import PAYLOAD_KEYS
    # 129 candidates: a second block of the launch barely used
    got = vorn_gpu._debug_turbid_samples_optix(context, scene, ARTIFACT, cube_request(lad), "preview", 7,
                                               sample_budget=100, max_candidates=129)
    want = vorn_gpu._debug_turbid_samples_embree(vorn_gpu.EmbreeSceneManager(), cube_request(lad), "preview", 7,
                                                 sample_budget=100, max_candidates=129)
    assert got["_execution"]["executor"] == "optix.cuda.turbid_sampling"
    for key in PAYLOAD_KEYS:
        np.testing.assert_array_equal(got["payload"][key], want["payload"][key], err_msg=key)


def test_every_field_checkpoint_leaves_the_tables_unchanged_and_states_prune(context, scene):
    from test_turbid_fields import BUDGET, CHANNELS, FIELD_STAGES, STALE_FIELD, random_state
    from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
    scene.add_instance(0, 0, 0, 0)
    rng = np.random.default_rng(23)
    domain = vorn_gpu._build_turbid_domains_optix(context, scene, ARTIFACT, [{"request": cube_request(),
                                                                              "config": config(sample_budget=64)}])[0]
    token = vorn_gpu._build_turbid_state_optix(scene, domain["domain_id"], random_state(rng, domain["sample_count"]))
    first = vorn_gpu._build_turbid_field_optix(scene, token, CHANNELS, BUDGET)
    points, normals = rng.uniform(0, 1, (3, 3)).astype(np.float32), np.float32([[0, 0, 1]] * 3)
    values = vorn_gpu._lookup_turbid_field_optix(scene, first, points, normals, "source")["values"]

    def unchanged():
        r = vorn_gpu._debug_turbid_field_residency_optix(scene)
        return r["fields"], r["generation_count"], r["commit_count"], r["allocation_count"] - r["free_count"]

    before = unchanged()
    for stage in FIELD_STAGES:
        vorn_gpu._set_turbid_commit_failure_optix(scene, stage)
        with pytest.raises(RuntimeError) as raised:
            vorn_gpu._build_turbid_field_optix(scene, token, CHANNELS, BUDGET // 2)
        assert str(raised.value) == INJECTED + stage
        assert unchanged() == before, stage
        again = vorn_gpu._lookup_turbid_field_optix(scene, first, points, normals, "source")["values"]
        np.testing.assert_array_equal(again, values)
    second = vorn_gpu._build_turbid_field_optix(scene, token, CHANNELS, BUDGET // 2)
    assert (second["field_id"], second["field_revision"]) == (first["field_id"], 2)
    # a republished state leaves no field derived from the old one
    vorn_gpu._build_turbid_state_optix(scene, domain["domain_id"], random_state(rng, domain["sample_count"]))
    assert vorn_gpu._debug_turbid_field_residency_optix(scene)["fields"] == []
    with pytest.raises(ValueError, match="^" + STALE_FIELD.replace(".", r"\.") + "$"):
        vorn_gpu._debug_turbid_field_optix(scene, second)
