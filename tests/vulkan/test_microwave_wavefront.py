"""Vulkan microwave wavefront: the sky that rays leaving the scene see, bare soil against an independent
evaluation of the soil models, the polarisation of tilted surfaces, thermal equilibrium of every passive
path, backscatter of vegetation and trunks, periodic tiles, and the request checks."""
import math
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "microwave"))
from mw_reference import soil_reflectivity_rows, soil_rows  # noqa: E402  (independent double-precision models)

F32 = np.float32
FREQUENCY = 1.4e9
AIR = 290.0
COSMIC = 2.725
DIHEDRAL_VALUES = 2 * 257 * 256
MATERIAL_SOIL, MATERIAL_VEGETATION, MATERIAL_TRUNK = 0, 1, 2


def soil(mv=0.25, h=0.1, q=0.0, t_surface=295.0, t_deep=285.0, selector=0.0):
    return np.array([0.3, 0.2, mv, h, 1.0, 2.0, q, t_surface, t_deep, selector, 0.01, 0.04], F32)


def grid(rows):
    return np.linspace(0.0, 1.0, rows).astype(F32)


class Wavefront:
    """The caller's tables of one run, built with the module's own soil and trunk models; run() sends
    them with rays through run_microwave_wavefront."""

    def __init__(self, soils=(), vegetation=(), trunks=(), rows=65):
        self.rows = rows
        mu = grid(rows)
        ev = vorn_gpu._evaluate_microwave_soil
        self.passive = np.array([ev(FREQUENCY, s, mu, False) for s in soils], F32).reshape(-1)
        self.active = np.array([ev(FREQUENCY, s, mu, True) for s in soils], F32).reshape(-1)
        self.smooth = np.array([vorn_gpu._evaluate_microwave_soil_reflectivity(FREQUENCY, s, mu) for s in soils],
                               F32).reshape(-1)
        self.dihedral_ground = self.smooth.copy()
        self.soil_count = len(soils)
        self.vegetation = np.array([p for p, _ in vegetation], F32).reshape(-1)
        self.trunk_parameters = np.array([list(t) + [0.0] for t in trunks], F32).reshape(-1)
        self.trunk_response = np.array([vorn_gpu._evaluate_microwave_trunk(FREQUENCY, t, mu) for t in trunks],
                                       F32).reshape(-1)
        self.trunk_dihedral = np.zeros(DIHEDRAL_VALUES * len(trunks), F32)
        self.trunk_count = len(trunks)
        # scattering tables of the vegetation entries, then the trunks (none)
        self.lut_info, self.mueller, self.cosine_cdf, self.azimuth_cdf = [], [], [], []
        for _, lut in list(vegetation) + [(None, None)] * len(trunks):
            self.add_lut(lut)
        self.lut_info = np.array(self.lut_info, np.uint32).reshape(-1)
        self.mueller = np.concatenate(self.mueller or [np.zeros(0, F32)]).astype(F32)
        self.cosine_cdf = np.concatenate(self.cosine_cdf or [np.zeros(0, F32)]).astype(F32)
        self.azimuth_cdf = np.concatenate(self.azimuth_cdf or [np.zeros(0, F32)]).astype(F32)
        self.vegetation_count = len(vegetation)

    def add_lut(self, lut):
        if lut is None:
            self.lut_info.append([0] * 8)
            return
        mueller, cosine, azimuth = lut
        n_cti, n_cts, n_dphi = mueller.shape[:3]
        first = [sum(len(a) for a in self.mueller), sum(len(a) for a in self.cosine_cdf),
                 sum(len(a) for a in self.azimuth_cdf)]
        self.lut_info.append([n_cti, n_cts, n_dphi] + first + [1, 0])
        self.mueller.append(mueller.astype(F32).reshape(-1))
        self.cosine_cdf.append(cosine.astype(F32).reshape(-1))
        self.azimuth_cdf.append(azimuth.astype(F32).reshape(-1))

    def run(self, scene, origins, directions, material_map, active=False, max_depth=4, tau=0.01, air=AIR):
        origins = np.column_stack([np.asarray(origins, F32), np.zeros(len(origins), F32)])
        directions = np.column_stack([np.asarray(directions, F32), np.zeros(len(directions), F32)])
        return scene.run_microwave_wavefront(
            active, max_depth, air, tau, self.soil_count, self.vegetation_count, self.trunk_count, self.rows,
            origins, directions, np.asarray(material_map, np.int32), self.passive, self.active, self.smooth,
            self.vegetation, self.trunk_parameters, self.trunk_response, self.trunk_dihedral, self.dihedral_ground,
            self.lut_info, self.mueller, self.cosine_cdf, self.azimuth_cdf)


