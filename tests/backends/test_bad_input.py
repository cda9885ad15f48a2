"""Bad arguments get a clear error, never a NaN or a silent default, and leave the scene usable.

Each case is (operation, keyword overrides of a good call, exception type, message fragment). The
module functions have no backend; the scene workflows run on every backend of conftest.py, each
through its own call of the same workflow."""
import copy
import math
import pathlib
import re
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from result_checks import all_finite, assert_pulses_of_any_length_return_at_the_planes_range  # noqa: E402
import process_requests  # noqa: E402
from test_joint import joint_request  # noqa: E402
from turbid_fixtures import config as turbid_config, energy_contract as turbid_energy_contract  # noqa: E402
from turbid_scenes import (joint_canopy, physiology_contract, radiation_contract, turbid_owner,  # noqa: E402
                           turbid_scene)
from backend_scenes import PLANE_RHO, SLANT, lambertian_tile  # noqa: E402
from test_scene_description import source_fields  # noqa: E402

F32 = np.float32
I32 = np.int32
NO_NORMALS = np.zeros((0, 3), F32)
HUGE = 1e20  # finite, but its square is not a float
NADIR_CAMERA = np.array([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 5, 0, 0, 0, 1], F32)
def unit(vector):
    return np.asarray(vector, F32) / np.linalg.norm(vector)


BRF_DIRECTIONS = np.array([0, 0, 1, 0.5, 0.2, 1, -1, 0.3, 0.4], F32)


# --- module functions ------------------------------------------------------------------------------

def soil(**changes):
    names = ["sand", "clay", "mv", "h", "n_v", "n_h", "q", "t_surf", "t_deep", "selector", "rms", "extra"]
    values = dict(zip(names, [0.3, 0.2, 0.2, 0.1, 1.0, 2.0, 0.1, 295.0, 285.0, 1.0, 0.01, 0.04]))
    values.update(changes)
    return np.array([values[n] for n in names], F32)


def trunk(**changes):
    names = ["radius", "length", "moisture", "temperature", "ax", "ay", "az"]
    values = dict(zip(names, [0.1, 5.0, 0.4, 293.0, 0.0, 0.0, 1.0]))
    values.update(changes)
    return np.array([values[n] for n in names], F32)


ROWS = np.array([[0.6, 0.0, -0.8]], F32)

MODULE_CALLS = {
    "make_ground_plane": (vorn_gpu.make_ground_plane, dict(half_w=5.0, half_h=5.0, max_tri_edge=2.0)),
    "make_sphere": (vorn_gpu.make_sphere, dict(radius=1.0, center=[0.0, 0.0, 0.0], subdivisions=1)),
    "make_cylinder": (vorn_gpu.make_cylinder, dict(radius=0.5, height=2.0, segments=8)),
    "soil": (vorn_gpu._evaluate_microwave_soil, dict(frequency=1.4e9, parameters=soil(),
                                                     cosines=np.array([0.5, 1.0], F32), active=False)),
    "soil_active": (vorn_gpu._evaluate_microwave_soil, dict(frequency=5.4e9, parameters=soil(),
                                                            cosines=np.array([0.5, 1.0], F32), active=True)),
    "reflectivity": (vorn_gpu._evaluate_microwave_soil_reflectivity,
                     dict(frequency=1.4e9, parameters=soil(), cosines=np.array([0.5], F32))),
    "trunk": (vorn_gpu._evaluate_microwave_trunk,
              dict(frequency=1.4e9, parameters=trunk(), cosines=np.array([0.5], F32))),
    "trunk_ground": (vorn_gpu._evaluate_microwave_trunk_ground,
                     dict(frequency=1.4e9, soil_parameters=soil(), trunk_parameters=trunk(),
                          directions_to_trunk=-ROWS, directions_to_ground=ROWS,
                          ground_normals=np.array([[0.0, 0.0, 1.0]], F32))),
}

FREQUENCY = "frequency must be positive and finite"
SOIL_FINITE = "soil parameters must be finite"
TEXTURE = "soil sand and clay fractions must lie between 0 and 1"

MODULE_CASES = [
    ("make_ground_plane", dict(half_w=math.nan), ValueError, "make_ground_plane: half_w must be finite"),
    ("make_ground_plane", dict(half_h=-math.inf), ValueError, "make_ground_plane: half_h must be finite"),
    ("make_ground_plane", dict(half_w=3e38), ValueError, "half_w must be at most half the largest float"),
    ("make_sphere", dict(radius=math.nan), ValueError, "make_sphere: radius must be finite"),
    ("make_sphere", dict(center=[0.0, math.inf, 0.0]), ValueError, "make_sphere: center must be finite"),
    ("make_sphere", dict(radius=3e38, center=[3e38, 0.0, 0.0]), ValueError,
     "make_sphere: radius and center place vertices beyond the largest float"),
    ("make_cylinder", dict(radius=math.inf), ValueError, "make_cylinder: radius must be finite"),
    ("make_cylinder", dict(height=math.nan), ValueError, "make_cylinder: height must be finite"),
    ("soil", dict(frequency=0.0), ValueError, FREQUENCY),
    ("soil", dict(frequency=-1.4e9), ValueError, FREQUENCY),
    ("soil", dict(frequency=math.nan), ValueError, FREQUENCY),
    ("soil_active", dict(frequency=math.inf), ValueError, FREQUENCY),
    ("reflectivity", dict(frequency=0.0), ValueError, FREQUENCY),
    ("trunk", dict(frequency=-1.0), ValueError, FREQUENCY),
    ("trunk_ground", dict(frequency=0.0), ValueError, FREQUENCY),
    ("soil", dict(parameters=soil(mv=math.nan)), ValueError, SOIL_FINITE),
    ("soil_active", dict(parameters=soil(rms=math.inf)), ValueError, SOIL_FINITE),
    ("reflectivity", dict(parameters=soil(selector=math.nan)), ValueError, SOIL_FINITE),
    ("trunk_ground", dict(soil_parameters=soil(t_surf=math.nan)), ValueError, SOIL_FINITE),
    ("soil", dict(parameters=soil(sand=-0.1)), ValueError, TEXTURE),
    ("reflectivity", dict(parameters=soil(clay=-0.01)), ValueError, TEXTURE),
    ("soil_active", dict(parameters=soil(sand=1.5)), ValueError, TEXTURE),
    ("soil", dict(parameters=soil(mv=-0.05)), ValueError, "soil moisture must lie between 0 and 1"),
    ("reflectivity", dict(parameters=soil(mv=1.5)), ValueError, "soil moisture must lie between 0 and 1"),
    ("trunk", dict(parameters=trunk(temperature=5e9)), ValueError,
     "microwave trunk model has no finite value for these parameters"),
    ("trunk_ground", dict(frequency=1e-38), ValueError, r"^microwave: frequency = 1e-38 lies outside \[1, 3e\+12\] Hz"),
    ("trunk_ground", dict(frequency=1e-20), ValueError, r"^microwave: frequency = 1e-20 lies outside \[1, 3e\+12\] Hz"),
    ("reflectivity", dict(frequency=1e-20), ValueError, r"^microwave: frequency = 1e-20 lies outside \[1, 3e\+12\] Hz"),
    ("soil", dict(frequency=1e30), ValueError, r"^microwave: frequency = 1e\+30 lies outside \[1, 3e\+12\] Hz"),
    ("soil", dict(cosines=np.array([0.5, math.inf], F32)), ValueError, "cosines must be finite"),
    ("trunk", dict(parameters=trunk(moisture=math.nan)), ValueError, "trunk parameters must be finite"),
    ("trunk_ground", dict(trunk_parameters=trunk(ax=math.inf)), ValueError, "trunk parameters must be finite"),
    ("trunk_ground", dict(directions_to_ground=np.array([[math.nan, 0, -1]], F32)), ValueError,
     "directions_to_ground must be finite"),
]


@pytest.mark.parametrize("operation, bad, error, fragment", MODULE_CASES,
                         ids=[f"{c[0]}-{'-'.join(c[1])}" for c in MODULE_CASES])
def test_module_functions_refuse(operation, bad, error, fragment):
    function, good = MODULE_CALLS[operation]
    with pytest.raises(error, match=fragment):
        function(**{**good, **bad})
    assert all_finite(function(**good))


# --- scene workflows -------------------------------------------------------------------------------

class Workflows:
    """The irradiance workflows of one backend (a class of workflows.py), over scenes it makes."""

    def __init__(self, backend):
        self.impl = backend
        self.backend = backend.name
        self.new_manager = backend.new_scene
        # progress reports of brf(): one per direction, or one per launch of the forward photons whose
        # scattering events OptiX's BRF tallies
        self.brf_reports = 1 if backend.name == "optix" else len(BRF_DIRECTIONS) // 3

    def leaf_and_ground(self):
        """A ground plane (instance 0) and one leaf triangle above it (instance 1), one grey band."""
        scene = self.new_manager()
        scene.set_num_bands(1)
        scene.upload_spectral_params(np.array([0.2, 1000.0, 30.0], F32))
        scene.add_material(0, 0)
        ground = vorn_gpu.make_ground_plane(5.0, 5.0)
        scene.add_instance(scene.add_mesh(ground["vertices"], NO_NORMALS, ground["indices"], 0), 0.0, 0.0, 0.0)
        leaf = np.array([[0, 0, 1], [0.2, 0, 1], [0, 0.2, 1.05]], F32)
        scene.add_instance(scene.add_mesh(leaf, NO_NORMALS, np.array([[0, 1, 2]], I32), 0), 0.0, 0.0, 0.0)
        scene.set_emitter(0, unit([0.3, 0.1, 1.0]), 1)
        scene.set_sky(2)
        scene.build()
        return scene

    def turbid_slab(self):
        """A box of spherical leaves (instance 0, medium 0) standing on a ground plane (instance 1)."""
        scene = self.new_manager()
        scene.upload_spectral_params(np.array([0.1, 0.1, 0.4], F32))
        scene.add_material(0, 0)
        scene.add_material(13, 0)
        box = vorn_gpu.make_sphere(1.0, [0.0, 0.0, 1.5], 1)
        scene.add_instance(scene.add_mesh(box["vertices"], NO_NORMALS, box["indices"], 0), 0.0, 0.0, 0.0)
        ground = vorn_gpu.make_ground_plane(5.0, 5.0)
        scene.add_instance(scene.add_mesh(ground["vertices"], NO_NORMALS, ground["indices"], 1), 0.0, 0.0, 0.0)
        scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0, -1])
        scene.build()
        return scene

    def lit_plane(self):
        """A Lambertian plane z = 0 of reflectance 0.3 under a slanted sun, seen by a nadir orthographic
        camera over the 2 x 2 footprint it fills (forward photons light the whole plane, and only those that
        land in the footprint add to its BRF)."""
        scene = self.new_manager()
        scene.set_num_bands(1)
        scene.upload_spectral_params(np.array([0.3, 1.5], F32))
        scene.add_material(0, 0)
        vertices = np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0]], F32)
        normals = np.tile(np.array([0, 0, 1], F32), (4, 1))  # the device's image needs vertex normals
        scene.add_instance(scene.add_mesh(vertices, normals, np.array([[0, 1, 2], [0, 2, 3]], I32), 0), 0.0, 0.0, 0.0)
        scene.set_emitter(0, unit([0.0, 0.3, 1.0]), 1)
        scene.set_sensor(0, 4, 3, 2.0, 2.0, NADIR_CAMERA)
        scene.build()
        return scene

    def brf(self, scene, progress=None):
        return self.impl.brf(scene, BRF_DIRECTIONS, 1000, progress=progress)["brf"]

    def energy_balance(self, scene, **kw):
        args = dict(n_samples=4, band_type=0, sun_irradiance=[500.0], sky_diffuse_radiance=[20.0],
                    sky_lw_radiance=0.0, sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=1.0, two_sided=True,
                    sw_albedos=np.full(scene.n_primitives(), 0.2, F32))
        args.update(kw)
        if self.backend == "embree":
            return vorn_gpu.run_energy_balance_cpu(scene, **args)
        # the devices' one-band calls take the two spectra as numbers
        args = {k: v[0] if isinstance(v, list) else v for k, v in args.items()}
        if self.backend == "optix":
            return self.impl.simulator.run_energy_balance(scene, **args)
        return scene.run_energy_balance_gpu(**args)

    def energy_balance_multiband(self, scene, **kw):
        args = dict(n_bands=2, n_samples=4, sun_irradiance=[500.0, 300.0], sky_diffuse_radiance=[20.0, 10.0],
                    sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=1.0, two_sided=True,
                    sw_albedos=np.full(2 * scene.n_primitives(), 0.2, F32))
        args.update(kw)
        if self.backend == "embree":
            return vorn_gpu.run_energy_balance_multiband_cpu(scene, **args)["payload"]
        if self.backend == "optix":
            return self.impl.simulator.run_energy_balance_multiband(scene, **args)["payload"]
        return scene.run_energy_balance_multiband_gpu(**args)["payload"]

    def turbid_leaf_rrt(self, scene, **kw):
        n = 2
        args = dict(positions=np.array([[0.0, 0.0, 1.5], [0.2, 0.0, 1.3]], F32),
                    normals=np.array([[0, 0, 1], [0, 0, -1]], F32), medium_ids=np.zeros(n, I32),
                    instance_ids=np.zeros(n, I32), active_medium_offsets=np.arange(n + 1, dtype=I32),
                    active_medium_ids=np.zeros(n, I32), active_instance_ids=np.zeros(n, I32), n_bands=1,
                    rays_per_sample=4, sun_irradiance=np.array([800.0], F32),
                    sky_diffuse_radiance=np.array([30.0], F32), medium_reflectance=np.array([0.1], F32),
                    medium_back_reflectance=np.array([0.1], F32), medium_transmittance=np.array([0.4], F32),
                    instance_lw_radiance=np.zeros(0, F32), instance_emissivity=np.zeros(0, F32),
                    sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=1.0)
        args.update(kw)
        return self.impl.leaf_rrt(scene, **args)


