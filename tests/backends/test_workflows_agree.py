"""The optical workflows give one answer on every backend. Each backend (`compared`) runs the workflow on the
same scene as the CPU (`reference`) and the two answers are compared by per-pixel or per-cell z-scores from
both standard errors (agreement.py), on the scenes where the backends' rules could part (backend_scenes.py)
and on the canopies of the backend tests. Ray queries and LiDAR trace no random numbers: they agree to
float rounding. Where a scene has an answer of its own, every backend, the CPU included, meets it."""
import math
from functools import partial

import numpy as np
import pytest

import backend_scenes as scenes
import optical_scenes
import photon_scenes
from agreement import Estimate, assert_agree, exact
from vulkan_scenes import UNIT_QUAD_VERTICES, translation
from workflows import REPLICATES, backward_estimate, brf_estimate, forward_estimates, image_mean, stack

# ---------------------------------------------------------------------------------------------------------
# scene description and ray queries


def test_primitive_tables_agree(compared, reference):
    rng = np.random.default_rng(3)
    managers = [compared.new_scene(), reference.new_scene()]
    triangles = np.array([[0, 1, 2], [3, 4, 5], [1, 3, 5]])
    mesh = (rng.uniform(-1, 1, (6, 3)).astype(np.float32), scenes.NO_NORMALS, triangles)
    transforms = np.stack([translation(*rng.uniform(-5, 5, 3), scale=rng.uniform(0.5, 2)) for _ in range(4)])
    # turned copies: the bounds are those of the moved mesh boxes on every backend, not of the moved vertices
    turned = transforms.copy().reshape(4, 3, 4)
    c, s = math.cos(0.9), math.sin(0.9)
    about_z = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]], np.float32)
    turned[:, :, :3] = turned[:, :, :3] @ scenes.rotation_x(0.7) @ about_z
    transforms = np.concatenate([transforms, turned.reshape(4, 12)])
    for m in managers:
        m.add_mesh(*mesh, 2)
        m.add_mesh(UNIT_QUAD_VERTICES, scenes.NO_NORMALS, scenes.QUAD, 1)
        m.add_instances_xform(0, transforms)
        m.add_instance(1, 1, 2, 3, 0.5)
        m.build()
    a, b = compared.primitive_table(managers[0]), reference.primitive_table(managers[1])
    assert {"normals", "areas", "material_ids"} <= set(a)
    for key in a:
        np.testing.assert_allclose(a[key], b[key], rtol=1e-6, atol=1e-6, err_msg=key)
    assert list(managers[0].get_instance_primitive_offsets()) == list(managers[1].get_instance_primitive_offsets())
    assert managers[0].instance_triangle_counts() == managers[1].instance_triangle_counts()
    np.testing.assert_allclose(managers[0].aabb(), managers[1].aabb(), rtol=1e-6)


@pytest.mark.parametrize("make, rays", [
    (scenes.forest, scenes.forest_rays),
    (scenes.ground_under_leaves, lambda: scenes.grazing_rays(scenes.UNDER_TILE, 0.05)),
], ids=["forest", "ground_under_leaves"])
def test_rays_meet_the_same_surfaces(compared, reference, make, rays):
    if not hasattr(compared, "trace_closest"):
        pytest.skip(f"the {compared.label} scene manager answers no closest-hit queries")
    a, b = make(compared.new_scene()), make(reference.new_scene())
    origins, directions = rays()
    v = compared.trace_closest(a, origins, directions)
    c = reference.trace_closest(b, origins, directions)

    np.testing.assert_array_equal(v["hit"], c["hit"])
    assert 0.3 < v["hit"].mean() < 0.95 or v["hit"].all()  # the scene is no empty box
    for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id", "is_back_face"):
        np.testing.assert_array_equal(v[key], c[key], err_msg=key)
    hit = v["hit"]
    np.testing.assert_allclose(v["t"][hit], c["t"][hit], rtol=1e-4)
    np.testing.assert_allclose(v["geometric_normal"][hit], c["geometric_normal"][hit], atol=1e-4)
    # shading normals on the geometric normal's side, also at silhouettes, where they face away from the ray
    np.testing.assert_allclose(v["normal"][hit], c["normal"][hit], atol=1e-4)
    missed = ~hit
    assert (v["t"][missed] == np.finfo(np.float32).max).all()
    for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id"):
        assert (v[key][missed] == -1).all()


