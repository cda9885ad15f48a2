"""Slips in the scene itself: a value that cannot be meant is refused naming its argument, one that is possible
but almost surely a mistake builds with a UserWarning, and the right scenes next to them raise nothing (warnings
are errors there). Geometry added after a build leaves the scene unbuilt until the next build."""
import warnings

import numpy as np
import pytest

from warning_checks import warns

F32 = np.float32
I32 = np.int32
QUAD = I32([[0, 1, 2], [0, 2, 3]])
SUN = F32([0.5, 0.0, 0.866])
LAYERS = F32([0.0, 1.5])
LEAVES = F32([[0.2, 0.2, 0.5], [0.8, 0.2, 0.6], [0.5, 0.8, 0.5], [0.1, 0.6, 0.9], [0.9, 0.7, 0.8], [0.4, 0.1, 0.9]])
LEAF_TRIANGLES = I32([[0, 1, 2], [3, 4, 5]])
CAMERA = np.eye(4, dtype=F32)
CAMERA[:3, 3] = (0.5, 0.5, 3.0)


def up(n):
    return np.tile(F32([0, 0, 1]), (n, 1))


def box(x0=0.0, x1=1.0, z0=0.2, z1=1.2):
    """A closed box over [x0, x1] x [0, 1] x [z0, z1], its faces outward."""
    corners = F32([[x0, 0, z0], [x1, 0, z0], [x1, 1, z0], [x0, 1, z0], [x0, 0, z1], [x1, 0, z1], [x1, 1, z1],
                   [x0, 1, z1]])
    faces = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
    triangles = I32([[a, b, c] for a, b, c, _ in faces] + [[a, c, d] for a, _, c, d in faces])
    return corners, corners - corners.mean(0), triangles  # normals per vertex, as the Vulkan programs read them