@pytest.fixture
def workflows(each_backend):
    return Workflows(each_backend)


# The CPU's wording, or the Vulkan workflows' own.
SUN_DIRECTION = (r"sun_dir_x, sun_dir_y, sun_dir_z must give a nonzero sun direction"
                 r"|Vulkan (energy balance|turbid leaf RRT) sun direction must be non-zero")
INSTANCES = "must name instances of the scene or be -1"
# every backend's bound on a ray origin component, Embree's (the CPU's established wording)
TRACEABLE = "must hold finite values (each component within 1.844e18)"
RAY_ORIGINS = re.escape(TRACEABLE) + "$"

# operation, scene, bad arguments, error, message fragment
SCENE_CASES = [
    ("turbid_leaf_rrt", "turbid_slab", dict(sun_dir_x=0.0, sun_dir_z=0.0), ValueError, SUN_DIRECTION),
    ("turbid_leaf_rrt", "turbid_slab", dict(sun_dir_x=HUGE), ValueError, SUN_DIRECTION),
    ("turbid_leaf_rrt", "turbid_slab", dict(sun_dir_y=math.nan), ValueError, SUN_DIRECTION),
    ("turbid_leaf_rrt", "turbid_slab", dict(instance_ids=np.array([0, 2], I32)), ValueError,
     "instance_ids " + INSTANCES),
    ("turbid_leaf_rrt", "turbid_slab", dict(instance_ids=np.array([-2, 0], I32)), ValueError,
     "instance_ids " + INSTANCES),
    ("turbid_leaf_rrt", "turbid_slab", dict(active_instance_ids=np.array([0, 7], I32)), ValueError,
     "active_instance_ids " + INSTANCES),
    ("turbid_leaf_rrt", "turbid_slab", dict(normals=np.zeros((2, 3), F32)), ValueError,
     "normals must be nonzero"),
    ("turbid_leaf_rrt", "turbid_slab", dict(positions=np.full((2, 3), math.nan, F32)), ValueError,
     "^positions " + RAY_ORIGINS),
    # finite, but beyond what a ray can start from: the emulated OptiX device once aborted the process
    ("turbid_leaf_rrt", "turbid_slab", dict(positions=np.array([[0.0, 0.0, 1.5], [3e38, 3e38, 3e38]], F32)),
     ValueError, "^positions " + RAY_ORIGINS),
    ("turbid_leaf_rrt", "turbid_slab", dict(sky_diffuse_radiance=np.array([math.inf], F32)), ValueError,
     "sky_diffuse_radiance must hold finite values"),
    ("turbid_leaf_rrt", "turbid_slab", dict(sun_irradiance=np.array([math.nan], F32)), ValueError,
     "sun_irradiance must hold finite values"),
    # the ground's two-sided leaf reads three blocks of n_bands values: 6 of the table's 3 with two bands
    ("turbid_leaf_rrt", "turbid_slab",
     dict(n_bands=2, sun_irradiance=np.full(2, 800.0, F32), sky_diffuse_radiance=np.full(2, 30.0, F32),
          medium_reflectance=np.full(2, 0.1, F32), medium_back_reflectance=np.full(2, 0.1, F32),
          medium_transmittance=np.full(2, 0.4, F32)), ValueError, "^material 1 reads past the spectral table$"),
    ("energy_balance", "leaf_and_ground", dict(sky_lw_radiance=math.nan, band_type=1), ValueError,
     "sky_lw_radiance must be finite"),
    # a list on the CPU, a number on the device
    ("energy_balance", "leaf_and_ground", dict(sky_diffuse_radiance=[math.inf]), ValueError,
     "sky_diffuse_radiance must (hold finite values|be finite)"),
    ("energy_balance", "leaf_and_ground", dict(sun_irradiance=[math.nan]), ValueError,
     "sun_irradiance must (hold finite values|be finite)"),
    ("energy_balance", "leaf_and_ground", dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0), ValueError,
     SUN_DIRECTION),
    ("energy_balance", "leaf_and_ground", dict(sun_dir_z=math.nan), ValueError, SUN_DIRECTION),
    ("energy_balance_multiband", "leaf_and_ground", dict(sun_dir_x=-HUGE), ValueError, SUN_DIRECTION),
    ("energy_balance_multiband", "leaf_and_ground", dict(sky_diffuse_radiance=[20.0, math.nan]), ValueError,
     "sky_diffuse_radiance must hold finite values"),
    ("energy_balance_multiband", "leaf_and_ground",
     dict(sky_directional_table=np.full((2, 16, 32), math.inf, F32)), ValueError,
     "sky_directional_table must hold finite values"),
]


@pytest.mark.parametrize("operation, scene_name, bad, error, fragment", SCENE_CASES,
                         ids=[f"{c[0]}-{'-'.join(c[2])}" for c in SCENE_CASES])
def test_scene_workflows_refuse_and_the_scene_stays_usable(workflows, operation, scene_name, bad, error, fragment):
    scene = getattr(workflows, scene_name)()
    run = getattr(workflows, operation)
    with pytest.raises(error, match=fragment):
        run(scene, **bad)
    assert all_finite(run(scene))


def test_a_resident_run_whose_table_is_short_for_its_bands_is_refused(each_backend):
    """The crown's soil reads one reflectance per band of the three-band radiation contract from offset 1: a
    table of three values holds two of them."""
    scene = each_backend.new_scene()
    request = turbid_scene(scene, "crown")
    domain = each_backend.build_turbid_domains(scene, [{"request": request,
                                                        "config": turbid_config(sample_budget=16)}])[0]
    run = lambda: each_backend.turbid("execute_turbid_radiation_field", scene, domain["domain_id"],  # noqa: E731
                                      radiation_contract(rays=2))
    scene.upload_spectral_params(np.array([0.1, 0.2, 0.2], F32))
    with pytest.raises(ValueError, match="^material 1 reads past the spectral table$"):
        run()
    scene.upload_spectral_params(np.array([0.1, 0.2, 0.2, 0.2], F32))
    assert run()["state_token"]


@pytest.mark.parametrize("mutate, renders_after", [
    (lambda scene: scene.update_emitter_direction(np.array([0.6, 0.0, 0.8], F32)), True),
    (lambda scene: scene.build(), True),
    (lambda scene: scene.set_sensor(0, 2, 2, 1.0, 1.0, NADIR_CAMERA), True),
    (lambda scene: scene.clear_for_reuse(), False),  # leaves the scene without materials
], ids=["update_emitter_direction", "build", "set_sensor", "clear_for_reuse"])
def test_brf_progress_cannot_change_the_scene_mid_run(workflows, mutate, renders_after):
    """A BRF run holds its scene: the progress callable's edits are refused, so every direction sees the
    same scene, and the caller's sensor is never touched."""
    scene = workflows.lit_plane()
    # the OptiX scene does not report its sensor
    sensor_config = getattr(scene, "sensor_config", dict)
    sensor = {k: np.asarray(v).tolist() for k, v in sensor_config().items()}
    clean = workflows.brf(scene)
    in_use = f"^{workflows.impl.label}: the scene cannot be changed while a ray query or workflow runs on it$"
    refused = []

    def meddle(*args):
        with pytest.raises(RuntimeError, match=in_use):
            mutate(scene)
        refused.append(args)

    np.testing.assert_array_equal(workflows.brf(scene, progress=meddle), clean)
    assert len(refused) == workflows.brf_reports
    assert {k: np.asarray(v).tolist() for k, v in sensor_config().items()} == sensor
    mutate(scene)  # the run let go of the scene
    if renders_after:
        if not scene.is_built():
            scene.build()
        assert all_finite(workflows.brf(scene))


# --- inputs once accepted silently: a NaN, infinity or zero direction gives a clear error ------------

NAN, INF = math.nan, math.inf
NOT_A_DIRECTION = "must be nonzero with a finite squared length"
SUN = "the sun direction " + NOT_A_DIRECTION


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_emitter(0, np.array([NAN, 0, 1], F32), 1), "set_emitter: " + SUN),
    (lambda s: s.set_emitter(0, np.zeros(3, F32), 1), "set_emitter: " + SUN),
    (lambda s: s.set_emitter(0, np.array([0, HUGE, 0], F32), 1), "set_emitter: " + SUN),
    (lambda s: s.update_emitter_direction(np.full(3, NAN, F32)), "update_emitter_direction: " + SUN),
    (lambda s: s.update_emitter_direction(np.array([0, 0, INF], F32)), "update_emitter_direction: " + SUN),
    (lambda s: s.set_hw_sky(1, NAN, 0.0, 1.0), "set_hw_sky: " + SUN),
    (lambda s: s.set_hw_sky(1, 0.0, 0.0, 0.0), "set_hw_sky: " + SUN),
], ids=["emitter-nan", "emitter-zero", "emitter-huge", "update-nan", "update-inf", "hw-sky-nan", "hw-sky-zero"])
def test_sun_directions_without_a_direction_are_refused(workflows, call, message):
    """Such a sun vanished from every image (0.03 instead of 0.173 on a lit plane)."""
    scene = workflows.lit_plane()
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(scene)
    clean = workflows.brf(scene)
    assert all_finite(clean) and clean.max() > 0.1  # the sun set before is kept


