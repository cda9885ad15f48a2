"""The last values once taken in silence and the last long runs Ctrl-C could not stop, alike on every backend.

A NaN or an infinity in a set-up call or a turbid-medium query is refused with a ValueError naming the
argument, and the scene stays as it was. The element tracers and the Turbid leaf tracer stop on Ctrl-C at
their next batch boundary, as the forward runs do, and the next run repeats one before the interrupt; the
coupled processes stop between their iterations or within their element passes and leave the scene as it
was."""
import math
import pathlib
import re
import sys
import time
import warnings

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import process_requests  # noqa: E402
from result_checks import all_finite  # noqa: E402
from test_bad_input import MODULE_CALLS, NADIR_CAMERA, NO_NORMALS, Workflows, turbid_domain  # noqa: E402
from test_joint import joint_request  # noqa: E402
from test_reentry import digest  # noqa: E402
from turbid_fixtures import energy_contract  # noqa: E402
from turbid_scenes import joint_canopy, radiation_contract, turbid_owner  # noqa: E402

F32 = np.float32
I32 = np.int32
NAN, INF = math.nan, math.inf
TRIANGLE = F32([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
ONE_TRIANGLE = I32([[0, 1, 2]])
UP = F32([0, 0, 1])
SLANT = F32([0.3, 0.0, 0.95])


def prepared(manager):
    """A leaf material that is a turbid medium and an orthographic sensor: what the refusals must keep."""
    manager.add_material(13, 0)
    manager.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    manager.set_sensor(0, 2, 2, 1.0, 1.0, NADIR_CAMERA)
    return manager


def normals_with(row, column, value):
    normals = np.tile(UP, (3, 1))
    normals[row, column] = value
    return normals


def hotspot(scene, **change):
    args = dict(medium_id=0, optical_depth=0.5, initial_medium_distance=1.0, observation_distance=1.0,
                source_direction=UP, observation_direction=SLANT)
    return scene.conditional_hotspot_transmittance(**{**args, **change})


def free_path(scene, **change):
    args = dict(active_medium_ids=I32([0]), direction=SLANT, distance_sample=0.5, selection_sample=0.5)
    return scene.sample_combined_free_path(**{**args, **change})


def sensor_of(scene):
    """The scene's sensor where its manager reports it (not OptiX's)."""
    return {k: np.asarray(v).tolist() for k, v in getattr(scene, "sensor_config", dict)().items()}


SCALAR_PARAMS = "add_material: scalar_params must hold finite values"
THERMAL = "set_thermal_mode: wavelengths must hold finite values"
# (the call, its message, a check that the scene is as it was)
SET_UP_CASES = [
    pytest.param(lambda s: s.add_mesh(TRIANGLE, normals_with(1, 0, NAN), ONE_TRIANGLE, 0),
                 "mesh normal 1 is not finite", lambda s, before: s.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE, 0) == 0, id="normal NaN"),
    pytest.param(lambda s: s.add_mesh(TRIANGLE, normals_with(2, 2, -INF), ONE_TRIANGLE, 0),
                 "mesh normal 2 is not finite",
                 lambda s, before: s.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE, 0) == 0, id="normal -inf"),
    pytest.param(lambda s: s.add_material(0, 0, [0.5, NAN]), SCALAR_PARAMS,
                 lambda s, before: s.add_material(0, 0) == 1, id="scalar_params NaN"),
    # 1e39 is a finite Python float but no float32
    pytest.param(lambda s: s.add_material(0, 0, [300.0, 0.5, 1e39]), SCALAR_PARAMS,
                 lambda s, before: s.add_material(0, 0) == 1, id="scalar_params beyond float32"),
    pytest.param(lambda s: s.set_thermal_mode(True, [10000.0, NAN]), THERMAL,
                 lambda s, before: not s.thermal_mode() and list(s.band_wavelengths()) == [], id="wavelength NaN"),
    pytest.param(lambda s: s.set_thermal_mode(True, [INF]), THERMAL,
                 lambda s, before: not s.thermal_mode() and list(s.band_wavelengths()) == [], id="wavelength inf"),
    # an orthographic camera reads no field of view, a perspective one no footprint: each is still no setting
    pytest.param(lambda s: s.set_sensor(0, 2, 2, 1.0, 1.0, NADIR_CAMERA, fov=NAN), "set_sensor: fov must be finite",
                 lambda s, before: sensor_of(s) == before, id="orthographic fov NaN"),
    pytest.param(lambda s: s.set_sensor(0, 2, 2, 1.0, 1.0, NADIR_CAMERA, fov=INF), "set_sensor: fov must be finite",
                 lambda s, before: sensor_of(s) == before, id="orthographic fov inf"),
    pytest.param(lambda s: s.set_sensor(1, 2, 2, NAN, 1.0, NADIR_CAMERA), "set_sensor: ortho_w must be finite",
                 lambda s, before: sensor_of(s) == before, id="perspective ortho_w NaN"),
    pytest.param(lambda s: hotspot(s, optical_depth=NAN), "optical_depth must be finite",
                 lambda s, before: 0 < hotspot(s) <= 1, id="hotspot optical_depth NaN"),
    pytest.param(lambda s: hotspot(s, initial_medium_distance=INF), "initial_medium_distance must be finite",
                 lambda s, before: 0 < hotspot(s) <= 1, id="hotspot initial_medium_distance inf"),
    pytest.param(lambda s: hotspot(s, observation_distance=NAN), "observation_distance must be finite",
                 lambda s, before: 0 < hotspot(s) <= 1, id="hotspot observation_distance NaN"),
    pytest.param(lambda s: hotspot(s, source_direction=F32([0, NAN, 1])), "source_direction must hold finite values",
                 lambda s, before: 0 < hotspot(s) <= 1, id="hotspot source_direction NaN"),
    pytest.param(lambda s: hotspot(s, observation_direction=F32([INF, 0, 1])),
                 "observation_direction must hold finite values", lambda s, before: 0 < hotspot(s) <= 1,
                 id="hotspot observation_direction inf"),
    pytest.param(lambda s: free_path(s, direction=F32([0, 0, NAN])), "direction must hold finite values",
                 lambda s, before: all_finite(free_path(s)), id="free path direction NaN"),
    pytest.param(lambda s: free_path(s, selection_sample=NAN), "selection_sample must be finite",
                 lambda s, before: all_finite(free_path(s)), id="free path selection_sample NaN"),
    pytest.param(lambda s: free_path(s, selection_sample=-INF), "selection_sample must be finite",
                 lambda s, before: all_finite(free_path(s)), id="free path selection_sample -inf"),
]


