"""Native CPU Turbid sampling through _debug_turbid_samples_embree: sample statistics, reproducibility,
candidate batches, argument errors and closed-boundary validation."""
import math

import numpy as np
import pytest
from scipy import integrate

import vorn_gpu
from turbid_fixtures import (component, config, cube_mesh, cube_request, request_of, tetra_mesh)

NO_FALLBACK = "No fallback was performed."


def sample(scene, request, quality="preview", seed=7, **kw):
    return vorn_gpu._debug_turbid_samples_embree(scene, request, quality, seed, **kw)


def test_unit_cube_preview_samples(scene):
    result = sample(scene, cube_request())
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == {"backend": "embree", "workflow": "_turbid_sampling_debug",
                                    "executor": "embree.cpp.turbid_sampling", "native": True}
    p = result["payload"]
    assert p["semantics"] == "scientific_leaf_area_integration_point"
    assert p["position"].shape == (512, 3) and p["normal"].shape == (512, 3)
    assert np.all(p["weight"] == np.float32(2.0 / 512))
    assert p["weight"].sum(dtype=np.float64) == 2.0
    assert np.all((p["position"] > 0) & (p["position"] < 1))
    octant = (p["position"] > 0.5).astype(int) @ [1, 2, 4]
    assert np.bincount(octant, minlength=8).tolist() == [64] * 8
    np.testing.assert_allclose(np.linalg.norm(p["normal"], axis=1), 1.0, atol=1e-6)
    assert np.all(p["normal"][:, 2] >= 0)
    assert p["owner_offsets"].tolist() == [0, 512]
    assert p["candidates_tested"].tolist() == [2048]  # one batch of 4 x budget, every candidate inside
    assert len(set(p["sample_id"].tolist())) == 512
    assert np.all(p["instance_id"] == 1) and np.all(p["medium_id"] == 101)


def test_repeat_prefix_and_seed(scene):
    first = sample(scene, cube_request())["payload"]
    again = sample(scene, cube_request())["payload"]
    for key in ("sample_id", "position", "normal", "weight", "candidates_tested"):
        np.testing.assert_array_equal(first[key], again[key])
    larger = sample(scene, cube_request(), sample_budget=1024)["payload"]
    for key in ("sample_id", "position", "normal"):
        np.testing.assert_array_equal(larger[key][:512], first[key])
    assert np.all(larger["weight"] == np.float32(2.0 / 1024))
    reseeded = sample(scene, cube_request(), seed=8)["payload"]
    assert not np.array_equal(reseeded["position"], first["position"])
    np.testing.assert_array_equal(reseeded["sample_id"] >> 32, first["sample_id"] >> 32)


def de_wit_density(name):
    return {"spherical": math.sin,
            "planophile": lambda t: 2 / math.pi * (1 + math.cos(2 * t)),
            "erectophile": lambda t: 2 / math.pi * (1 - math.cos(2 * t))}[name]


@pytest.mark.parametrize("lad, published_degrees", [("spherical", 57.3), ("planophile", 26.8),
                                                     ("erectophile", 63.2)])
def test_leaf_angle_statistics(scene, lad, published_degrees):
    f = de_wit_density(lad)
    mean = integrate.quad(lambda t: t * f(t), 0, math.pi / 2)[0]
    second = integrate.quad(lambda t: t * t * f(t), 0, math.pi / 2)[0]
    assert math.degrees(mean) == pytest.approx(published_degrees, abs=0.05)
    normals = sample(scene, cube_request(lad), quality="standard")["payload"]["normal"]
    assert len(normals) == 4096
    zenith = np.arccos(np.clip(normals[:, 2].astype(np.float64), -1, 1))
    standard_error = math.sqrt(second - mean * mean) / math.sqrt(len(zenith))
    assert abs(zenith.mean() - mean) < 4 * standard_error
    # Azimuths are uniform: the mean horizontal component vanishes.
    horizontal = normals[:, :2].astype(np.float64)
    assert np.all(np.abs(horizontal.mean(axis=0)) < 4 / math.sqrt(len(normals)))


def test_corner_tetrahedron_needs_two_batches(scene):
    p = sample(scene, request_of(*tetra_mesh(), [component()]))["payload"]
    assert p["candidates_tested"].tolist() == [4096]
    assert len(p["weight"]) == 512
    assert np.all(p["position"].sum(axis=1) <= 1 + 1e-6)
    assert p["weight"].sum(dtype=np.float64) == pytest.approx(2.0 / 6, rel=1e-6)


