"""Resident TurbidFields on Vulkan: the device-built octree against the CPU backend's host octree for the
same domain and state, 1,000 device lookups against the host lookups, the capacity budget's edges, field
revisions and pruning, and the lookup and source errors. Every field commit checkpoint is armed in turn in
tests/backends."""
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
from turbid_fixtures import config, cube_request, two_cube_request  # noqa: E402
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES  # noqa: E402

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]
CHANNELS = {"source": "temperature", "direct": "an", "diffuse": "gs"}
BUDGET = 10**7
STALE_FIELD = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."


@pytest.fixture(scope="session")
def artifact(shader_dir):
    return str(shader_dir / "turbid_sampling.spv")


@pytest.fixture
def scene(context, trace_shader):
    return vorn_gpu.VulkanSceneManager(context, trace_shader)


def random_state(rng, n):
    def side():
        values = {f: rng.normal(300.0 if f == "temperature" else 0.0, 5.0, n).astype(np.float32) for f in FIELDS}
        values["converged"] = np.ones(n, np.uint8)
        return values
    return {"p_sun": rng.uniform(0, 1, n).astype(np.float32), "sunlit": side(), "shaded": side()}


def resident_state(context, scene, artifact, request, cfg, state):
    domain = vorn_gpu._build_turbid_domains_vulkan(context, scene, artifact, [{"request": request, "config": cfg}])[0]
    return domain, vorn_gpu._build_turbid_state_vulkan(scene, domain["domain_id"], state(domain["sample_count"]))


def residency(scene):
    return vorn_gpu._debug_turbid_field_residency_vulkan(scene)


