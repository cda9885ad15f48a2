"""A vertex no triangle uses changes no output, on every backend: exporters keep such vertices (the post of a
dropped no-data cell of a DEM, a point of a scan cleaned of its faces), far below the mesh, beside it or on
the faces of its box. Random scenes (random_scenes.py) built with and without them, which renumbers the
triangles' corners, give bit for bit the same box, closest hits (CPU, Vulkan), image and element irradiance, and on the
CPU the same forward photons, with the same warnings."""
import warnings

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import random_scenes as ss
from conftest import PROFILE

F32 = np.float32
EXAMPLES = 6 if PROFILE == "ci" else settings().max_examples
PROPERTY = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                           HealthCheck.data_too_large, HealthCheck.filter_too_much])


class WithUnusedVertices:
    """A scene manager whose add_mesh slips vertices no triangle uses into each mesh, at the places `where`
    (fractions of its vertex list) and the spots `spots` draws (`kinds`), renumbering the triangles' corners."""

    def __init__(self, manager, where, kinds):
        self.manager, self.where, self.kinds = manager, where, kinds

    def __getattr__(self, name):
        return getattr(self.manager, name)

    def add_mesh(self, vertices, normals, indices, material):
        vertices, normals, indices = np.asarray(vertices, F32), np.asarray(normals, F32), np.asarray(indices)
        lo, hi = vertices.min(axis=0), vertices.max(axis=0)
        centre = (lo + hi) / 2
        spots = {"no-data post": [centre[0], centre[1], -9999.0],  # far below, as a DEM exporter writes it
                 "beside": [lo[0] - 0.5, lo[1] - 0.5, centre[2] + 0.2],
                 "on a box face": [hi[0], centre[1], hi[2] + 5.0],
                 "inside": list(centre)}
        order = list(range(len(vertices)))
        for fraction, kind in zip(self.where, self.kinds):
            order.insert(int(round(fraction * len(order))), -1 - list(spots).index(kind))
        extra = np.array(list(spots.values()), F32)
        new_vertices = np.array([vertices[k] if k >= 0 else extra[-1 - k] for k in order], F32)
        place = np.empty(len(vertices), np.int32)
        place[[k for k in order if k >= 0]] = [n for n, k in enumerate(order) if k >= 0]
        if len(normals):
            normals = np.array([normals[k] if k >= 0 else [0.0, 0.0, 1.0] for k in order], F32)
        return self.manager.add_mesh(new_vertices, normals, place[indices].astype(np.int32), material)


def outputs(backend, scene, spec, rays):
    out = {"aabb": np.asarray(scene.aabb(), np.float64),
           "heights": np.array([scene.min_height(), scene.max_height()])}
    if hasattr(backend, "trace_closest"):
        out["hits"] = backend.trace_closest(scene, *rays)
    if spec.camera is not None:
        out["image"] = backend.backward(scene, 4, 3)["payload"]
    n = scene.n_primitives()
    optics = {k: np.full((spec.bands, n), 0.2, F32) for k in ("sw_reflectance", "sw_back_reflectance")}
    optics["sw_transmittance"] = np.full((spec.bands, n), 0.1, F32)
    top, bottom, sunlit = backend.element_irradiance_multiband(scene, spec.bands, 8, F32(spec.sun_irradiance),
                                                               F32(spec.sky or [0.0] * spec.bands), max_depth=3,
                                                               **optics)
    out["elements"] = np.concatenate([np.ravel(top), np.ravel(bottom), np.ravel(sunlit)])
    if backend.name == "embree" and (spec.camera is not None or spec.tiled):
        # the devices add photons' tallies in the order their threads run; the CPU in a fixed one
        r = backend.forward_field(scene, 2, 2, F32([-1.0, spec.top() + 0.5]), 2000, spec.bands, per_leaf=True,
                                  prob_sun=spec.prob_sun, max_depth=4)
        out["forward"] = np.concatenate([np.ravel(r[k]) for k in ("grid", "leaf")])
    return out


def flatten(hits):
    return {k: np.asarray(v) for k, v in hits.items() if k != "_execution"} if isinstance(hits, dict) else np.asarray(hits)


@PROPERTY
@given(spec=ss.specs(), where=st.lists(st.sampled_from([0.0, 0.5, 1.0]), min_size=1, max_size=3),
       kinds=st.lists(st.sampled_from(["no-data post", "beside", "on a box face", "inside"]), min_size=3, max_size=3))
def test_a_vertex_no_triangle_uses_changes_no_output(each_backend, spec, where, kinds):
    rng = np.random.default_rng(7)
    origins = np.column_stack([rng.uniform(0, spec.size[0], 64), rng.uniform(0, spec.size[1], 64),
                               np.full(64, spec.top() + 1.0)]).astype(F32)
    directions = np.tile(F32([0.1, -0.05, -1.0]), (64, 1))
    with warnings.catch_warnings(record=True) as plain_said:
        warnings.simplefilter("always")
        plain = ss.build(each_backend.new_scene(), spec)
        want = outputs(each_backend, plain, spec, (origins, directions))
    with warnings.catch_warnings(record=True) as padded_said:
        warnings.simplefilter("always")
        padded = ss.build(WithUnusedVertices(each_backend.new_scene(), where, kinds), spec).manager
        got = outputs(each_backend, padded, spec, (origins, directions))
    assert [str(w.message) for w in padded_said] == [str(w.message) for w in plain_said]
    assert want.keys() == got.keys()
    for key in want:
        a, b = flatten(want[key]), flatten(got[key])
        if isinstance(a, dict):
            for k in a:
                np.testing.assert_array_equal(b[k], a[k], err_msg=f"{key}: {k}")
        else:
            np.testing.assert_array_equal(b, a, err_msg=key)
