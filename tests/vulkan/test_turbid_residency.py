"""Resident Turbid domains and states on Vulkan: lifecycle and residency reports, device reductions against
the CPU backend's host reductions, and the pinned turbid_state kernel refused when its file is missing,
truncated, tampered with or foreign (on a copy of the shaders). Every commit checkpoint is armed in turn in
tests/backends."""
import pathlib
import shutil
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
from turbid_fixtures import config, cube_mesh, cube_request, request_of, component, two_cube_request  # noqa: E402

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]
NO_FALLBACK = ". No fallback was performed."


@pytest.fixture
def scene(context, trace_shader):
    return vorn_gpu.VulkanSceneManager(context, trace_shader)


@pytest.fixture(scope="session")
def artifact(shader_dir):
    return str(shader_dir / "turbid_sampling.spv")


def residency(scene):
    return vorn_gpu._debug_turbid_residency_vulkan(scene)


def state_residency(scene):
    return vorn_gpu._debug_turbid_state_residency_vulkan(scene)


def random_state(rng, n, p_sun=None):
    def side():
        values = {f: rng.normal(300.0 if f == "temperature" else 0.0, 1.0, n).astype(np.float32) for f in FIELDS}
        values["converged"] = rng.integers(0, 2, n).astype(np.uint8)
        return values
    p = rng.uniform(0, 1, n).astype(np.float32) if p_sun is None else np.full(n, p_sun, np.float32)
    return {"p_sun": p, "sunlit": side(), "shaded": side()}


def test_domain_lifecycle_extension_and_residency(context, scene, artifact):
    first = vorn_gpu._build_turbid_domain_vulkan(context, scene, artifact, cube_request(), config())
    assert (first["backend"], first["workflow"], first["executor"], first["residency"], first["native"]) == (
        "vulkan", "_turbid_domain_lifecycle", "vulkan.slang.turbid_domain", "vulkan.buffer.device_resident", True)
    domain_id = first["domain_id"]
    assert residency(scene) == {"domains": [{"domain_id": domain_id, "resident_revision": 1, "buffer_generation_id": 1}],
                                "counters": {"allocation_count": 2, "upload_count": 2, "free_count": 0,
                                             "generation_count": 1, "commit_count": 1}}
    held = vorn_gpu._debug_turbid_domain_samples_vulkan(scene, domain_id)

    # The same request again keeps the domain, its samples and its resident entry.
    again = vorn_gpu._build_turbid_domain_vulkan(context, scene, artifact, cube_request(), config())
    assert again == first
    assert residency(scene)["counters"] == {"allocation_count": 2, "upload_count": 2, "free_count": 0,
                                            "generation_count": 1, "commit_count": 2}

    # A larger budget extends: the held samples stay as the bit-identical prefix, the entry is replaced.
    extended = vorn_gpu._extend_turbid_samples_vulkan(context, scene, artifact, domain_id, config(sample_budget=1024))
    assert (extended["extension_count"], extended["resident_revision"], extended["sample_count"]) == (1, 2, 1024)
    samples = vorn_gpu._debug_turbid_domain_samples_vulkan(scene, domain_id)
    for key in ("sample_id", "position", "normal"):
        np.testing.assert_array_equal(samples[key][:512], held[key])
    cpu = vorn_gpu.EmbreeSceneManager()
    cpu_id = vorn_gpu._build_turbid_domain_embree(cpu, cube_request(), config(sample_budget=1024))["domain_id"]
    cpu_samples = vorn_gpu._debug_turbid_domain_samples_embree(cpu, cpu_id)
    for key in ("sample_id", "position", "normal", "weight"):
        np.testing.assert_array_equal(samples[key], cpu_samples[key])
    assert residency(scene) == {"domains": [{"domain_id": domain_id, "resident_revision": 2, "buffer_generation_id": 2}],
                                "counters": {"allocation_count": 4, "upload_count": 4, "free_count": 2,
                                             "generation_count": 2, "commit_count": 3}}

    # A smaller budget only records the request; another seed is refused.
    smaller = vorn_gpu._extend_turbid_samples_vulkan(context, scene, artifact, domain_id, config(sample_budget=256))
    assert (smaller["requested_sample_budget"], smaller["resident_sample_budget"], smaller["resident_revision"]) == (
        256, 1024, 2)
    with pytest.raises(ValueError, match="^Changing the Turbid seed requires a domain rebuild$"):
        vorn_gpu._extend_turbid_samples_vulkan(context, scene, artifact, domain_id, config(seed=8, sample_budget=2048))
    assert vorn_gpu._turbid_domain_revisions_vulkan(scene, domain_id)["resident_revision"] == 2
    with pytest.raises(ValueError, match="^Stale TurbidDomain handle"):
        vorn_gpu._turbid_domain_revisions_vulkan(scene, domain_id + 1000)


