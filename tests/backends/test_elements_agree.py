"""Element irradiance (the energy-balance transport, one band and multiband) and Turbid leaf irradiance (leaf
reverse ray tracing) give one answer on every backend. Their results carry no standard error: the scenes
hold replicate elements, equal copies far apart (or replicate samples at one place), whose spread is the
error, and each backend is compared with the CPU by z-scores (agreement.py). Where a scene has an answer of
its own, every backend meets it."""
import math

import numpy as np
import pytest

import backend_scenes as scenes
from agreement import assert_agree, compare, exact, from_replicates
from backend_scenes import REPLICATES, replicated_scene, rotation_x

SIGMA = 5.6703744e-8
LEAVES = slice(2, 2 + REPLICATES)
CANOPY = slice(2 + REPLICATES, None, 2)  # the first triangle of each canopy quad
SUN = (0.3, -0.4, 0.866)


def faces(top, bottom, canopy):
    """Replicate rows of the leaves' (and canopy leaves') face values."""
    columns = [top[..., LEAVES], bottom[..., LEAVES]] + ([top[..., CANOPY], bottom[..., CANOPY]] if canopy else [])
    return np.column_stack([c.reshape(-1, REPLICATES).T for c in columns])


def shortwave(backend, scene, canopy):
    n = scene.n_primitives()
    albedos = np.full(n, 0.5, np.float32)
    albedos[:2] = 0.3  # ground
    top, bottom = backend.element_irradiance(scene, 0, 256, sun_irradiance=700.0, sky_diffuse_radiance=30.0,
                                             sun_dir=SUN, sw_albedos=albedos)
    return faces(top, bottom, canopy)


def longwave(backend, scene, canopy):
    n = scene.n_primitives()
    temperatures = np.full(n, 295.0, np.float32)
    temperatures[:2] = 310.0  # ground
    temperatures[2 + REPLICATES:] = 285.0  # canopy
    scene.set_primitive_temperatures(temperatures)
    scene.set_primitive_emissivities(np.linspace(0.9, 0.99, n).astype(np.float32))
    top, bottom = backend.element_irradiance(scene, 1, 128, sky_lw_radiance=80.0)
    return faces(top, bottom, canopy)


def multiband(backend, scene, canopy):
    """Two bands and four scattering events through leaves that transmit, over a reflecting ground."""
    bands, n = 2, scene.n_primitives()
    reflectance = np.empty((bands, n), np.float32)
    back = np.empty((bands, n), np.float32)
    transmittance = np.zeros((bands, n), np.float32)
    reflectance[:, :2] = back[:, :2] = [[0.15], [0.35]]  # ground
    reflectance[:, 2:] = [[0.08], [0.45]]
    back[:, 2:] = [[0.05], [0.4]]
    transmittance[:, 2:] = [[0.45], [0.1]]
    top, bottom, sunlit = backend.element_irradiance_multiband(
        scene, bands, 128, np.float32([700, 300]), np.float32([25, 40]), sun_dir=SUN, sw_reflectance=reflectance,
        sw_back_reflectance=back, sw_transmittance=transmittance, max_depth=4)
    return np.column_stack([faces(top, bottom, canopy), sunlit[LEAVES]])


# case: (transport, leaf tilt, canopy leaf above, leaf height)
CASES = {
    "shortwave-open": (shortwave, 0.8, False, 1.0),
    "shortwave-shaded": (shortwave, 0.4, True, 1.0),
    "shortwave-ground_under_leaves": (shortwave, 0.0, False, scenes.LEAF_GAP),
    "longwave-shaded": (longwave, 0.6, True, 1.0),
    "longwave-ground_under_leaves": (longwave, 0.0, False, scenes.LEAF_GAP),
    "multiband-shaded": (multiband, 0.4, True, 1.0),
    "multiband-ground_under_leaves": (multiband, 0.0, False, scenes.LEAF_GAP),
}