def leaf_scene(manager, weights=(0.5, 0.5), optics=(0.1, 0.1, 0.05), triangles=LEAF_TRIANGLES, boxes=None):
    """A 1 m periodic tile: a ground (instance 0, soil 0.1) under two leaf triangles of a two-sided leaf with
    `optics` (front, back reflectance, transmittance) sampled by `weights`, or under closed `boxes` that
    bound one optical turbid medium. Table: soil | leaf optics | sun."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.1, *optics, 1.0]))
    soil = manager.add_material(0, 0)
    manager.add_material(13, 1, list(weights))
    manager.add_instance(manager.add_mesh(F32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), up(4), QUAD, soil))
    if boxes is None:
        manager.add_instance(manager.add_mesh(LEAVES, up(6), triangles, 1))
    else:
        for corners, normals, faces in boxes:
            manager.add_instance(manager.add_mesh(corners, normals, faces, 1))
        manager.set_optical_turbid_media(leaf_area_density=[1.0], leaf_angle_types=[0], orientations=[1],
                                         leaf_characteristic_lengths=[0.05], material_medium_ids=[-1, 0])
    manager.set_emitter(0, SUN, 4)
    manager.set_repetitive(30, 1.0, 1.0)
    manager.set_sensor(0, 2, 2, 1.0, 1.0, CAMERA.ravel())
    return manager


def built(manager, **kw):
    scene = leaf_scene(manager, **kw)
    scene.build()
    scene.set_measurement_plane(scene.max_height())
    return scene


def forward(backend, scene):
    return backend.forward_field(scene, 1, 1, LAYERS, 2048, 1)


def runs(backend, scene):
    """The forward and the backward run of the scene, with every result."""
    return forward(backend, scene), backend.backward(scene, 2, 4)


def all_finite(result):
    return all(np.isfinite(v).all() for k, v in result.items()
               if k != "_execution" and isinstance(v, np.ndarray) and v.dtype.kind == "f")


NONE_SAMPLED = r"^material 1: scalar_params \[0, 0\] \(none given reads as \[0, 0\]\) sample no lobe of the leaf"


@pytest.mark.parametrize("weights, optics, message", [
    pytest.param([], (0.1, 0.1, 0.05), NONE_SAMPLED + ", not even its reflection, whose reflectance is 0.1 in band 0",
                 id="no weights"),
    pytest.param([0.0, 0.0], (0.0, 0.0, 0.45), NONE_SAMPLED + ", not even its transmission", id="weights [0, 0]"),
    pytest.param([1.0, 0.0], (0.45, 0.1, 0.45),
                 r"^material 1: scalar_params\[1\] = 0 never samples the leaf's transmission, whose transmittance is "
                 r"0.45 in band 0, so the light it transmits is lost", id="transmission never sampled"),
    pytest.param([0.0, 1.0], (0.0, 0.2, 0.45), r"^material 1: scalar_params\[0\] = 0 never samples the leaf's "
                 r"reflection, whose reflectance is 0.2 in band 0", id="back reflection never sampled"),
])
def test_a_leaf_lobe_that_is_never_sampled_is_refused_by_every_run(each_backend, weights, optics, message):
    scene = built(each_backend.new_scene(), weights=weights, optics=optics)
    for run in (forward, lambda b, s: b.backward(s, 2, 4)):
        with pytest.raises(ValueError, match=message):
            run(each_backend, scene)


@pytest.mark.parametrize("params, message", [
    ([-0.5, 1.0], r"^add_material: scalar_params\[0\] = -0.5 is the two-sided leaf's sampling weight of reflection "
                  r"and must be finite and >= 0$"),
    ([0.5, float("nan")], r"^add_material: scalar_params must hold finite values"),
])
def test_a_leaf_weight_that_cannot_be_meant_is_refused_before_the_material_is_added(manager, params, message):
    with pytest.raises(ValueError, match=message):
        manager.add_material(13, 0, params)
    assert manager.add_material(13, 0, [0.5, 0.5]) == 0


def test_a_transposed_camera_matrix_is_refused(manager, backend):
    transposed = CAMERA.T.copy()
    # by position the camera is named by its first name, cam_xform, on every backend
    with pytest.raises(ValueError, match=r"^cam_xform: the bottom row of the row-major 4x4 camera-to-world "
                                         r"matrix is \(0.5, 0.5, 3, 1\), not \(0, 0, 0, 1\)"):
        manager.set_sensor(0, 2, 2, 1.0, 1.0, transposed.ravel())
    # the first three rows alone, and an inverse computed in double precision, are a camera as meant
    manager.set_sensor(0, 2, 2, 1.0, 1.0, CAMERA[:3].ravel())
    rotation = np.linalg.qr(np.random.default_rng(1).normal(size=(3, 3)))[0]
    view = np.eye(4)
    view[:3, :3] = rotation.T
    view[:3, 3] = -rotation.T @ [0.5, 0.5, 3.0]
    manager.set_sensor(0, 2, 2, 1.0, 1.0, np.linalg.inv(view).ravel().astype(F32))


def test_float_indices_must_be_whole(manager):
    with pytest.raises(ValueError, match=r"^indices: 2.5 at flat position 2 is not a whole number"):
        manager.add_mesh(LEAVES, up(6), LEAF_TRIANGLES + F32([[0, 0, 0.5], [0, 0, 0]]))
    with pytest.raises(ValueError, match=r"^indices: nan at flat position 0"):
        manager.add_mesh(LEAVES, up(6), F32([[np.nan, 1, 2]]))
    assert manager.add_mesh(LEAVES, up(6), LEAF_TRIANGLES.astype(np.float64)) == 0  # whole floats convert


def test_an_open_turbid_boundary_is_refused_at_build(manager):
    corners, normals, faces = box()
    bottomless = (corners, normals, faces[[k for k in range(12) if k not in (0, 6)]])
    scene = leaf_scene(manager, boxes=[bottomless])
    with pytest.raises(ValueError, match=r"^mesh 1 bounds optical turbid medium 0 but is not closed: 4 edges have no "
                                         r"triangle on their other side \(a face is missing\)"):
        scene.build()
    assert not scene.is_built()


def half_flipped_box():
    corners, normals, faces = box()
    faces = faces.copy()
    faces[::2] = faces[::2, ::-1]
    return corners, normals, faces


def box_of_loose_triangles_one_face_flipped():
    """Every triangle with corners of its own (as an exporter writes a mesh with face normals), the top face
    (triangles 1 and 7) wound inward: only the corners' positions join the faces."""
    corners, _, faces = box()
    faces = faces.copy()
    faces[[1, 7]] = faces[[1, 7], ::-1]
    loose = corners[faces.ravel()]
    return loose, loose - corners.mean(0), np.arange(len(loose), dtype=np.int32).reshape(-1, 3)


@pytest.mark.parametrize("boundary, edges", [(half_flipped_box, 8), (box_of_loose_triangles_one_face_flipped, 4)],
                         ids=["half of the triangles flipped", "one face of loose triangles flipped"])
def test_a_turbid_boundary_whose_faces_disagree_on_inside_is_refused_at_build(manager, boundary, edges):
    """Closed, but a triangle wound against its neighbours puts the medium on both of its sides: it would
    absorb much more than the consistently wound crown, with no message."""
    scene = leaf_scene(manager, boxes=[boundary()])
    with pytest.raises(ValueError, match=rf"^mesh 1 bounds optical turbid medium 0 but its faces do not agree on "
                                         rf"inside and outside: along {edges} edges two neighbouring triangles run "
                                         r"the same way \(one is wound the other way\)"):
        scene.build()
    assert not scene.is_built()


