import math

import numpy as np
import pytest

import vorn_gpu

NO_NORMALS = np.zeros((0, 3), np.float32)
F32 = np.float32
I32 = np.int32


def box(lo, hi):
    """Closed axis-aligned box, 12 triangles with outward normals."""
    v = [[(lo, hi)[i & 1][0], (lo, hi)[(i >> 1) & 1][1], (lo, hi)[(i >> 2) & 1][2]] for i in range(8)]
    faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
    return np.array(v, F32), np.array([t for a, b, c, d in faces for t in ([a, b, c], [a, c, d])], I32)


def medium_scene(lad=1.0, half_width=50.0, height=2.0, leaf_sheet=None):
    """A slab of spherical leaves (G = 0.5) inside the box [-w, w]^2 x [0, height], instance 0, medium 0.
    leaf_sheet: z of an optional two-sided leaf sheet (material 1: rho 0.1, tau 0.4) covering the slab."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.upload_spectral_params(np.array([0.1, 0.1, 0.4], F32))
    scene.add_material(0, 0)
    scene.add_material(13, 0)
    v, t = box((-half_width, -half_width, 0.0), (half_width, half_width, height))
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, 0))
    if leaf_sheet is not None:
        w = 2 * half_width
        sheet = np.array([[-w, -w, leaf_sheet], [w, -w, leaf_sheet], [w, w, leaf_sheet], [-w, w, leaf_sheet]], F32)
        scene.add_instance(scene.add_mesh(sheet, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], I32), 1))
    scene.set_optical_turbid_media([lad], [0], [1], [0.1], [0, -1])
    scene.build()
    return scene


def samples(n, z, normal=(0, 0, 1), own_list=False):
    """n samples in a row at height z; own_list names the box medium in the active lists, else the
    samples fall back to their own medium."""
    positions = np.array([[0.3 * k, 0.0, z] for k in range(n)], F32)
    normals = np.tile(np.array(normal, F32), (n, 1))
    args = dict(positions=positions, normals=normals, medium_ids=np.zeros(n, I32), instance_ids=np.zeros(n, I32))
    if own_list:
        args.update(active_medium_offsets=np.arange(n + 1, dtype=I32), active_medium_ids=np.zeros(n, I32),
                    active_instance_ids=np.zeros(n, I32))
    else:
        args.update(active_medium_offsets=np.zeros(n + 1, I32), active_medium_ids=np.zeros(0, I32),
                    active_instance_ids=np.zeros(0, I32))
    return args


def run(scene, sample_args, n_bands=1, sun=None, sky=None, optics=(0.0, 0.0, 0.0), thermal=None, **kw):
    """Black leaves, no sun and no sky unless given."""
    rows = np.tile(np.array(optics, F32), (scene.num_optical_turbid_media() * n_bands, 1))
    args = dict(sample_args, n_bands=n_bands,
                sun_irradiance=np.array(sun if sun is not None else [], F32),
                sky_diffuse_radiance=np.array(sky if sky is not None else [], F32),
                medium_reflectance=rows[:, 0].copy(), medium_back_reflectance=rows[:, 1].copy(),
                medium_transmittance=rows[:, 2].copy(), thermal_mode=thermal is not None,
                instance_lw_radiance=np.array(thermal[0] if thermal else [], F32),
                instance_emissivity=np.array(thermal[1] if thermal else [], F32))
    args.update(kw)
    return vorn_gpu.run_turbid_leaf_rrt_cpu(scene, **args)


def test_leaf_sheet_on_the_sun_path():
    # max_depth 0 (which the devices refuse) traces no diffuse path: the face values are the direct sun alone
    result = run(medium_scene(leaf_sheet=3.0), samples(2, 1.0), sun=[1000.0], rays_per_sample=4, max_depth=0)
    top, _, direct_top, _, sunlit = result["payload"]
    # the sheet transmits 0.4: the face still gets the sun through it, but neither direct nor sunlit
    np.testing.assert_allclose(top[0], [1000.0 * 0.4 * math.exp(-0.5)] * 2, rtol=1e-5)
    assert not direct_top.any() and not sunlit.any()


def test_envelope_shapes_and_zero_rays():
    scene = medium_scene()
    result = run(scene, samples(5, 1.0), n_bands=2, sun=[1000.0, 500.0], sky=[1.0, 2.0], rays_per_sample=0)
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == {"backend": "embree", "workflow": "radiation_field_process",
                                    "executor": "embree.cpu.turbid_leaf_rrt", "native": True}
    payload = result["payload"]
    assert isinstance(payload, tuple) and [a.shape for a in payload] == [(2, 5)] * 4 + [(5,)]
    assert all(a.dtype == np.float32 and not a.any() for a in payload)


def bad(**changes):
    args = samples(2, 1.0, own_list=True)
    args.update(changes)
    return args


@pytest.mark.parametrize("args, kw, error, message", [
    (bad(positions=np.zeros((2, 2), F32)), {}, RuntimeError, r"positions must have shape \[n_leaf_samples, 3\]"),
    (bad(normals=np.zeros((3, 3), F32)), {}, RuntimeError, r"normals must have the same \[n_leaf_samples, 3\] shape"),
    (bad(medium_ids=np.zeros(3, I32)), {}, RuntimeError, r"medium_ids must have shape \[n_leaf_samples\]"),
    (bad(instance_ids=np.zeros((2, 1), I32)), {}, RuntimeError, r"instance_ids must have shape \[n_leaf_samples\]"),
    (bad(active_medium_offsets=np.zeros(2, I32)), {}, RuntimeError,
     r"active_medium_offsets must have shape \[n_leaf_samples \+ 1\]"),
    (bad(), {"n_bands": 0}, RuntimeError, "n_bands must be positive"),
    (bad(), {"sky_directional_table": np.zeros((2, 16, 32))}, RuntimeError,
     r"sky_directional_table must have shape \[n_bands, 16, 32\]"),
    (bad(active_medium_offsets=np.array([0, 2, 1], I32)), {}, ValueError,
     "active medium offsets must span the referenced buffer"),
    (bad(active_medium_offsets=np.array([0, -1, 2], I32)), {}, ValueError,
     "active medium offsets are non-monotonic or out of range"),
    (bad(active_medium_ids=np.array([0, 1], I32)), {}, RuntimeError,
     "active_medium_ids must name optical turbid media of the scene"),
    (bad(active_instance_ids=np.zeros(1, I32)), {}, RuntimeError,
     "active_instance_ids must hold one instance per active medium id"),
    (bad(medium_ids=np.array([0, 1], I32)), {}, RuntimeError, "medium_ids must name optical turbid media"),
    (bad(), {"n_bands": 2, "sun_irradiance": np.ones(1, F32)}, RuntimeError,
     "sun_irradiance must hold at least n_bands values"),
    (bad(), {"n_bands": 2, "sky_diffuse_radiance": np.ones(1, F32)}, RuntimeError,
     "sky_diffuse_radiance must hold at least n_bands values"),
    (bad(), {"n_bands": 2}, RuntimeError, "medium_reflectance, medium_back_reflectance and medium_transmittance"),
    (bad(), {"thermal_mode": True, "instance_lw_radiance": np.zeros(0, F32), "instance_emissivity": np.ones(2, F32)},
     None, None),
])
def test_argument_checks(args, kw, error, message):
    scene = medium_scene()
    rows = dict(medium_reflectance=np.zeros(1, F32), medium_back_reflectance=np.zeros(1, F32),
                medium_transmittance=np.zeros(1, F32))
    call = dict(args, n_bands=1, sun_irradiance=np.zeros(0, F32), sky_diffuse_radiance=np.zeros(0, F32),
                instance_lw_radiance=np.zeros(0, F32), instance_emissivity=np.zeros(0, F32), rays_per_sample=1,
                **rows)
    call.update(kw)
    if error is None:  # more per-instance values than instances are fine
        vorn_gpu.run_turbid_leaf_rrt_cpu(scene, **call)
        return
    with pytest.raises(error, match=message):
        vorn_gpu.run_turbid_leaf_rrt_cpu(scene, **call)


def test_short_instance_arrays_are_refused_in_thermal_mode():
    scene = medium_scene(leaf_sheet=3.0)  # two instances
    with pytest.raises(RuntimeError, match="^instance_emissivity must hold at least num_instances values$"):
        run(scene, samples(1, 1.0), thermal=([1.0, 1.0], [1.0]))
    run(scene, samples(1, 1.0), rays_per_sample=1, instance_emissivity=np.ones(1, F32))  # not read without thermal
