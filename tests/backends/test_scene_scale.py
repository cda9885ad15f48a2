"""A scene gives the same irradiances, radiances and shares of the light at any size and wherever it lies, on
every backend, or is refused at build with a message that names its size: geometric optics has no length
scale, and the tracers' steps off surfaces grow with the float steps of the coordinates (and of the rays that
found them). Past 1e12 m the single-precision ray-triangle tests overflow; under 5 cm the fixed steps (a ray
starts 1e-4 m off the surface it leaves, 5e-4 m at a tile wall) are not small against the scene. Each
comparison is by z-scores (agreement.py): the scene holds replicate cells, equal by the periodic tiling, whose
spread is the error of the element tracers.

Before, each found here with the fault put back: the element rays started 1e-4 m off their surfaces, which the
float steps of coordinates of 1e6 m lose (the leaves' irradiance of the canopy scaled by 1e6 up to 27 standard
errors off, on every backend); a hit point stepped off by float steps of its own coordinates alone, and the
ground met from 1e6 m above lay under its hit on the CPU (the image up to 163 standard errors off, black in
places; moved 1.5e9 m, 1e5); a triangle of sides past 4e9 m had no normal (its squared cross product
overflowed: the leaves' irradiance at 1e10 90 standard errors off, the emulated OptiX device's element rays
refused as invalid); and the CPU moved the corners of leaves that touch no seam to the welds of a seam search
whose tolerance grows with the farthest coordinate of the scene (4 float steps of 1.5e10 m, 7 km), so the image
of leaves over a ground plate of 1.5e10 m was 29 standard errors off and the repro's leaves received 403.7 W
m-2 of sun for 467.0. A scene of a few micrometres gave black images and leaves that saw through each other,
with no word."""
import numpy as np
import pytest

import warning_checks
from agreement import assert_agree, from_replicates
from backend_scenes import LEAF_TABLE, QUAD, nadir_camera, rotation_x, sun_at
from workflows import backward_estimate, forward_estimates

F32 = np.float32
CELL, CELLS = 0.5, 3  # the tile holds CELLS x CELLS equal cells
TILE = CELL * CELLS
SUN = sun_at(35.0, 40.0)
# per cell: a leaf tilted by 0.6 rad at 0.2 m and a level leaf at 0.4 m that shades part of it (triangles)
LOW = (np.float32([[-0.1, -0.08, 0], [0.1, -0.08, 0], [0.0, 0.1, 0]]) @ rotation_x(0.6).T + [0.25, 0.25, 0.2])
HIGH = np.float32([[0.15, 0.2, 0.4], [0.4, 0.2, 0.4], [0.3, 0.42, 0.4]])


def canopy(manager, scale=1.0, shift=0.0, tiled=True, ground=1.0):
    """CELLS x CELLS cells of a tilted and a level leaf over a ground that fills the tile, sun and sky, a nadir
    camera over the tile: all scaled by `scale` about the origin and moved by `shift` in x and y (tiled only at
    the origin), the ground alone scaled by `ground` more. Primitives: the ground's two triangles, then per cell
    its low and its high leaf. Built, its measurement plane over the leaves."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32(LEAF_TABLE))
    soil = manager.add_material(0, 0)
    leaf = manager.add_material(13, 1, [0.5, 0.5])
    manager.set_emitter(0, SUN, 4)
    manager.set_sky(5)

    def add(vertices, triangles, material, at=(0.0, 0.0)):
        placed = (np.asarray(vertices, np.float64) + [at[0], at[1], 0.0]) * scale + [shift, shift, 0.0]
        normals = np.tile(F32([0, 0, 1]), (len(vertices), 1))
        manager.add_instance(manager.add_mesh(placed.astype(F32), normals, np.int32(triangles), material), 0, 0, 0)

    side = TILE * ground
    add([[0, 0, 0], [side, 0, 0], [side, side, 0], [0, side, 0]], QUAD, soil)
    for i in range(CELLS):
        for j in range(CELLS):
            add(LOW, [[0, 1, 2]], leaf, (i * CELL, j * CELL))
            add(HIGH, [[0, 1, 2]], leaf, (i * CELL, j * CELL))
    if tiled:
        manager.set_repetitive(30, TILE * scale, TILE * scale)
    centre = TILE / 2 * scale + shift
    manager.set_sensor(0, 12, 12, TILE * scale, TILE * scale, nadir_camera(centre, centre, 1.0 * scale))
    manager.build()
    manager.set_measurement_plane(0.6 * scale)
    return manager


def elements(backend, scene):
    """Replicate rows (one per cell) of the leaves' top and bottom irradiance, shortwave then longwave."""
    albedos = np.full(scene.n_primitives(), 0.4, F32)
    albedos[:2] = 0.2
    shortwave = backend.element_irradiance(scene, 0, 128, sun_irradiance=700.0, sky_diffuse_radiance=30.0,
                                           sun_dir=tuple(float(c) for c in SUN), sw_albedos=albedos)
    temperatures = np.full(scene.n_primitives(), 295.0, F32)
    temperatures[:2] = 310.0
    scene.set_primitive_temperatures(temperatures)
    longwave = backend.element_irradiance(scene, 1, 64, sky_lw_radiance=90.0)
    faces = [np.asarray(face, np.float64)[2:].reshape(CELLS * CELLS, 2)
             for run in (shortwave, longwave) for face in run]
    return np.concatenate(faces, axis=1)