# ---------------------------------------------------------------------------------------------------------
# backward images


def late_crown(mode):
    """The crown canopy with a second crown added after its per-instance thermal state or SIF spectra were
    set: the second one has none and falls back to its material."""
    def make(manager):
        optical_scenes.canopy(manager, crown=True, mode=mode)
        sphere_mesh = 2
        manager.add_instance(sphere_mesh, 1.5, -1.0, 0.2)
        manager.build()
        return manager
    return make


CANOPIES = [
    dict(mode="radiance", sensor="orthographic", rpv_ground=True),
    dict(mode="radiance", crown=True, tiled=True, sensor="perspective", sky="directional"),
    dict(mode="radiance", crown=True, sensor="terrain_following", sky="parametric"),
    dict(mode="thermal", sensor="fisheye"),
    dict(mode="thermal", crown=True, tiled=True),
    dict(mode="sif", sensor="pushbroom"),
    dict(mode="sif", crown=True),
]

# scene: (builder, samples per pixel, maximum depth[, the bias the comparison must be able to find])
BACKWARD = {
    "shaded": (scenes.shaded, 64, 8),
    "mirrored_plate": (scenes.mirrored_plate, 64, 8),
    "ground_under_leaves": (scenes.ground_under_leaves, 64, 8),
    "small_tile_5cm": (partial(scenes.small_tile, size=0.05), 64, 8),
    "small_tile_50cm": (partial(scenes.small_tile, size=0.5), 64, 8),
    "oblique_camera": (scenes.oblique_camera, 64, 8),
    "turned_tiles": (scenes.turned_tiles, 64, 8),
    "dense_slab": (partial(scenes.dense_slab, leaf=(0.1, 0.05)), 64, 8),
    **{"canopy-" + "-".join(f"{v}" for v in k.values()): (partial(optical_scenes.canopy, **k), 32, 6)
       for k in CANOPIES},
    "late_crown-thermal": (late_crown("thermal"), 32, 6),
    # faint SIF of the first crown seen through both: too noisy at fewer samples to tell 10 % from agreement
    "late_crown-sif": (late_crown("sif"), 512, 6, 0.1),
}


@pytest.mark.parametrize("scene", BACKWARD)
def test_backward_images_agree(compared, reference, scene):
    make, spp, depth, *detect = BACKWARD[scene]
    a = backward_estimate(compared, make(compared.new_scene()), spp, depth)
    b = backward_estimate(reference, make(reference.new_scene()), spp, depth)
    assert a.mean.any()
    assert_agree(a, b, scene, detect=detect[0] if detect else 0.05)


def test_oblique_camera_over_a_closed_periodic_ground_never_sees_the_sky(each_backend):
    """Every ray of the tilted camera meets the periodic ground, in some tile: no sample may take the sky's
    radiance directly (scattering order 0), and the image is the ground's and leaves' light alone."""
    scene = scenes.oblique_camera(each_backend.new_scene())
    result = each_backend.backward(scene, 16, 4, outputs=("radiance", "scattering_order"), max_output_order=1)
    direct_sky = result["scattering_order"][0]
    assert result["payload"].min() > 0
    assert (direct_sky == 0).all(), f"{int((direct_sky > 0).sum())} of {direct_sky.size} pixels see the sky"


# ---------------------------------------------------------------------------------------------------------
# BRF


CANOPY_SUN = np.float32([0.4, 0.2, 0.89])  # the canopies' sun: the last view looks along it (hotspot)
BRF_DIRECTIONS = np.concatenate([[0, 0, 1], [0.5, 0.2, 1], [-1, 0.3, 0.4], CANOPY_SUN]).astype(np.float32)
SIDE = 2 * optical_scenes.EXTENT

