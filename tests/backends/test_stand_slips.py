"""A forest stand's slips that the runs accept but almost surely did not mean: DEM tiles laid apart or without
their heights, no-data heights, a sloped ground tiled periodically, one tile named as the terrain, an instance
moved and not refit, PAR in µmol where W m-2 are read, a depth limit that ends the light, an untiled crop
without a skirt, and a LiDAR window that starts inside the canopy. Each warns, with its id, on every backend
that runs the workflow, and the right set-up next to it raises nothing (warnings are errors there)."""
import itertools
import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

from warning_checks import warns

F32 = np.float32
I32 = np.int32
TAN = math.tan(math.radians(20.0))
T = 5.0  # tile side, m, of 1 m posts


def dem_mesh(heights, x0=0.0, y0=0.0):
    """Vertices (one per post, row i at y0 + i, column j at x0 + j), upward normals and upward-facing
    triangles of a height grid."""
    rows, cols = heights.shape
    y, x = np.mgrid[0:rows, 0:cols].astype(float)
    vertices = np.column_stack([x.ravel() + x0, y.ravel() + y0, heights.ravel()]).astype(F32)
    a = (np.arange(rows - 1)[:, None] * cols + np.arange(cols - 1)).ravel()
    triangles = np.vstack([np.column_stack([a, a + 1, a + cols + 1]), np.column_stack([a, a + cols + 1, a + cols])])
    return vertices, np.tile(F32([0, 0, 1]), (len(vertices), 1)), triangles.astype(I32)


def hillside(x, y):
    """A 20° slope rising towards +x, with bumps that repeat every tile."""
    return TAN * x + 0.2 * np.sin(2 * np.pi * x / T) * np.sin(2 * np.pi * y / T)


def posts(f, cols=int(T) + 1, rows=int(T) + 1, x0=0.0, y0=0.0):
    y, x = np.mgrid[0:rows, 0:cols].astype(float)
    return f(x + x0, y + y0)