def test_non_finite_vertices_are_refused(manager):
    """Such a triangle vanished from the acceleration structure."""
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], F32)
    for bad in (NAN, INF, -INF):
        spoiled = vertices.copy()
        spoiled[1, 2] = bad
        with pytest.raises(ValueError, match="^mesh vertex 1 is not finite$"):
            manager.add_mesh(spoiled, NO_NORMALS, np.array([[0, 1, 2]], I32), 0)
    assert manager.add_mesh(vertices, NO_NORMALS, np.array([[0, 1, 2]], I32), 0) == 0


def pulses_on(workflows, scene, origins, directions, **kw):
    return workflows.impl.lidar(scene, origins, directions, len(origins) // 3, **kw)


PULSE_ORIGINS = np.array([0.0, 0.0, 5.0, 0.2, 0.1, 5.0], F32)
PULSE_DIRECTIONS = np.array([0, 0, -1, 0, 0, -1], F32)


@pytest.mark.parametrize("change, message", [
    (dict(origins=np.array([0, 0, 5, NAN, 0, 5], F32)), "pulse_origins " + TRACEABLE),
    (dict(origins=np.array([0, 0, 5, 3e38, 3e38, 3e38], F32)), "pulse_origins " + TRACEABLE),
    (dict(origins=np.array([0, 0, 5, 0, -2e18, 5], F32)), "pulse_origins " + TRACEABLE),
    (dict(directions=np.array([0, 0, -1, 0, 0, 0], F32)), "pulse_directions " + NOT_A_DIRECTION),
    (dict(directions=np.array([0, 0, -1, NAN, 0, -1], F32)), "pulse_directions " + NOT_A_DIRECTION),
    (dict(beam_half_angle_rad=NAN), "beam_half_angle_rad must be finite"),
    (dict(pulse_energy=INF), "pulse_energy must be finite"),
    (dict(sensor_area=NAN), "sensor_area must be finite"),
    (dict(peak_threshold=NAN), "peak_threshold must be finite"),
], ids=["origin-nan", "origin-huge", "origin-past-the-bound", "direction-zero", "direction-nan", "half-angle",
         "energy", "area", "threshold"])
def test_lidar_pulses_that_trace_nothing_are_refused(workflows, change, message):
    """Such pulses used to return no points and a zero waveform."""
    scene = workflows.lit_plane()
    change = dict(change)
    origins = change.pop("origins", PULSE_ORIGINS)
    directions = change.pop("directions", PULSE_DIRECTIONS)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        pulses_on(workflows, scene, origins, directions, beam_samples_per_dim=1, **change)
    assert pulses_on(workflows, scene, PULSE_ORIGINS, PULSE_DIRECTIONS, beam_samples_per_dim=1)["num_returns"] == 2


@pytest.mark.parametrize("origin, direction", [
    ([3e38, 0.0, 5.0], [0.0, 0.0, -1.0]), ([0.0, -2e18, 5.0], [0.0, 0.0, -1.0]), ([0.0, 0.0, 5.0], [0.0, 0.0, -3e38]),
], ids=["origin", "origin-past-the-bound", "direction"])
def test_closest_hit_rays_beyond_the_shared_bound_are_refused(each_backend, origin, direction):
    """The CPU refused these, Vulkan traced them (and missed): one bound everywhere."""
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip("this backend has no closest-hit query")
    scene = lambertian_tile(each_backend.new_scene())
    origins = np.array([[0.5, 1.2, 5.0], origin], F32)
    directions = np.array([[0.0, 0.0, -1.0], direction], F32)
    with pytest.raises(ValueError, match=r"^\w+: ray 1 needs a finite origin and direction \(each component within "
                                         r"1.844e18\), t_min >= 0 and a finite t_max >= t_min$"):
        each_backend.trace_closest(scene, origins, directions)
    assert each_backend.trace_closest(scene, origins[:1], directions[:1])["hit"].tolist() == [1]


@pytest.mark.parametrize("direction", [[0.0, 0.0, 0.0], [1e-30, 0.0, 0.0]], ids=["zero", "square-rounds-to-0"])
def test_closest_hit_rays_without_a_direction_are_refused(each_backend, direction):
    """Such a ray missed everything in silence."""
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip("this backend has no closest-hit query")
    scene = lambertian_tile(each_backend.new_scene())
    origins = np.array([[0.5, 1.2, 5.0], [0.5, 1.2, 5.0]], F32)
    directions = np.array([[0.0, 0.0, -1.0], direction], F32)
    with pytest.raises(ValueError) as refused:
        each_backend.trace_closest(scene, origins, directions)
    assert str(refused.value) == ("trace_closest: directions = 0 lies outside (0, inf) for the length of each row; "
                                  "give each ray a direction of nonzero length (only its direction counts)")


# The range window and pulse shape, checked alike everywhere (the Vulkan workflow's messages name it).
LIDAR_WINDOW_CASES = [
    (dict(pulse_fwhm_ns=NAN), "pulse_fwhm_ns must be positive"),
    (dict(pulse_fwhm_ns=-INF), "pulse_fwhm_ns must be positive"),
    (dict(pulse_fwhm_ns=0.0), "pulse_fwhm_ns must be positive"),
    (dict(pulse_fwhm_ns=-1.0), "pulse_fwhm_ns must be positive"),
    (dict(pulse_fwhm_ns=INF), "pulse_fwhm_ns must be finite"),
    (dict(num_wavelengths=0), "num_wavelengths must be positive"),
    (dict(range_resolution=NAN), "range_resolution must be positive"),
    (dict(min_range=5.0, max_range=5.0), "max_range must exceed min_range"),
    (dict(min_range=NAN), "max_range must exceed min_range"),
    (dict(max_range=INF), "range window holds more bins than a 32-bit index allows"),
    (dict(min_range=-INF), "range window holds more bins than a 32-bit index allows"),
]


@pytest.mark.parametrize("direct_mode", [False, True], ids=["waveform", "direct"])
@pytest.mark.parametrize("change, message", LIDAR_WINDOW_CASES,
                         ids=["-".join(f"{k}={v}" for k, v in c.items()) for c, _ in LIDAR_WINDOW_CASES])
def test_lidar_window_and_pulse_shape_are_checked_alike(workflows, change, message, direct_mode):
    """pulse_fwhm_ns NaN, -inf and 0 were taken by the CPU and OptiX (-1 raised a C++ library message about
    vector sizes) and refused by Vulkan; a zero-wavelength request and an empty window likewise."""
    scene = workflows.lit_plane()
    with pytest.raises(ValueError, match=f"^LiDAR {re.escape(message)}$"):
        pulses_on(workflows, scene, PULSE_ORIGINS, PULSE_DIRECTIONS, beam_samples_per_dim=1, direct_mode=direct_mode,
                  **change)
    assert pulses_on(workflows, scene, PULSE_ORIGINS, PULSE_DIRECTIONS, beam_samples_per_dim=1,
                     direct_mode=direct_mode)["num_returns"] == 2


def huge_camera(position=(0.0, 0.0, 5.0), ortho=(2.0, 2.0), sensor_type=0):
    camera = NADIR_CAMERA.copy()
    camera[[3, 7, 11]] = position
    return (sensor_type, 4, 3, *ortho, camera)


@pytest.mark.parametrize("sensor", [
    huge_camera(position=(3e38, 0.0, 5.0)),
    huge_camera(position=(0.0, 0.0, -2e18), sensor_type=1),
    huge_camera(ortho=(3e38, 2.0)),  # the footprint's edge rays start beyond the bound
    huge_camera(position=(1.5e18, 0.0, 5.0), ortho=(1e18, 2.0)),
    huge_camera(ortho=(2.0, 1e38), sensor_type=3),
], ids=["position", "perspective-position", "ortho-width", "position-and-width", "pushbroom-height"])
def test_camera_rays_that_cannot_start_are_refused(workflows, sensor):
    """A camera at 3e38 aborted the process on OptiX and rendered zeros on the CPU and Vulkan."""
    scene = workflows.lit_plane()
    before = backward_image(workflows.impl, scene)
    with pytest.raises(ValueError, match="^set_sensor: the camera's ray origins .*each component within 1.844e18$"):
        scene.set_sensor(*sensor)
    np.testing.assert_array_equal(backward_image(workflows.impl, scene), before)  # the camera set before is kept
    scene.set_sensor(*huge_camera(position=(1e18, 0.0, 5.0), ortho=(1e18, 2.0)))  # within the bound: taken


@pytest.mark.parametrize("height", [3e38, -2e18, NAN, INF])
def test_a_measurement_plane_no_ray_can_start_from_is_refused(workflows, height):
    """Photons and BRF rays start on the plane: at 3e38 the OptiX launch failed and Vulkan's BRF was 0."""
    scene = workflows.lit_plane()
    scene.set_measurement_plane(1.0)
    with pytest.raises(ValueError, match=r"^set_measurement_plane: height must be finite and within 1.844e18$"):
        scene.set_measurement_plane(height)
    scene.set_measurement_plane(height=-1.8e18)  # within the bound: taken


SILENT_SCENE_CASES = [
    ("energy_balance", "leaf_and_ground", dict(sw_albedos="nan"), ValueError, "sw_albedos must hold finite values"),
    ("energy_balance_multiband", "leaf_and_ground", dict(sw_albedos="inf"), ValueError,
     "sw_albedos must hold finite values"),
    ("turbid_leaf_rrt", "turbid_slab", dict(medium_reflectance=np.array([NAN], F32)), ValueError,
     "medium_reflectance must hold finite values"),
    ("turbid_leaf_rrt", "turbid_slab", dict(medium_transmittance=np.array([INF], F32)), ValueError,
     "medium_transmittance must hold finite values"),
    ("turbid_leaf_rrt", "turbid_slab", dict(thermal_mode=True, instance_lw_radiance=np.full(2, NAN, F32),
                                            instance_emissivity=np.full(2, 0.95, F32)), ValueError,
     "instance_lw_radiance must hold finite values"),
    ("turbid_leaf_rrt", "turbid_slab", dict(thermal_mode=True, instance_lw_radiance=np.full(2, 300.0, F32),
                                            instance_emissivity=np.full(2, INF, F32)), ValueError,
     "instance_emissivity must hold finite values"),
]


@pytest.mark.parametrize("operation, scene_name, bad, error, fragment", SILENT_SCENE_CASES,
                         ids=[f"{c[0]}-{'-'.join(c[2])}" for c in SILENT_SCENE_CASES])
def test_non_finite_optics_are_refused(workflows, operation, scene_name, bad, error, fragment):
    scene = getattr(workflows, scene_name)()
    if isinstance(bad.get("sw_albedos"), str):  # sized to the scene
        bands = 2 if operation == "energy_balance_multiband" else 1
        bad = dict(bad, sw_albedos=np.full(bands * scene.n_primitives(), float(bad["sw_albedos"]), F32))
    with pytest.raises(error, match=fragment):
        getattr(workflows, operation)(scene, **bad)


@pytest.mark.parametrize("change, message", [
    (dict(air_temperature=NAN), "air_temperature must be finite"),
    (dict(air_temperature=INF), "air_temperature must be finite"),
    (dict(atmosphere_tau=NAN), "atmosphere_tau must be finite"),
    (dict(atmosphere_tau=-INF), "atmosphere_tau must be finite"),
    (dict(passive_soil_table=np.full(16, NAN, F32)), "passive_soil_table must hold finite values"),
    (dict(dihedral_ground_table=np.full(8, INF, F32)), "dihedral_ground_table must hold finite values"),
    (dict(origins=np.array([[0.5, 0.5, NAN, 0]], F32)), "origins " + TRACEABLE),
    (dict(origins=np.array([[3e38, 0.5, 5, 0]], F32)), "origins " + TRACEABLE),
    (dict(origins=np.array([[0.5, 0.5, 5, NAN]], F32)), "origins must hold finite values"),  # not a coordinate
], ids=["air-nan", "air-inf", "tau-nan", "tau-inf", "soil-nan", "dihedral-inf", "origin-nan", "origin-huge",
        "origin-w-nan"])
def test_microwave_wavefront_refuses_non_finite_inputs(context, trace_shader, change, message):
    """Vulkan only: such a wavefront returned NaN brightness temperatures (a huge origin: zeros)."""
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(np.array([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]], F32), NO_NORMALS,
                                      np.array([[0, 1, 2], [0, 2, 3]], I32), 0), 0.0, 0.0, 0.0)
    scene.build()
    zeros = np.zeros(0, F32)
    args = dict(active_mode=False, max_depth=1, air_temperature=290.0, atmosphere_tau=0.01, soil_count=1,
                vegetation_count=0, trunk_count=0, response_table_size=4, origins=np.array([[0.5, 0.5, 5, 0]], F32),
                directions=np.array([[0, 0, -1, 0]], F32), material_map=np.zeros(1, I32),
                passive_soil_table=np.full(16, 0.1, F32), active_soil_table=np.zeros(16, F32),
                smooth_soil_table=np.zeros(8, F32), vegetation_parameters=zeros, trunk_parameters=zeros,
                trunk_response_table=zeros, trunk_dihedral_scattering=zeros, dihedral_ground_table=np.zeros(8, F32),
                lut_info=np.zeros(0, np.uint32), mueller_lut=zeros, cosine_cdf=zeros, azimuth_cdf=zeros)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        scene.run_microwave_wavefront(**{**args, **change})
    assert all_finite(scene.run_microwave_wavefront(**args))