@pytest.mark.parametrize("call, message, unchanged", SET_UP_CASES)
def test_a_non_finite_set_up_value_is_refused_naming_it(manager, call, message, unchanged):
    scene = prepared(manager)
    before = sensor_of(scene)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(scene)
    assert unchanged(scene, before)


@pytest.mark.parametrize("max_tri_edge", [NAN, INF, -INF])
def test_a_ground_plane_of_no_edge_length_is_refused(max_tri_edge):
    """A NaN or infinite edge once gave a plane of one cell, as if no limit had been asked for."""
    function, good = MODULE_CALLS["make_ground_plane"]
    with pytest.raises(ValueError, match=r"^make_ground_plane: max_tri_edge must be finite$"):
        function(**{**good, "max_tri_edge": max_tri_edge})
    assert function(**{**good, "max_tri_edge": -1.0})["indices"].shape == (2, 3)  # 0 or below: no limit


def soil_rows(brightness=(280.0, 270.0), reflectivity=(0.1, 0.2)):
    """A passive soil table of one soil and four incidence cosines, every row alike."""
    return np.tile(F32([*brightness, *reflectivity]), 4)


@pytest.mark.parametrize("change, message", [
    (dict(passive_soil_table=soil_rows(reflectivity=(3e38, 0.2))),
     "passive_soil_table reflectivities (columns 2 and 3) must be in [0, 1]"),
    (dict(passive_soil_table=soil_rows(reflectivity=(0.1, -0.2))),
     "passive_soil_table reflectivities (columns 2 and 3) must be in [0, 1]"),
    (dict(passive_soil_table=soil_rows(brightness=(280.0, 3e38))),
     "passive_soil_table brightness temperatures (columns 0 and 1, K) must be in [0, 10000]"),
    (dict(atmosphere_tau=-3e38), "atmosphere_tau must not be negative"),
], ids=["reflectivity-huge", "reflectivity-negative", "brightness-huge", "tau-negative"])
def test_microwave_wavefront_refuses_soil_and_atmosphere_no_scene_has(context, trace_shader, change, message):
    """Vulkan only: a soil reflectivity of 3e38 gave infinite brightness temperatures, an optical depth of
    -3e38 NaN; the largest physical values give finite ones."""
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(F32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]]), NO_NORMALS,
                                      I32([[0, 1, 2], [0, 2, 3]]), 0))
    scene.build()
    zeros = np.zeros(0, F32)
    args = dict(active_mode=False, max_depth=4, air_temperature=290.0, atmosphere_tau=0.01, soil_count=1,
                vegetation_count=0, trunk_count=0, response_table_size=4,
                origins=F32([[0.5, 0.5, 5, 0], [0.5, 0.5, 5, 0]]), directions=F32([[0, 0, -1, 0], [0.3, 0, -0.95, 0]]),
                material_map=np.zeros(1, I32), passive_soil_table=soil_rows(), active_soil_table=np.full(16, 0.05, F32),
                smooth_soil_table=np.full(8, 0.05, F32), vegetation_parameters=zeros, trunk_parameters=zeros,
                trunk_response_table=zeros, trunk_dihedral_scattering=zeros, dihedral_ground_table=np.zeros(8, F32),
                lut_info=np.zeros(0, np.uint32), mueller_lut=zeros, cosine_cdf=zeros, azimuth_cdf=zeros)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        scene.run_microwave_wavefront(**{**args, **change})
    extreme = dict(passive_soil_table=soil_rows(brightness=(1e4, 1e4), reflectivity=(1.0, 1.0)), atmosphere_tau=3e38)
    assert all_finite(scene.run_microwave_wavefront(**{**args, **extreme}))