def stand(manager, table=(0.2, 0.45, 0.45, 0.1, 1.0)):
    """Table: soil | leaf front, back, transmittance | sun. Materials: 0 soil, 1 leaf."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32(table))
    manager.add_material(0, 0)
    manager.add_material(13, 1, [0.5, 0.5])
    return manager


def lay_tiles(manager, step=T, heights=True, separate=False, nodata=None, side=int(T) + 1, spare=None):
    """2 x 2 tiles of the hillside, one mesh of `side` x `side` posts placed by add_instance at `step` apart
    (with each tile's height unless not `heights`), or each tile its own mesh in world coordinates; `nodata`
    left in a post of tile 0; `spare` (x, y, dz): a vertex no triangle uses at (x, y) of the tile mesh, dz
    over the hillside there."""
    stand(manager)
    tile = posts(hillside, side, side)
    if nodata is not None:
        tile[2, 3] = nodata
    vertices, normals, triangles = dem_mesh(tile)
    if spare is not None:
        x, y, dz = spare
        vertices = np.vstack([vertices, F32([[x, y, hillside(x, y) + dz]])])
        normals = np.vstack([normals, F32([[0, 0, 1]])])
    mesh = None if separate else manager.add_mesh(vertices, normals, triangles, 0)
    for i in range(2):
        for j in range(2):
            if separate:
                manager.add_instance(manager.add_mesh(*dem_mesh(posts(hillside, x0=i * T, y0=j * T), i * T, j * T), 0),
                                     0.0, 0.0, 0.0)
            else:
                manager.add_instance(mesh, i * step, j * step, i * T * TAN if heights else 0.0)
    return manager


def silent(run):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        return run()


LAYOUTS = [
    pytest.param(dict(step=T + 1), "tiles-apart",
                 r"build: tiles 0 and 1 face each other along y with a gap of 1 m between their sides at y = 5 "
                 r"\(and 3 more pairs\)", id="tiles placed by their posts: gaps"),
    pytest.param(dict(step=2.5, side=3), "tiles-apart",
                 r"build: tiles 0 and 1 face each other along y with a gap of 0.5 m between their sides at y = 2 ",
                 id="tiles of three posts a side, the fewest a tile's side has: gaps"),
    pytest.param(dict(step=T - 1), "tiles-apart", r"face each other along y overlapping by 1 m",
                 id="tiles placed a cell short: overlaps"),
    pytest.param(dict(heights=False), "tile-heights-differ",
                 r"build: tiles 0 and 2 meet along x = 5 but their edge heights differ by up to 1.8198\d* m",
                 id="tiles without their z offset"),
    pytest.param(dict(nodata=-9999.0), "nodata-height",
                 r"add_mesh vertices: mesh 0 has 1 vertex at height -9999, a no-data value of elevation rasters",
                 id="a -9999 post"),
    pytest.param(dict(nodata=-32768.0), "nodata-height", r"at height -32768, a no-data value", id="a -32768 post"),
    pytest.param(dict(nodata=float(np.finfo(F32).max)), "nodata-height", r"at height 3.40282e\+38, a no-data value",
                 id="a post at the largest float"),
    pytest.param(dict(nodata=-float(np.finfo(F32).max)), "nodata-height", r"at height -3.40282e\+38, a no-data value",
                 id="a post at the lowest float"),
    pytest.param(dict(), None, None, id="tiles edge to edge"),
    pytest.param(dict(separate=True), None, None, id="tiles as meshes in world coordinates"),
    pytest.param(dict(nodata=-430.0), None, None, id="a post at the Dead Sea"),
    # exporters keep the posts of dropped cells: one on the tiles' side x = 5, 5 m up, is no post of it
    pytest.param(dict(spare=(T, 2.5, 5.0)), None, None, id="a vertex no triangle uses on a tile's side"),
]


@pytest.mark.parametrize("layout, warning_id, message", LAYOUTS)
def test_dem_tiles_that_do_not_meet_or_hold_no_data_warn_at_build(manager, layout, warning_id, message):
    scene = lay_tiles(manager, **layout)
    if warning_id is None:
        silent(scene.build)
        assert scene.is_built()
        return
    if abs(layout.get("nodata", 0.0)) > 1e12:
        # a post past 1e12 m is no height the ray-triangle tests can take: the build warns, then refuses
        with warns(warning_id, message), pytest.raises(ValueError, match=r"^build: .* reaches coordinate .*, past "
                                                                        r"1e12 m"):
            scene.build()
        assert not scene.is_built()
        return
    with warns(warning_id, message):
        scene.build()


@pytest.mark.parametrize("layout", [dict(step=T + 1), dict(step=2.5, side=3), dict(step=T - 1), dict(heights=False),
                                    dict(), dict(separate=True)],
                         ids=["gaps", "gaps between tiles of three posts a side", "overlaps", "tiles without their z offset",
                              "tiles edge to edge", "tiles as meshes in world coordinates"])
def test_a_far_object_changes_no_warning_about_tiles_near_the_origin(new_manager, layout):
    """A DEM tile 10^7 m off (where four float steps are 4.8 m) leaves the gaps, overlaps and steps of the tiles
    at the origin as they were: each pair is judged by the seam tolerance of its own sides."""
    def tile_warnings(far):
        scene = lay_tiles(new_manager(), **layout)
        if far is not None:
            scene.add_instance(scene.add_mesh(*dem_mesh(np.zeros((3, 3))), 0), *far)
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            scene.build()
        return [(w.message.id, str(w.message)) for w in record
                if getattr(w.message, "id", None) in ("tiles-apart", "tile-heights-differ")]

    near = tile_warnings(None)
    assert len(near) == (0 if layout in (dict(), dict(separate=True)) else 1), near
    for far in [(1e7, 1e7, 0.0), (0.0, -3e6, -1e7)]:
        assert tile_warnings(far) == near, f"with a DEM tile at {far}"


def tiled_ground(backend, heights):
    scene = stand(backend.new_scene())
    scene.add_instance(scene.add_mesh(*dem_mesh(heights), 0), 0.0, 0.0, 0.0)
    scene.set_emitter(0, F32([0.5, 0.0, 0.866]), 4)
    scene.set_repetitive(40, T, T)
    scene.build()
    scene.set_measurement_plane(scene.max_height())
    return scene


def test_a_sloped_ground_tiled_periodically_warns_and_a_periodic_one_does_not(each_backend):
    def run(scene):
        (_, _, z0), (_, _, z1) = scene.aabb()
        return each_backend.forward_field(scene, 1, 1, F32([z0, z1 + 0.1]), 2048, 1)

    with warns("ground-differs-across-walls", r"the ground \(instance 0\) differs in height by up to 1.8198\d* m "
                                              r"between the tile walls x = 0 and x = 5 \(set_repetitive\)"):
        run(tiled_ground(each_backend, posts(hillside)))
    silent(lambda: run(tiled_ground(each_backend, posts(lambda x, y: hillside(x, y) - TAN * x))))


@pytest.mark.parametrize("tiles, warning, per_leaf", [
    (dict(), True, False),
    (dict(separate=True), True, False),
    (None, False, False),
    (dict(), False, True),  # what the warning advises: every tile's rows of the per-triangle result
], ids=["instances of one tile mesh", "tiles as meshes", "one DEM", "tiles summed per triangle"])
def test_a_terrain_named_by_one_tile_of_several_warns(each_backend, tiles, warning, per_leaf):
    scene = each_backend.new_scene()
    if tiles is None:
        stand(scene).add_instance(scene.add_mesh(*dem_mesh(posts(hillside, 2 * int(T) + 1, 2 * int(T) + 1)), 0),
                                  0.0, 0.0, 0.0)
    else:
        lay_tiles(scene, **tiles)
    scene.set_emitter(0, F32([0.0, 0.5, 0.866]), 4)
    scene.set_sensor(0, 2, 2, 2 * T, 2 * T, np.eye(4, dtype=F32).ravel())
    scene.build()
    (_, _, z0), (_, _, z1) = scene.aabb()

    def run():
        return each_backend.forward_field(scene, 1, 1, F32([z0, z1]), 2048, 1, terrain_instance_id=0, per_leaf=per_leaf)

    if per_leaf:
        result = silent(run)
        offsets = scene.get_instance_primitive_offsets()
        others = sum(result["leaf"][offsets[k]:offsets[k + 1], 0].sum() for k in range(1, 4))
        # the other tiles' rows hold the rest of the ground, which the grid counts with the vegetation
        assert result["terrain"][0] > 0
        np.testing.assert_allclose(others, result["grid"].sum(), rtol=1e-5)
        return
    if not warning:
        assert silent(run)["terrain"][0] > 0
        return
    with warns("terrain-one-tile", r"terrain_instance_id 0 names one tile of a ground of several \(instances 1, 2(, 3)?, "
                                   r"of its mesh or meeting its sides\)"):
        run()


def crown(scene, x, y):
    """A box of leaves 2 to 10 m up over (x, y): returns its instance."""
    rng = np.random.default_rng(3)
    c = rng.uniform([-1.5, -1.5, 2.0], [1.5, 1.5, 9.8], (100, 3))
    c[0] = (0.0, 0.0, 9.8)
    v = np.concatenate([c + [-0.2, -0.2, 0], c + [0.2, -0.2, 0], c + [0.2, 0.2, 0.2], c + [-0.2, 0.2, 0.2]])
    k = np.arange(len(c))
    triangles = np.concatenate([np.column_stack([k, k + 100, k + 200]), np.column_stack([k, k + 200, k + 300])])
    mesh = scene.add_mesh(v.astype(F32), np.tile(F32([0, 0, 1]), (len(v), 1)), triangles.astype(I32), 1)
    return scene.add_instance(mesh, x, y, 0.0)


def flat_stand(backend):
    scene = stand(backend.new_scene())
    scene.add_instance(scene.add_mesh(*dem_mesh(np.zeros((11, 11))), 0), 0.0, 0.0, 0.0)
    tree = crown(scene, 5.0, 5.0)
    scene.set_emitter(0, F32([0.0, 0.0, 1.0]), 4)
    scene.set_sensor(0, 2, 2, 10.0, 10.0, np.eye(4, dtype=F32).ravel())
    scene.build()
    return scene, tree


def nadir_pulses(x, y, n=4, z=100.0, spread=0.5):
    g = np.linspace(-spread, spread, n)
    gx, gy = np.meshgrid(x + g, y + g)
    origins = np.column_stack([gx.ravel(), gy.ravel(), np.full(gx.size, z)]).astype(F32)
    return origins.ravel(), np.tile(F32([0, 0, -1]), gx.size), gx.size


def lidar(backend, scene, x, y, direct=True, n=4, spread=0.5, **kw):
    origins, directions, n = nadir_pulses(x, y, n, spread=spread)
    settings = dict(min_range=80.0, max_range=110.0, direct_mode=direct, peak_threshold=1e-12, beam_samples_per_dim=1)
    return backend.lidar(scene, origins, directions, n, **{**settings, **kw})


def test_an_instance_moved_and_not_refit_warns_where_the_run_traces_it_where_it_was(each_backend):
    scene, tree = flat_stand(each_backend)
    moved = F32([[1, 0, 0, 2.0], [0, 1, 0, 2.0], [0, 0, 1, 0.0]])
    scene.update_instance_transform(tree, moved)
    if each_backend.name == "vulkan":
        # Vulkan refuses the run until refit_ias(): nothing traces the old place
        with pytest.raises(RuntimeError, match="refit"):
            lidar(each_backend, scene, 2.0, 2.0)
    else:
        with warns("instance-moved-not-refit", r"^simulate_lidar: instance 1 was moved by update_instance_transform "
                                               r"after the last build\(\) or refit_ias\(\)"):
            lidar(each_backend, scene, 2.0, 2.0)
        with warns("instance-moved-not-refit", r"^simulate_forward\w*: instance 1 was moved"):
            each_backend.forward_field(scene, 1, 1, F32([0.0, 10.5]), 1024, 1)
    scene.refit_ias()
    points = np.asarray(silent(lambda: lidar(each_backend, scene, 2.0, 2.0))["points"])
    assert points[:, 2].max() > 8.0  # the crown at its new place


@pytest.mark.parametrize("direct", [True, False], ids=["direct", "waveform"])
def test_a_lidar_window_that_starts_inside_the_canopy_names_min_range(each_backend, direct):
    scene, _ = flat_stand(each_backend)
    # pulses over the crown and the open ground around it
    with warns("lidar-first-surface-before-min-range",
               r"^min_range: (\d+) of the 25 (pulses|beam rays) \([\d.]+ %\) met their first surface nearer than min_range "
               r"95 m"):
        cut = lidar(each_backend, scene, 5.0, 5.0, direct=direct, n=5, spread=2.0, min_range=95.0)
    assert np.asarray(cut["points"])[:, 2].max() < 5.0  # the ground alone returns
    points = np.asarray(silent(lambda: lidar(each_backend, scene, 5.0, 5.0, direct=direct, n=5, spread=2.0))["points"])
    assert points[:, 2].max() > 8.0  # the crown's top returns


def test_a_source_brighter_than_the_whole_sun_warns(each_backend):
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.2, 400.0, 100.0]))
    scene.add_instance(scene.add_mesh(*dem_mesh(np.zeros((3, 3))), scene.add_material(0, 0)), 0.0, 0.0, 0.0)
    scene.set_emitter(0, F32([0.0, 0.0, 1.0]), 1)
    scene.set_sky(2)
    scene.set_repetitive(10, 2.0, 2.0)
    scene.build()
    for table, prob_sun, source in [
        ((0.2, 400.0, 100.0), 0.5, None),  # W m-2
        ((0.2, 1840.0, 0.0), 1.0, r"the sun's irradiance \(set_emitter spectral_offset\) in band 0 is 1840 W m-2"),
        ((0.2, 400.0, 600.0), 0.5, r"the sky's irradiance, pi times its radiance \(set_sky spectral_offset\), in band 0 "
                                    r"is 1884.96 W m-2"),
    ]:
        scene.upload_spectral_params(F32(table))

        def run():
            return each_backend.forward_field(scene, 1, 1, F32([0.0, 1.0]), 1024, 1, prob_sun=prob_sun)

        if source is None:
            silent(run)
            continue
        with warns("irradiance-above-solar-constant", source + r", more than the 1361 W m-2 the sun sends"):
            run()


def plates(backend):
    """Three horizontal leaf plates over a soil, tiled: table soil | front | back | transmittance | sun."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.25, 0.45, 0.45, 0.45, 1.0]))
    scene.add_material(0, 0)
    scene.add_material(13, 1, [0.5, 0.5])
    plate = dem_mesh(np.zeros((2, 2)))
    scene.add_instance(scene.add_mesh(*plate, 0), 0.0, 0.0, 0.0)
    leaf = scene.add_mesh(*plate, 1)
    for k in range(3):
        scene.add_instance(leaf, 0.0, 0.0, 0.1 + 0.25 * k)
    scene.set_emitter(0, F32([0.5, 0.0, 0.866]), 4)
    scene.set_repetitive(200, 1.0, 1.0)
    scene.build()
    scene.set_measurement_plane(scene.max_height() + 0.05)
    return scene


def test_a_depth_limit_that_ends_the_light_warns(each_backend):
    scene = plates(each_backend)
    for (soil, rho, tau), max_depth, share in [
        ((0.25, 0.45, 0.45), 1, r"9\d.?\d* %"),  # near infrared: each plate scatters 90 %
        ((0.02, 0.02, 0.02), 1, r"[1-4](\.\d+)? %"),  # each plate scatters 4 %: more than the 1 % that warns
        ((0.25, 0.45, 0.45), 80, None),
        ((0.005, 0.004, 0.002), 1, None),  # an almost black band: the first event keeps almost all
    ]:
        scene.upload_spectral_params(F32([soil, rho, rho, tau, 1.0]))

        def run():
            return each_backend.forward_field(scene, 1, 1, F32([0.0, 0.7]), 4096, 1, max_depth=max_depth)

        if share is None:
            silent(run)
            continue
        with warns("depth-limit-ends-power", rf"max_depth 1 ended paths that still carried {share} of the incident "
                                             r"power in band 0"):
            run()


def skirt_mesh(heights):
    """Walls from the DEM's edge (1 m posts) down to 1 m below its lowest post, facing out."""
    rows, cols = heights.shape
    ring = ([(0, c) for c in range(cols - 1)] + [(r, cols - 1) for r in range(rows - 1)]
            + [(rows - 1, c) for c in range(cols - 1, 0, -1)] + [(r, 0) for r in range(rows - 1, 0, -1)])
    top = np.array([[c, r, heights[r, c]] for r, c in ring])
    bottom = top * [1, 1, 0] + [0, 0, heights.min() - 1.0]
    n, k = len(ring), np.arange(len(ring))
    triangles = np.vstack([np.column_stack([n + k, n + (k + 1) % n, (k + 1) % n]),
                           np.column_stack([n + k, (k + 1) % n, k])])
    vertices = np.vstack([top, bottom]).astype(F32)
    return vertices, np.tile(F32([0, 0, 1]), (len(vertices), 1)), triangles.astype(I32)


@pytest.mark.parametrize("skirt", [False, True], ids=["open edges", "with a skirt"])
def test_an_untiled_crop_lit_under_its_open_edges_warns(each_backend, skirt):
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.2, 1.0, 0.0]))
    heights = posts(lambda x, y: TAN * x, 11, 11)
    ground = scene.add_instance(scene.add_mesh(*dem_mesh(heights), scene.add_material(0, 0)), 0.0, 0.0, 0.0)
    if skirt:
        scene.add_instance(scene.add_mesh(*skirt_mesh(heights), scene.add_material(0, 2)), 0.0, 0.0, 0.0)
    # a low sun over +x: its light enters the high side below the slope's edge
    scene.set_emitter(0, F32([math.sin(math.radians(75)), 0.0, math.cos(math.radians(75))]), 1)
    scene.set_sensor(0, 2, 2, 10.0, 10.0, np.eye(4, dtype=F32).ravel())
    scene.build()
    (_, _, z0), (_, _, z1) = scene.aabb()

    def run():
        return each_backend.forward_field(scene, 1, 1, F32([z0, z1]), 4096, 1, terrain_instance_id=ground)

    if skirt:
        silent(run)
        return
    with warns("terrain-lit-from-below", r"of the incident power in band 0 met the terrain instance 0 "
                                         r"from below: light that entered an untiled crop under the ground's open edges"):
        run()