# scene: (builder, view directions, photons, maximum depth, footprint, measurement plane, camera height, bands)
BRF = {
    "canopy-leaves": (optical_scenes.canopy, BRF_DIRECTIONS, 4 * 1024 * 16, 6, (SIDE, SIDE), 0.0, 10.0, 2),
    "canopy-crown-tiled": (partial(optical_scenes.canopy, crown=True, tiled=True), BRF_DIRECTIONS, 4 * 1024 * 16, 6,
                           (SIDE, SIDE), 0.0, 10.0, 2),
    "small_tile_5cm": (partial(scenes.small_tile, size=0.05), BRF_DIRECTIONS[:9], 3 * 1024 * 16, 8, (0.05, 0.05),
                       0.05, 2.0, 1),
    "turned_tiles": (scenes.turned_tiles, BRF_DIRECTIONS[:9], 3 * 1024 * 16, 8, (scenes.TURNED_TILE,) * 2, 1.2, 3.0, 1),
    "dense_slab": (partial(scenes.dense_slab, leaf=(0.1, 0.05)), BRF_DIRECTIONS[:9], 3 * 1024 * 16, 8,
                   (scenes.DENSE_TILE, scenes.DENSE_TILE), scenes.DENSE_BASE + scenes.DENSE_DEPTH, 5.0, 1),
}


@pytest.mark.parametrize("scene", BRF)
def test_brf_agrees(compared, reference, scene):
    """Each backend's BRF workflow against the CPU's: OptiX tallies it from forward photons, as the CPU's forward
    run with view directions does."""
    make, directions, photons, depth, footprint, plane, camera, bands = BRF[scene]
    if scene.startswith("small_tile"):  # a heavy run: many tile walls per path
        photons = int(photons * compared.sample_share)
    if scene == "canopy-leaves" and compared.brf_from_photons:
        # the photons light the whole untiled scene, whose ground is 16 times the footprint the BRF measures
        photons *= 16
    estimates = [brf_estimate(backend, make(backend.new_scene()), directions, photons, depth, footprint, plane, camera,
                              bands, photons=compared.brf_from_photons)
                 for backend in (compared, reference)]
    assert (estimates[0].mean > 0).all()
    assert_agree(*estimates, scene)


# ---------------------------------------------------------------------------------------------------------
# forward tallies: fAPAR / radiation field and flux maps, from replicate runs


def field(layers, bands=1, **kw):
    def run(backend, scene):
        return lambda n: backend.forward_field(scene, 2, 2, np.float32(layers), n, bands, **kw)
    run.flux = False
    return run


def flux(bands=1, **kw):
    def run(backend, scene):
        return lambda n: backend.flux(scene, 3, 2, n, bands, **kw)
    run.flux = True
    return run


CANOPY_LAYERS = [0.0, 0.8, 1.6, 2.6]

# scene: (builder, run, photons per replicate[, heavy: True where a backend may trace its sample_share of them])
FORWARD = {
    "canopy-field": (photon_scenes.canopy, field(CANOPY_LAYERS, photon_scenes.CANOPY_BANDS, per_leaf=True,
                                                          prob_sun=0.6, terrain_instance_id=0),
                     3000),
    "canopy-flux": (photon_scenes.canopy, flux(photon_scenes.CANOPY_BANDS, prob_sun=0.6, decompose=True),
                    3000),
    "shaded-field": (scenes.shaded, field([0.0, 0.5, 1.5], terrain_instance_id=0, prob_sun=0.7), 5000),
    "ground_under_leaves-flux": (scenes.ground_under_leaves, flux(prob_sun=0.7), 5000),
    "ground_under_leaves-field": (scenes.ground_under_leaves, field([0.0, 0.01, 0.2], terrain_instance_id=0), 5000),
    "small_tile_5cm-field": (partial(scenes.small_tile, size=0.05), field([0.0, 0.025, 0.05], terrain_instance_id=0),
                             5000, True),
    "small_tile_5cm-flux": (partial(scenes.small_tile, size=0.05), flux(prob_sun=0.7), 5000, True),
    "small_tile_50cm-field": (partial(scenes.small_tile, size=0.5), field([0.0, 0.25, 0.5], terrain_instance_id=0),
                              5000, True),
    "turned_tiles-field": (scenes.turned_tiles, field([0.0, 0.5, 1.2], prob_sun=0.7), 5000),
    "dense_slab-field": (partial(scenes.dense_slab, leaf=(0.1, 0.05)), field([0.0, 0.1, 0.12], terrain_instance_id=0),
                         5000),
    "dense_slab-flux": (partial(scenes.dense_slab, leaf=(0.1, 0.05)), flux(), 5000),
}


