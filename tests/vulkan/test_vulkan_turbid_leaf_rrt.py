"""Turbid leaf reverse ray tracing on Vulkan: dispatches past one row of workgroups, empty and 32-band requests and
the argument checks (the closed forms and the agreement with the CPU tracer are tested in tests/backends)."""
import math

import numpy as np
import pytest

import vorn_gpu
from backend_scenes import leaf_box, leaf_light, leaf_samples
from vulkan_scenes import NO_NORMALS, quad


def floats(*values):
    return np.array(values, np.float32)


def ints(*values):
    return np.array(values, np.int32)


def _mesh(vertices, indices):
    return np.asarray(vertices, np.float32), NO_NORMALS, np.asarray(indices, np.int32)


@pytest.fixture
def vulkan(context, trace_shader):
    return vorn_gpu.VulkanSceneManager(context, trace_shader)


def test_rays_past_one_dispatch_row(vulkan):
    """Over 65,535 workgroups of rays: a second row of groups. Four samples in open sky, whose rays all
    escape, receive pi L on their upper faces and nothing from below the horizon of the untiled scene (the many
    partial sums add float rounding)."""
    vulkan.add_material(0, 0)
    vulkan.upload_spectral_params(floats(0.0))
    vulkan.add_mesh(*_mesh(*quad(0.1)), 0)
    vulkan.add_instance(0, 100.0, 100.0, 0.0)
    vulkan.build()
    n = 4
    rays = 65536 * 64 // n + 64
    top, bottom, _, _, sunlit = vulkan.run_turbid_leaf_rrt_gpu(
        **leaf_samples(np.tile([[0, 0, 3.0]], (n, 1)), np.tile([[0, 0, 1.0]], (n, 1)), inside=False),
        **leaf_light(n_bands=1, sun=(0.0,), sky=(10.0,)), rays_per_sample=rays, max_depth=1)["payload"]
    np.testing.assert_allclose(top[0], 10 * math.pi, rtol=1e-3)
    np.testing.assert_array_equal(bottom[0], 0.0)
    np.testing.assert_array_equal(sunlit, 0.0)  # no sun


def test_zero_samples_give_empty_results(vulkan):
    leaf_box(vulkan)
    args = leaf_samples(np.zeros((0, 3)), np.zeros((0, 3)))
    payload = vulkan.run_turbid_leaf_rrt_gpu(**args, **leaf_light(n_bands=3, sun=(1, 1, 1), sky=(1, 1, 1),
                                                             optics=((0,) * 3,) * 3))["payload"]
    assert [a.shape for a in payload] == [(3, 0)] * 4 + [(0,)]
    assert all(a.dtype == np.float32 for a in payload)


def test_thirty_two_bands_in_one_group(vulkan):
    leaf_box(vulkan, ground_albedo=(0.2,) * 32)  # a ground reflectance for each band
    lighting = leaf_light(n_bands=32, sun=(500.0,) * 32, sky=(10.0,) * 32, optics=((0.1,) * 32,) * 3)
    payload = vulkan.run_turbid_leaf_rrt_gpu(**leaf_samples([[0, 0, 1.5]], [[0, 0, 1]]), **lighting, rays_per_sample=2)
    assert payload["payload"][0].shape == (32, 1)
    with pytest.raises(ValueError, match="^Vulkan turbid leaf RRT supports 1 to 32 bands$"):
        vulkan.run_turbid_leaf_rrt_gpu(**leaf_samples([[0, 0, 1.5]], [[0, 0, 1]]), **dict(lighting, n_bands=33))


def _call(scene, n_bands=2, **changes):
    args = leaf_samples([[0, 0, 1.5], [0.1, 0, 1.2]], [[0, 0, 1], [0, 0, 1]])
    args.update(leaf_light(n_bands=min(n_bands, 2)))
    args["n_bands"] = n_bands
    args.update(changes)
    return scene.run_turbid_leaf_rrt_gpu(**args)