def test_batch_builds(context, scene, artifact):
    def cube(x, instance_id, key):
        v, t = cube_mesh(origin=(x, 0, 0))
        return {"config": config(), "request": request_of(v, t, [component(instance_id, lo=(x, 0, 0),
                                                                           hi=(x + 1, 1, 1))], domain_key=key)}
    built = vorn_gpu._build_turbid_domains_vulkan(context, scene, artifact, [cube(0, 1, 1), cube(2, 2, 2)])
    assert [d["domain_id"] for d in residency(scene)["domains"]] == [d["domain_id"] for d in built]
    assert len(vorn_gpu._debug_turbid_scene_relations_vulkan(scene)["owners"]) == 2
    # One domain named twice is refused by the device commit (the CPU commit takes it), and nothing changes.
    fresh = vorn_gpu.VulkanSceneManager(context, str(pathlib.Path(artifact).with_name("trace_closest.spv")))
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        vorn_gpu._build_turbid_domains_vulkan(context, fresh, artifact, [cube(0, 1, 1), cube(0, 1, 1)])
    assert residency(fresh)["domains"] == []
    assert residency(fresh)["counters"]["free_count"] == residency(fresh)["counters"]["allocation_count"] == 4


def groups_close(vulkan, cpu):
    assert len(vulkan) == len(cpu)
    for g, h in zip(vulkan, cpu):
        assert (g["instance_id"], g["component_id"], g["support"], g["converged"]) == (
            h["instance_id"], h["component_id"], h["support"], h["converged"])
        assert list(g["fields"]) == list(h["fields"])
        # The device rounds each double-float result to single precision once.
        np.testing.assert_allclose([g["leaf_area"], g["p_sun"]], [h["leaf_area"], h["p_sun"]], rtol=2e-7)
        for name, moments in g["fields"].items():
            expected = h["fields"][name]
            for key in ("mean", "sunlit_mean", "shaded_mean", "second_moment"):
                assert moments[key] == pytest.approx(expected[key], rel=2e-7, abs=2e-7), (name, key)
            # variance = second_moment - mean^2 from single-precision moments: off by their rounding.
            assert abs(moments["variance"] - expected["variance"]) <= 2 * np.spacing(np.float32(
                expected["second_moment"])), name


def test_aggregation_equals_the_cpu_backend(context, scene, artifact):
    rng = np.random.default_rng(6)
    cpu = vorn_gpu.EmbreeSceneManager()
    domain = vorn_gpu._build_turbid_domain_vulkan(context, scene, artifact, two_cube_request(), config())
    cpu_domain = vorn_gpu._build_turbid_domain_embree(cpu, two_cube_request(), config())
    state = random_state(rng, domain["sample_count"])
    token = vorn_gpu._build_turbid_state_vulkan(scene, domain["domain_id"], state)
    cpu_token = vorn_gpu._build_turbid_state_embree(cpu, cpu_domain["domain_id"], state)
    fields = FIELDS[::-1]
    result = vorn_gpu._aggregate_turbid_state_vulkan(scene, token, fields, "components", None)
    assert (result["backend"], result["workflow"], result["executor"]) == (
        "vulkan", "turbid_state_aggregation", "vulkan.slang.turbid_state_reduction")
    groups_close(result["groups"], vorn_gpu._aggregate_turbid_state_embree(cpu, cpu_token, fields, "components",
                                                                           None)["groups"])
    counters = state_residency(scene)
    assert (counters["device_reduction_count"], counters["aggregate_download_count"]) == (1, 1)

    ids = vorn_gpu._debug_turbid_domain_samples_vulkan(scene, domain["domain_id"])["sample_id"][[3, 700, 3]].tolist()
    samples = vorn_gpu._aggregate_turbid_state_vulkan(scene, token, ["an", "gs"], "samples", ids)["samples"]
    cpu_samples = vorn_gpu._aggregate_turbid_state_embree(cpu, cpu_token, ["an", "gs"], "samples", ids)["samples"]
    np.testing.assert_array_equal(samples["sample_id"], cpu_samples["sample_id"])
    np.testing.assert_array_equal(samples["p_sun"], cpu_samples["p_sun"])
    for name in ("an", "gs"):
        for side in ("sunlit", "shaded"):
            np.testing.assert_array_equal(samples[name][side], cpu_samples[name][side])
    counters = state_residency(scene)
    assert (counters["device_reduction_count"], counters["sample_download_count"]) == (2, 1)
    with pytest.raises(ValueError, match="^Turbid aggregation fields cannot be empty$"):
        vorn_gpu._aggregate_turbid_state_vulkan(scene, token, [], "components", None)
    assert state_residency(scene)["device_reduction_count"] == 2