@pytest.mark.parametrize("sun", [1e20, 1e25, 3e38])
def test_an_image_under_a_finite_sun_of_any_size_and_its_error_are_finite(workflows, sun):
    """The lit plane under a sun of `sun` W m-2 nm-1 in the table: the image and its standard error are those of
    the plane under its own sun scaled by the ratio of the suns, to float rounding, as the image is linear in
    the sun. Before: Vulkan summed the squared deviations in float, and its standard error was inf from a
    deviation of 1.8e19 on (a sun of 1e25 gave inf in 61 of 64 pixels)."""
    scene = workflows.lit_plane()
    scene.set_sensor(0, 4, 3, 3.0, 3.0, NADIR_CAMERA)  # the edge pixels see the plane and the black beyond it
    own = workflows.impl.backward(scene, 8, 2)
    assert np.asarray(own["standard_error"]).any()
    scene.upload_spectral_params(F32([0.3, sun]))
    big = workflows.impl.backward(scene, 8, 2)
    ratio = float(F32(sun)) / 1.5
    for key in ("payload", "standard_error"):
        got = np.asarray(big[key], np.float64)
        assert np.isfinite(got).all(), key
        np.testing.assert_allclose(got, np.asarray(own[key], np.float64) * ratio, rtol=1e-4, err_msg=key)


# --- Ctrl-C ---------------------------------------------------------------------------------------------------

@pytest.fixture
def workflows(each_backend):
    return Workflows(each_backend)