@pytest.mark.parametrize("changes, error, message", [
    (dict(positions=np.zeros((2, 2), np.float32)), RuntimeError, r"positions must have shape \[n_leaf_samples, 3\]"),
    (dict(normals=np.zeros((3, 3), np.float32)), RuntimeError,
     r"normals must have the same \[n_leaf_samples, 3\] shape"),
    (dict(medium_ids=ints(0)), RuntimeError, r"medium_ids must have shape \[n_leaf_samples\]"),
    (dict(instance_ids=ints(1, 1, 1)), RuntimeError, r"instance_ids must have shape \[n_leaf_samples\]"),
    (dict(active_medium_offsets=ints(0, 0)), RuntimeError,
     r"active_medium_offsets must have shape \[n_leaf_samples \+ 1\]"),
    (dict(n_bands=0), RuntimeError, "n_bands must be positive"),
    (dict(sky_directional_table=np.zeros((2, 32, 16))), RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    (dict(rays_per_sample=0), ValueError, "Vulkan turbid leaf RRT rays_per_sample must be positive"),
    (dict(max_depth=0), ValueError, "Vulkan turbid leaf RRT max_depth must be positive"),
    (dict(active_medium_ids=ints(0)), ValueError,
     "Vulkan turbid leaf RRT active medium/instance id arrays must match"),
    (dict(medium_back_reflectance=floats(0.1)), ValueError,
     r"Vulkan turbid leaf RRT medium optics must be \[n_media \* n_bands\]"),
    (dict(medium_reflectance=floats(0.1, 0.1, 0.1), medium_back_reflectance=floats(0.1, 0.1, 0.1),
          medium_transmittance=floats(0.1, 0.1, 0.1)), ValueError,
     r"Vulkan turbid leaf RRT medium optics must be \[n_media \* n_bands\]"),
    (dict(sun_irradiance=floats(1.0)), ValueError, "Vulkan turbid leaf RRT sun/sky arrays must match n_bands"),
    (dict(instance_lw_radiance=floats(1.0)), ValueError,
     r"Vulkan turbid leaf RRT instance_lw_radiance must have \[num_instances\]"),
    (dict(instance_emissivity=floats(1.0, 1.0, 1.0)), ValueError,
     r"Vulkan turbid leaf RRT instance_emissivity must have \[num_instances\]"),
    (dict(sky_directional_table=np.zeros((2, 16, 32)).ravel()[:1000].reshape(2, 500)), RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    (dict(sun_dir_z=0.0), ValueError,
     "Vulkan turbid leaf RRT sun direction must be non-zero"),
    # ids and offsets the program would index with
    (dict(active_medium_offsets=ints(0, 1, 1), active_medium_ids=ints(0), active_instance_ids=ints(1)), None, None),
    (dict(active_medium_offsets=ints(0, 3, 2), active_medium_ids=ints(0, 0), active_instance_ids=ints(1, 1)),
     ValueError, "Vulkan turbid leaf RRT active medium offsets are non-monotonic or out of range"),
    (dict(active_medium_offsets=ints(0, 1, 1), active_medium_ids=ints(0, 0), active_instance_ids=ints(1, 1)),
     ValueError, "Vulkan turbid leaf RRT active medium offsets must span the referenced buffer"),
    (dict(medium_ids=ints(0, 1)), ValueError,
     "Vulkan turbid leaf RRT medium_ids must name optical turbid media of the scene or be negative"),
    (dict(active_medium_offsets=ints(0, 1, 1), active_medium_ids=ints(-1), active_instance_ids=ints(1)),
     ValueError, "Vulkan turbid leaf RRT active_medium_ids must name optical turbid media of the scene"),
    (dict(instance_ids=ints(1, 2)), ValueError, "instance_ids must name instances of the scene or be -1"),
    (dict(active_medium_offsets=ints(0, 1, 1), active_medium_ids=ints(0), active_instance_ids=ints(-2)),
     ValueError, "active_instance_ids must name instances of the scene or be -1"),
    (dict(medium_reflectance=np.zeros(0, np.float32), medium_back_reflectance=np.zeros(0, np.float32),
          medium_transmittance=np.zeros(0, np.float32)), IndexError, "Vulkan: buffer upload is outside allocation"),
])
def test_argument_checks(vulkan, changes, error, message):
    leaf_box(vulkan)
    if error is None:
        _call(vulkan, rays_per_sample=1, **changes)
        return
    with pytest.raises(error, match=f"^{message}$"):
        _call(vulkan, **changes)


def test_unbuilt_scene(vulkan):
    vulkan.add_material(0, 0)
    vulkan.add_mesh(*_mesh(*quad(1.0)), 0)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before turbid leaf reverse transport$"):
        _call(vulkan)