def test_device_field_equals_the_cpu_octree_and_its_lookups(context, scene, artifact):
    rng = np.random.default_rng(21)
    cfg = config(sample_budget=512, max_samples_per_leaf_cell=8)
    state = random_state(rng, 1024)
    domain, token = resident_state(context, scene, artifact, two_cube_request(), cfg, lambda n: state)
    cpu = vorn_gpu.EmbreeSceneManager()
    cpu_domain = vorn_gpu._build_turbid_domains_embree(cpu, [{"request": two_cube_request(), "config": cfg}])[0]
    cpu_field = vorn_gpu._build_turbid_field_embree(
        cpu, vorn_gpu._build_turbid_state_embree(cpu, cpu_domain["domain_id"], state), CHANNELS, BUDGET)

    field = vorn_gpu._build_turbid_field_vulkan(scene, token, CHANNELS, BUDGET)
    assert (field["backend"], field["workflow"], field["executor"], field["field_revision"]) == (
        "vulkan", "turbid_field_assembly", "vulkan.slang.turbid_field", 1)
    d = vorn_gpu._debug_turbid_field_vulkan(scene, field)
    h = vorn_gpu._debug_turbid_field_embree(cpu, cpu_field)
    for key in ("cell_count", "max_leaf_samples", "ancestor_fallback_count", "fallback_probe_normal",
                "spectral_band_count"):
        assert d[key] == h[key], key
    for key in ("morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets"):
        np.testing.assert_array_equal(d[key], h[key], err_msg=key)
    assert d["cell_count"] > 100 and d["ancestor_fallback_count"] > 0
    np.testing.assert_allclose(d["fallback_probe_position"], h["fallback_probe_position"], rtol=1e-6)
    # Root bins as float weight x float mean on the device, double sums on the host.
    assert d["integrated_source"] == pytest.approx(h["integrated_source"], rel=1e-6)
    assert (d["topology_source"], d["device_key_generation_count"], d["device_sort_count"],
            d["device_split_count"], d["device_classify_invocation_count"], d["device_fill_invocation_count"]) == (
        "vulkan.slang.device", 1, 1, 1, 1, 2)
    assert d["device_scan_invocation_count"] == 10  # strides 1 to 512 below 1024 samples
    assert d["minimum_resident_bytes"] == 2 * 32 + 1048 * d["cell_count"]
    # The planned capacity: what the budget holds beside the bounds, at most 10 cells a sample.
    assert d["resident_bytes"] == 2 * 32 + 1048 * min((BUDGET - 2 * 32) // 1048, 2 + 10 * 1024)
    assert d["spectral_source_front"].size == 0 and not d["spectral_source_resident"]
    assert residency(scene) == {
        "fields": [{"field_id": field["field_id"], "domain_id": domain["domain_id"], "field_revision": 1,
                    "buffer_generation_id": 1}],
        "allocation_count": 3, "upload_count": 2, "free_count": 0, "generation_count": 1, "commit_count": 1,
        "device_assembly_count": 1, "device_lookup_count": 0}

    # 1,000 random points inside the two owners, each lookup kind, and normals with their negations.
    points = rng.uniform(0, 1, (1000, 3)).astype(np.float32)
    points[500:, 0] += 2
    normals = rng.normal(size=(1000, 3)).astype(np.float32)
    normals[1::2] = -normals[::2]
    normals[:4] = [[0, 0, 1], [0, 0, -2], [1, 0, 0], [-1, 1, 0]]
    for kind, rows in (("source", slice(0, 334)), ("direct", slice(334, 667)), ("diffuse", slice(667, 1000))):
        got = vorn_gpu._lookup_turbid_field_vulkan(scene, field, points[rows], normals[rows], kind)
        want = vorn_gpu._lookup_turbid_field_embree(cpu, cpu_field, points[rows], normals[rows], kind)
        assert (got["backend"], got["workflow"], got["executor"]) == (
            "vulkan", "turbid_field_lookup", "vulkan.slang.turbid_field_lookup")
        for key in ("values", "matched_depth", "fallback_depth"):
            np.testing.assert_array_equal(got[key], want[key], err_msg=f"{kind} {key}")
    assert residency(scene)["device_lookup_count"] == 1000


def test_budget_edges(context, scene, artifact):
    # One owner of 8 samples (one cell under a cap of 64), and two scene instances at 4 bytes each.
    for _ in range(2):
        scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
        scene.add_instance(0, 0, 0, 0)
    rng = np.random.default_rng(22)
    _, token = resident_state(context, scene, artifact, cube_request(), config(sample_budget=8),
                              lambda n: random_state(rng, n))
    smallest = 2 * 4 + 32 + 1048
    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold mandatory roots$"):
        vorn_gpu._build_turbid_field_vulkan(scene, token, CHANNELS, smallest - 1)
    assert residency(scene)["allocation_count"] == 0  # refused before any device work
    field = vorn_gpu._build_turbid_field_vulkan(scene, token, CHANNELS, smallest)
    d = vorn_gpu._debug_turbid_field_vulkan(scene, field)
    assert (d["cell_count"], d["resident_bytes"], d["minimum_resident_bytes"]) == (1, smallest, smallest)
    # cells, bounds, bins and the instance map of the two instances
    assert (residency(scene)["allocation_count"], residency(scene)["upload_count"]) == (4, 3)

    _, split = resident_state(context, scene, artifact, cube_request(), config(sample_budget=512),
                              lambda n: random_state(rng, n))
    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold adaptive topology$"):
        vorn_gpu._build_turbid_field_vulkan(scene, split, CHANNELS, smallest + 1048)
    counters = residency(scene)
    assert counters["allocation_count"] - counters["free_count"] == 0  # the pruned field's and the failed ones


def test_rebuilds_reuse_and_republished_states_prune(context, scene, artifact):
    rng = np.random.default_rng(24)
    domain, token = resident_state(context, scene, artifact, cube_request(), config(sample_budget=64),
                                   lambda n: random_state(rng, n))
    field = vorn_gpu._build_turbid_field_vulkan(scene, token, CHANNELS, BUDGET)
    again = vorn_gpu._build_turbid_field_vulkan(scene, token, CHANNELS, BUDGET)
    assert again == field
    r = residency(scene)
    assert (r["generation_count"], r["commit_count"], r["allocation_count"], r["device_assembly_count"]) == (1, 2, 3, 1)
    vorn_gpu._build_turbid_state_vulkan(scene, domain["domain_id"], random_state(rng, domain["sample_count"]))
    r = residency(scene)
    assert (r["fields"], r["free_count"]) == ([], 3)
    with pytest.raises(ValueError, match="^" + STALE_FIELD.replace(".", r"\.") + "$"):
        vorn_gpu._debug_turbid_field_vulkan(scene, field)


def test_lookup_and_source_errors(context, scene, trace_shader, artifact):
    rng = np.random.default_rng(25)
    _, token = resident_state(context, scene, artifact, cube_request(lad="planophile"), config(sample_budget=16),
                              lambda n: random_state(rng, n))
    field = vorn_gpu._build_turbid_field_vulkan(scene, token, CHANNELS, BUDGET)
    # Planophile leaves face up: no bin of a horizontal normal is populated, up to the root.
    with pytest.raises(ValueError, match="^Turbid field lookup has no populated spatial/orientation ancestor$"):
        vorn_gpu._lookup_turbid_field_vulkan(scene, field, np.float32([[0.5, 0.5, 0.5]]), np.float32([[1, 0, 0]]),
                                             "direct")
    with pytest.raises(ValueError, match="^Turbid field lookup is outside every field owner$"):
        vorn_gpu._lookup_turbid_field_vulkan(scene, field, np.float32([[1.5, 0.5, 0.5]]), np.float32([[0, 0, 1]]),
                                             "source")
    assert residency(scene)["device_lookup_count"] == 0  # failed queries count nothing
    # A token of this scene is stale on another scene manager: the token check comes first.
    other = vorn_gpu.VulkanSceneManager(context, trace_shader)
    with pytest.raises(ValueError, match="^" + STALE_FIELD.replace(".", r"\.") + "$"):
        vorn_gpu._lookup_turbid_field_vulkan(other, field, np.float32([[0.5, 0.5, 0.5]]), np.float32([[0, 0, 1]]),
                                             "source")
    # Sources need temperature- or fluorescence-bearing states; a generic state has neither.
    with pytest.raises(ValueError, match="^Turbid thermal source requires a temperature-bearing static physiology "
                                         "or energy_balance state token$"):
        vorn_gpu._build_turbid_thermal_source_vulkan(scene, token, np.float32([10000]), np.float32([0.98]), BUDGET)
    with pytest.raises(ValueError, match="^Turbid SIF source requires a static physiology state token$"):
        vorn_gpu._build_turbid_sif_source_vulkan(scene, token, np.float32([740]), np.float32([550]),
                                                 np.float32([[0.01]]), np.float32([[0.02]]), BUDGET)
