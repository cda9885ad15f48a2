"""Light on closed bodies whose corners share one vertex normal (the area-weighted recipe of docs/scenes.md,
so each corner's normal leans between the faces that meet there). Every engine scatters off each face in the
face's own frame, so
- each backend's BRF workflow (rendered from camera paths on the CPU and Vulkan, tallied by the photons on
  OptiX) gives the BRF of the CPU's forward photons, the reference of every engine, over a box with shared
  corners and one with unshared corners (each face its own vertices: no normal leans), a cylinder and a gabled
  house;
- a camera image of a white world (a white closed box floating over a white soil under a uniform sky, a
  furnace) shows the sky's radiance in every pixel: no light is lost, and none is made."""
import numpy as np
import pytest

import workflows
from agreement import assert_agree, exact
from test_faces import docs_vertex_normals
from test_first_bounce import box, cylinder, house
from tile_scenes import sun_vector

F32, I32 = np.float32, np.int32
TILE = 1.5
SUN = sun_vector(30.0, 40.0)
SOIL, BODY, E, L = 0.2, 0.5, 1.0, 0.1
VIEWS = F32([[0.0, 0.0, 1.0], [0.5, 0.0, 0.866], [-0.45, 0.3, 0.84]]).ravel()  # nadir and two oblique views
PHOTONS = 40_000


def unshared(vertices, triangles):
    """The mesh with each triangle's own three corners, so each vertex normal is its face's."""
    corners = vertices[triangles].reshape(-1, 3)
    return corners, np.arange(len(corners), dtype=I32).reshape(-1, 3)


def floating_box():
    return box(np.array([0.35, 0.35, 0.4]), np.array([1.15, 1.15, 0.8]))


BODIES = {
    "box with shared corners": floating_box,
    "box with unshared corners": lambda: unshared(*floating_box()),
    "cylinder": lambda: cylinder(0.75, 0.75, 0.4, 0.0, 0.5),
    "gabled house": lambda: house(0.25, 0.4, 1.25, 1.1, 0.0, 0.4, 0.7),
}


def scene(backend, body, soil=SOIL, reflectance=BODY, sun=E, sky=L):
    """A periodic tile [0, TILE]^2: a soil and the body, every mesh with the docs' vertex normals."""
    s = backend.new_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(F32([soil, reflectance, sun, sky]))
    soil_material, body_material = s.add_material(0, 0), s.add_material(0, 1)
    normals = docs_vertex_normals()
    ground = F32([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]])
    quad = I32([[0, 1, 2], [0, 2, 3]])
    s.add_instance(s.add_mesh(ground, normals(ground, quad), quad, soil_material), 0.0, 0.0, 0.0)
    vertices, triangles = BODIES[body]()
    s.add_instance(s.add_mesh(F32(vertices), normals(vertices, triangles), I32(triangles), body_material), 0.0, 0.0,
                   0.0)
    s.set_emitter(0, F32(SUN), 2)
    s.set_sky(3)
    s.set_repetitive(60, TILE, TILE)
    s.build()
    s.set_measurement_plane(s.max_height())
    return s


def brf(backend, s, photons):
    """The BRF of `backend`'s BRF workflow (or, with `photons`, of its forward photons) with its error."""
    return workflows.brf_estimate(backend, s, VIEWS, PHOTONS, 16, (TILE, TILE), s.max_height(), s.max_height() + 1.0,
                                  1, photons=photons)


REFERENCE = {}  # the CPU photons' BRF by body, which no backend changes


@pytest.mark.parametrize("body", list(BODIES))
def test_every_brf_follows_the_photons_over_closed_bodies(each_backend, reference, body):
    """Per view, the backend's BRF against the CPU photons', a 5 % bias detectable."""
    if body not in REFERENCE:
        REFERENCE[body] = brf(reference, scene(reference, body), photons=True)
    got = brf(each_backend, scene(each_backend, body), photons=each_backend.brf_from_photons)
    assert_agree(got, REFERENCE[body], f"{each_backend.name} BRF over a {body}, views {VIEWS.reshape(-1, 3)}")


def oblique_camera(view, plane, height):
    """An orthographic camera over the tile looking down along -`view` (unit) onto its middle at `plane`,
    from `height` above it."""
    u = np.asarray(view, np.float64) / np.linalg.norm(view)
    reach = height / u[2]
    return F32([[1, 0, u[0], u[0] * reach + TILE / 2], [0, 1, u[1], u[1] * reach + TILE / 2],
                [0, 0, u[2], u[2] * reach + plane], [0, 0, 0, 1]]).ravel()


@pytest.mark.parametrize("view", [(0.0, 0.0, 1.0), (0.6, 0.3, 0.74)], ids=["nadir", "oblique"])
def test_a_white_world_shows_the_sky_in_every_pixel(each_backend, view):
    """A furnace: every surface white (reflectance 1) under a uniform sky of radiance L, so every ray that
    leaves a surface brings L back whatever it meets, and each pixel sees L. Light that a side scatters into
    the box never comes out, and the image falls short of L. The paths reach the sky within a few bounces: 48
    leave out nothing measurable. The
    image's mean is compared: a pixel's samples are L but for the few that roulette ended or raised, too
    skewed a spread for a z-score per pixel."""
    s = scene(each_backend, "box with shared corners", soil=1.0, reflectance=1.0, sun=0.0)
    s.set_sensor(0, 16, 16, TILE, TILE, oblique_camera(view, s.max_height(), 2.0))
    spp = max(16, int(64 * each_backend.sample_share))
    image = workflows.image_mean(workflows.backward_estimate(each_backend, s, spp, max_depth=48, band=0))
    assert_agree(image, exact(L), f"{each_backend.name} image of a white world seen along {view}")