def many_elements(workflows):
    """A ground of 20,000 triangles (the element tracers' batches are whole elements) under one leaf."""
    scene = workflows.new_manager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.2, 1000.0, 30.0]))
    scene.add_material(0, 0)
    ground = vorn_gpu.make_ground_plane(5.0, 5.0, 0, 0.1)
    scene.add_instance(scene.add_mesh(ground["vertices"], NO_NORMALS, ground["indices"], 0))
    scene.add_instance(scene.add_mesh(F32([[0, 0, 1], [0.2, 0, 1], [0, 0.2, 1.05]]), NO_NORMALS, ONE_TRIANGLE, 0))
    scene.set_emitter(0, SLANT, 1)
    scene.set_sky(2)
    scene.build()
    return scene


def leaf_samples(count):
    """`count` leaf samples at one point inside the turbid slab's medium 0."""
    return dict(positions=np.tile(F32([0.0, 0.0, 1.5]), (count, 1)), normals=np.tile(UP, (count, 1)),
                medium_ids=np.zeros(count, I32), instance_ids=np.zeros(count, I32),
                active_medium_offsets=np.arange(count + 1, dtype=I32), active_medium_ids=np.zeros(count, I32),
                active_instance_ids=np.zeros(count, I32))


# (the scene, a short run, a run far longer than the test) of each workflow
INTERRUPTIBLE = {
    "energy_balance": (many_elements, lambda w, s: w.energy_balance(s, n_samples=4, sw_albedos=albedos(s)),
                       lambda w, s: w.energy_balance(s, n_samples=2**16, sw_albedos=albedos(s))),
    "energy_balance_multiband": (
        many_elements, lambda w, s: w.energy_balance_multiband(s, n_samples=4, sw_albedos=albedos(s, 2)),
        lambda w, s: w.energy_balance_multiband(s, n_samples=2**16, sw_albedos=albedos(s, 2))),
    "turbid_leaf_rrt": (lambda w: w.turbid_slab(), lambda w, s: w.turbid_leaf_rrt(s, **leaf_samples(2)),
                        lambda w, s: w.turbid_leaf_rrt(s, rays_per_sample=2**16, **leaf_samples(2**14))),
}


def albedos(scene, bands=1):
    return np.full(bands * scene.n_primitives(), 0.2, F32)


def flat(result):
    """A run's arrays, whichever form its backend returns."""
    if isinstance(result, dict):
        result = result.get("payload", result)
    return [np.asarray(a) for a in (result if isinstance(result, (tuple, list)) else [result])]


@pytest.mark.parametrize("workflow", list(INTERRUPTIBLE))
def test_ctrl_c_stops_a_long_run_and_the_next_run_is_exact(workflows, workflow, ctrl_c_after):
    """SIGINT from another process while a run far longer than the test holds the interpreter lock: the run
    ends at its next batch boundary with KeyboardInterrupt, and a run after it repeats one before it."""
    make_scene, short, long = INTERRUPTIBLE[workflow]
    scene = make_scene(workflows)
    before = flat(short(workflows, scene))
    outcome = []
    with ctrl_c_after(0.5), pytest.raises(KeyboardInterrupt):
        outcome.append(long(workflows, scene))
    assert outcome == []  # stopped inside the run, not after it
    after = flat(short(workflows, scene))
    assert len(after) == len(before)
    for a, b in zip(after, before):
        np.testing.assert_array_equal(a, b)


# element samples per iteration that make the coupled processes' long runs last seconds on each backend
LONG_SAMPLES = {"embree": 512, "vulkan": 512, "optix": 64}


def coupled_request(process, n, samples, iterations):
    if process == "execute_energy_balance_process":
        request = process_requests.energy_request_for(n)
    else:
        request = process_requests.dynamic_request_for(n)
    request.update(n_samples=samples, max_iterations=iterations, convergence_tolerance=1e-9)
    return request