def photons(backend, scene, scale):
    """The shares of the light each layer of a 3 x 3 grid over the tile absorbs (per unit of the tile's area)."""
    layers = F32([-0.1, 0.3, 0.6]) * F32(scale)

    def run(n):
        field = backend.forward_field(scene, 3, 3, layers, n, 1, max_depth=4, prob_sun=0.7)
        return {"grid": np.asarray(field["grid"], np.float64) / (TILE * scale) ** 2}
    return forward_estimates(run, 4000, 4, ["grid"])["grid"]


def answers(backend, scale, shift=0.0, tiled=True, ground=1.0, kinds=("image", "photons", "elements")):
    """The answers of `kinds` of workflow on the canopy (photons only over the tile); the elements' last, as they set
    the scene's temperatures."""
    scene = canopy(backend.new_scene(), scale, shift, tiled, ground)
    got = {}
    if "image" in kinds:
        got["image"] = backward_estimate(backend, scene, 32, 3)
    if "photons" in kinds and tiled:
        got["photons"] = photons(backend, scene, scale)
    if "elements" in kinds:
        got["elements"] = from_replicates(elements(backend, scene))
    return got


def assert_same_answers(got, want, what):
    for key in want:
        assert_agree(got[key], want[key], f"{what}: {key}")


SCALES = [1e-1, 1e3, 1e6, 1e10, 1e11]


@pytest.mark.parametrize("scale", SCALES)
def test_a_scaled_scene_gives_the_irradiances_and_radiances_of_the_scene_at_1_m(each_backend, scale):
    """The canopy scaled from a tile of 1.5 cm to one of 1.5e11 m: the leaves' irradiance (sun, sky and
    longwave) and the image are those of the 1.5 m tile."""
    kinds = ("image", "elements")
    want = answers(each_backend, 1.0, kinds=kinds)
    assert_same_answers(answers(each_backend, scale, kinds=kinds), want, f"scaled by {scale:g}")


@pytest.mark.parametrize("scale", SCALES)
def test_a_scaled_scene_gives_the_shares_of_the_light_of_the_scene_at_1_m(each_backend, scale):
    """The shares of the sun's and the sky's light each layer of the scaled canopy absorbs are those of the
    1.5 m tile."""
    want = answers(each_backend, 1.0, kinds=("photons",))
    assert_same_answers(answers(each_backend, scale, kinds=("photons",)), want, f"scaled by {scale:g}")


@pytest.mark.parametrize("scale", [1.0, 1e6])
def test_a_scene_moved_far_gives_the_answers_of_the_scene_at_the_origin(each_backend, scale):
    """The canopy without tiling moved 1000 tiles along x and y (1.5 km at 1 m, where float steps of the
    coordinates move a ray off a surface by 2 mm to 3 cm, against leaves of 20 cm), at two scales: the leaves'
    irradiance and the image are those at the origin."""
    far = 1000 * TILE * scale
    kinds = ("image", "elements")
    want = answers(each_backend, scale, tiled=False, kinds=kinds)
    assert_same_answers(answers(each_backend, scale, shift=far, tiled=False, kinds=kinds), want,
                        f"moved by {far:g} m")


def test_leaves_over_a_ground_plate_of_1e10_m_receive_what_they_do_over_the_tile_sized_plate(each_backend):
    """The ground plate alone grown from the tile to 1.5e10 m: the tiling repeats it under the leaves either
    way, so their irradiance and the image stay those of the tile-sized plate."""
    kinds = ("image", "elements")
    want = answers(each_backend, 1.0, kinds=kinds)
    # the plate is wider than the tile, as the warning of every run on it says: its copies overlap (out of
    # the leaves' sight, under the plate)
    with warning_checks.warns("instance-wider-than-tile", "wider than the 1.5 x 1.5 tile"):
        got = answers(each_backend, 1.0, ground=1e10, kinds=kinds)
    assert_same_answers(got, want, "a plate of 1.5e10 m")


# (what is scaled, by what, what the refusal says)
REFUSED = [
    pytest.param(1e-6, r"^build: the scene spans only 1\.5e-06 m \(the largest side of its box\), under 5 cm: .*"
                       r"give the scene in smaller units", id="1.5 um"),
    pytest.param(1e-3, r"^build: the scene spans only 0\.0015 m .*under 5 cm", id="1.5 mm"),
    pytest.param(1e-2, r"^build: the scene spans only 0\.015 m .*under 5 cm", id="1.5 cm"),
    pytest.param(1e12, r"^build: instance 0 \(mesh 0\) reaches coordinate 1\.5e\+12 m, past 1e12 m: .*overflow "
                       r"float32 .*larger units", id="1.5e12 m"),
]


@pytest.mark.parametrize("scale, message", REFUSED)
def test_a_scene_too_small_or_too_large_for_float32_is_refused_at_build_naming_its_size(each_backend, scale,
                                                                                          message):
    with pytest.raises(ValueError, match=message):
        canopy(each_backend.new_scene(), scale)


def test_an_instance_scaled_past_float32s_determinant_is_refused_at_build(manager):
    """A leaf of 1e-4 m placed by a transform that scales it by 1e13 reaches only 1e9 m, but the instanced
    tracers invert its transform, of determinant 1e39, in single precision: refused, naming the fix."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.3]))
    manager.add_material(0, 0)
    mesh = manager.add_mesh(F32([[0, 0, 0], [1e-4, 0, 0], [0, 1e-4, 0]]), np.tile(F32([0, 0, 1]), (3, 1)),
                            np.int32([[0, 1, 2]]), 0)
    manager.add_instance(mesh, 0.0, 0.0, 0.0, 1e13)
    with pytest.raises(ValueError, match=r"^build: instance 0 \(mesh 0\) is placed by a transform of determinant "
                                         r"1e\+39, past the largest float32 .*give the mesh's vertices the scale"):
        manager.build()
    assert not manager.is_built()
