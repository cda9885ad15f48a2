"""Vulkan forward photons: simulate_flux and simulate_forward_radiation on a black ground in small tiles, energy
conservation on a canopy, plus their results and refusals (the Lambertian plane under the sun and the sky,
Beer's law through a turbid slab, the progress reports and the agreement with the CPU tracers are tested in
tests/backends)."""
import math
import re

import numpy as np
import pytest
from scipy import stats

import vorn_gpu
from agreement import from_replicates
from workflows import replicates
from photon_scenes import CANOPY_BANDS, CANOPY_LEAVES, IDENTITY, TILE, canopy, plane, quad

F32 = np.float32
LAYERS = np.array([0.0, 0.8, 1.6, 2.6], np.float32)


@pytest.fixture
def vulkan(context, trace_shader):
    return lambda: vorn_gpu.VulkanSceneManager(context, trace_shader)


def assert_no_negative(result):
    for key, value in result.items():
        if key != "_execution":
            assert (value >= 0).all(), key


# ------------------------------------------------------------------------------------------------------
# closed forms


def black_ground(scene, side, sun, zenith, tallied):
    """A black plane (instance 0) filling a periodic tile of side `side` under a sun of irradiance `sun`;
    with `tallied` a parametric sky that never shines (prob_sun 1, every coefficient 0) makes the program
    tally the incident and escaped energy itself instead of the host's closed form. Table: black | sun |
    10 sky coefficients."""
    scene.upload_spectral_params(np.array([0.0, sun] + [0.0] * 10, np.float32))
    scene.add_material(0, 0)
    scene.add_mesh(*quad(0.0, 0.0, side, side), 0)
    scene.add_instance_xform(0, IDENTITY)
    t = math.radians(zenith)
    direction = np.array([math.sin(t), 0.0, math.cos(t)], np.float32)
    scene.set_emitter(0, direction, 1)
    if tallied:
        scene.set_hw_sky(2, *direction)
    scene.set_repetitive(5, side, side)
    scene.build()
    return scene, F32(F32(side) * F32(side)) * F32(direction[2]) * F32(sun)


# Every photon of a black ground under a vertical sun is absorbed with the same power, so the totals are
# exact; the cases' photon powers were 107 and 0.107 units of the former fixed 2^-32 (rounded by -0.4 % and
# lost), and the 1e10 sun's totals passed its 2^32 ceiling. Under an oblique sun photons that a tile wall
# sends past the ground escape: the program's own incident must still equal absorbed + escaped.
@pytest.mark.parametrize("workflow, side, sun, zenith, tallied", [
    ("field", 0.05, 1.0, 0.0, False),
    ("flux", 0.05, 1.0, 0.0, True),
    ("field", 0.05, 1e-3, 0.0, True),
    ("flux", 4.0, 1e10, 0.0, False),
    ("field", 0.05, 1.0, 60.0, True),
    ("flux", 0.05, 1.0, 60.0, True),
])
def test_black_ground_in_a_small_tile_keeps_every_photon(vulkan, workflow, side, sun, zenith, tallied):
    scene, exact = black_ground(vulkan(), side, sun, zenith, tallied)
    n = 100000
    if workflow == "flux":
        r = scene.simulate_flux(1, 1, n, 1)
        absorbed = float(r["terrain"][0])
        if zenith == 0.0:
            assert r["downwelling"][0, 0, 0] == pytest.approx(exact, rel=1e-6)
    else:
        r = scene.simulate_forward_radiation(1, 1, np.array([-0.5, 0.5], F32), n, 1)
        absorbed = float(r["grid"].sum())
    assert r["incident"][0] == pytest.approx(exact, rel=1e-6)
    assert absorbed + r["escaped"][0] == pytest.approx(r["incident"][0], rel=1e-6)
    if zenith == 0.0:
        assert absorbed == pytest.approx(exact, rel=1e-6)


# ------------------------------------------------------------------------------------------------------
# conservation and repeatability


def test_canopy_with_a_turbid_crown_conserves_energy_per_band(vulkan):
    scene = canopy(vulkan())
    count = 6

    def run(n):
        r = scene.simulate_forward_radiation(2, 2, LAYERS, n, CANOPY_BANDS, per_leaf=True, prob_sun=0.6,
                                             max_depth=64, terrain_instance_id=0)
        assert_no_negative(r)
        return r

    balances = []
    for r in replicates(run, 5000, count):
        balances.append(r["grid"].sum(axis=(0, 1, 2)) + r["terrain"] + r["escaped"] - r["incident"])
        # every absorption is a primitive's or the crown's: the leaf rows add up to the grid
        np.testing.assert_allclose(r["leaf"].sum(axis=0), r["grid"].sum(axis=(0, 1, 2)), rtol=1e-4)
        assert r["leaf"].shape == (2 + 2 * CANOPY_LEAVES + 12 + 1, CANOPY_BANDS)
        assert r["leaf"][-1].all()
    balance = from_replicates(balances)
    mean, error = balance.mean, balance.se
    limit = stats.t.isf(0.005 / CANOPY_BANDS, count - 1)
    assert np.all(np.abs(mean) <= limit * error + 1e-5 * np.abs(r["incident"])), (mean, error)


