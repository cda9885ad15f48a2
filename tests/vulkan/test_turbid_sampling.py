"""Native Turbid sampling on Vulkan: the sampling shader draws the CPU sampler's samples bit for bit, in
batches of any size, and a sampling shader file that is missing or malformed is refused before any
device work."""
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
from turbid_fixtures import component, cube_request, request_of, tetra_mesh, two_cube_request  # noqa: E402

NO_FALLBACK = ". No fallback was performed."
LADS = ["spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"]
PAYLOAD_KEYS = ["sample_id", "position", "normal", "weight", "instance_id", "component_id", "medium_id",
                "property_ids", "owner_offsets", "candidates_tested"]


@pytest.fixture
def scene(context, trace_shader):
    return vorn_gpu.VulkanSceneManager(context, trace_shader)


@pytest.fixture(scope="session")
def artifact(shader_dir):
    return str(shader_dir / "turbid_sampling.spv")


def tetra_request(lad="spherical"):
    return request_of(*tetra_mesh(), [component(lad=lad)])


def assert_same_samples(vulkan, cpu):
    assert vulkan["_execution"] == {"backend": "vulkan", "workflow": "_turbid_sampling_debug",
                                    "executor": "vulkan.slang.turbid_sampling", "native": True}
    for key in PAYLOAD_KEYS:
        np.testing.assert_array_equal(vulkan["payload"][key], cpu["payload"][key], err_msg=key)


@pytest.mark.parametrize("lad", LADS)
@pytest.mark.parametrize("shape", [cube_request, tetra_request])
def test_samples_equal_the_cpu_sampler(context, scene, artifact, shape, lad):
    request = shape(lad)
    vulkan = vorn_gpu._debug_turbid_samples_vulkan(context, scene, artifact, request, "preview", 7)
    cpu = vorn_gpu._debug_turbid_samples_embree(vorn_gpu.EmbreeSceneManager(), request, "preview", 7)
    assert_same_samples(vulkan, cpu)


def test_two_owners_at_standard_quality(context, scene, artifact):
    request = two_cube_request()
    vulkan = vorn_gpu._debug_turbid_samples_vulkan(context, scene, artifact, request, "standard", 99)
    cpu = vorn_gpu._debug_turbid_samples_embree(vorn_gpu.EmbreeSceneManager(), request, "standard", 99)
    assert_same_samples(vulkan, cpu)
    assert vulkan["payload"]["owner_offsets"].tolist() == [0, 4096, 8192]


@pytest.mark.parametrize("budget, limit", [(1, 1), (100, 129), (5, 130)])
def test_batches_of_any_size(context, scene, artifact, budget, limit):
    """A batch of 1 candidate fills one workgroup, 129 and 130 need a second one that is barely used."""
    request = cube_request()
    vulkan = vorn_gpu._debug_turbid_samples_vulkan(context, scene, artifact, request, "preview", 3,
                                                   sample_budget=budget, max_candidates=limit)
    cpu = vorn_gpu._debug_turbid_samples_embree(vorn_gpu.EmbreeSceneManager(), request, "preview", 3,
                                                sample_budget=budget, max_candidates=limit)
    assert_same_samples(vulkan, cpu)
    assert vulkan["payload"]["candidates_tested"].tolist() == [min(4 * budget, limit)]


def test_candidate_limit_too_low(context, scene, artifact):
    # The tetrahedron fills a sixth of its box: 600 candidates cannot give 512 samples.
    with pytest.raises(RuntimeError, match="^Turbid boundary acceptance was too low for the checked candidate limit"):
        vorn_gpu._debug_turbid_samples_vulkan(context, scene, artifact, tetra_request(), "preview", 7,
                                              max_candidates=600)


MAGIC = bytes([0x03, 0x02, 0x23, 0x07])


@pytest.mark.parametrize("content", [MAGIC + bytes(12), MAGIC + bytes(18), bytes(4) + bytes(16), "directory"],
                         ids=["16_bytes", "22_bytes", "no_magic", "directory"])
def test_malformed_sampling_shader(context, scene, tmp_path, content):
    path = tmp_path / "turbid_sampling.spv"
    if content == "directory":
        path.mkdir()
    else:
        path.write_bytes(content)
    with pytest.raises(RuntimeError) as raised:
        vorn_gpu._debug_turbid_samples_vulkan(context, scene, str(path), cube_request(), "preview", 7)
    assert str(raised.value) == f"Vulkan Turbid sampling shader is invalid: {path}{NO_FALLBACK}"


def test_missing_sampling_shader_is_named_as_given(context, scene):
    path = "no/such/dir/turbid_sampling.spv"
    with pytest.raises(RuntimeError) as raised:
        vorn_gpu._debug_turbid_samples_vulkan(context, scene, path, cube_request(), "preview", 7)
    assert str(raised.value) == f"Vulkan Turbid sampling shader is missing: {path}{NO_FALLBACK}"
    # The domain build fails the same way and commits nothing.
    with pytest.raises(RuntimeError, match="^Vulkan Turbid sampling shader is missing"):
        vorn_gpu._build_turbid_domain_vulkan(context, scene, path, cube_request(), {
            "quality": "preview", "sample_budget": 0, "seed": 7, "orientation_theta_bins": 4,
            "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64})
    assert vorn_gpu._debug_turbid_residency_vulkan(scene)["domains"] == []