def test_the_seam_tolerance_the_terrain_page_gives_is_what_seals_tiles(each_backend):
    """The page's figure at 1 km, and the gaps it says are sealed and not, between two tiles at x = 1 km: with
    a third tile 10^7 m off too, where four float steps are 4.8 m, since a seam's tolerance is its own."""
    page = (Path(__file__).resolve().parents[2] / "docs" / "terrain-and-stands.md").read_text()
    page = re.sub(r"\s+", " ", page)
    tolerance, sealed, open_ = (float(v) for v in re.search(
        r"\| two corners at a seam \| welded where they lie within 4 float steps of their own coordinates of each "
        r"other \(4 × 1.19e-7 × the larger coordinate\).*? \| ([\d.]+) mm at a seam 1 km from the origin: tile sides "
        r"([\d.]+) mm apart are sealed, sides ([\d.]+) mm apart are not", page).groups())
    assert tolerance == round(4 * 2.0 ** -23 * 1000 * 1000, 2)  # 4 float steps of 1,000 m, in mm
    assert sealed < tolerance < open_
    for (gap_mm, hits), far in itertools.product(((sealed, True), (open_, False)), (False, True)):
        scene = each_backend.new_scene()
        scene.set_num_bands(1)
        scene.upload_spectral_params(F32([0.5]))
        material = scene.add_material(0, 0)
        quad = I32([[0, 1, 2], [0, 2, 3]])
        for x0, x1 in ((990.0, 1000.0), (1000.0 + gap_mm / 1000, 1010.0)) + (((1e7, 1e7 + 10.0),) if far else ()):
            corners = F32([[x0, 0, 0], [x1, 0, 0], [x1, 10, 0], [x0, 10, 0]])
            scene.add_instance(scene.add_mesh(corners, np.tile(F32([0, 0, 1]), (4, 1)), quad, material), 0.0, 0.0, 0.0)
        scene.build()
        origins = np.column_stack([np.full(8, 1000.0 + gap_mm / 2000), np.linspace(1.0, 9.0, 8),
                                   np.full(8, 50.0)]).astype(F32)
        def run():
            return each_backend.lidar(scene, origins.ravel(), np.tile(F32([0, 0, -1]), 8), 8, min_range=10.0,
                                      max_range=60.0, direct_mode=True)

        if hits:
            assert len(np.asarray(silent(run)["points"])) == 8, gap_mm
        else:
            with warns("lidar-nothing-returned", "none of the 8 pulses returned anything"):
                assert len(np.asarray(run()["points"])) == 0, gap_mm
