"""The OptiX Turbid functions run whole on the host-emulated device of the test builds (or an NVIDIA device),
against the CPU backend: domains drawn by the native sampling program, state reductions, the device-built
field and its lookups. The scenes and helpers are those of the Vulkan Turbid tests; the resident processes
and the joint thermo-physiology are compared with the CPU, and every commit checkpoint is armed, in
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