@pytest.mark.parametrize("case", CASES)
def test_element_irradiance_agrees(compared, reference, case):
    transport, tilt, canopy, height = CASES[case]
    rows = []
    for backend in (compared, reference):
        scene = backend.new_scene()
        replicated_scene(scene, tilt, canopy, height)
        rows.append(from_replicates(transport(backend, scene, canopy)))
    assert_agree(*rows, case)


def test_longwave_surfaces_without_overrides_emit_at_their_material_temperature(compared, reference):
    rows = []
    for backend in (compared, reference):
        scene = backend.new_scene()
        replicated_scene(scene, 0.6, True, material_temperatures=(310.0, 295.0, 285.0))
        top, bottom = backend.element_irradiance(scene, 1, 128, sky_lw_radiance=80.0)
        rows.append(from_replicates(faces(top, bottom, True)))
    assert rows[1].mean.min() > 80.0 * math.pi  # more than the sky alone: the surfaces emit
    assert_agree(*rows, "material temperatures")


@pytest.mark.parametrize("case", ["shortwave-open", "longwave-shaded"])
def test_element_samples_draw_one_stream_on_every_backend(compared, reference, case):
    """Sample i of element e draws the same random numbers on every backend, whichever thread takes it: where
    no ray grazes an edge, every face then agrees to float rounding, far inside the Monte Carlo spread of the
    replicates (a few per cent)."""
    transport, tilt, canopy, height = CASES[case]
    answers = []
    for backend in (compared, reference):
        scene = backend.new_scene()
        replicated_scene(scene, tilt, canopy, height)
        answers.append(transport(backend, scene, canopy))
    np.testing.assert_allclose(*answers, rtol=1e-4)


def test_open_leaves_see_sky_and_ground_by_their_view_factors(each_backend):
    """Tilted small leaves over a sunlit ground of albedo 0.3 and far from anything else: each face receives
    the sun by its cosine, the sky and the ground (pi times its radiance rho (E cos + pi L)) by their view
    factors (1 +- n_z) / 2."""
    scene = each_backend.new_scene()
    tilt = 0.8
    replicated_scene(scene, tilt, canopy=False)
    got = from_replicates(shortwave(each_backend, scene, canopy=False))
    e_sun, l_sky, rho = 700.0, 30.0, 0.3
    sun = np.array(SUN) / np.linalg.norm(SUN)
    normal = rotation_x(tilt) @ np.array([0, 0, 1.0])
    cosine = float(np.dot(normal, sun))
    ground = rho * (e_sun * sun[2] + math.pi * l_sky)
    sky_view = (1 + normal[2]) / 2
    expected = [e_sun * max(cosine, 0) + math.pi * l_sky * sky_view + ground * (1 - sky_view),
                e_sun * max(-cosine, 0) + math.pi * l_sky * (1 - sky_view) + ground * sky_view]
    assert_agree(got, exact(expected), "view factors")


def test_periodic_cavity_faces_see_only_each_other(each_backend):
    """A plate covering a periodic tile 5 cm above the ground, everything at 300 K and black: with the tiles
    wrapped, every ray from the ground's top or the plate's bottom meets the other, so both receive sigma T^4
    exactly, whatever the sky; the plate's top sees the sky alone, and the ground's lower face, under which lies
    more ground, nothing."""
    scene = scenes.periodic_cavity(each_backend.new_scene())
    top, bottom = each_backend.element_irradiance(scene, 1, 64, sky_lw_radiance=100.0)
    inner = np.concatenate([top[:2], bottom[2:]])
    verdict = compare(exact(inner), exact(np.full(4, SIGMA * 300.0**4)))
    assert verdict.agree, f"inner faces receive {inner / (SIGMA * 300.0**4)} sigma T^4"
    np.testing.assert_allclose(top[2:], 100.0 * math.pi, rtol=1e-5)
    np.testing.assert_array_equal(bottom[:2], 0.0)


# ---------------------------------------------------------------------------------------------------------
# Turbid leaf reverse ray tracing