@pytest.mark.parametrize("scene", FORWARD)
def test_forward_tallies_agree(compared, reference, scene):
    make, run, photons, *heavy = FORWARD[scene]
    if heavy:
        photons = int(photons * compared.sample_share)
    workflows = [run(backend, make(backend.new_scene())) for backend in (compared, reference)]
    first = [{k: v for k, v in w(1).items() if k != "_execution"} for w in workflows]
    # Every tally of the reference, with the same shape, on the compared backend; where that backend's flux
    # returns fewer tallies, those it returns. A leaf tally without rows for the optical turbid media is
    # compared over the primitives' rows.
    keys = [k for k in first[1] if not (run.flux and compared.flux_tallies) or k in compared.flux_tallies]
    assert set(keys) <= set(first[0]), sorted(set(keys) - set(first[0]))
    primitive_rows = len(first[0]["leaf"]) if "leaf" in keys and not compared.leaf_media_rows else None
    for key in keys:
        got, expected = first[0][key].shape, first[1][key].shape
        if key == "leaf" and primitive_rows is not None:
            expected = (primitive_rows,) + expected[1:]
        assert got == expected, key
    if primitive_rows is not None:
        workflow = workflows[1]
        workflows[1] = lambda n: {k: v[:primitive_rows] if k == "leaf" else v for k, v in workflow(n).items()}
    a, b = (forward_estimates(w, photons, REPLICATES, keys) for w in workflows)
    assert_agree(stack([a[k] for k in keys]), stack([b[k] for k in keys]), scene)


@pytest.mark.parametrize("size", [0.05, 0.5])
def test_every_photon_ends_on_the_black_ground_of_a_small_tile(each_backend, size):
    """A black ground covering a periodic tile under the sun at 60 degrees: whichever walls a photon crosses on
    its way down, it is absorbed by the ground, E cos(60) per unit area, to float rounding. In the 5 cm tile
    each of the 20,000 photons carries 268.4 steps of 2^-32 (W): a tally that rounded every contribution to
    whole steps would lose 0.16 %."""
    scene = scenes.black_tile(each_backend.new_scene(), size)
    result = each_backend.forward_field(scene, 1, 1, np.float32([-0.5, 0.5]), 20_000, 1, max_depth=4)
    absorbed = float(np.sum(result["grid"])) / size**2
    assert absorbed == pytest.approx(0.5, rel=2e-5), f"{(1 - absorbed / 0.5) * 100:.3f} % of the light lost"


def test_dense_slab_follows_beers_law(each_backend):
    """Black spherical leaves (G = 1/2) of LAI 2 in 2 cm over a soil of 0.5, sun and view at nadir, no
    hotspot: the soil absorbs 0.5 exp(-G LAI) of the light (a binomial count of photons), and the nadir
    reflectance factor is 0.5 exp(-G LAI) exp(-G LAI), the two paths crossing independent leaves."""
    scene = scenes.dense_slab(each_backend.new_scene())
    photons, area = 400_000, scenes.DENSE_TILE**2
    result = each_backend.forward_field(scene, 1, 1, np.float32([0.0, 0.1, 0.12]), photons, 1, terrain_instance_id=0,
                                        max_depth=8)
    absorbed = float(result["terrain"][0]) / area
    reached = 2 * absorbed  # the fraction of photons that reached the soil
    soil = Estimate(absorbed, 0.5 * math.sqrt(reached * (1 - reached) / photons))
    assert_agree(soil, exact(0.5 * math.exp(-1.0)), "soil absorption")

    image = image_mean(backward_estimate(each_backend, scene, 1024, 4, band=0))
    reflectance = Estimate(image.mean * math.pi, image.se * math.pi, image.df)
    assert_agree(reflectance, exact(0.5 * math.exp(-2.0)), "nadir reflectance factor")