def isotropic_lut(albedo, n=(4, 6, 8)):
    """An unpolarised isotropic scatterer of single-scattering albedo `albedo`: Mueller matrices per
    steradian in (h, v, U, V) and uniform cumulative tables."""
    m = np.zeros(n + (4, 4))
    m[..., :2, :2] = albedo / (4 * math.pi) * 0.5
    cosine = np.tile(np.arange(1, n[1] + 1) / n[1], (n[0], 1))
    azimuth = np.tile(np.arange(1, n[2] + 1) / n[2], (n[0], n[1], 1))
    return m, cosine, azimuth


def add_quad(scene, corners, material):
    mesh = scene.add_mesh(np.asarray(corners, F32), NO_NORMALS, UNIT_QUAD_INDICES, material)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)


def add_box(scene, lo, hi, material):
    corners = np.array([[(lo, hi)[i & 1][0], (lo, hi)[(i >> 1) & 1][1], (lo, hi)[(i >> 2) & 1][2]]
                        for i in range(8)], F32)
    faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
    triangles = np.array([t for a, b, c, d in faces for t in ([a, b, c], [a, c, d])], np.int32)
    scene.add_instance(scene.add_mesh(corners, NO_NORMALS, triangles, material), 0.0, 0.0, 0.0)


def ground(scene, half=50.0, z=0.0, material=MATERIAL_SOIL):
    add_quad(scene, [[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], material)


def new_scene(context, trace_shader, materials=3):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    for _ in range(materials):
        scene.add_material(0, 0)
    return scene


def sky(mu, tau=0.01, air=AIR):
    t = np.exp(-tau / np.maximum(np.abs(mu), 0.001))
    return COSMIC * t + air * (1 - t)


def downward_rays(n=24, seed=1, min_zenith=0.0, max_zenith=1.2):
    rng = np.random.default_rng(seed)
    theta = rng.uniform(min_zenith, max_zenith, n)
    phi = rng.uniform(0, 2 * math.pi, n)
    d = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), -np.cos(theta)])
    o = np.column_stack([rng.uniform(-5, 5, n), rng.uniform(-5, 5, n), np.full(n, 10.0)])
    return o, d, np.cos(theta)


@pytest.mark.parametrize("tau", [0.0, 0.01, 0.3])
def test_rays_that_miss_see_the_sky(context, trace_shader, tau):
    scene = new_scene(context, trace_shader)
    ground(scene, half=5.0)
    scene.build()
    tables = Wavefront([soil()])
    mu = np.array([1.0, 0.7, 0.2, 0.01, 0.0])
    up = np.column_stack([np.sqrt(1 - mu**2), np.zeros_like(mu), mu])
    down = [[0.0, 0.0, -1.0], [0.6, 0.0, -0.8]]  # from beside the soil: nothing below
    directions = np.vstack([up, down])
    origins = np.tile([[20.0, 20.0, 1.0]], (len(directions), 1))
    want = sky(directions[:, 2], tau)
    passive = tables.run(scene, origins, directions, [0, 0, 0], tau=tau)
    np.testing.assert_allclose(passive[:, :2], np.column_stack([want, want]), rtol=1e-5)
    np.testing.assert_array_equal(passive[:, 2:], 0.0)
    if tau == 0.0:
        np.testing.assert_allclose(passive[:, :2], COSMIC, rtol=1e-6)  # no atmosphere: the cosmic background
    active = tables.run(scene, origins, directions, [0, 0, 0], active=True, tau=tau)
    np.testing.assert_array_equal(active, 0.0)


def curvature_bound(table, columns, mu):
    """Error of linear interpolation at each mu in a table of rows at equal steps: an eighth of the largest
    second difference next to mu's cell (h^2 / 8 max|f''|), per column."""
    t = table.reshape(-1, columns).astype(np.float64)
    second = np.abs(np.diff(t, 2, axis=0))  # centred on rows 1 .. rows - 2
    cell = np.minimum((np.asarray(mu) * (len(t) - 1)).astype(int), len(t) - 2)
    near = np.stack([second[np.clip(cell + k, 0, len(second) - 1)] for k in (-1, 0, 1)])
    return near.max(axis=0) / 8


