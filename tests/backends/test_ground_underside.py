"""Nothing from beneath a tiled ground, on every backend: below a ground that covers the tile lies more ground,
where no photon goes. A wave, ridged or DEM soil's lower faces look partly up at the soil's own underside, yet
they take nothing, and no ray brings back the underside's emission or reflection: the element engines (one band
and many) and the energy-balance process give them 0, as the forward photons do, and such a soil balances no
warmer than a flat one."""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import random_scenes as ss
from agreement import assert_agree, from_replicates
from conftest import PROFILE
from ground_scenes import closed_box, winding_normals
from workflows import replicates

F32 = np.float32
SIGMA = 5.670374419e-8
E_SUN, L_SKY = 2.0, 0.25
# The energy-balance process: a soil of albedo a emitting from both faces under the longwave sky L_lw and the
# shortwave sky L_sw = L_lw / (1 - a) absorbs, level, through its top face alone: pi L_lw + (1 - a) pi L_sw =
# 2 sigma T^4, so sigma T^4 = pi L_lw, and air at that T exchanges nothing with it. A ray of a sloped soil's
# upper face that meets the soil instead of the sky brings no more in either band (its emission, at most
# sigma T^4 / pi = L_lw, and its one reflection a L_sw below L_sw), so no triangle of it comes out warmer; the
# air keeps a deep furrow's triangles within the solver's bounds.
SKY_LW = 300.0 / math.pi
FLAT_KELVIN = (math.pi * SKY_LW / SIGMA) ** 0.25
DEPTH = 6


def post_heights(kind, n, amplitude, rng):
    """Heights of the (n + 1) x (n + 1) posts of a periodic tile, rows along y: the last row and column repeat
    the first, so the soil meets its neighbours' edge to edge, sealed."""
    i = np.arange(n + 1)
    if kind == "wave":
        k = rng.integers(1, 3)
        h = amplitude * (1 - np.cos(2 * np.pi * k * i / n))[None, :] * np.ones((n + 1, 1))
        h = h + 0.5 * amplitude * (1 - np.cos(2 * np.pi * i / n))[:, None] * rng.integers(0, 2)
    elif kind == "ridges":  # crests on odd columns, furrows on even ones
        h = np.where(i % 2 == 1, amplitude, 0.0)[None, :] * np.ones((n + 1, 1))
    else:  # a DEM
        h = rng.uniform(0.0, amplitude, (n + 1, n + 1))
        h[n, :], h[:, n] = h[0, :], h[:, 0]
        h[n, n] = h[0, 0]
    return h


@st.composite
def tiled_soils(draw):
    """A soil over a periodic square tile of side `tile`: waves along x (and y), ridges or a DEM, n x n cells
    (n even), one mesh or two meshes meeting along the middle of x; its albedo in the energy-balance process,
    and the sun."""
    return dict(kind=draw(st.sampled_from(["wave", "ridges", "dem"])), tile=draw(ss.floats(1.0, 3.0)),
                n=2 * draw(st.integers(2, 4)), amplitude=draw(ss.floats(0.05, 0.6)), base=draw(ss.floats(-1.0, 1.0)),
                pieces=draw(st.sampled_from([1, 2])), albedo=draw(st.sampled_from([0.0, 0.2, 0.4])),
                sun=(draw(ss.floats(0.0, 60.0)), draw(ss.floats(0.0, 360.0))), seed=draw(st.integers(0, 2**16)))