PLACES = {
    # three places of a box of LAD 2 standing 5 cm above a reflecting ground
    "box": (2.0, 0.05, [([0.2, -0.1, 1.7], [0, 0, 1]), ([-0.3, 0.4, 0.6], [0.6, 0, 0.8]),
                        ([0.0, 0.0, 0.25], [0, -0.8, -0.6])]),
    # a dense box (LAD 40) 2 mm above the ground: samples in its top layer, and right above its floor
    "dense_near_ground": (40.0, scenes.LEAF_GAP, [([0.1, 0.2, scenes.LEAF_GAP + 1.98], [0, 0, 1]),
                                                  ([0.3, -0.2, scenes.LEAF_GAP + 0.01], [0, 0, -1])]),
}
SAMPLE_REPLICATES = 32


def leaf_irradiance(backend, box, thermal, overrides=False):
    """Replicate rows of the face irradiances, direct irradiances and sunlit probability at each place; with
    `overrides`, the ground's instance emits nothing and its two triangles have temperature and emissivity
    overrides, one of them at 0 K."""
    lad, base, places = PLACES[box]
    scene = scenes.leaf_box(backend.new_scene(), lad=lad, base=base)
    if overrides:
        scene.set_primitive_temperatures(np.float32([0.0, 290.0] + [300.0] * 12))
        scene.set_primitive_emissivities(np.float32([0.6, 0.7] + [0.9] * 12))
    points = np.repeat([p for p, _ in places], SAMPLE_REPLICATES, axis=0)
    normals = np.repeat([q for _, q in places], SAMPLE_REPLICATES, axis=0)
    args = scenes.leaf_samples(points, normals)
    # the first place lists its medium, the others are traced in their own medium
    args["active_medium_offsets"] = np.minimum(np.arange(len(points) + 1), SAMPLE_REPLICATES).astype(np.int32)
    args["active_medium_ids"] = np.zeros(SAMPLE_REPLICATES, np.int32)
    args["active_instance_ids"] = np.ones(SAMPLE_REPLICATES, np.int32)
    lighting = scenes.leaf_light()
    if thermal:
        lighting.update(instance_lw_radiance=np.float32([0.0 if overrides else 120.0, 95.0]),
                        instance_emissivity=np.float32([0.95, 0.9]))
    top, bottom, direct_top, direct_bottom, sunlit = backend.leaf_rrt(
        scene, **args, **lighting, rays_per_sample=48, max_depth=6, thermal_mode=thermal, sun_dir_x=0.3,
        sun_dir_y=-0.2, sun_dir_z=0.93)
    per_place = []
    for k in range(len(places)):
        rows = slice(k * SAMPLE_REPLICATES, (k + 1) * SAMPLE_REPLICATES)
        per_place += [top[:, rows].T, bottom[:, rows].T, direct_top[:, rows].T, direct_bottom[:, rows].T,
                      sunlit[rows, None]]
    return np.hstack(per_place)


def test_leaf_rays_draw_one_stream_on_every_backend(compared, reference):
    """Ray r of leaf sample k in band b draws the same random numbers on every backend: the thermal leaves
    (which transmit nothing, so no path turns on a rounding) agree to float rounding."""
    a, b = (leaf_irradiance(backend, "box", True) for backend in (compared, reference))
    np.testing.assert_allclose(a, b, rtol=1e-4)


@pytest.mark.parametrize("box, thermal, overrides", [("box", False, False), ("box", True, False), ("box", True, True),
                                                     ("dense_near_ground", False, False)])
def test_leaf_irradiance_agrees(compared, reference, box, thermal, overrides):
    """Also where a ground triangle's overrides (set, even at 0 K) replace its instance's emissivity."""
    a, b = (leaf_irradiance(backend, box, thermal, overrides) for backend in (compared, reference))
    assert 0.05 < a[:, 2 * 4].mean() < 0.95  # the upper place is partly sunlit
    assert_agree(from_replicates(a), from_replicates(b), box)