@pytest.mark.parametrize("active, max_depth", [(False, 1), (False, 3), (True, 1)])
def test_bare_soil_equals_the_soil_models_at_each_incidence(context, trace_shader, active, max_depth):
    scene = new_scene(context, trace_shader)
    ground(scene)
    scene.build()
    params = soil()
    tables = Wavefront([params], rows=1025)
    # Away from nadir: the backscatter model goes with theta^(1 / (3 Gamma_0)), whose curvature in mu is
    # unbounded at mu = 1, where a table linear in mu has no interpolation bound.
    origins, directions, mu = downward_rays(min_zenith=0.1, max_zenith=1.25)
    got = tables.run(scene, origins, directions, [0, 0, 0], active=active, max_depth=max_depth, tau=0.02)

    t = np.exp(-0.02 / mu)
    rows = soil_rows(FREQUENCY, params, mu, active)  # independent double-precision evaluation
    table = tables.active if active else tables.passive
    bound = curvature_bound(table, 4, mu)
    if active:
        want = rows * (t * t)[:, None]
        slack = bound * (t * t)[:, None]
    else:
        seen = rows[:, :2] + (rows[:, 2:] * sky(mu, 0.02)[:, None] if max_depth > 1 else 0.0)
        want = np.column_stack([t[:, None] * seen + AIR * (1 - t)[:, None], np.zeros((len(mu), 2))])
        reflected = bound[:, 2:] * sky(mu, 0.02)[:, None] if max_depth > 1 else 0.0
        slack = np.column_stack([t[:, None] * (bound[:, :2] + reflected), np.zeros((len(mu), 2))])
    # Interpolation error, the float32 models' agreement with the double reference (2e-4, as in
    # tests/microwave) and float32 rounding of the largest output (U picks up rounding of the bases).
    assert np.all(np.abs(got - want) <= slack + 2e-4 * np.abs(want) + 1e-6 * np.abs(want).max())

    # The same composition from the uploaded table itself, to float rounding.
    interp = np.column_stack([np.interp(mu, grid(1025), table.reshape(-1, 4)[:, k]) for k in range(4)])
    if active:
        exact = interp * (t * t)[:, None]
    else:
        seen = interp[:, :2] + (interp[:, 2:] * sky(mu, 0.02)[:, None] if max_depth > 1 else 0.0)
        exact = np.column_stack([t[:, None] * seen + AIR * (1 - t)[:, None], np.zeros((len(mu), 2))])
    np.testing.assert_allclose(got, exact, rtol=2e-5, atol=1e-6 * np.abs(exact).max())


def test_smooth_table_reflects_specularly_and_the_rest_diffusely(context, trace_shader):
    """With Q > 0 the rough V reflectivity exceeds the smooth one; the excess reflects diffusely, so a
    ray sees on average the sky's cosine-weighted mean in it."""
    scene = new_scene(context, trace_shader)
    ground(scene)
    scene.build()
    params = soil(q=0.3, h=0.0)
    tables = Wavefront([params], rows=257)
    n = 4000
    origins = np.tile([[0.0, 0.0, 5.0]], (n, 1))
    origins[:, 0] = np.linspace(-3, 3, n)
    got = tables.run(scene, origins, np.tile([[1.0, 0.0, -1.0]], (n, 1)) / math.sqrt(2), [0, 0, 0],
                     max_depth=2, tau=0.3)
    mu0 = 1.0 / math.sqrt(2)
    emitted_h, emitted_v, rough_h, rough_v = soil_rows(FREQUENCY, params, [mu0])[0]
    smooth_h, smooth_v = soil_reflectivity_rows(FREQUENCY, params, [mu0])[0]
    coherent = np.minimum([smooth_h, smooth_v], [rough_h, rough_v])
    m = np.linspace(0, 1, 20001)
    hemisphere_sky = np.trapezoid(sky(m, 0.3) * 2 * m, m)  # cosine-weighted mean over the upper hemisphere
    t = math.exp(-0.3 / mu0)
    want = t * (np.array([emitted_h, emitted_v]) + coherent * sky(mu0, 0.3) +
                (np.array([rough_h, rough_v]) - coherent) * hemisphere_sky) + AIR * (1 - t)
    mean = got[:, :2].mean(axis=0)
    se = got[:, :2].std(axis=0, ddof=1) / math.sqrt(n)
    assert rough_v > coherent[1] + 0.02  # the case has a diffuse part
    # z-score plus the models' float32 agreement (2e-4) and the table interpolation (257 rows)
    assert np.all(np.abs(mean - want) <= 4 * se + 3e-4 * want)