@pytest.mark.parametrize("p_sun", [0.0, 1.0])
def test_fully_sunlit_or_shaded_groups(context, scene, artifact, p_sun):
    domain = vorn_gpu._build_turbid_domain_vulkan(context, scene, artifact, cube_request(), config())
    token = vorn_gpu._build_turbid_state_vulkan(scene, domain["domain_id"],
                                                random_state(np.random.default_rng(7), domain["sample_count"], p_sun))
    group = vorn_gpu._aggregate_turbid_state_vulkan(scene, token, ["an"], "components", None)["groups"][0]
    moments = group["fields"]["an"]
    assert group["p_sun"] == p_sun
    kept, zero = ("sunlit_mean", "shaded_mean") if p_sun == 1.0 else ("shaded_mean", "sunlit_mean")
    assert moments[zero] == 0.0
    assert moments[kept] == pytest.approx(moments["mean"], rel=1e-6)


@pytest.mark.parametrize("values, weights", [([1, 3], [1, 1]), ([5.5], [1]), ([-2, 7, 0.25], [3, 0.5, 2e-3])])
def test_weighted_reduction_equals_the_host(scene, values, weights):
    result = vorn_gpu._test_turbid_weighted_reduction_vulkan(scene, values, weights)
    host = vorn_gpu._test_turbid_weighted_reduction_embree(vorn_gpu.EmbreeSceneManager(), values, weights)
    assert list(result)[5:] == ["backend", "workflow", "executor", "native"]
    assert result["executor"] == "vulkan.slang.turbid_state_weighted_test"
    for key in ("mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"):
        assert result[key] == pytest.approx(host[key], rel=2e-7, abs=1e-6), key


@pytest.mark.parametrize("values, weights, message", [
    ([], [], "weighted Turbid reduction requires equally-sized values/weights"),
    ([1, 2], [1, 0], "weighted Turbid reduction input must be finite and positive"),
])
def test_weighted_reduction_errors(scene, values, weights, message):
    with pytest.raises(ValueError) as raised:
        vorn_gpu._test_turbid_weighted_reduction_vulkan(scene, values, weights)
    assert str(raised.value) == message


def kernel_missing(path):
    path.unlink()


def kernel_truncated(path):
    path.write_bytes(path.read_bytes()[:16])


def kernel_cut_short(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 8 * 4])  # still SPIR-V magic and whole words


def kernel_tampered(path):
    data = bytearray(path.read_bytes())
    data[-5] ^= 0x01
    path.write_bytes(bytes(data))


def kernel_foreign(path):
    shutil.copyfile(path.with_name("trace_closest.spv"), path)


@pytest.mark.parametrize("spoil, message", [
    (kernel_missing, "Vulkan resident Turbid artifact 'turbid_state' is missing. No fallback was performed."),
    (kernel_truncated, "invalid Vulkan resident Turbid artifact 'turbid_state'. No fallback was performed."),
    (kernel_cut_short, "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed."),
    (kernel_tampered, "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed."),
    (kernel_foreign, "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed."),
])
def test_pinned_kernel_refuses_other_files(context, shader_dir, tmp_path, spoil, message):
    copy = tmp_path / "shaders"
    shutil.copytree(shader_dir, copy)
    spoil(copy / "turbid_state.spv")
    scene = vorn_gpu.VulkanSceneManager(context, str(copy / "trace_closest.spv"))
    with pytest.raises(RuntimeError) as raised:
        vorn_gpu._test_turbid_weighted_reduction_vulkan(scene, [1.0], [1.0])
    assert str(raised.value) == message


def test_pinned_kernel_is_read_once_per_scene(context, shader_dir, tmp_path):
    copy = tmp_path / "shaders"
    shutil.copytree(shader_dir, copy)
    scene = vorn_gpu.VulkanSceneManager(context, str(copy / "trace_closest.spv"))
    assert vorn_gpu._test_turbid_weighted_reduction_vulkan(scene, [2.0], [1.0])["mean"] == 2.0
    kernel_tampered(copy / "turbid_state.spv")
    assert vorn_gpu._test_turbid_weighted_reduction_vulkan(scene, [3.0], [1.0])["mean"] == 3.0
    fresh = vorn_gpu.VulkanSceneManager(context, str(copy / "trace_closest.spv"))
    with pytest.raises(RuntimeError, match="hash is stale or unpinned"):
        vorn_gpu._test_turbid_weighted_reduction_vulkan(fresh, [3.0], [1.0])