def test_candidate_limit(scene):
    tetra = request_of(*tetra_mesh(), [component()])
    with pytest.raises(RuntimeError) as error:
        sample(scene, tetra, max_candidates=1000)
    assert str(error.value) == ("Turbid boundary acceptance was too low for the checked candidate limit. "
                                + NO_FALLBACK)
    assert sample(scene, tetra, max_candidates=4294967295)["payload"]["candidates_tested"].tolist() == [4096]
    with pytest.raises(OverflowError, match="^Turbid candidate limit exceeds uint32 candidate indexing$"):
        sample(scene, tetra, max_candidates=4294967296)


@pytest.mark.parametrize("quality, expected", [("preview", 512), ("standard", 4096), ("high", 16384)])
def test_quality_default_budgets(scene, quality, expected):
    assert len(sample(scene, cube_request(), quality=quality)["payload"]["weight"]) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda s: sample(s, {"components": [], "vertices": []}), ValueError,
     "Turbid sampling diagnostic requires components, vertices, and triangles"),
    (lambda s: sample(s, cube_request(), quality="Standard"), ValueError,
     "unknown Turbid sampling quality: Standard"),
    (lambda s: sample(s, cube_request(), sample_budget=4194304), OverflowError,
     "Turbid accepted sample budget exceeds the native candidate/index limit"),
    (lambda s: sample(s, cube_request(), seed=-1), TypeError, None),
    (lambda s: sample(s, cube_request(), sample_budget=-1), TypeError, None),
    (lambda s: vorn_gpu._debug_turbid_samples_embree(None, cube_request(), "preview", 1), TypeError, None),
])
def test_argument_errors(scene, call, error, message):
    with pytest.raises(error) as raised:
        call(scene)
    if message is not None:
        assert str(raised.value) == message


def test_sampling_touches_no_scene_state(scene):
    before = vorn_gpu._debug_turbid_residency_embree(scene)
    sample(scene, cube_request())
    assert vorn_gpu._debug_turbid_residency_embree(scene) == before


def stacked(outer, inner):
    (v0, t0), (v1, t1) = outer, inner
    return np.concatenate([v0, v1]), np.concatenate([t0, t1 + len(v0)]).astype(np.uint32)


def _open():
    v, t = cube_mesh()
    return v, t[:-1]


def _flipped_face():
    v, t = cube_mesh()
    t = t.copy()
    t[0] = t[0][[0, 2, 1]]
    return v, t


BOUNDARIES = {
    "open": (_open, (1, 1, 1), "Turbid closed triangle boundary is open"),
    "flipped face": (_flipped_face, (1, 1, 1), "Turbid closed triangle boundary has inconsistent orientation"),
    "inverted": (lambda: cube_mesh(inward=True), (1, 1, 1),
                 "Turbid connected shell orientation does not match outer/cavity nesting semantics"),
    "self-intersecting": (lambda: stacked(cube_mesh(), cube_mesh(origin=(0.5, 0.5, 0.5))), (1.5, 1.5, 1.5),
                          "Turbid closed triangle boundary has an intersection or overlap beyond the shared "
                          "adjacent simplex"),
    "nested outward": (lambda: stacked(cube_mesh(size=3), cube_mesh(origin=(1, 1, 1))), (3, 3, 3),
                       "Turbid connected shell orientation does not match outer/cavity nesting semantics"),
    "cavity": (lambda: stacked(cube_mesh(size=3), cube_mesh(origin=(1, 1, 1), inward=True)), (3, 3, 3), None),
}


@pytest.mark.parametrize("name", list(BOUNDARIES))
def test_closed_boundary_validation(scene, name):
    mesh, hi, message = BOUNDARIES[name]
    request = request_of(*mesh(), [component(hi=hi)])
    if message is None:
        p = sample(scene, request)["payload"]
        # A cavity is excluded from the medium: no sample inside the inner cube.
        assert not np.any(np.all((p["position"] > 1) & (p["position"] < 2), axis=1))
        assert p["weight"].sum(dtype=np.float64) == pytest.approx(2 * 26, rel=1e-6)
    else:
        with pytest.raises(ValueError) as error:
            sample(scene, request)
        assert str(error.value) == message


def test_inside_out_boundary_with_negative_orientation(scene):
    p = sample(scene, request_of(*cube_mesh(inward=True), [component(closed_orientation=-1)]))["payload"]
    assert len(p["weight"]) == 512 and np.all((p["position"] > 0) & (p["position"] < 1))