@pytest.mark.parametrize("tilt", [0.3, math.pi / 4, 1.0])
def test_tilted_soil_turns_its_polarisation_into_the_ray_basis(context, trace_shader, tilt):
    """Soil tilted about the x axis seen from the xz plane: its local H and V mix into the ray's; the
    total I = T_h + T_v and the polarised part (T_h - T_v)^2 + U^2 do not change, V stays 0."""
    scene = new_scene(context, trace_shader)
    c, s = math.cos(tilt), math.sin(tilt)
    corners = [[-30, -30 * c, -30 * s], [30, -30 * c, -30 * s], [30, 30 * c, 30 * s], [-30, 30 * c, 30 * s]]
    add_quad(scene, corners, MATERIAL_SOIL)
    scene.build()
    params = soil()
    tables = Wavefront([params], rows=1025)
    theta = np.array([0.2, 0.5, 0.8])
    directions = np.column_stack([np.sin(theta), np.zeros(3), -np.cos(theta)])
    origins = np.tile([[0.0, 0.0, 10.0]], (3, 1))
    got = tables.run(scene, origins, directions, [0, 0, 0], max_depth=1, tau=0.0)
    normal = np.array([0.0, -s, c])
    mu_local = np.abs(directions @ normal)
    local = np.column_stack([np.interp(mu_local, grid(1025), tables.passive.reshape(-1, 4)[:, k]) for k in (0, 1)])
    np.testing.assert_allclose(got[:, 0] + got[:, 1], local.sum(axis=1), rtol=2e-5)
    np.testing.assert_allclose((got[:, 0] - got[:, 1]) ** 2 + got[:, 2] ** 2, (local[:, 0] - local[:, 1]) ** 2,
                               rtol=1e-3, atol=1e-3)
    assert np.all(np.abs(got[:, 2]) > 0.1 * np.abs(local[:, 0] - local[:, 1]))
    np.testing.assert_array_equal(got[:, 3], 0.0)


def equilibrium_scene(context, trace_shader):
    """Soil, a Fresnel-sheet canopy layer, an isotropic canopy layer and a trunk, every one at 300 K."""
    scene = new_scene(context, trace_shader, materials=4)
    ground(scene, half=8.0)
    add_quad(scene, [[-8, -8, 3], [8, -8, 3], [8, 0, 3.5], [-8, 0, 3.5]], MATERIAL_VEGETATION)
    add_quad(scene, [[-8, 0, 4], [8, 0, 4], [8, 8, 4], [-8, 8, 4]], 3)
    add_box(scene, (-0.4, -0.4, 0.0), (0.4, 0.4, 6.0), MATERIAL_TRUNK)
    scene.build()
    sheet = np.array([0.6, 0.3, 300.0, 12.0, 3.0, 0.0, 0.5, 0.7], F32)
    cloud = np.array([0.8, 0.4, 300.0, 0.0, 0.0, 0.0, 0.8, 0.8], F32)
    tables = Wavefront([soil(t_surface=300.0, t_deep=300.0, q=0.2)],
                       vegetation=[(sheet, None), (cloud, isotropic_lut(0.4))],
                       trunks=[(0.3, 6.0, 0.4, 300.0, 0.0, 0.0, 1.0)], rows=129)
    return scene, tables, [0, 1, 3, 2]  # scene materials 0-3: soil, sheet, trunk, cloud


def equilibrium_rays(n):
    rng = np.random.default_rng(4)
    theta = rng.uniform(0.0, 1.5, n)
    phi = rng.uniform(0, 2 * math.pi, n)
    directions = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)])
    origins = np.column_stack([rng.uniform(-3, 3, n), rng.uniform(-3, 3, n), np.full(n, 0.5)])
    return origins, directions


