"""Vulkan backward images of a dense Turbid crown that emits through resident thermal and SIF source fields
built from its static-physiology state, against simulate_cpu on the same scene and the same domain samples:
thermal images equal where the field is deterministic, SIF images agree over replicate radiation seeds."""
import pathlib
import sys

import numpy as np
import pytest
from scipy import stats

import vorn_gpu
from test_turbid_processes import Backend, physiology_contract, radiation_contract
from vulkan_scenes import icosphere_like, quad, z_scores

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
from turbid_fixtures import component, request_of  # noqa: E402

BUDGET = 10**7
EXCITATION = (450.0, 650.0, 860.0)
SPP = 32
DEPTH = 4
# Radiation replicates per backend; the SIF field follows each replicate's absorbed light.
REPLICATES = 8
# Two-sided t tails with 2 (REPLICATES - 1) degrees of freedom at a family-wise 1e-3 over the 36 pixels
# and the image total (Bonferroni).
T_LIMIT = stats.t.isf(0.5e-3 / 37, 2 * REPLICATES - 2)


def crown_scene(scene, mode):
    """A dense spherical crown of radius 1 centred 1.5 m above a soil square (vertex normals for the
    Vulkan records), seen by a 6 x 6 orthographic sensor 20 m above it, in thermal mode at 10 um or in
    SIF-only mode; the request of the crown's Turbid domain."""
    v, normals, triangles = icosphere_like(8, 12)
    vertices = (v + np.float32([0.0, 0.0, 1.5])).astype(np.float32)
    scene.upload_spectral_params(np.array([0.1, 0.2], np.float32))
    leaves = scene.add_material(0, 0)
    soil = scene.add_material(0, 1)
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, leaves), 0.0, 0.0, 0.0)
    gv, gt = quad(3.0)
    scene.add_instance(scene.add_mesh(gv, np.tile(np.float32([0, 0, 1]), (4, 1)), gt, soil), 0.0, 0.0, 0.0)
    scene.set_optical_turbid_media([2.0], [0], [1], [0.05], [0, -1])
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (0.0, 0.0, 20.0)
    scene.set_sensor(0, 6, 6, 2.4, 2.4, camera.reshape(16))
    if mode == "thermal":
        scene.set_thermal_mode(True, [10000.0])
    else:
        scene.set_sif_only_mode(True)
    scene.build()
    return request_of(vertices, triangles.astype(np.uint32),
                      [component(1, lo=(-1, -1, 0.5), hi=(1, 1, 2.5), leaf_area_density=2.0)])


def source(backend, mode, seed=3):
    """The radiation (traced with `seed`) and static physiology of the backend's domain, with sunlit leaves
    at 310 K and shaded ones at 290 K, and its source field of `mode`."""
    radiation = backend.run("radiation_field", radiation_contract(seed=seed))
    static = backend.run("static_physiology", physiology_contract(radiation["state_token"], temperature=310.0,
                                                                  temperature_shaded=290.0))
    token = static["state_token"]
    if mode == "thermal":
        return getattr(vorn_gpu, f"_build_turbid_thermal_source_{backend.name}")(
            backend.scene, token, np.float32([10000]), np.float32([0.98]), BUDGET)
    forward = np.float32([[0.0, 0.01, 0.002]])
    return getattr(vorn_gpu, f"_build_turbid_sif_source_{backend.name}")(
        backend.scene, token, np.float32([740]), np.float32(EXCITATION), forward, 2 * forward, BUDGET)


def render(backend, outputs=("radiance",)):
    if backend.name == "vulkan":
        return backend.scene.simulate_backward(spp=SPP, max_depth=DEPTH, outputs=outputs)
    return vorn_gpu.simulate_cpu(backend.scene, spp=SPP, max_depth=DEPTH, outputs=outputs)


@pytest.fixture
def crown(context, trace_shader, shader_dir):
    def make(mode):
        artifact = str(shader_dir / "turbid_sampling.spv")
        gpu = vorn_gpu.VulkanSceneManager(context, trace_shader)
        cpu = vorn_gpu.EmbreeSceneManager()
        vulkan = Backend("vulkan", gpu, crown_scene(gpu, mode), 64,
                         lambda batch: vorn_gpu._build_turbid_domains_vulkan(context, gpu, artifact, batch))
        embree = Backend("embree", cpu, crown_scene(cpu, mode), 64,
                         lambda batch: vorn_gpu._build_turbid_domains_embree(cpu, batch))
        # Without a field the leaves emit nothing: their material carries no temperature or SIF.
        assert not render(vulkan)["payload"].any()
        return vulkan, embree
    return make


def test_thermal_images_equal_the_cpu(crown):
    # Both backends hold the same leaf temperatures in every sample, so their fields are equal, and both
    # trace the image's paths from the same streams: the images agree to float rounding.
    vulkan, cpu = crown("thermal")
    for backend in (vulkan, cpu):
        source(backend, "thermal")
    outputs = ("radiance", "standard_error")
    a, b = render(vulkan, outputs), render(cpu, outputs)
    assert a["payload"].min() > 0  # every pixel sees the crown or its emission off the soil
    for key in ("payload", "standard_error"):
        np.testing.assert_allclose(a[key], b[key], rtol=1e-5, atol=1e-6 * float(b[key].max()), err_msg=key)


def test_sif_images_agree_with_the_cpu(crown):
    # The SIF field follows the absorbed light of each radiation replicate; the image's own paths are
    # the same on both backends, so the replicate spread is the field's.
    vulkan, cpu = crown("sif")
    rows = {}
    for backend, first_seed in ((vulkan, 1), (cpu, 101)):
        rows[backend.name] = []
        for seed in range(first_seed, first_seed + REPLICATES):
            source(backend, "sif", seed=seed)
            image = render(backend)["payload"].ravel()
            rows[backend.name].append(np.append(image, image.sum()))
    assert np.min(rows["vulkan"]) > 0
    z = z_scores(rows["vulkan"], rows["embree"])
    assert np.all(np.abs(z) < T_LIMIT), z