@pytest.mark.parametrize("process", ["execute_energy_balance_process", "execute_photosynthesis_process_dynamic"])
def test_ctrl_c_stops_a_coupled_process_and_leaves_the_scene_as_it_was(workflows, process, ctrl_c_after):
    """A coupled process over 20,001 elements whose 30 iterations take seconds (about 10 times the signal's
    delay here; bounded, so that a run the signal does not stop ends and fails the test): SIGINT ends it with
    KeyboardInterrupt between two iterations or within an element pass, the scene's per-primitive
    temperatures are those it had before the call, and a short run after it gives bit for bit what it gives on
    a scene that never met the interrupt.

    Before: the run went on to its end, stored its solved temperatures in the scene, and only then did the
    caller get the KeyboardInterrupt (and no result)."""
    scene, twin = many_elements(workflows), many_elements(workflows)
    n = scene.n_primitives()
    had = np.linspace(280.0, 300.0, n, dtype=F32)
    for s in (scene, twin):
        s.set_primitive_temperatures(had)
    outcome = []
    with ctrl_c_after(0.5), pytest.raises(KeyboardInterrupt):
        long = coupled_request(process, n, LONG_SAMPLES[workflows.backend], 30)
        outcome.append(workflows.impl.process(process, scene, long))
    assert outcome == []  # stopped inside the run, not after it
    np.testing.assert_array_equal(np.asarray(scene.get_primitive_temperatures()), had)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # two iterations do not converge, and say so
        got, want = (workflows.impl.process(process, s, coupled_request(process, n, 2, 2))["payload"]
                     for s in (scene, twin))
    assert list(got) == list(want)
    for key in want:
        np.testing.assert_array_equal(np.asarray(got[key]), np.asarray(want[key]), err_msg=key)


def joint_solve(backend):
    """(scene, run(long)) of the joint thermo-physiology solve of one leaf-cube owner."""
    scene = backend.new_scene()
    domain = joint_canopy(scene, backend.build_turbid_domains, owners=1, budget=8)["domain_id"]

    def run(long):
        request = joint_request([turbid_owner(domain, 0)], rays_per_element=4096 if long else 4,
                                max_iterations=1000 if long else 2, convergence_tolerance=1e-12, energy_tolerance=1e-12)
        return backend.turbid("execute_joint_thermo_physiology", scene, request)
    return scene, run


def turbid_energy_balance(backend):
    """(scene, run(long)) of the resident Turbid energy balance over one radiation state, the same every run:
    a run that kept a state would leave that one stale."""
    scene, domain = turbid_domain(backend)
    source = backend.turbid("execute_turbid_radiation_field", scene, domain, radiation_contract(rays=2))["state_token"]

    def run(long):
        contract = energy_contract(source, rays_per_sample=4096 if long else 4, max_iterations=1000 if long else 2,
                                   convergence_tolerance=1e-12)
        return backend.turbid("execute_turbid_energy_balance", scene, domain, contract)
    return scene, run


@pytest.mark.parametrize("solve", [joint_solve, turbid_energy_balance], ids=["joint", "turbid_energy_balance"])
def test_ctrl_c_stops_a_resident_fixed_point_solve_and_keeps_nothing(each_backend, solve, ctrl_c_after):
    """The resident fixed-point solves, 1,000 iterations that take 10 s and more: SIGINT ends them between two
    iterations with KeyboardInterrupt (within seconds: an unconverged joint solve that ran to its end would keep
    nothing either), they keep nothing (the joint solve no state, the Turbid energy balance no new state, so
    its radiation state is still the one to start from), and a short run after it gives what it gives on a
    scene that never met the interrupt."""
    scene, run = solve(each_backend)
    twin, twin_run = solve(each_backend)
    outcome = []
    start = time.monotonic()
    with ctrl_c_after(0.5), pytest.raises(KeyboardInterrupt):
        outcome.append(run(True))
    assert outcome == [] and time.monotonic() - start < 5.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # two iterations do not converge, and say so
        assert digest(run(False)) == digest(twin_run(False))