DEGENERATE = I32([[0, 1, 2], [3, 4, 4]])
HALF_BOX = box(0.0, 0.5)

WARNINGS = [
    pytest.param("zero-area-triangles",
                 lambda m: built(m, triangles=DEGENERATE),
                 r"^build: 1 triangle has zero area \(a repeated corner or three corners on a line; the first in mesh "
                 r"1\), 1 primitive with the instances: they take no light", id="zero-area triangle"),
    pytest.param("medium-volumes-overlap",
                 lambda m: built(m, boxes=[box(), box()]),
                 "^build: instances 1 and 2 bound optical turbid medium 0 and their volumes overlap",
                 id="coincident medium boundaries"),
    pytest.param("medium-volumes-overlap",
                 lambda m: built(m, boxes=[HALF_BOX, box(0.25, 0.75)]),
                 "^build: instances 1 and 2 bound optical turbid medium 0 and their volumes overlap",
                 id="overlapping medium boundaries"),
    pytest.param("medium-volumes-overlap",
                 lambda m: built(m, boxes=[box(0.0, 1.0, 0.2, 0.7), box(0.2, 0.4, 0.3, 0.5)]),
                 "^build: instances 1 and 2 bound optical turbid medium 0", id="medium boundary inside another"),
    pytest.param("unknown-material-type",
                 lambda m: m.add_material(3, 1, [0.5, 0.5]),
                 r"^add_material: type 3 is none of the material types 0 \(diffuse\), 1 \(RPV\) and 13 \(two-sided "
                 r"leaf\), so its surfaces neither reflect nor transmit", id="material type 3"),
]


@pytest.mark.parametrize("warning_id, call, message", WARNINGS)
def test_a_likely_mistake_in_the_scene_warns(manager, warning_id, call, message):
    with warns(warning_id, message):
        call(manager)


@pytest.mark.parametrize("changes", [
    pytest.param(dict(weights=[0.5, 0.5]), id="leaf sampled evenly"),
    pytest.param(dict(weights=[], optics=(0.0, 0.0, 0.0)), id="black leaf without weights"),
    pytest.param(dict(weights=[1.0], optics=(0.1, 0.2, 0.0)), id="opaque leaf sampling reflection only"),
    pytest.param(dict(boxes=[HALF_BOX, box(0.5, 1.0)]), id="medium boundaries side by side"),
    pytest.param(dict(boxes=[box(0.0, 0.4), box(0.6, 1.0)]), id="medium boundaries apart"),
])
def test_the_right_scenes_raise_nothing(each_backend, changes):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scene = built(each_backend.new_scene(), **changes)
        assert all(all_finite(r) for r in runs(each_backend, scene))


def test_results_stay_finite_with_zero_area_triangles(each_backend):
    with pytest.warns(UserWarning, match="zero area"):
        scene = built(each_backend.new_scene(), triangles=DEGENERATE)
    areas = scene.get_primitive_areas()
    assert areas[3] == 0 and (np.delete(areas, 3) > 0).all()
    assert all(all_finite(r) for r in runs(each_backend, scene))


LOWER = F32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -0.3])


@pytest.mark.parametrize("edit, leaves_added", [
    pytest.param(lambda s: s.add_instance(1, 0.0, 0.0, -0.3), True, id="add_instance"),
    pytest.param(lambda s: s.add_instance_xform(1, LOWER), True, id="add_instance_xform"),
    pytest.param(lambda s: s.add_instances_xform(1, LOWER[None]), True, id="add_instances_xform"),
    pytest.param(lambda s: s.add_mesh(LEAVES, up(6), LEAF_TRIANGLES, 1), False, id="add_mesh"),
])
def test_geometry_added_after_a_build_leaves_the_scene_unbuilt(each_backend, edit, leaves_added):
    scene = built(each_backend.new_scene())
    before = forward(each_backend, scene)["grid"].sum()
    edit(scene)
    assert not scene.is_built()
    for run in (forward, lambda b, s: b.backward(s, 2, 4)):
        with pytest.raises(RuntimeError, match="build|built"):
            run(each_backend, scene)
    scene.build()
    assert (forward(each_backend, scene)["grid"].sum() > before) == leaves_added


def test_a_moved_instance_stays_built_and_reaches_the_runs_at_refit(each_backend):
    """Moving an instance is no new geometry: the CPU and OptiX scenes stay built (the Vulkan scene waits for
    its rebuild over kept structures), and refit_ias brings the new place on every backend."""
    scene = built(each_backend.new_scene())
    before = forward(each_backend, scene)
    scene.update_instance_transform(1, LOWER)
    assert scene.is_built() == (each_backend.name != "vulkan")
    scene.refit_ias()
    assert scene.is_built()
    assert forward(each_backend, scene)["grid"].sum() != before["grid"].sum()