def test_identical_calls_are_bitwise_equal(vulkan):
    scene = canopy(vulkan())
    for call in (lambda: scene.simulate_flux(3, 2, 3000, CANOPY_BANDS, prob_sun=0.6, decompose=True),
                 lambda: scene.simulate_forward_radiation(2, 2, LAYERS, 3000, CANOPY_BANDS, per_leaf=True,
                                                          prob_sun=0.6, terrain_instance_id=0)):
        first, second = call(), call()
        assert list(first) == list(second)
        for key in first:
            if key != "_execution":
                assert first[key].tobytes() == second[key].tobytes(), key


# ------------------------------------------------------------------------------------------------------
# results


def test_result_keys_and_shapes(vulkan):
    scene = vulkan()
    scene.set_num_bands(4)
    scene.upload_spectral_params(np.array([0.2] * 4 + [1.0] * 4, F32))
    scene.add_material(0, 0)
    scene.add_mesh(*quad(0.0, 0.0, *TILE), 0)
    scene.add_mesh(*quad(0.0, 0.0, 1.0, 1.0, 0.5), 0)
    scene.add_instance_xform(0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32))
    scene.add_instance_xform(1, np.array([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0], F32))
    scene.set_emitter(0, np.array([0, 0, 1], F32), 4)
    scene.set_repetitive(2, *TILE)
    scene.build()

    flux = scene.simulate_flux(2, 3, 500, 4)
    assert list(flux) == ["downwelling", "upwelling", "grid", "leaf", "terrain", "escaped", "incident",
                          "grid_direct", "grid_diffuse", "_execution"]
    assert flux["downwelling"].shape == (3, 2, 4) and flux["grid_direct"].shape == (3, 2, 4)
    assert flux["leaf"].shape == (4, 4) and flux["terrain"].shape == (4,)

    field = scene.simulate_forward_radiation(2, 3, np.array([0.0, 0.3, 1.0], F32), 500, 4)
    assert list(field) == ["grid", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
    # any array-like converts, as for every other array argument and the CPU function
    np.testing.assert_array_equal(scene.simulate_forward_radiation(2, 3, [0.0, 0.3, 1.0], 500, 4)["grid"], field["grid"])
    assert field["grid"].shape == (2, 3, 2, 4)
    assert field["_execution"]["executor"] == "vulkan.ray_query.optical_forward"
    with_leaf = scene.simulate_forward_radiation(2, 3, np.array([0.0, 0.3, 1.0], F32), 500, 4, per_leaf=True,
                                                 terrain_instance_id=0)
    assert list(with_leaf)[:3] == ["grid", "leaf", "terrain"] and with_leaf["leaf"].shape == (4, 4)
    # the raised quad lies in layer 1 of cell (1, 1); the ground is the terrain
    assert with_leaf["grid"][1, 1, 0].all() and not with_leaf["grid"][0].any()


# ------------------------------------------------------------------------------------------------------
# refusals


def flux_call(**kw):
    args = dict(nx=2, ny=2, num_photons=100, num_bands=1)
    args.update(kw)
    return lambda s: s.simulate_flux(**args)


def field_call(**kw):
    args = dict(nx=2, ny=2, layer_heights=LAYERS, num_photons=100, num_bands=1)
    args.update(kw)
    return lambda s: s.simulate_forward_radiation(**args)


# the shared refusal of a run of no photons
NO_PHOTONS = ("run: num_photons = 0 lies outside [1, inf); give the photons the run traces, at least 1 (a run of none "
              "would report every tally 0)")

REFUSALS = [
    (flux_call(nx=0), ValueError, "Vulkan flux grid dimensions must be positive"),
    (flux_call(num_photons=0), ValueError, NO_PHOTONS),
    (flux_call(num_photons=2**32), ValueError, "Vulkan flux currently supports at most 2^32-1 photons per run"),
    (flux_call(num_bands=2), ValueError, "Vulkan flux band count must match the built scene"),
    (flux_call(nx=65536, ny=65536), OverflowError, "flux grid element count exceeds signed device index range"),
    # the shared path-depth checks, in the words of every backend
    (flux_call(max_depth=-1), ValueError, "run: max_depth = -1 lies outside [0, 2147483647]; give the most scattering "
                                          "events a path takes, 0 or more (0 traces none: an image of zeros, a forward "
                                          "or element run the light that arrives unscattered)"),
    (flux_call(rr_depth=-1), ValueError, "rr_depth must not be negative"),
    (field_call(layer_heights=np.zeros((2, 2), F32)), ValueError, "layer_heights must be 1D"),
    (field_call(layer_heights=[[0.0, 1.0], [2.0, 3.0]]), ValueError, "layer_heights must be 1D"),
    (field_call(layer_heights=np.array([0.0], F32)), ValueError,
     "forward: layer_heights = 1 lies outside [2, 2147483647] for the number of heights; give the heights of the "
     "layer boundaries, the bottom and the top of one layer at least"),
    (field_call(ny=0), ValueError, "Vulkan radiation-field grid is invalid"),
    (field_call(layer_heights=np.array([0.0, 1.0, 1.0], F32)), ValueError,
     "layer_heights must be strictly increasing"),
    (field_call(layer_heights=np.array([0.0, np.nan, 1.0], F32)), ValueError,
     "forward: layer_heights = nan lies outside [-1.844e+18, 1.844e+18] m; give the heights of the layer boundaries "
     "in m, rising, each finite and within 1.844e18"),
    (field_call(num_photons=0), ValueError, NO_PHOTONS),
    (field_call(num_photons=2**32), ValueError, "Vulkan radiation-field photon count must be in [1, 2^32-1]"),
    (field_call(num_bands=0), ValueError, "Vulkan radiation-field band count must match the built scene"),
    (field_call(nx=65536, ny=65536, layer_heights=np.array([0.0, 1.0], F32)), OverflowError,
     "Vulkan radiation-field grid element count exceeds signed device index range"),
    (field_call(rr_depth=-1), ValueError, "rr_depth must not be negative"),
    (field_call(terrain_instance_id=1), IndexError, "Vulkan terrain instance id is invalid"),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_arguments_are_refused_before_any_device_work(vulkan, call, error, message):
    scene = plane(vulkan())
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call(scene)


def unbuilt(s):
    s.upload_spectral_params(np.array([0.3, 1.0], F32))
    s.add_material(0, 0)
    s.add_mesh(*quad(0.0, 0.0, *TILE), 0)


def scene_with(**kw):
    """The plane scene with one setting changed before its build."""
    def build(s):
        s.upload_spectral_params(np.array(kw.get("table", [0.3, 1.0]), F32))
        for material in kw.get("materials", [(0, 0)]):
            if material[0] in (0, 1, 13):
                s.add_material(*material)
            else:  # a type no tracer knows, which add_material warns of
                with pytest.warns(UserWarning, match="^add_material: type .* is none of the material types"):
                    s.add_material(*material)
        vertices, normals, triangles = quad(0.0, 0.0, *TILE)
        s.add_mesh(vertices, np.zeros((0, 3), F32) if kw.get("no_normals") else normals, triangles, 0)
        s.add_instance_xform(0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32))
        s.set_emitter(0, np.array([0, 0, 1], F32), kw.get("sun", 1))
        if "sky" in kw:
            s.set_sky(kw["sky"])
        if not kw.get("untiled"):
            s.set_repetitive(2, *TILE)
        s.build()
    return build


SCENE_REFUSALS = [
    (unbuilt, RuntimeError, "Vulkan: build the scene before simulating flux",
     "Vulkan: build the scene before simulating a radiation field"),
    (scene_with(materials=[]), RuntimeError, "Vulkan flux requires optical scene data", None),
    (scene_with(sun=2), IndexError, "Vulkan flux sun spectrum is invalid",
     "Vulkan radiation-field sun spectrum is invalid"),
    (scene_with(sky=2), IndexError, "Vulkan flux sky spectrum is invalid",
     "Vulkan radiation-field sky spectrum is invalid"),
    (scene_with(untiled=True), ValueError, "flux scene extent must be at least the minimum normalized float",
     "the forward run's footprint is 0 x 0: without periodic tiling its grid, albedo and BRF cover the sensor's "
     "orthographic footprint [0, ortho_w] x [0, ortho_h] from the origin; call set_sensor with an ortho_w and "
     "ortho_h that hold the scene, or set_repetitive for a periodic tile"),
    (scene_with(no_normals=True), RuntimeError,
     "Vulkan flux requires one normal per vertex: mesh 0 has no vertex normals",
     "Vulkan radiation field requires one normal per vertex: mesh 0 has no vertex normals"),
    (scene_with(materials=[(0, 0), (2, 0)]), RuntimeError,
     "Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials",
     "Vulkan radiation field supports diffuse, RPV, and diffuse-transmitting materials"),
    (scene_with(materials=[(1, 0)]), IndexError, "Vulkan: material spectrum is outside the spectral parameter buffer",
     "Vulkan: material spectrum is outside the spectral parameter buffer"),
]


@pytest.mark.parametrize("make, error, flux_message, field_message", SCENE_REFUSALS)
def test_scenes_the_programs_cannot_read_are_refused(vulkan, make, error, flux_message, field_message):
    scene = vulkan()
    make(scene)
    for message, call in ((flux_message, flux_call(prob_sun=0.5)), (field_message, field_call(prob_sun=0.5))):
        if message is not None:
            with pytest.raises(error, match=f"^{re.escape(message)}$"):
                call(scene)