def soil_scene(backend, spec, medium=False):
    """The soil of `spec`, tiled, under the sun and the sky (table: soil | sun | sky), its material black at
    290 K; the triangles' normals (their winding's) up. With `medium`, a black-leaf medium (instance last) over
    the whole tile 1 m above the soil's top. Returns the scene, the sun and the soil's triangles' corners."""
    n, tile = spec["n"], spec["tile"]
    h = spec["base"] + post_heights(spec["kind"], n, spec["amplitude"], np.random.default_rng(spec["seed"]))
    m = backend.new_scene()
    m.set_num_bands(1)
    m.upload_spectral_params(F32([0.0, E_SUN, L_SKY]))
    soil = m.add_material(0, 0, [0.0, 0.0, 290.0])
    cuts = [0, n] if spec["pieces"] == 1 else [0, n // 2, n]
    corners = []
    for a, b in zip(cuts, cuts[1:]):
        xs, ys = np.linspace(a * tile / n, b * tile / n, b - a + 1), np.linspace(0.0, tile, n + 1)
        gx, gy = np.meshgrid(xs, ys)
        vertices = np.stack([gx.ravel(), gy.ravel(), h[:, a:b + 1].ravel()], 1)
        w = b - a
        triangles = np.array([t for j in range(n) for i in range(w) for p in [j * (w + 1) + i]
                              for t in ([p, p + 1, p + w + 2], [p, p + w + 2, p + w + 1])])
        m.add_instance(m.add_mesh(F32(vertices), F32(winding_normals(vertices, triangles)), np.int32(triangles), soil),
                       0.0, 0.0, 0.0)
        corners.append(vertices[triangles])
    if medium:
        leaves = m.add_material(13, 0, [0.0, 0.0])
        top = float(h.max())
        vertices, triangles = closed_box((0.0, 0.0, top + 1.0), (tile, tile, top + 1.3))
        m.add_instance(m.add_mesh(F32(vertices), F32(winding_normals(vertices, triangles)), np.int32(triangles), leaves),
                       0.0, 0.0, 0.0)
        m.set_optical_turbid_media(F32([1.0]), np.int32([0]), np.int32([leaves]), F32([0.0]), np.int32([-1, 0]))
    zenith, azimuth = (math.radians(a) for a in spec["sun"])
    sun = F32([math.sin(zenith) * math.cos(azimuth), math.sin(zenith) * math.sin(azimuth), math.cos(zenith)])
    m.set_emitter(0, sun, 1)
    m.set_sky(2)
    m.set_repetitive(100, tile, tile)
    m.build()
    m.set_measurement_plane(float(h.max()) + 0.1)
    return m, sun, np.concatenate(corners)


def energy_request(n, albedo):
    """Sidedness 2, emissivity 1, the skies' shortwave and longwave and 10 W m-2 K-1 of sensible heat with air
    at the level soil's temperature."""
    return {"primitive_material_ids": np.zeros(n, np.int32), "material_active": np.array([1], np.uint8),
            "material_initial_temperature": F32([290.0]), "material_emissivity": F32([1.0]),
            "material_sidedness": F32([2.0]), "material_sensible_derivative": F32([10.0]),
            "material_latent_coefficient": F32([0.0]), "material_ground_heat": F32([0.0]),
            "material_sw_albedo": F32([albedo]), "absorbed_shortwave_top": np.zeros(n, F32),
            "absorbed_shortwave_bottom": np.zeros(n, F32), "precomputed_shortwave": False,
            "air_temperature": FLAT_KELVIN, "vapor_pressure": 0.0, "sky_lw_radiance": SKY_LW, "sw_direct": 0.0,
            "sw_diffuse_radiance": SKY_LW / (1 - albedo), "sun_dir_x": 0.0, "sun_dir_y": 0.0, "sun_dir_z": 1.0, "n_samples": 16,
            "max_iterations": 100, "convergence_tolerance": 1e-3, "damping": 1.0, "newton_max_iterations": 50,
            "newton_tolerance": 1e-4}


@settings(max_examples=2 if PROFILE == "ci" else settings().max_examples, deadline=None,
          derandomize=PROFILE == "ci",
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(spec=tiled_soils())
@example(spec=dict(kind="wave", tile=2.0, n=8, amplitude=0.15, base=0.0, pieces=2, albedo=0.4, sun=(60.0, 90.0),
                   seed=3))
@example(spec=dict(kind="ridges", tile=2.0, n=8, amplitude=0.3, base=0.0, pieces=1, albedo=0.2, sun=(40.0, 30.0),
                   seed=0))
@example(spec=dict(kind="dem", tile=1.5, n=6, amplitude=0.4, base=-0.5, pieces=2, albedo=0.0, sun=(20.0, 200.0),
                   seed=7))
def test_a_tiled_soils_lower_faces_take_nothing_and_it_balances_no_warmer_than_a_flat_one(each_backend, spec):
    """Every triangle looks up (its winding's normal), so its bottom is a lower face. Black: the many-band
    element engine gives every lower face 0, and each triangle's top absorbs, times its area, what the forward
    photons leave in the triangle (z-scores over replicates), so the photons bring its lower face nothing
    either. The energy-balance process (its one-band shortwave and longwave) gives every lower face 0 absorbed,
    and no triangle a temperature above the flat soil's closed form."""
    m, sun, _ = soil_scene(each_backend, spec)
    n = m.n_primitives()
    areas = np.asarray(m.get_primitive_areas(), np.float64)
    optics = {k: np.zeros((1, n), F32) for k in ("sw_reflectance", "sw_back_reflectance", "sw_transmittance")}

    def elements(count):
        top, bottom, _ = each_backend.element_irradiance_multiband(m, 1, count, F32([E_SUN]), F32([L_SKY]),
                                                                   sun_dir=tuple(sun), max_depth=DEPTH, **optics)
        bottom = np.asarray(bottom, np.float64).ravel()
        assert not bottom.any(), f"{spec}: lower faces got {bottom[bottom != 0][:8]}"
        return {"absorbed": np.asarray(top, np.float64).ravel() * areas}

    def photons(count):
        r = each_backend.forward_field(m, 1, 1, F32([m.min_height() - 1.0, m.max_height() + 1.0]), count, 1,
                                       per_leaf=True, prob_sun=0.5, max_depth=DEPTH, terrain_instance_id=-1)
        return {"absorbed": np.asarray(r["leaf"], np.float64).ravel()[:n]}

    engine = from_replicates([r["absorbed"] for r in replicates(elements, 24, 8)])
    forward = from_replicates([r["absorbed"] for r in replicates(photons, 30_000, 8)])
    assert_agree(engine, forward, f"{spec}: light absorbed per triangle", alpha=1e-3, detect=0.05)

    rho = spec["albedo"]
    p = each_backend.process("execute_energy_balance_process", m, energy_request(n, rho))["payload"]
    assert p["converged"]
    for key in ("absorbed_shortwave_bottom", "absorbed_longwave_bottom"):
        got = np.asarray(p[key], np.float64)
        assert not got.any(), f"{spec}: {key} {got[got != 0][:8]}"
    kelvin = np.asarray(p["temperature"], np.float64)
    assert kelvin.max() <= FLAT_KELVIN + 0.01, f"{spec}: {kelvin.max():.3f} K over {FLAT_KELVIN:.3f} K"


@pytest.mark.parametrize("kind", ["wave", "ridges", "dem"])
def test_a_turbid_leaf_path_from_a_tiled_soils_lower_face_brings_nothing(each_backend, kind):
    """The Turbid leaf paths in thermal mode (through which the CPU joint solve traces its meshes' longwave):
    a sample at each soil triangle's centroid with its normal, as the joint solve places them, receives the
    sky and the soil's emission on its top face and nothing on its bottom, whose paths run under the ground.
    A medium over the tile lets the call run on every backend."""
    spec = dict(kind=kind, tile=2.0, n=8, amplitude=0.3, base=0.0, pieces=2, albedo=0.0, sun=(30.0, 0.0), seed=1)
    m, _, soil = soil_scene(each_backend, spec, medium=True)
    normals = np.cross(soil[:, 1] - soil[:, 0], soil[:, 2] - soil[:, 0])
    count = len(soil)
    samples = dict(positions=F32(soil.mean(axis=1)), normals=F32(normals / np.linalg.norm(normals, axis=1)[:, None]),
                   medium_ids=np.full(count, -1, np.int32), instance_ids=np.full(count, -1, np.int32),
                   active_medium_offsets=np.zeros(count + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                   active_instance_ids=np.zeros(0, np.int32))
    instances = m.num_instances()
    top, bottom = each_backend.leaf_rrt(
        m, **samples, n_bands=1, rays_per_sample=32, max_depth=4, sun_irradiance=F32([0.0]),
        sky_diffuse_radiance=F32([SKY_LW]), medium_reflectance=F32([0.0]), medium_back_reflectance=F32([0.0]),
        medium_transmittance=F32([0.0]), thermal_mode=True,
        instance_lw_radiance=F32([SIGMA * 290.0**4 / math.pi] * (instances - 1) + [0.0]),
        instance_emissivity=F32([1.0] * instances))[:2]
    bottom = np.asarray(bottom, np.float64).ravel()
    assert not bottom.any(), f"{kind}: lower faces got {bottom[bottom != 0][:8]}"
    assert (np.asarray(top, np.float64) > 0).all()