# --- request dicts: a value of the wrong type names its key and what it must be --------------------

class Requests:
    """The request-dict functions of one backend (a class of workflows.py): the plant processes, joint
    thermo-physiology and the Turbid domain, state, field and process functions."""

    def __init__(self, backend):
        self.backend = backend
        self.new_manager = backend.new_scene
        self.domains = backend.build_turbid_domains

    def turbid(self, name):
        return lambda scene, *args: self.backend.turbid(name, scene, *args)

    def physiology(self, change):
        return self.backend.process("solve_physiology", self.new_manager(),
                                    change(process_requests.physiology_request()))

    def static(self, change):
        return self.backend.process("execute_photosynthesis_process_static", self.new_manager(),
                                    change(process_requests.static_request()))

    def joint(self, change):
        scene = self.new_manager()
        scene.add_material(0, 0)
        scene.add_instance(scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], F32), NO_NORMALS,
                                          np.array([[0, 1, 2]], I32), 0), 0.0, 0.0, 0.0)
        scene.build()
        return self.turbid("execute_joint_thermo_physiology")(scene, change(joint_request([{}], max_iterations=2)))

    def domain(self, change_request, change_config=lambda c: c):
        scene = self.new_manager()
        request = turbid_scene(scene, "transparent")
        return self.domains(scene, [{"request": change_request(request),
                                     "config": change_config(turbid_config(sample_budget=16))}])[0]

    def chain(self, change_radiation=lambda c: c, change_physiology=None, change_state=None, change_channels=None):
        scene = self.new_manager()
        request = turbid_scene(scene, "transparent")
        domain = self.domains(scene, [{"request": request, "config": turbid_config(sample_budget=16)}])[0]
        radiation = self.turbid("execute_turbid_radiation_field")(scene, domain["domain_id"],
                                                                  change_radiation(radiation_contract(rays=2)))
        if change_physiology is not None:
            self.turbid("execute_turbid_static_physiology")(
                scene, domain["domain_id"], change_physiology(physiology_contract(radiation["state_token"])))
        if change_state is not None:
            n = domain["sample_count"]
            side = {f: np.ones(n, F32) for f in TURBID_FIELDS}
            side["converged"] = np.ones(n, np.uint8)
            state = {"p_sun": np.full(n, 0.5, F32), "sunlit": dict(side), "shaded": dict(side)}
            token = self.turbid("build_turbid_state")(scene, domain["domain_id"], change_state(state))
            self.turbid("build_turbid_field")(scene, token, change_channels({"source": "temperature", "direct": "an",
                                                                              "diffuse": "gs"}), 10**7)


TURBID_FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
                 "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
                 "emitted_longwave"]


def setting(key, value, within=None):
    """A change of one request key (in the dict `within` holds, or the first entry of that list)."""
    def change(d):
        target = d
        if within is not None:
            target = d[within][0] if isinstance(d[within], list) else d[within]
        target[key] = value
        return d
    return change


def on_component(key, value):
    return lambda r: (r["components"][0].__setitem__(key, value), r)[1]


KEEP = lambda d: d  # noqa: E731
INT32 = "must be an integer from -2147483648 to 2147483647"
REQUEST_CASES = [
    ("physiology", (setting("max_iterations", "200"),), TypeError, "max_iterations must be an integer, not str"),
    ("physiology", (setting("tolerance", None),), TypeError, "tolerance must be a real number, not NoneType"),
    ("physiology", (setting("co2", None),), TypeError, "co2 must be an array of real numbers, not NoneType"),
    ("physiology", (setting("apar", "x"),), TypeError, "apar must be an array of real numbers, not str"),
    ("static", (setting("max_iterations", 2**40),), ValueError, "max_iterations " + INT32),
    ("static", (setting("co2", [400.0]),), TypeError, "co2 must be a real number, not list"),
    ("joint", (setting("microclimate", 5),), TypeError, "microclimate must be a dict, not int"),
    ("joint", (setting("co2", "x", within="microclimate"),), TypeError, "co2 must be a real number, not str"),
    ("joint", (setting("rays_per_element", 2.0),), TypeError, "rays_per_element must be an integer, not float"),
    ("domain", (KEEP, setting("sample_budget", -1)), ValueError,
     "sample_budget must be an integer from 0 to 4294967295"),
    ("domain", (KEEP, setting("quality", 3)), TypeError, "quality must be a str, not int"),
    ("domain", (setting("components", [5]),), TypeError, "components entries must be dicts, not int"),
    ("domain", (on_component("leaf_area_density", "2"),), TypeError,
     "leaf_area_density must be a real number, not str"),
    ("domain", (on_component("bounds_min", 0.0),), TypeError, "bounds_min must be a sequence, not float"),
    ("domain", (on_component("property_ids", "abcd"),), TypeError,
     "property_ids must be a sequence of integers, not str"),
    ("chain", (setting("owners", {}),), TypeError, "owners must be a sequence, not dict"),
    ("chain", (setting("seed", "7"),), TypeError, "seed must be an integer, not str"),
    ("chain", (setting("transport_medium_id", 0.5, within="owners"),), TypeError,
     "transport_medium_id must be an integer, not float"),
    ("chain", (KEEP, setting("radiation_token", [1])), TypeError, "radiation_token must be a dict, not list"),
    ("chain", (KEEP, setting("vcmax25", None, within="owners")), TypeError,
     "vcmax25 must be a real number, not NoneType"),
    ("chain", (KEEP, None, setting("sunlit", 5), KEEP), TypeError, "sunlit must be a dict, not int"),
    ("chain", (KEEP, None, KEEP, setting("source", 5)), TypeError, "source must be a str, not int"),
]


@pytest.mark.parametrize("call, changes, error, message", REQUEST_CASES,
                         ids=[f"{c[0]}-{c[3].split()[0]}" for c in REQUEST_CASES])
