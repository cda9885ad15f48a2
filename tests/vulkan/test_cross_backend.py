"""The same scene answers the same rays on Vulkan and on the CPU backend."""
import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES, forest, icosphere_like

pytestmark = pytest.mark.skipif(not hasattr(vorn_gpu, "EmbreeSceneManager"),
                                reason="EmbreeSceneManager is not registered")


def describe(manager, rng_seed=11):
    rng = np.random.default_rng(rng_seed)
    ground = UNIT_QUAD_VERTICES * np.float32(60) - np.float32([30, 30, 0])
    manager.add_mesh(ground, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    manager.add_mesh(*icosphere_like(rings=8, segments=12), 1)
    leaf = np.array([[-0.5, -0.2, 0], [0.5, -0.2, 0], [0.5, 0.2, 0], [-0.5, 0.2, 0]], np.float32)
    manager.add_mesh(leaf, NO_NORMALS, UNIT_QUAD_INDICES, 2)
    manager.add_instance(0, 0, 0, 0)
    manager.add_instances_xform(1, forest(rng, 250))
    manager.add_instances_xform(2, forest(rng, 400))
    manager.set_num_bands(1)
    for material_type, offset in [(0, 0), (0, 1), (13, 2)]:
        manager.add_material(material_type, offset)
    manager.upload_spectral_params([0.2, 0.4, 0.1, 0.05])
    manager.build()


def rays(n=10_000, seed=5):
    rng = np.random.default_rng(seed)
    origins = np.column_stack([rng.uniform(-25, 25, n), rng.uniform(-25, 25, n), rng.uniform(8, 12, n)])
    directions = rng.normal(size=(n, 3))
    directions[:, 2] = -np.abs(directions[:, 2]) - 0.2
    directions[::10, 2] *= -1  # some rays leave the scene upwards
    directions *= rng.uniform(0.5, 2.0, (n, 1))  # t is measured in units of the direction's length
    return origins.astype(np.float32), directions.astype(np.float32)


def test_vulkan_answers_like_embree(context, trace_shader):
    vulkan = vorn_gpu.VulkanSceneManager(context, trace_shader)
    cpu = vorn_gpu.EmbreeSceneManager()
    describe(vulkan)
    describe(cpu)
    origins, directions = rays()
    v = vulkan.trace_closest(origins, directions)
    c = cpu.trace_closest(origins, directions)

    np.testing.assert_array_equal(v["hit"], c["hit"])
    assert 0.3 < v["hit"].mean() < 0.95  # the scene is neither empty nor a closed box
    for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id", "is_back_face"):
        np.testing.assert_array_equal(v[key], c[key], err_msg=key)
    hit = v["hit"]
    assert v["is_back_face"][hit].any() and not v["is_back_face"][hit].all()
    np.testing.assert_allclose(v["t"][hit], c["t"][hit], rtol=1e-4)
    np.testing.assert_allclose(v["geometric_normal"][hit], c["geometric_normal"][hit], atol=1e-4)
    # Shading normals: the CPU backend turns them to the geometric normal's side, Vulkan against the
    # ray. The rules differ only at silhouettes, where the interpolated normal faces away from the ray.
    facing = np.einsum("ij,ij->i", c["normal"], directions) <= 0
    assert (facing[hit]).mean() > 0.99
    np.testing.assert_allclose(v["normal"][hit & facing], c["normal"][hit & facing], atol=1e-4)
    np.testing.assert_allclose(v["normal"][hit & ~facing], -c["normal"][hit & ~facing], atol=1e-4)
    missed = ~hit
    assert (v["t"][missed] == np.finfo(np.float32).max).all()
    for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id"):
        assert (v[key][missed] == -1).all()