def test_an_isothermal_scene_is_in_equilibrium(context, trace_shader):
    """Under a sky at the scene's own temperature every passive path, whatever it meets, estimates that
    temperature, unpolarised (Kirchhoff: what a surface does not reflect or transmit it emits)."""
    scene, tables, material_map = equilibrium_scene(context, trace_shader)
    origins, directions = equilibrium_rays(3000)
    got = tables.run(scene, origins, directions, material_map, max_depth=64, tau=60.0, air=300.0)
    assert np.all(np.isfinite(got))
    mean = got.mean(axis=0)
    se = got.std(axis=0, ddof=1) / math.sqrt(len(got))
    assert se[0] > 0.01  # the paths are random
    # z-scores, plus float rounding of a few hundred kelvin
    assert np.all(np.abs(mean - [300.0, 300.0, 0.0, 0.0]) <= 4 * se + 3e-3)
    # Identical calls draw the same numbers.
    np.testing.assert_array_equal(tables.run(scene, origins, directions, material_map, max_depth=64, tau=60.0,
                                             air=300.0), got)


def test_vegetation_and_trunk_backscatter(context, trace_shader):
    """Active rays through an isotropic canopy layer onto soil, and onto a trunk whose double bounce
    meets the soil: every term from the uploaded tables, through the canopy both ways."""
    scene = new_scene(context, trace_shader)
    ground(scene)
    add_quad(scene, [[-20, -20, 6], [20, -20, 6], [20, 20, 6], [-20, 20, 6]], MATERIAL_VEGETATION)
    add_box(scene, (4.6, -0.5, 0.0), (5.4, 0.5, 4.0), MATERIAL_TRUNK)
    scene.build()
    albedo, tau_h, tau_v = 0.5, 0.2, 0.4
    canopy = np.array([0.3, albedo, 300.0, 0.0, 0.0, 0.0, tau_h, tau_v], F32)
    tables = Wavefront([soil()], vegetation=[(canopy, isotropic_lut(albedo))],
                       trunks=[(0.5, 4.0, 0.4, 295.0, 0.0, 0.0, 1.0)], rows=257)
    tables.trunk_dihedral[0::2] = 0.8  # HH
    tables.trunk_dihedral[1::2] = 0.5  # VV
    tables.dihedral_ground = np.tile(F32([0.3, 0.2]), 257)

    theta = 0.6
    d = np.array([math.sin(theta), 0.0, -math.cos(theta)])
    origins = np.array([[-3.0, 2.0, 10.0],  # canopy, then soil
                        [4.6 - 8.0 * math.tan(theta), 0.0, 10.0]])  # canopy, then the trunk's face x = 4.6 at z = 2
    got = tables.run(scene, origins, np.tile(d, (2, 1)), [0, 1, 2], active=True, tau=0.05)

    mu = math.cos(theta)
    atmosphere = math.exp(-0.05 / mu) ** 2
    crossing = np.exp(-np.array([tau_h, tau_v]) / mu)
    two_way = np.outer(crossing, crossing).ravel()  # hh, hv, vh, vv
    canopy_sigma = 4 * math.pi * mu * albedo / (8 * math.pi) * np.repeat(1 - crossing[None, :], 2, axis=0).ravel()
    soil_sigma = np.array([np.interp(mu, grid(257), tables.active.reshape(-1, 4)[:, k]) for k in range(4)])
    np.testing.assert_allclose(got[0], atmosphere * (canopy_sigma + two_way * soil_sigma), rtol=2e-5)
    trunk_sigma = np.array([0.8 * 0.3, 0.0, 0.0, 0.5 * 0.2]) * mu
    np.testing.assert_allclose(got[1], atmosphere * (canopy_sigma + two_way * trunk_sigma), rtol=2e-5)


def test_periodic_tiles_wrap_the_rays(context, trace_shader):
    scene = new_scene(context, trace_shader)
    add_quad(scene, [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]], MATERIAL_SOIL)
    scene.build()
    tables = Wavefront([soil()], rows=257)
    d = np.array([[1.0, 0.0, -1.0]]) / math.sqrt(2)
    o = [[9.0, 5.0, 10.0]]  # leaves the tile through x = 10 at z = 9
    untiled = tables.run(scene, o, d, [0, 0, 0], max_depth=1, tau=0.0)
    np.testing.assert_allclose(untiled[0, :2], COSMIC, rtol=1e-6)
    scene.set_repetitive(1, 10.0, 10.0)
    tiled = tables.run(scene, o, d, [0, 0, 0], max_depth=1, tau=0.0)
    want = [np.interp(math.sqrt(0.5), grid(257), tables.passive.reshape(-1, 4)[:, k]) for k in (0, 1)]
    np.testing.assert_allclose(tiled[0, :2], want, rtol=2e-5)
    scene.set_repetitive(0, 10.0, 10.0)  # no crossings
    np.testing.assert_array_equal(tables.run(scene, o, d, [0, 0, 0], max_depth=1, tau=0.0), untiled)


