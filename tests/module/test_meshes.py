import numpy as np
import pytest

import vorn_gpu as v


def check_dict(mesh):
    assert list(mesh) == ["vertices", "normals", "indices"]
    assert mesh["vertices"].dtype == np.float32 and mesh["normals"].dtype == np.float32
    assert mesh["indices"].dtype == np.int32
    for key in mesh:
        assert mesh[key].ndim == 2 and mesh[key].shape[1] == 3 and mesh[key].flags.c_contiguous
    assert len(mesh["vertices"]) == len(mesh["normals"])
    if len(mesh["indices"]):
        assert mesh["indices"].min() >= 0 and mesh["indices"].max() < len(mesh["vertices"])


def winding_agrees_with_normals(mesh):
    """Each triangle is counter-clockwise seen from the side its vertex normals point to."""
    p, n, t = mesh["vertices"].astype(np.float64), mesh["normals"], mesh["indices"]
    face = np.cross(p[t[:, 1]] - p[t[:, 0]], p[t[:, 2]] - p[t[:, 0]])
    mean_normal = n[t].sum(axis=1)
    return np.all(np.einsum("ij,ij->i", face, mean_normal) > 0)


def test_ground_plane_defaults():
    m = v.make_ground_plane()
    check_dict(m)
    np.testing.assert_array_equal(m["vertices"], [[-50, -50, 0], [50, -50, 0], [-50, 50, 0], [50, 50, 0]])
    np.testing.assert_array_equal(m["indices"], [[0, 1, 2], [1, 3, 2]])
    np.testing.assert_array_equal(m["normals"], np.tile([0, 0, 1], (4, 1)))


@pytest.mark.parametrize("args, vertices, triangles", [
    ((10, 5, 0, 3), 40, 56),          # nx = 7, ny = 4
    ((10, 5, 0, 0), 4, 2),            # edge 0: one cell per axis
    ((10, 5, 0, -2), 4, 2),           # negative edge: one cell per axis
    ((-1e-12, -1, 0, -3e-20), 4, 2),  # ... also under negative extents (a positive quotient)
    ((1e38, 1e38, 0, 1e-38), 4, 2),   # non-finite quotient of finite values: one cell (a NaN edge is refused)
])
def test_ground_plane_cells(args, vertices, triangles):
    m = v.make_ground_plane(*args)
    check_dict(m)
    assert (len(m["vertices"]), len(m["indices"])) == (vertices, triangles)
    assert winding_agrees_with_normals(m)


def test_ground_plane_by_keyword_and_overflow():
    m = v.make_ground_plane(half_w=1, half_h=2, material_id=7, max_tri_edge=1)
    assert m["vertices"][:, 0].min() == -1 and m["vertices"][:, 1].max() == 2
    with pytest.raises(OverflowError):
        v.make_ground_plane(1e6, 1e6, 0, 1e-3)      # quotient beyond 32-bit
    with pytest.raises(OverflowError):
        v.make_ground_plane(50000, 50000, 0, 1)     # (nx+1)(ny+1) beyond 32-bit


def test_icosahedron_base():
    m = v.make_sphere(1, [0, 0, 0], 0)
    check_dict(m)
    phi = (np.sqrt(np.float32(5)) + 1) * np.float32(0.5)
    base = np.array([(-1, phi, 0), (1, phi, 0), (-1, -phi, 0), (1, -phi, 0), (0, -1, phi), (0, 1, phi),
                     (0, -1, -phi), (0, 1, -phi), (phi, 0, -1), (phi, 0, 1), (-phi, 0, -1), (-phi, 0, 1)])
    base /= np.linalg.norm(base, axis=1, keepdims=True)
    np.testing.assert_allclose(m["vertices"], base, rtol=1e-6)
    np.testing.assert_array_equal(m["vertices"], m["normals"])
    assert m["indices"][:3].tolist() == [[0, 11, 5], [0, 5, 1], [0, 1, 7]]
    assert m["indices"][-1].tolist() == [9, 8, 1]
    assert winding_agrees_with_normals(m)


@pytest.mark.parametrize("subdivisions, vertices, triangles", [(-3, 12, 20), (1, 72, 80), (2, 312, 320)])
def test_sphere_counts_and_geometry(subdivisions, vertices, triangles):
    center = np.array([1.0, -2.0, 3.5])
    m = v.make_sphere(2.5, center, subdivisions)
    check_dict(m)
    assert (len(m["vertices"]), len(m["indices"])) == (vertices, triangles)
    np.testing.assert_allclose(np.linalg.norm(m["vertices"] - center, axis=1), 2.5, rtol=1e-5)
    np.testing.assert_allclose(m["normals"], (m["vertices"] - center) / 2.5, atol=2e-6)
    assert winding_agrees_with_normals(m)


def test_sphere_default_and_strided_center():
    strided = np.arange(6, dtype=np.float64)[::2]  # [0, 2, 4] read through a stride
    m = v.make_sphere(radius=1, center=strided)
    assert len(m["indices"]) == 320
    np.testing.assert_allclose(m["vertices"].mean(axis=0), [0, 2, 4], atol=1e-5)


@pytest.mark.parametrize("center, error, text", [
    ([[0, 0, 0]], ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    ([0, 0], ValueError, "center"),
])
def test_sphere_bad_center(center, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(")):
        v.make_sphere(1, center)


def test_sphere_too_many_subdivisions():
    with pytest.raises(OverflowError):
        v.make_sphere(1, [0, 0, 0], 14)


def test_cylinder():
    m = v.make_cylinder(1, 2)
    check_dict(m)
    assert (len(m["vertices"]), len(m["indices"])) == (18, 16)
    np.testing.assert_allclose(m["vertices"][0], [1, 0, 0])
    np.testing.assert_allclose(m["vertices"][1], [1, 0, 2])
    assert m["indices"][:2].tolist() == [[0, 2, 1], [1, 2, 3]]
    np.testing.assert_allclose(m["vertices"][16], m["vertices"][0], atol=1e-6)  # seam duplicated
    assert winding_agrees_with_normals(m)


def test_cylinder_degenerate_segments():
    m = v.make_cylinder(1, 2, -1)
    assert all(a.shape == (0, 3) for a in m.values())
    with pytest.raises(ValueError, match="segments"):
        v.make_cylinder(1, 2, 0)
    with pytest.raises(OverflowError):
        v.make_cylinder(1, 2, 2**30)


def test_wrong_argument_types():
    with pytest.raises(TypeError):
        v.make_cylinder("1", 2)
    with pytest.raises(TypeError):
        v.make_sphere(1)