# ---------------------------------------------------------------------------------------------------------
# LiDAR: every beam ray is traced alike, no random numbers


def assert_points_agree(v, c):
    """Return numbers, counts and pulses exactly; positions to a few float32 ulps of coordinates up to
    ~20 m (the hit distances differ by rounding); intensities and ranges to float rounding."""
    np.testing.assert_array_equal(v[:, [4, 5, 7]], c[:, [4, 5, 7]])
    np.testing.assert_allclose(v[:, :3], c[:, :3], rtol=0, atol=1e-4)
    np.testing.assert_allclose(v[:, [3, 6]], c[:, [3, 6]], rtol=2e-5)


@pytest.mark.parametrize("media", [False, True])
def test_lidar_returns_agree(compared, reference, media):
    a, b = scenes.lidar_canopy(compared.new_scene(), media), scenes.lidar_canopy(reference.new_scene(), media)
    origins, directions, n = scenes.lidar_pulses()
    kw = dict(num_wavelengths=2, max_range=30.0, beam_half_angle_rad=0.02, beam_samples_per_dim=6)

    v = compared.lidar(a, origins, directions, n, **kw)
    c = reference.lidar(b, origins, directions, n, **kw)
    assert v["num_bins"] == c["num_bins"]
    # The sums differ by float rounding only: the device adds the rays of a pulse in float32 (<= 29 terms:
    # 29 * 2^-24 ~ 2e-6) where the CPU adds them in double, and walks the media in float32 (a few 1e-6
    # relative).
    wv, wc = v["waveform"], c["waveform"]
    assert np.count_nonzero(wc) > 0.01 * wc.size
    np.testing.assert_allclose(wv, wc, rtol=2e-5, atol=2e-5 * wc.max())
    assert v["num_returns"] == c["num_returns"] > n
    assert_points_agree(v["points"], c["points"])

    vd = compared.lidar(a, origins, directions, n, direct_mode=True, **kw)["points"]
    cd = reference.lidar(b, origins, directions, n, direct_mode=True, **kw)["points"]
    vd, cd = vd[np.argsort(vd[:, 7])], cd[np.argsort(cd[:, 7])]
    assert_points_agree(vd, cd)


def test_lidar_returns_agree_over_turned_tiles(compared, reference):
    """Each return's intensity follows the normal where the pulse meets a ground of sealed tiles placed by
    quarter turns, mirrors and a scale."""
    rng, n = np.random.default_rng(8), 64
    # from 20 m above onto the scene's one tile (LiDAR sees no repetitions), up to 5 degrees off nadir
    directions = np.column_stack([rng.normal(0, 0.03, (n, 2)), -np.ones(n)])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    origins = np.column_stack([rng.uniform(0.1, 2.9, (n, 2)), np.full(n, 0.5)]) - 19.5 * directions
    origins, directions = origins.astype(np.float32).ravel(), directions.astype(np.float32).ravel()
    kw = dict(num_wavelengths=1, max_range=30.0, beam_half_angle_rad=0.002, beam_samples_per_dim=1, direct_mode=True)
    v, c = (backend.lidar(scenes.turned_tiles(backend.new_scene()), origins, directions, n, **kw)["points"]
            for backend in (compared, reference))
    assert len(c) == n
    assert_points_agree(v[np.argsort(v[:, 7])], c[np.argsort(c[:, 7])])