RAYS = np.array([[0.0, 0.0, 5.0, 0.0]], F32)
DOWN = np.array([[0.0, 0.0, -1.0, 0.0]], F32)


def call(scene, **changes):
    """run_microwave_wavefront with one soil table of 4 rows and the given arguments replaced."""
    args = dict(active_mode=False, max_depth=2, air_temperature=AIR, atmosphere_tau=0.01, soil_count=1,
                vegetation_count=0, trunk_count=0, response_table_size=4, origins=RAYS, directions=DOWN,
                material_map=np.array([0, 0, 0], np.int32), passive_soil_table=np.zeros(16, F32),
                active_soil_table=np.zeros(16, F32), smooth_soil_table=np.zeros(8, F32),
                vegetation_parameters=np.zeros(0, F32), trunk_parameters=np.zeros(0, F32),
                trunk_response_table=np.zeros(0, F32), trunk_dihedral_scattering=np.zeros(0, F32),
                dihedral_ground_table=np.zeros(8, F32), lut_info=np.zeros(0, np.uint32),
                mueller_lut=np.zeros(0, F32), cosine_cdf=np.zeros(0, F32), azimuth_cdf=np.zeros(0, F32))
    args.update(changes)
    return scene.run_microwave_wavefront(**args)


@pytest.fixture
def soil_scene(context, trace_shader):
    scene = new_scene(context, trace_shader)
    ground(scene)
    add_quad(scene, [[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], 2)  # uses material 2
    scene.build()
    return scene


@pytest.mark.parametrize("changes, message", [
    (dict(origins=RAYS[:, :3]), r"^origins and directions must have shape \(N, 4\)$"),
    (dict(directions=np.vstack([DOWN, DOWN])), r"^origins and directions must have shape \(N, 4\)$"),
    (dict(max_depth=0), "^Vulkan microwave wavefront received invalid dimensions$"),
    (dict(response_table_size=1, passive_soil_table=np.zeros(3, F32)),
     "^Vulkan microwave wavefront received invalid dimensions$"),
    (dict(trunk_count=-1), "^Vulkan microwave wavefront received invalid dimensions$"),
    (dict(active_soil_table=np.zeros(15, F32)), "^Vulkan microwave soil response tables have invalid sizes$"),
    (dict(smooth_soil_table=np.zeros(16, F32), vegetation_parameters=np.zeros(3, F32)),
     "^Vulkan microwave soil response tables have invalid sizes$"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, F32)),
     "^Vulkan microwave vegetation/trunk data has invalid sizes$"),  # lut_info lacks the entry
    (dict(trunk_count=1, trunk_parameters=np.zeros(8, F32), trunk_response_table=np.zeros(16, F32),
          lut_info=np.zeros(8, np.uint32)), "^Vulkan microwave vegetation/trunk data has invalid sizes$"),
    (dict(dihedral_ground_table=np.zeros(7, F32)), "^Vulkan microwave vegetation/trunk data has invalid sizes$"),
    (dict(material_map=np.array([0, 0], np.int32)),
     "^Vulkan microwave material map does not cover scene materials$"),
])
def test_request_checks(soil_scene, changes, message):
    with pytest.raises(ValueError, match=message):
        call(soil_scene, **changes)


def test_zero_rays_and_an_unbuilt_scene(context, trace_shader, soil_scene):
    none = np.zeros((0, 4), F32)
    out = call(soil_scene, origins=none, directions=none, passive_soil_table=np.zeros(3, F32),
               material_map=np.zeros(0, np.int32))
    assert out.shape == (0, 4) and out.dtype == F32
    scene = new_scene(context, trace_shader)
    ground(scene)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before microwave transport$"):
        call(scene)
    scene.build()
    assert call(scene).shape == (1, 4)
