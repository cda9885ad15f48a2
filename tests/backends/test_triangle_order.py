"""A mesh's triangles in any order: every workflow names a hit by the mesh's own triangle, whatever order an
acceleration structure holds them in (Vulkan's take them along a space-filling curve, since lavapipe traces a
structure built over scattered triangles tens of times slower). The fixture is a canopy of horizontal
triangles listed in random order, one over each cell of a 16 x 16 m tile, each of its own size and height:
which triangle a ray, a photon or a pixel meets follows from where it lands alone."""
import math

import numpy as np
import pytest
from scipy import constants

F32 = np.float32
CELLS = 16
WAVELENGTH = 10000.0  # nm


def planck(wavelength_nm, temperature):
    """Spectral radiance, W m-2 sr-1 nm-1."""
    lam = wavelength_nm * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / math.expm1(h * c / (lam * k * temperature)) * 1e-9


def leaves(seed=5):
    """Per cell (row-major) an equilateral triangle wound upwards around the cell's centre, turned at random,
    0.45 to 0.85 m a side (inside its cell), 0.5 to 1.5 m high; the triangles and the vertices each listed in random order.
    Returns the vertices, the triangles, each triangle's cell and its area."""
    rng = np.random.default_rng(seed)
    n = CELLS * CELLS
    side = rng.uniform(0.45, 0.85, n)
    turn = rng.uniform(0.0, 2 * np.pi, n)
    height = rng.uniform(0.5, 1.5, n)
    cell = np.arange(n)
    centre = np.column_stack([cell % CELLS + 0.5, cell // CELLS + 0.5])
    angles = turn[:, None] + np.array([0.0, 2.0, 4.0]) * np.pi / 3  # counter-clockwise seen from above
    radius = side / math.sqrt(3.0)
    corners = np.stack([centre[:, None, 0] + radius[:, None] * np.cos(angles),
                        centre[:, None, 1] + radius[:, None] * np.sin(angles),
                        np.repeat(height[:, None], 3, axis=1)], axis=-1).reshape(-1, 3)
    listed = rng.permutation(n)  # triangle t is the one over cell listed[t]
    vertex_place = rng.permutation(3 * n)  # vertex v of the array is corner vertex_place[v] above
    vertices = corners[vertex_place]
    where = np.argsort(vertex_place)  # corner c lies at vertex where[c]
    triangles = where[(3 * listed[:, None] + np.arange(3))].astype(np.int32)
    area = side**2 * math.sqrt(3.0) / 4
    return vertices.astype(F32), triangles, listed, area[listed]


def canopy(backend, temperatures=None):
    """The leaves as one mesh of black Lambertian triangles, tiled, under a sun of 1 W m-2 at the zenith, seen by
    a nadir camera of the tile; with `temperatures` (one per triangle) in thermal mode, of emissivity 1."""
    vertices, triangles, cells, area = leaves()
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.0 if temperatures is None else 1.0, 1.0]))
    scene.add_material(0, 0)
    normals = np.tile(F32([0, 0, 1]), (len(vertices), 1))
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, 0), 0.0, 0.0, 0.0)
    scene.set_emitter(0, F32([0, 0, 1]), 1)
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (CELLS / 2, CELLS / 2, 10.0)
    scene.set_sensor(0, 64, 64, float(CELLS), float(CELLS), camera.reshape(16))
    scene.set_repetitive(4, float(CELLS), float(CELLS))
    if temperatures is not None:
        scene.set_thermal_mode(True, [WAVELENGTH])
    scene.build()
    scene.set_measurement_plane(scene.max_height())
    if temperatures is not None:
        scene.set_primitive_temperatures(F32(temperatures))
    return scene, cells, area


def test_a_ray_down_through_a_leaf_names_its_triangle(each_backend):
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    scene, cells, _ = canopy(each_backend)
    at_cell = np.argsort(cells)  # the triangle over each cell
    n = CELLS * CELLS
    origins = np.column_stack([np.arange(n) % CELLS + 0.5, np.arange(n) // CELLS + 0.5, np.full(n, 5.0)]).astype(F32)
    hits = each_backend.trace_closest(scene, origins, np.tile(F32([0, 0, -1]), (n, 1)))
    assert np.asarray(hits["hit"]).all()
    np.testing.assert_array_equal(np.asarray(hits["primitive_id"]), at_cell)


def test_each_leaf_absorbs_the_sun_on_its_own_area(each_backend):
    """Black leaves apart in plan: each absorbs the sun's 1 W m-2 on its area, a binomial share of the photons
    over the tile; a row of the leaf tally given to another triangle would show another area."""
    scene, _, area = canopy(each_backend)
    n = int(200_000 * each_backend.sample_share)
    result = each_backend.forward_field(scene, 1, 1, F32([0.0, 2.0]), n, 1, per_leaf=True)
    absorbed = np.asarray(result["leaf"], np.float64)[: len(area), 0]
    tile = float(CELLS * CELLS)
    share = area / tile
    error = tile * np.sqrt(share * (1 - share) / n)
    z = (absorbed - area) / error
    assert np.abs(z).max() < 5.0, (np.abs(z).max(), np.argmax(np.abs(z)))


def test_each_leaf_shows_its_own_temperature(each_backend):
    """Thermal mode, each leaf at its own temperature, hotter the larger it is: the image's mean is the area-weighted
    Planck radiance of the leaves over the tile, within its standard error (the image's)."""
    area = leaves()[3]
    temperatures = 250.0 + 200.0 * np.argsort(np.argsort(area)) / len(area)
    scene, _, area = canopy(each_backend, temperatures=temperatures)
    result = each_backend.backward(scene, 8, 2)
    image = np.asarray(result["payload"], np.float64)[..., 0]
    error = np.asarray(result["standard_error"], np.float64)[..., 0]
    expected = float(np.sum(area * [planck(WAVELENGTH, t) for t in temperatures])) / (CELLS * CELLS)
    z = (image.mean() - expected) / (math.sqrt(np.sum(error**2)) / image.size)
    assert abs(z) < 4.0, (image.mean(), expected, z)