def test_request_values_of_the_wrong_type_name_their_key(each_backend, call, changes, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        getattr(Requests(each_backend), call)(*changes)

# --- physically impossible inputs --------------------------------------------------------------------
# Optics and directions no surface or sun can have are refused by every backend, whatever workflow
# would read them; a plane that takes them silently reports a BRF or temperature off by a factor.

def impossible_optics_scene(new_manager, leaf, thermal=False, leaf_temperature=300.0):
    """A two-sided leaf (material 1; front reflectance, back reflectance, transmittance of its one band)
    above a grey ground, a nadir orthographic camera over the tile, the sun at the zenith."""
    scene = new_manager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.2, 1.0, *leaf], F32))
    scene.add_material(0, 0, [0.0, 0.0, 300.0])
    scene.add_material(13, 2, [0.5, 0.5, leaf_temperature])
    up = np.tile(np.array([0, 0, 1], F32), (4, 1))
    quad = np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0]], F32)
    indices = np.array([[0, 1, 2], [0, 2, 3]], I32)
    scene.add_instance(scene.add_mesh(quad, up, indices, 0), 0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(quad * F32([0.5, 0.5, 1]) + F32([0.5, 0.5, 1]), up, indices, 1), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.set_repetitive(3, 2.0, 2.0)
    scene.set_measurement_plane(2.0)
    scene.set_sensor(0, 2, 2, 2.0, 2.0, NADIR_CAMERA)
    if thermal:
        scene.set_thermal_mode(True, [10000.0])
    scene.build()
    return scene


def backward_image(backend, scene):
    return backend.backward(scene, 2, 3, outputs=("radiance",))["payload"]


def forward_grid(backend, scene, layer_heights=(0.0, 2.0), prob_sun=1.0):
    return backend.forward_field(scene, 1, 1, np.array(layer_heights, F32), 2000, 1, prob_sun=prob_sun)["grid"]


def flux_grid(backend, scene, prob_sun):
    return backend.flux(scene, 1, 1, 2000, 1, prob_sun=prob_sun)["downwelling"]


@pytest.mark.parametrize("leaf, thermal, fragment", [
    ((0.6, 0.5, 0.5), False, "a two-sided leaf's reflectance 0.6 and transmittance 0.5 add up to more than 1"),
    ((0.3, 0.3, -0.1), False, "transmittance -0.1 is outside \\[0, 1\\]"),
    ((0.9, 0.05, 0.05), True, "emissivity 0.9, reflectance 0.9 and transmittance 0.05 add up to more than 1"),
], ids=["reflectance_and_transmittance", "negative_transmittance", "thermal_emissivity"])
def test_impossible_leaf_optics_are_refused_naming_material_and_band(each_backend, leaf, thermal, fragment):
    scene = impossible_optics_scene(each_backend.new_scene, leaf, thermal)
    with pytest.raises(ValueError, match="^material 1, band 0: .*" + fragment):
        backward_image(each_backend, scene)
    if not thermal:
        for run in (forward_grid, lidar_over):
            with pytest.raises(ValueError, match="^material 1, band 0: .*" + fragment):
                run(each_backend, scene)
    # the same leaf with physical optics renders
    physical = impossible_optics_scene(each_backend.new_scene, (0.05, 0.05, 0.05), thermal)
    assert all_finite(backward_image(each_backend, physical))


def test_a_thermal_surface_hotter_than_any_is_refused(each_backend):
    """At 3e38 K a leaf's Planck radiance in a 400 nm band is no float."""
    scene = impossible_optics_scene(each_backend.new_scene, (0.05, 0.05, 0.05), True, leaf_temperature=3e38)
    scene.set_thermal_mode(True, [400.0])
    with pytest.raises(ValueError, match=r"^material 1: scalar_params\[2\] = 3e\+38 is above 10000 K, "):
        backward_image(each_backend, scene)
    physical = impossible_optics_scene(each_backend.new_scene, (0.05, 0.05, 0.05), True, leaf_temperature=1e4)
    physical.set_thermal_mode(True, [400.0])
    assert all_finite(backward_image(each_backend, physical))


def lidar_over(backend, scene):
    return backend.lidar(scene, F32([0.2, 0.2, 5.0]), F32([0.0, 0.0, -1.0]), 1, beam_samples_per_dim=1)


@pytest.mark.parametrize("reflectance", [1.2, 30.0], ids=["1.2", "a percentage"])
def test_a_lambertian_reflectance_above_one_is_refused(each_backend, reflectance):
    """LiDAR returned what such a surface reflects, which the other workflows refused."""
    scene = impossible_optics_scene(each_backend.new_scene, (0.1, 0.1, 0.1))
    scene.upload_spectral_params(np.array([reflectance, 1.0, 0.1, 0.1, 0.1], F32))
    for run in (backward_image, lidar_over):
        with pytest.raises(ValueError, match=rf"^material 0, band 0: reflectance {reflectance:g} is outside \[0, 1\]$"):
            run(each_backend, scene)


# --- directions of any length: only where they point counts -------------------------------------------
# A sun, view or pulse direction that is not unit length is normalised (one within 1e-4 of unit squared
# length is used as passed), so twice a unit vector gives what the unit vector gives: no doubled BRF and
# no halved LiDAR range.

@pytest.mark.parametrize("setting", ["sun", "sky_sun", "new_sun"])
def test_a_sun_of_any_length_gives_the_image_of_its_unit_sun(each_backend, setting):
    """set_emitter, set_hw_sky and update_emitter_direction: a sun twice unit length once gave twice the
    irradiance."""
    once, twice = (backward_image(each_backend, lambertian_tile(each_backend.new_scene(), **{setting: SLANT * scale}))
                   for scale in (1, 2))
    np.testing.assert_array_equal(twice, once)
    if setting != "sky_sun":  # under the sun alone the plane's radiance is rho E cos(theta) / pi
        np.testing.assert_allclose(once, PLANE_RHO * SLANT[2] / math.pi, rtol=1e-5)


def test_a_view_of_any_length_sees_the_planes_reflectance(each_backend):
    """A 0.2 plane's reflectance factor, pi BRF / (E W H cos(theta_v)), once 0.4 for a view of length 2: each
    backend's BRF and, where it has one, the forward photons' BRF tally, in a vertical and a slanted view.
    Under the zenith sun every photon and every pixel carries the same power, so the estimates are exact."""
    views = np.concatenate([[0, 0, 2], 2 * SLANT]).astype(F32)
    cos_view = np.array([1.0, SLANT[2]])
    scene = lambertian_tile(each_backend.new_scene())
    runs = [each_backend.brf] + ([each_backend.photon_brf] if hasattr(each_backend, "photon_brf") else [])
    for run in runs:
        brf = run(scene, views, 16 * 1024 * 2)["brf"]
        np.testing.assert_allclose(math.pi * brf[:, 0] / (4 * cos_view), PLANE_RHO, rtol=1e-5)


@pytest.mark.parametrize("view", [[0, 0, 0], [0, NAN, 1], [np.inf, 0, 1]])
def test_forward_brf_views_without_a_direction_are_refused(each_backend, view):
    if not hasattr(each_backend, "photon_brf"):
        pytest.skip("this backend's BRF is the backward render, which has no forward view tally")
    scene = lambertian_tile(each_backend.new_scene())
    views = np.array([0, 0, 1] + view, F32)
    with pytest.raises(ValueError, match=r"brf_directions must be nonzero with a finite squared length$"):
        each_backend.photon_brf(scene, views, 1024)


@pytest.mark.parametrize("direct_mode", [True, False])
def test_a_pulse_of_any_length_returns_at_the_planes_range(each_backend, direct_mode):
    assert_pulses_of_any_length_return_at_the_planes_range(each_backend.lidar,
                                                           lambertian_tile(each_backend.new_scene()), direct_mode)


@pytest.mark.parametrize("prob_sun", [-0.1, 1.5])
def test_prob_sun_outside_zero_to_one_is_refused(each_backend, prob_sun):
    scene = impossible_optics_scene(each_backend.new_scene, (0.1, 0.1, 0.1))
    for run in (forward_grid, flux_grid):
        with pytest.raises(ValueError, match=r"^prob_sun must be in \[0, 1\]$"):
            run(each_backend, scene, prob_sun=prob_sun)


def test_layer_heights_that_do_not_rise_are_refused(each_backend):
    scene = impossible_optics_scene(each_backend.new_scene, (0.1, 0.1, 0.1))
    for heights in ([2.0, 0.0], [0.0, 1.0, 1.0]):
        with pytest.raises(ValueError, match="layer[ _]heights must be strictly increasing$"):
            forward_grid(each_backend, scene, layer_heights=heights)


# --- shape errors name the argument and the shape it must have ----------------------------------------

@pytest.mark.parametrize("call, error, fragment", [
    (lambda b, s: s.set_sensor(0, 2, 2, 2.0, 2.0, np.eye(4, dtype=F32)), ValueError,
     r"^array has incorrect number of dimensions: 2; expected 1: \w+ must be flat: the 16 values of the "
     r"row-major 4x4 camera-to-world matrix \(np.ravel it\), not shape \(4, 4\)$"),
    (lambda b, s: s.add_mesh(np.zeros((3, 3), F32), None, np.array([[0, 1, 2]], I32), 0), ValueError,
     r"^vertices, normals, and indices must have shape \(N, 3\): normals has shape \(\) \(a mesh without vertex "
     r"normals takes an empty \(0, 3\) normals array\)$"),
    (lambda b, s: s.add_material(13, 0, (0.5, 0.5)), TypeError,
     r"^add_material\(\): scalar_params must be a list of floats \(the first 8 are read\), not tuple$"),
    (lambda b, s: b.lidar(s, np.array([[1, 1, 10]], F32), np.array([[0, 0, -1]], F32), 1), ValueError,
     r"pulse_origins.* \(np.ravel an \(N, 3\) array\)"),
], ids=["camera_matrix", "normals_none", "scalar_params_tuple", "lidar_rows"])
def test_shape_errors_name_the_argument_and_its_shape(each_backend, call, error, fragment):
    scene = impossible_optics_scene(each_backend.new_scene, (0.1, 0.1, 0.1))
    with pytest.raises(error, match=fragment):
        call(each_backend, scene)



# --- every numeric argument at the edges of the float range and just outside its physical range -------
# A finite input gives a finite result or a clear error. Each float (or float array) of a good call is
# replaced in turn by the largest float, its negative and, where the argument has a physical range, the
# floats just outside it, which must be refused naming the argument. A refused call leaves its scene
# usable, so one scene serves every value.

FLOAT_MAX = float(np.finfo(F32).max)
FRACTION, FLUX, COEFFICIENT = (0.0, 1.0, False), (0.0, 1e12, False), (0.0, 1e12, False)
TEMPERATURE, SIDES, CO2 = (0.0, 1e4, True), (0.0, 2.0, True), (0.0, 1e6, True)
# (low, high, low_open) by argument name; a per-material table ("material_<name>") has its element's range
RANGES = {
    **dict.fromkeys(["sw_albedos", "sw_reflectance", "sw_back_reflectance", "sw_transmittance",
                     "medium_reflectance", "medium_back_reflectance", "medium_transmittance",
                     "instance_emissivity", "relative_humidity", "sunlit_fraction",
                     "reflectance", "back_reflectance", "transmittance", "distance_sample"], FRACTION),
    **dict.fromkeys(["sun_irradiance", "sky_diffuse_radiance", "sky_lw_radiance", "sky_directional_table",
                     "instance_lw_radiance", "apar", "apar_sunlit", "apar_shaded", "vcmax25", "jmax25", "rd25",
                     "absorbed_shortwave", "absorbed_longwave", "absorbed_top", "absorbed_bottom", "absorbed_direct",
                     "shortwave_sunlit", "shortwave_shaded", "source", "direct_source", "direct_irradiance",
                     "sky_radiance", "sw_direct", "sw_diffuse_radiance", "absorbed_shortwave_top",
                     "absorbed_shortwave_bottom"], FLUX),
    **dict.fromkeys(["ball_berry_slope", "ball_berry_intercept", "sensible_derivative", "latent_coefficient"],
                    COEFFICIENT),
    **dict.fromkeys(["temperature", "air_temperature", "temperature_sunlit", "temperature_shaded",
                     "initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded"],
                    TEMPERATURE),
    "stomata_sides": SIDES, "sidedness": SIDES, "co2": CO2, "vapor_pressure": (0.0, 2.2064e7, False),
    "quantum_yield": (0.0, float(np.nextafter(F32(0.6), F32(0.0))), False),  # phi_f reaches 1 at 0.6
}


def range_of(path):
    name = str(path[-1])
    return RANGES.get(name[len("material_"):] if name.startswith("material_") else name)


def just_outside(low, high, low_open):
    below = low if low_open else float(np.nextafter(F32(low), F32(-np.inf)))
    return [below, float(np.nextafter(F32(high), F32(np.inf)))]


def inside(value, low, high, low_open):
    return (value > low if low_open else value >= low) and value <= high


def float_paths(value, path=()):
    """The paths (keys and list indices) of the float scalars and float arrays in a call's arguments; of a
    list of dicts (request owners), the first."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield from float_paths(item, path + (key,))
    elif isinstance(value, list) and value and isinstance(value[0], dict):
        yield from float_paths(value[0], path + (0,))
    elif isinstance(value, (float, np.floating)) or (isinstance(value, np.ndarray) and value.dtype.kind == "f") \
            or (isinstance(value, list) and value and all(isinstance(v, float) for v in value)):
        yield path


def with_value(arguments, path, value):
    changed = copy.deepcopy(arguments)
    target = changed
    for key in path[:-1]:
        target = target[key]
    old = target[path[-1]]
    if isinstance(old, np.ndarray):
        target[path[-1]] = np.full_like(old, value)
    elif isinstance(old, list):
        target[path[-1]] = [value] * len(old)
    else:
        target[path[-1]] = value
    return changed


def turbid_domain(backend):
    scene = backend.new_scene()
    request = turbid_scene(scene, "transparent")
    return scene, backend.build_turbid_domains(scene, [{"request": request,
                                                        "config": turbid_config(sample_budget=16)}])[0]["domain_id"]


def extreme_value_calls(backend, workflow):
    """(good arguments, run) pairs of one workflow of `backend`: run(arguments) calls it."""
    wf = Workflows(backend)
    process = lambda name, scene_of=backend.new_scene: (  # noqa: E731
        lambda request: backend.process(name, scene_of(), request))
    if workflow == "energy_balance":
        scene = wf.leaf_and_ground()
        sw = dict(sun_irradiance=[500.0], sky_diffuse_radiance=[20.0], sky_lw_radiance=0.0, sun_dir_x=0.3,
                  sun_dir_y=0.1, sun_dir_z=1.0, sw_albedos=np.full(scene.n_primitives(), 0.2, F32))
        run = lambda a: wf.energy_balance(scene, **a)  # noqa: E731
        return [(sw, run), (dict(band_type=1, sky_lw_radiance=100.0), run)]
    if workflow == "energy_balance_multiband":
        scene = wf.leaf_and_ground()
        optics = np.full(2 * scene.n_primitives(), 0.2, F32)
        sky = dict(sun_irradiance=[500.0, 300.0], sky_diffuse_radiance=[20.0, 10.0],
                   sky_directional_table=np.full((2, 16, 32), 5.0, F32), sun_dir_x=0.3, sun_dir_y=0.1,
                   sun_dir_z=1.0, sw_albedos=optics)
        split = dict(sw_reflectance=optics, sw_back_reflectance=optics, sw_transmittance=optics)
        run = lambda a: wf.energy_balance_multiband(scene, **a)  # noqa: E731
        return [(sky, run), (split, run)]
    if workflow == "turbid_leaf_rrt":
        scene = wf.turbid_slab()
        sw = dict(sun_irradiance=np.array([800.0], F32), sky_diffuse_radiance=np.array([30.0], F32),
                  sky_directional_table=np.full((1, 16, 32), 5.0, F32), medium_reflectance=np.array([0.1], F32),
                  medium_back_reflectance=np.array([0.1], F32), medium_transmittance=np.array([0.4], F32),
                  sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=1.0)
        lw = dict(thermal_mode=True, instance_lw_radiance=np.full(2, 100.0, F32),
                  instance_emissivity=np.full(2, 0.95, F32))
        run = lambda a: wf.turbid_leaf_rrt(scene, **a)  # noqa: E731
        return [(sw, run), (lw, run)]
    if workflow == "physiology":
        run = process("solve_physiology")
        return [(process_requests.physiology_request(), run),
                (process_requests.add_dynamic_energy_balance(process_requests.physiology_request()), run)]
    if workflow == "photosynthesis_static":
        return [(process_requests.static_request(), process("execute_photosynthesis_process_static"))]
    if workflow == "photosynthesis_dynamic":
        quads = lambda: row_of_quads(backend.new_scene(), 4)  # noqa: E731
        return [(process_requests.dynamic_request_for(8, conditional=True),
                 process("execute_photosynthesis_process_dynamic", quads))]
    if workflow == "energy_balance_process":
        quads = lambda: row_of_quads(backend.new_scene(), 4)  # noqa: E731
        return [(process_requests.energy_request_for(8), process("execute_energy_balance_process", quads))]
    if workflow == "sif":
        return [(process_requests.sif_finalize_request(), process("finalize_sif_process")),
                (process_requests.sif_assembly_request(), process("assemble_sif_source"))]
    if workflow == "turbid_radiation":
        scene, domain = turbid_domain(backend)
        return [(radiation_contract(rays=2),
                 lambda c: backend.turbid("execute_turbid_radiation_field", scene, domain, c))]
    if workflow == "turbid_physiology":
        scene, domain = turbid_domain(backend)

        def run(contract):  # a physiology run moves the domain's state on: each starts from a new radiation state
            radiation = backend.turbid("execute_turbid_radiation_field", scene, domain, radiation_contract(rays=2))
            contract["radiation_token"] = radiation["state_token"]
            return backend.turbid("execute_turbid_static_physiology", scene, domain, contract)
        return [(physiology_contract(None), run)]
    if workflow == "turbid_energy":
        scene, domain = turbid_domain(backend)

        def run(contract):  # each run from a new radiation state, as above
            radiation = backend.turbid("execute_turbid_radiation_field", scene, domain, radiation_contract(rays=2))
            contract["source_token"] = radiation["state_token"]
            return backend.turbid("execute_turbid_energy_balance", scene, domain, contract)
        return [(turbid_energy_contract(None, max_iterations=3), run)]
    if workflow == "joint":
        scene = backend.new_scene()
        domain = joint_canopy(scene, backend.build_turbid_domains, owners=1, budget=8)["domain_id"]
        return [(joint_request([turbid_owner(domain, 0)], max_iterations=2),
                 lambda r: backend.turbid("execute_joint_thermo_physiology", scene, r))]
    assert workflow == "free_path"
    scene = wf.turbid_slab()
    return [(dict(direction=np.array([0.3, 0.1, 0.9], F32), distance_sample=0.5, selection_sample=0.5),
             lambda a: scene.sample_combined_free_path([0], **a))]


def row_of_quads(scene, count):
    """`count` unit quads in a row (2 count primitives) of one grey material."""
    scene.add_material(0, 0)
    scene.upload_spectral_params(np.array([0.2], F32))
    quad = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F32)
    mesh = scene.add_mesh(quad, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], I32), 0)
    for k in range(count):
        scene.add_instance(mesh, float(k), 0.0, 0.0, 1.0)
    scene.build()
    return scene


EXTREME_VALUE_WORKFLOWS = ["energy_balance", "energy_balance_multiband", "turbid_leaf_rrt", "physiology",
                           "photosynthesis_static", "photosynthesis_dynamic", "energy_balance_process", "sif",
                           "turbid_radiation", "turbid_physiology", "turbid_energy", "joint", "free_path"]


@pytest.mark.parametrize("workflow", EXTREME_VALUE_WORKFLOWS)
def test_every_float_argument_at_the_edges_of_its_range(each_backend, workflow):
    """A value beyond an argument's upper bound of input_bounds.h is refused naming it; below its lower bound,
    and outside [0, 1], the refusals keep their older wording."""
    faults = []
    for good, run in extreme_value_calls(each_backend, workflow):
        assert all_finite(run(copy.deepcopy(good))), "the good call"
        for path in float_paths(good):
            name = "/".join(map(str, path))
            bounds = range_of(path)
            for value in [FLOAT_MAX, -FLOAT_MAX] + (just_outside(*bounds) if bounds else []):
                outside = bounds is not None and not inside(value, *bounds)
                try:
                    result = run(with_value(good, path, value))
                except (ValueError, RuntimeError, OverflowError, IndexError) as error:
                    assert str(error), f"{name} = {value:g}: {type(error).__name__} without a message"
                    named = str(path[-1]).removeprefix("material_") in str(error)
                    # the refusals of fractions and leaf sides are older than the other upper bounds, and some
                    # name no argument
                    unnamed = outside and value > bounds[1] and bounds not in (FRACTION, SIDES) and not named
                    if outside and (type(error) is not ValueError or unnamed):
                        faults.append(f"{name} = {value:g}: {type(error).__name__}: {error}")
                    continue
                if outside:
                    faults.append(f"{name} = {value:g} is outside its range but was taken")
                elif not all_finite(result):
                    faults.append(f"{name} = {value:g} gave a non-finite result")
        assert all_finite(run(copy.deepcopy(good))), "the good call after the refusals"
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_spectral_tables_take_no_non_finite_value(workflows, bad):
    """The Vulkan table once took them, and trace_closest then returned the reflectance NaN."""
    scene = workflows.lit_plane()
    clean = workflows.brf(scene)
    with pytest.raises(ValueError, match=r"^upload_spectral_params: values must hold finite values$"):
        scene.upload_spectral_params(np.array([0.3, bad], F32))
    if hasattr(scene, "update_spectral_params"):
        with pytest.raises(ValueError, match=r"^update_spectral_params: values must hold finite values$"):
            scene.update_spectral_params(0, np.array([bad], F32))
    np.testing.assert_array_equal(workflows.brf(scene), clean)
    if hasattr(scene, "trace_closest"):
        hits = scene.trace_closest(np.array([[0, 0, 5]], F32), np.array([[0, 0, -1]], F32))
        assert all_finite(hits) and hits.get("reflectance", [0.3])[0] == pytest.approx(0.3)


def thermal_state(scene, **change):
    values = dict(temperature_sunlit=300.0, temperature_shaded=295.0, sunlit_fraction=0.5, emissivity=0.95)
    values.update(change)
    scene.set_instance_turbid_thermal_state(*(np.full(scene.num_instances(), v, F32) for v in values.values()))


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_primitive_temperatures(np.full(s.n_primitives(), 2e4, F32)),
     "set_primitive_temperatures: temperatures must hold values in [0, 10000]"),
    (lambda s: s.set_primitive_temperatures(np.full(s.n_primitives(), -1.0, F32)),
     "set_primitive_temperatures: temperatures must hold values in [0, 10000]"),
    (lambda s: s.set_primitive_temperatures(np.full(s.n_primitives(), NAN, F32)),
     "set_primitive_temperatures: temperatures must hold finite values"),
    (lambda s: s.set_primitive_emissivities(np.full(s.n_primitives(), 1.5, F32)),
     "set_primitive_emissivities: emissivities must hold values in [0, 1]"),
    (lambda s: thermal_state(s, temperature_shaded=FLOAT_MAX),
     "set_instance_turbid_thermal_state: temperature_shaded must hold values in [0, 10000]"),
    (lambda s: thermal_state(s, sunlit_fraction=-0.5),
     "set_instance_turbid_thermal_state: sunlit_fraction must hold values in [0, 1]"),
    (lambda s: s.set_primitive_sif_spectra(np.full(s.n_primitives(), FLOAT_MAX, F32), 1),
     "set_primitive_sif_spectra: spectra must hold values in [0, 1e+12]"),
    (lambda s: s.set_instance_sif_spectra(np.full(s.num_instances(), -1.0, F32), 1),
     "set_instance_sif_spectra: spectra must hold values in [0, 1e+12]"),
], ids=["temperature-hot", "temperature-negative", "temperature-nan", "emissivity", "turbid-temperature",
        "turbid-fraction", "primitive-sif", "instance-sif"])
def test_scene_overrides_outside_their_range_are_refused(workflows, call, message):
    """Such a temperature emitted sigma T^4 beyond any float sum, or nothing at all, and went unnoticed."""
    scene = workflows.lit_plane()
    clean = workflows.brf(scene)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(scene)
    np.testing.assert_array_equal(workflows.brf(scene), clean)


# --- the shared setters and run arguments: one refusal, word for word, on every backend ----------------
# Each value is checked once in the shared layer, against the argument's row of the rules table, before a
# backend sees it; a refused call changes nothing. Each case is (call, exception type, the message, or where
# it ends in "give", the message up to what it says to give).

def lidar_with(**kw):
    return lambda b, s: b.lidar(s, PULSE_ORIGINS, PULSE_DIRECTIONS, len(PULSE_ORIGINS) // 3,
                                **{"beam_samples_per_dim": 1, **kw})


def camera(sensor_type, **kw):
    return lambda b, s: s.set_sensor(sensor_type, 4, 3, 2.0, 2.0, NADIR_CAMERA, **kw)


def thermal(wavelengths):
    return lambda b, s: s.set_thermal_mode(True, wavelengths)


SINGULAR_CAMERA = NADIR_CAMERA * np.array([0, 1, 1, 1] * 4, F32)  # the camera's x axis is zero
IDENTITY_3X4 = np.eye(3, 4, dtype=F32)
PINHOLE = ("a pinhole camera sees less than 180 degrees; give the vertical field of view in degrees, or use type 4 "
           "(fisheye)")
SHARED_REFUSALS = {
    "pulse_energy-negative": (lidar_with(pulse_energy=-1.0), ValueError,
                              "LiDAR: pulse_energy = -1 lies outside (0, inf) J; give the energy each pulse carries, above 0"),
    "sensor_area-negative": (lidar_with(sensor_area=-1.0), ValueError,
                             "LiDAR: sensor_area = -1 lies outside (0, inf) m2; give the receiver's aperture area, above 0"),
    "max_returns_per_pulse-negative": (lidar_with(max_returns_per_pulse=-1), ValueError,
                                       "LiDAR: max_returns_per_pulse = -1 lies outside [0, 2147483647]; give"),
    "beam_samples_per_dim-0": (lidar_with(beam_samples_per_dim=0), ValueError,
                               "LiDAR: beam_samples_per_dim = 0 lies outside [1, 2147483647]; give"),
    "beam_samples_per_dim-negative": (lidar_with(beam_samples_per_dim=-1), ValueError,
                                      "LiDAR: beam_samples_per_dim = -1 lies outside [1, 2147483647]; give"),
    "beam_half_angle_rad-negative": (lidar_with(beam_half_angle_rad=-0.01), ValueError,
                                     "LiDAR: beam_half_angle_rad = -0.01 lies outside [0, 1.5708) rad; give"),
    "beam_half_angle_rad-4": (lidar_with(beam_half_angle_rad=4.0), ValueError,
                              "LiDAR: beam_half_angle_rad = 4 lies outside [0, 1.5708) rad; give"),
    "peak_threshold-negative": (lidar_with(peak_threshold=-1.0), ValueError,
                                "LiDAR: peak_threshold = -1 lies outside [0, inf); give"),
    "min_range-negative": (lidar_with(min_range=-5.0), ValueError,
                           "LiDAR: min_range = -5 lies outside [0, inf) m; give"),
    "num_pulses-negative": (lambda b, s: b.lidar(s, PULSE_ORIGINS, PULSE_DIRECTIONS, -1), ValueError,
                            "LiDAR: num_pulses = -1 lies outside [0, 2147483647]; give"),
    "num_wavelengths-past-the-table": (lidar_with(num_wavelengths=50), ValueError,
                                       "LiDAR num_wavelengths reads past the spectral table for material 0"),
    "pulses-short": (lambda b, s: b.lidar(s, PULSE_ORIGINS, PULSE_DIRECTIONS[:3], 2), ValueError,
                     "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values: their "
                     "shapes are (6,) and (3,) for 2 pulses (np.ravel an (N, 3) array)"),
    "perspective-fov-180": (camera(1, fov=180.0), ValueError,
                            "set_sensor: fov = 180 lies outside (0, 180) degrees for type 1 (perspective); " + PINHOLE),
    "perspective-fov-1e9": (camera(1, fov=1e9), ValueError,
                            "set_sensor: fov = 1e+09 lies outside (0, 180) degrees for type 1 (perspective); " + PINHOLE),
    "pushbroom-fov-180": (camera(3, fov=180.0), ValueError,
                          "set_sensor: fov = 180 lies outside (0, 180) degrees for type 3 (pushbroom); give"),
    "fisheye-fov-720": (camera(4, fov=720.0), ValueError,
                        "set_sensor: fov = 720 lies outside (0, 360] degrees for type 4 (fisheye); give"),
    "fisheye-projection-9": (camera(4, fov=180.0, projection_type=9), ValueError,
                             "set_sensor: projection_type = 9 lies outside [0, 3] for type 4 (fisheye); give"),
    "camera-x-axis-zero": (lambda b, s: s.set_sensor(0, 4, 3, 2.0, 2.0, SINGULAR_CAMERA), ValueError,
                           "set_sensor: the camera's x, y and z axes (the first three columns of the camera "
                           "transform) must be nonzero and independent; give a rotation (the identity for a nadir view)"),
    "thermal-1e30-nm": (thermal([1e30]), ValueError,
                        "set_thermal_mode: wavelengths = 1e+30 lies outside [2.87755, 1e+09] nm; give"),
    "thermal-1e-30-nm": (thermal([1e-30]), ValueError,
                         "set_thermal_mode: wavelengths = 1e-30 lies outside [2.87755, 1e+09] nm; give"),
    "thermal-str": (thermal(["a"]), TypeError,
                    "set_thermal_mode: wavelengths entries must be a real number, not str"),
    "temperatures-short": (lambda b, s: s.set_primitive_temperatures(np.full(s.n_primitives() - 1, 300.0, F32)),
                           ValueError, "set_primitive_temperatures: array length 1 does not match n_primitives() = 2"),
    # every other shared setter that takes input it can refuse, on the lit plane's one instance and 2 primitives
    "add_mesh-no-triangle": (lambda b, s: s.add_mesh(PULSE_ORIGINS.reshape(2, 3), NO_NORMALS, np.zeros((0, 3), I32)),
                             ValueError, "mesh must contain at least one triangle"),
    "add_instance-mesh-1": (lambda b, s: s.add_instance(1, 0.0, 0.0, 0.0), IndexError,
                            "instance mesh id 1 is outside [0, 1)"),
    "add_instance_xform-4x3": (lambda b, s: s.add_instance_xform(0, np.zeros((4, 3), F32)), ValueError,
                               "{transform} must be the 12 values of a row-major 3x4 transform, of shape (12,) "
                               "or (3, 4), not shape (4, 3)"),
    "add_instances_xform-flat": (lambda b, s: s.add_instances_xform(0, IDENTITY_3X4.ravel()), ValueError,
                                 "{transforms} must have shape (N, 12), one row-major 3x4 transform per row, not "
                                 "shape (12,)"),
    "update_instance_transform-id-1": (lambda b, s: s.update_instance_transform(1, IDENTITY_3X4.ravel()), IndexError,
                                       "update_instance_transform: instance id 1 is outside [0, 1)"),
    "update_instance_transform-id-negative": (lambda b, s: s.update_instance_transform(-1, IDENTITY_3X4.ravel()),
                                              IndexError, "update_instance_transform: instance id -1 is outside [0, 1)"),
    "update_instance_transform-13": (lambda b, s: s.update_instance_transform(0, np.zeros(13, F32)), ValueError,
                                     "{transform} must be the 12 values of a row-major 3x4 transform, of shape (12,) "
                                     "or (3, 4), not shape (13,)"),
    "set_num_bands-negative": (lambda b, s: s.set_num_bands(-1), ValueError,
                               "set_num_bands: the band count must not be negative"),
    "add_material-tuple": (lambda b, s: s.add_material(0, 0, (0.5,)), TypeError,
                           "add_material(): scalar_params must be a list of floats (the first 8 are read), not tuple"),
    "upload_spectral_params-nan": (lambda b, s: s.upload_spectral_params(np.array([0.3, NAN], F32)), ValueError,
                                   "upload_spectral_params: values must hold finite values"),
    "update_spectral_params-outside": (lambda b, s: s.update_spectral_params(1, np.zeros(2, F32)), IndexError,
                                       "update_spectral_params: offset and values reach outside the spectral table"),
    "set_optical_turbid_media-orientation": (lambda b, s: s.set_optical_turbid_media([1.0], [0], [0], [0.1], [0]),
                                             ValueError, "Optical turbid-medium orientation must be -1 or 1."),
    "set_emitter-short": (lambda b, s: s.set_emitter(0, [0.0, 1.0], 1), ValueError,
                          "direction must be 3 values x, y, z, not shape (2,)"),
    "update_emitter_direction-short": (lambda b, s: s.update_emitter_direction(np.zeros(1, F32)), ValueError,
                                       "direction must be 3 values x, y, z, not shape (1,)"),
    "update_emitter_direction-zero": (lambda b, s: s.update_emitter_direction([0.0, 0.0, 0.0]), ValueError,
                                      "update_emitter_direction: " + SUN),
    "set_hw_sky-zero-sun": (lambda b, s: s.set_hw_sky(1, 0.0, 0.0, 0.0), ValueError, "set_hw_sky: " + SUN),
    "set_repetitive-x-0": (lambda b, s: s.set_repetitive(2, 0.0, 2.0), ValueError,
                           "set_repetitive: scene_x_size must be finite and positive"),
    # every tiled run then walked up to a billion tile walls a path, and a sun at the horizon ran
    "set_repetitive-past-a-million": (lambda b, s: s.set_repetitive(10 ** 9, 2.0, 2.0), ValueError,
                                      "set_repetitive: num_repetitions = 1000000000 lies outside [0, 1000000]; give"),
    "set_measurement_plane-nan": (lambda b, s: s.set_measurement_plane(NAN), ValueError,
                                  "set_measurement_plane: height must be finite and within 1.844e18"),
    "emissivities-above-1": (lambda b, s: s.set_primitive_emissivities(np.full(2, 1.5, F32)), ValueError,
                             "set_primitive_emissivities: emissivities must hold values in [0, 1]"),
    "primitive-sif-bands-0": (lambda b, s: s.set_primitive_sif_spectra(np.zeros(2, F32), 0), ValueError,
                              "set_primitive_sif_spectra: n_sif_bands must be positive"),
    "instance-sif-short": (lambda b, s: s.set_instance_sif_spectra(np.zeros(1, F32), 2), ValueError,
                           "set_instance_sif_spectra: array length 1 != n_sif_bands * num_instances = 2"),
    "turbid-thermal-state-long": (lambda b, s: s.set_instance_turbid_thermal_state(*[np.full(2, 0.5, F32)] * 4),
                                  ValueError,
                                  "set_instance_turbid_thermal_state: every array length must equal num_instances()"),
    "sif-source-phi-bins-0": (lambda b, s: s.set_instance_sif_source_fields(**source_fields(1, orientation_phi_bins=0)),
                              ValueError, "set_instance_sif_source_fields: orientation_phi_bins = 0 lies outside "
                                          "[1, 2147483647]; give the azimuth bins of the orientation spectra, at least 1"),
    "sif-source-joint-short": (lambda b, s: s.set_instance_sif_source_fields(**source_fields(1, joint_spectra=[0.0])),
                               ValueError, "set_instance_sif_source_fields: joint_spectra holds 1 values, not "
                                           "spatial_cell_stride * orientation_theta_bins * orientation_phi_bins * "
                                           "n_sif_bands * num_instances = 2 * 3 * 4 * 1 * 1 = 24; give one value per "
                                           "cell, orientation bin, band and instance"),
    "sif-source-grid-past-the-stride": (
        lambda b, s: s.set_instance_sif_source_fields(**source_fields(1, grid_dims=np.array([3, 1, 1], I32))),
        ValueError, "set_instance_sif_source_fields: grid_dims of instance 0 = (3, 1, 1); give each instance's cells "
                    "along x, y and z, at least 1 each and at most spatial_cell_stride = 2 in all"),
    "lidar-unbuilt": (lambda b, s: b.lidar(b.new_scene(), PULSE_ORIGINS, PULSE_DIRECTIONS, 2), RuntimeError,
                      "LiDAR: build the scene before LiDAR simulation"),
    # the shared run arguments, and what an image reads of the spectral table
    "energy-balance-n_samples-0": (lambda b, s: b.element_irradiance(s, 0, 0, sun_irradiance=1.0), ValueError,
                                   "energy balance: n_samples = 0 lies outside [1, 2147483647]; give"),
    "energy-balance-multiband-n_samples-0": (
        lambda b, s: b.element_irradiance_multiband(s, 1, 0, F32([1.0]), F32([0.1])), ValueError,
        "energy balance: n_samples = 0 lies outside [1, 2147483647]; give"),
    "energy-balance-band_type--1": (lambda b, s: b.element_irradiance(s, -1, 4, sun_irradiance=1.0), ValueError,
                                    "energy balance: band_type = -1 lies outside [0, 1]; give 0 (shortwave) or 1 "
                                    "(longwave)"),
    "image-max_depth--1": (lambda b, s: b.backward(s, 1, -1), ValueError,
                           "run: max_depth = -1 lies outside [0, 2147483647]; give"),
    "set_emitter-type--1": (lambda b, s: s.set_emitter(-1, [0.0, 0.0, 1.0], 1), ValueError,
                            "set_emitter: type = -1 lies outside [0, 2147483647]; give"),
    "forward-layer-height--inf": (lambda b, s: b.forward_field(s, 1, 1, F32([-INF, 2.0]), 100, 1), ValueError,
                                  "forward: layer_heights = -inf lies outside [-1.844e+18, 1.844e+18] m; give"),
    # the backends' own words and classes until the rules took them over
    "forward-one-layer-height": (lambda b, s: b.forward_field(s, 1, 1, F32([0.0]), 100, 1), ValueError,
                                 "forward: layer_heights = 1 lies outside [2, 2147483647] for the number of heights; "
                                 "give"),
    "forward-num_photons-0": (lambda b, s: b.forward_field(s, 1, 1, F32([0.0, 2.0]), 0, 1), ValueError,
                              "run: num_photons = 0 lies outside [1, inf); give"),
    "forward-num_photons--1": (lambda b, s: b.forward_field(s, 1, 1, F32([0.0, 2.0]), -1, 1), ValueError,
                               "run: num_photons = -1 lies outside [1, inf); give"),
    "flux-num_photons-0": (lambda b, s: b.flux(s, 1, 1, 0, 1), ValueError,
                           "run: num_photons = 0 lies outside [1, inf); give"),
    "brf-num_photons-0": (lambda b, s: b.brf(s, F32([0.0, 0.0, 1.0]), 0), ValueError,
                          "run: num_photons = 0 lies outside [1, inf); give"),
    "image-spp-0": (lambda b, s: b.backward(s, 0, 2), ValueError, "image: spp = 0 lies outside [1, 2147483647]; give"),
    "image-spp--1": (lambda b, s: b.backward(s, -1, 2), ValueError,
                     "image: spp = -1 lies outside [1, 2147483647]; give"),
    "set_sensor-width--1": (lambda b, s: s.set_sensor(0, -1, 3, 2.0, 2.0, NADIR_CAMERA), ValueError,
                            "set_sensor: width = -1 lies outside [0, 2147483647]; give"),
    "set_sensor-height--1": (lambda b, s: s.set_sensor(0, 4, -1, 2.0, 2.0, NADIR_CAMERA), ValueError,
                             "set_sensor: height = -1 lies outside [0, 2147483647]; give"),
    "set_repetitive--1": (lambda b, s: s.set_repetitive(count=-1, scene_x_size=2.0, scene_y_size=2.0), ValueError,
                          "set_repetitive: num_repetitions = -1 lies outside [0, 1000000]; give"),
    # an int past the count's 32 bits, once "count must be an integer, not int"
    "set_repetitive-2**31": (lambda b, s: s.set_repetitive(count=2 ** 31, scene_x_size=2.0, scene_y_size=2.0),
                             ValueError, "set_repetitive: num_repetitions = 2147483648 lies outside [0, 1000000]; give"),
    "set_repetitive-2**70": (lambda b, s: s.set_repetitive(2 ** 70, 2.0, 2.0), ValueError,
                             "set_repetitive: num_repetitions = 1.18059e+21 lies outside [0, 1000000]; give"),
}


def test_max_depth_0_traces_no_scattering_event_on_every_backend(workflows):
    """Vulkan refused it, the CPU and OptiX ran it: an image of zeros, and element faces lit by the unscattered
    light alone (the lit plane's faces look up at the sun; nothing reaches their undersides unscattered)."""
    scene = workflows.lit_plane()
    assert not workflows.impl.backward(scene, 2, 0)["payload"].any()
    sun = tuple(float(c) for c in unit([0.0, 0.3, 1.0]))
    direct, below = workflows.impl.element_irradiance_multiband(scene, 1, 64, F32([2.0]), F32([0.0]), sun_dir=sun,
                                                                max_depth=0)[:2]
    np.testing.assert_allclose(direct, 2.0 * sun[2], rtol=1e-5)  # the sun on a horizontal face, closed form
    assert not np.asarray(below).any()


def add_leaf_of_material(scene, material_id):
    leaf = np.array([[0.5, 0.5, 1.0], [0.6, 0.5, 1.0], [0.5, 0.6, 1.0]], F32)
    scene.add_instance(scene.add_mesh(leaf, np.tile(F32([0, 0, 1]), (3, 1)), np.array([[0, 1, 2]], I32), material_id))
    scene.build()


@pytest.mark.parametrize("edit, message", [
    (lambda s: s.set_num_bands(0), "image: n_bands = 0 lies outside [1, 2147483647]; the scene's band count: call "
                                   "set_num_bands with the number of bands its spectra hold, at least 1"),
    (lambda s: s.set_emitter(0, [0.0, 0.0, 1.0], -1), "sun spectrum reads past the spectral table"),
    (lambda s: s.set_emitter(0, [0.0, 0.0, 1.0], 2), "sun spectrum reads past the spectral table"),
    (lambda s: add_leaf_of_material(s, 99), "instance 1 uses material 99, outside the 1 materials of the scene"),
    (lambda s: s.upload_spectral_params(np.zeros(0, F32)), "material 0 reads past the spectral table"),
], ids=["no-band", "sun-offset--1", "sun-past-the-end", "material-99", "empty-table"])
def test_an_image_the_scene_cannot_feed_is_refused_alike(workflows, edit, message):
    """Vulkan refused these with IndexError or RuntimeError in its own words, or ran an image of no band."""
    scene = workflows.lit_plane()
    edit(scene)
    with pytest.raises(ValueError) as refused:
        workflows.impl.backward(scene, 1, 2)
    assert str(refused.value) == message


def test_the_gpu_backends_refuse_more_bands_than_their_programs_carry(workflows):
    """OptiX's and Vulkan's device programs carry at most 128 bands a path: both refuse 129 at set_num_bands alike
    (Vulkan took it there and refused the image with ValueError), the CPU takes any count its table holds."""
    scene = workflows.lit_plane()
    scene.set_num_bands(128)
    if workflows.backend == "embree":
        scene.set_num_bands(129)
        return
    with pytest.raises(RuntimeError) as refused:
        scene.set_num_bands(129)
    assert type(refused.value) is RuntimeError
    assert str(refused.value) == "num_bands=129 exceeds GPU limit of 128. Use spectral batching to simulate more bands."


@pytest.mark.parametrize("case", SHARED_REFUSALS)
def test_shared_arguments_are_refused_alike_and_change_nothing(workflows, case):
    """These passed in silence, warned naming the wrong argument, or were refused with another exception type
    or wording on each backend."""
    call, error, message = SHARED_REFUSALS[case]
    scene = workflows.lit_plane()
    if case.startswith("update_spectral_params") and not hasattr(scene, "update_spectral_params"):
        pytest.skip("the CPU scene manager updates no part of its spectral table")
    before = backward_image(workflows.impl, scene)
    with pytest.raises(error) as refused:
        call(workflows.impl, scene)
    # the message names the argument as given: by position, its first name on every backend
    message = message.format(transforms="xforms", transform="xform")
    text = str(refused.value)
    assert type(refused.value) is error and (text == message or message.endswith("give") and text.startswith(message)), \
        text
    np.testing.assert_array_equal(backward_image(workflows.impl, scene), before)


def test_source_fields_keep_the_band_count_of_the_sif_spectra(workflows):
    """The source fields' band count lies in their lengths; on Vulkan they also set the count the SIF spectra
    share, and a SIF-only image of the primitives' one band was then refused."""
    scene = workflows.lit_plane()
    scene.set_sif_only_mode(True)
    scene.set_primitive_sif_spectra(np.full(2, 0.5, F32), 1)
    before = backward_image(workflows.impl, scene)
    scene.set_instance_sif_source_fields(**source_fields(1, b=2))
    np.testing.assert_array_equal(backward_image(workflows.impl, scene), before)


def test_clearing_the_instance_sif_spectra_clears_the_band_count_they_share(workflows):
    """One count for the primitive and instance SIF spectra, which either clear sets to 0 on every backend
    (OptiX kept it at a clear of the instance spectra, and ran the image the others refuse)."""
    scene = workflows.lit_plane()
    scene.set_sif_only_mode(True)
    scene.set_primitive_sif_spectra(np.full(2, 0.5, F32), 1)
    scene.set_instance_sif_spectra(np.full(1, 0.5, F32), 1)
    backward_image(workflows.impl, scene)
    scene.clear_instance_sif_spectra()
    with pytest.raises(ValueError, match="primitive SIF"):  # (in the image checks' wording of each backend)
        backward_image(workflows.impl, scene)


@pytest.mark.parametrize("direct_mode", [False, True], ids=["waveform", "direct"])
def test_no_pulses_give_an_empty_answer_of_the_window(each_backend, direct_mode):
    """Vulkan refused them as a shape error, OptiX with a RuntimeError, and the CPU answered."""
    for scene in (Workflows(each_backend).lit_plane(), each_backend.new_scene()):  # built or not: nothing is traced
        result = each_backend.lidar(scene, PULSE_ORIGINS[:0], PULSE_DIRECTIONS[:0], 0, max_range=15.0,
                                    range_resolution=0.5, num_wavelengths=1, direct_mode=direct_mode)
        assert result["waveform"].shape == (0, 31, 1) and result["points"].shape == (0, 8)
        assert (result["num_bins"], result["num_returns"]) == (31, 0)


# --- the fluorescence yield scale: phi_f is at most 1 ---------------------------------------------------------

LARGEST_QUANTUM_YIELD = float(np.nextafter(F32(0.6), F32(0.0)))  # the float just below 0.6
QUANTUM_YIELD_REFUSAL = (r"^leaf physiology: quantum_yield = {} lies outside \[0, 0\.6\); give the scale of the "
                         r"fluorescence yield, below 0\.6 .*as many photons as it absorbs, or more$")


def quantum_yield_call(workflow, value, apar=5.0):
    """(function, request, the scene's triangles) of a plant process whose quantum_yield is `value` everywhere,
    under low light (`apar` umol m-2 s-1), where the fluorescence yield is at its peak."""
    if workflow == "solve_physiology":
        request = process_requests.physiology_request()
        request["apar"] = np.full_like(request["apar"], apar)
    elif workflow == "execute_photosynthesis_process_static":
        request = process_requests.static_request()
    else:
        request = process_requests.dynamic_request_for(8)
        request["apar"] = np.full(8, apar, F32)
    request["quantum_yield"] = np.full_like(request["quantum_yield"], value)
    return request


@pytest.mark.parametrize("workflow", ["solve_physiology", "execute_photosynthesis_process_static",
                                      "execute_photosynthesis_process_dynamic"])
@pytest.mark.parametrize("value", [0.6, 1.0, 1.5])
def test_a_quantum_yield_that_lets_phi_f_reach_1_is_refused(each_backend, workflow, value):
    """phi_f is quantum_yield / 0.03 times a yield of at most 0.05: from 0.6 on a leaf would send out as
    fluorescence as many photons as it absorbs or more, so each request refuses it with the argument rules'
    message, which names 0.6, alike on every backend."""
    request = quantum_yield_call(workflow, value)
    with pytest.raises(ValueError, match=QUANTUM_YIELD_REFUSAL.format(re.escape(f"{F32(value):g}"))):
        each_backend.process(workflow, row_of_quads(each_backend.new_scene(), 4), request)


def test_the_largest_quantum_yield_keeps_phi_f_at_most_1(each_backend):
    """The float just below 0.6 runs (with the warning of a yield past a real leaf's) and, at low light where
    the model's yield peaks at 0.05, gives phi_f = 0.59999996 / 0.03 x 0.05: 1 and no more."""
    request = quantum_yield_call("solve_physiology", LARGEST_QUANTUM_YIELD)
    with pytest.warns(UserWarning, match="gives fluorescence yields phi_f up to"):
        result = each_backend.process("solve_physiology", each_backend.new_scene(), request)
    phi_f = np.asarray(result["payload"]["phi_f"], np.float64)
    assert phi_f.max() <= 1.0
    np.testing.assert_allclose(phi_f, LARGEST_QUANTUM_YIELD / 0.03 * 0.05, rtol=1e-6)
