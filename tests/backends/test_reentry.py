"""Workflows entered again from another workflow's progress callable, on every backend.

A simulator or scene manager that runs a workflow is busy. From the running workflow's progress callable (or
from another Python thread) a workflow on an object it runs on is refused with "<object> is busy: ...", an edit
of its scene with the scene's in-use refusal, and the running workflow's result is bitwise the one it gives
without the callable. A workflow on other objects (a second scene manager; on OptiX a second simulator as well)
runs, and gives bitwise the result it gives on its own; so do the read-only queries of the scene.

The table: OUTER is every workflow that takes a progress callable, run on scene A (and on OptiX simulator 1);
INNER is every workflow, edit and query of the backend, run from OUTER's progress callable (on its first and
last report) where WHERE says: "same", on OUTER's objects; "other", on scene B (and simulator 2); on OptiX also
"other_scene" (simulator 1, scene B) and "other_simulator" (simulator 2, scene A), which the shared object
refuses. After OUTER returns, every INNER runs on its objects again: whatever ended the calls, the marks are
given back. Beside the table: an exception or KeyboardInterrupt out of the callable, a second Python thread, a
refused call that would have taken a free object too, and a sweep of every function and method of the module
that takes a busy object (each refused before it reads its arguments, but the read-only QUERIES)."""
import copy
import pathlib
import re
import sys
import threading

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import workflows  # noqa: E402
from optix_fixtures import PTX_DIR, needs_device  # noqa: E402
import process_requests  # noqa: E402
from test_joint import joint_request  # noqa: E402
from turbid_fixtures import component, config as turbid_config, request_of  # noqa: E402
from turbid_scenes import radiation_contract, turbid_owner  # noqa: E402
from vulkan_scenes import icosphere_like, quad  # noqa: E402

F32 = np.float32
I32 = np.int32
CAMERA = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 20, 0, 0, 0, 1], F32)
SPECTRAL = np.array([0.1, 0.2, 0.2, 0.2], F32)  # the crown's medium reads offset 0, the soil 1
SUN = np.array([0.3, 0.2, 0.93], F32) / np.linalg.norm([0.3, 0.2, 0.93])
BRF_VIEWS = np.array([0.0, 0.0, 1.0, 0.4, 0.1, 1.0], F32)
LAYERS = np.array([0.0, 1.5, 3.0], F32)
MW_SOIL = np.array([[0.3, 0.2, 0.25, 0.1, 1.0, 2.0, 0.0, 295.0, 285.0, 0.0, 0.01, 0.04]], F32)
# Photons of a forward OUTER: two launches (batches of 2^21 on the devices) or chunks (10^6 on the CPU), so
# that progress reports once between them and once at the end.
DEVICE_PHOTONS = 2_097_152 + 1024
CPU_PHOTONS = 1_000_000 + 1000


def busy(owner):
    return f"^{owner} is busy: a workflow is running on it \\(re-entered from a progress callable or from another " \
           f"thread\\?\\); wait for it to return, or use another {owner}$"


# --- the scenes ---------------------------------------------------------------------------------------------

def crown(backend):
    """A dense spherical crown of leaves (instance 0, medium 0) of radius 1 centred 1.5 m above a 6 m soil square
    (instance 1), lit by a slanted sun and the sky and seen by a 6 x 6 orthographic sensor 20 m above, in one band;
    and the request of the crown's Turbid domain."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    v, normals, triangles = icosphere_like(6, 8)
    vertices = (v + F32([0.0, 0.0, 1.5])).astype(F32)
    scene.upload_spectral_params(SPECTRAL)
    leaves = scene.add_material(0, 0)
    soil = scene.add_material(0, 1)
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, leaves), 0.0, 0.0, 0.0)
    gv, gt = quad(3.0)
    scene.add_instance(scene.add_mesh(gv, np.tile(F32([0, 0, 1]), (4, 1)), gt, soil), 0.0, 0.0, 0.0)
    scene.set_optical_turbid_media([2.0], [0], [1], [0.05], [0, -1])
    scene.set_emitter(0, SUN, 1)
    scene.set_sky(2)
    scene.set_sensor(0, 6, 6, 2.4, 2.4, CAMERA)
    scene.build()
    return scene, request_of(vertices, triangles.astype(np.uint32),
                             [component(1, lo=(-1, -1, 0.5), hi=(1, 1, 2.5), leaf_area_density=2.0)])


class Target:
    """The objects an INNER runs on: a scene manager (with its Turbid domain request and its domain's id) and,
    on OptiX, a simulator; `api` is the backend of workflows.py with that simulator."""

    def __init__(self, rig, scene_key, simulator_key=None):
        self.rig, self.scene_key, self.simulator_key = rig, scene_key, simulator_key
        self.scene = rig.scenes[scene_key]
        self.simulator = rig.simulators.get(simulator_key)
        self.api = copy.copy(rig.backend)
        if self.simulator is not None:
            self.api.simulator = self.simulator
            self.api.tracer = (self.simulator,)

    @property
    def domain_id(self):
        return self.rig.domains[self.scene_key]


class Rig:
    """Scenes A and B of one backend, each with a resident Turbid domain of its crown; on OptiX simulators 1 and 2.
    OUTER runs on A (and simulator 1)."""

    def __init__(self, backend):
        self.backend = backend
        self.name = backend.name
        self.scenes, self.requests, self.domains, self.simulators = {}, {}, {}, {}
        for key in "AB":
            self.scenes[key], self.requests[key] = crown(backend)
            self.domains[key] = self.build_domain(Target(self, key))
        if self.name == "optix":  # simulators of their own, whatever the other tests leave in the session's
            self.simulators = {k: vorn_gpu.Simulator(backend.context, str(PTX_DIR)) for k in (1, 2)}
        self.outer = Target(self, "A", 1 if self.simulators else None).api  # OUTER's backend
        self.outer_references = {}

    def build_domain(self, target):
        batch = [{"request": self.requests[target.scene_key], "config": turbid_config(sample_budget=16)}]
        return target.api.build_turbid_domains(target.scene, batch)[0]["domain_id"]

    def target(self, where):
        if self.name != "optix":
            return Target(self, "A" if where == "same" else "B")
        scene, simulator = {"same": ("A", 1), "other": ("B", 2), "other_scene": ("B", 1),
                            "other_simulator": ("A", 2)}[where]
        return Target(self, scene, simulator)


# --- results compared bit for bit ---------------------------------------------------------------------------

# What changes from call to call by design: handles, generations and counters.
VOLATILE = {"state_token", "domain_id", "residency", "token"}


def digest(value):
    """A comparable copy of a result: arrays as (dtype, shape, bytes), dicts without their VOLATILE keys."""
    if isinstance(value, dict):
        return tuple((k, digest(v)) for k, v in value.items() if k not in VOLATILE)
    if isinstance(value, (list, tuple)):
        return tuple(digest(v) for v in value)
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    return value


# --- OUTER: the workflows that take a progress callable, on scene A (and simulator 1) ---------------------------

def outer_backward(rig, progress):
    scene = rig.scenes["A"]
    if rig.name == "embree":
        return vorn_gpu.simulate_cpu(scene, spp=32, max_depth=3, progress=progress)
    return rig.simulators[1].simulate(scene, spp=32, max_depth=3, progress=progress)  # two launches of 16


def outer_brf(rig, progress):
    # one report per view on the CPU and Vulkan
    return rig.outer.brf(rig.scenes["A"], BRF_VIEWS, 2 * 1024 * 16, max_depth=3, progress=progress)


def outer_forward(rig, progress):
    photons = CPU_PHOTONS if rig.name == "embree" else DEVICE_PHOTONS
    return rig.outer.forward_field(rig.scenes["A"], 2, 2, LAYERS, photons, 1, max_depth=4, progress=progress)


def outer_flux(rig, progress):
    photons = CPU_PHOTONS if rig.name == "embree" else DEVICE_PHOTONS
    return rig.outer.flux(rig.scenes["A"], 2, 2, photons, 1, max_depth=4, progress=progress)


OUTERS = {
    "embree": {"backward": outer_backward, "brf": outer_brf, "forward": outer_forward, "flux": outer_flux},
    "vulkan": {"brf": outer_brf, "forward": outer_forward, "flux": outer_flux},
    "optix": {"backward": outer_backward, "forward": outer_forward, "flux": outer_flux},
}
WHERE = {"embree": ("same", "other"), "vulkan": ("same", "other"),
         "optix": ("same", "other", "other_scene", "other_simulator")}


# --- INNER: every workflow, edit and query; each (kind, objects it runs on, run(target)) ------------------------
# kind: "workflow" (refused while an object it runs on is busy), "edit" (refused while its scene is) or "query"
# (always runs). Objects: "scene", "simulator" or both, in the order the call takes them.

def n_elements(target):
    return target.scene.n_primitives()


def leaf_rrt(target, rays_per_sample=4):
    n = 2
    return target.api.leaf_rrt(
        target.scene, positions=np.array([[0.0, 0.0, 1.5], [0.2, 0.0, 1.3]], F32),
        normals=np.array([[0, 0, 1], [0, 0, -1]], F32), medium_ids=np.zeros(n, I32), instance_ids=np.zeros(n, I32),
        active_medium_offsets=np.arange(n + 1, dtype=I32), active_medium_ids=np.zeros(n, I32),
        active_instance_ids=np.zeros(n, I32), n_bands=1, rays_per_sample=rays_per_sample,
        sun_irradiance=np.array([800.0], F32),
        sky_diffuse_radiance=np.array([30.0], F32), medium_reflectance=np.array([0.1], F32),
        medium_back_reflectance=np.array([0.1], F32), medium_transmittance=np.array([0.4], F32),
        instance_lw_radiance=np.zeros(0, F32), instance_emissivity=np.zeros(0, F32), sun_dir_x=0.3, sun_dir_y=0.0,
        sun_dir_z=1.0)


def process(function, request_of_target):
    def run(target):
        return target.api.process(function, target.scene, request_of_target(target))
    return run


def turbid_radiation(target):
    return target.api.turbid("execute_turbid_radiation_field", target.scene, target.domain_id,
                             radiation_contract(rays=2))


def turbid_domain(target):
    # the new domain replaces the scene's resident one, with the same samples
    domain_id = target.rig.build_domain(target)
    target.rig.domains[target.scene_key] = domain_id
    return target.api.turbid("debug_turbid_domain_samples", target.scene, domain_id)


def joint(target):
    element = turbid_owner(target.domain_id, 0, absorbed_shortwave_sunlit=300.0, absorbed_shortwave_shaded=50.0)
    run = getattr(vorn_gpu, f"_execute_joint_thermo_physiology_{target.api.turbid_suffix}")
    return run(*target.api.tracer, target.scene, joint_request([element], rays_per_element=2))


def lidar(target):
    # one beam ray: Vulkan adds several into a bin in the device's order (test_repeatable_results.py)
    return target.api.lidar(target.scene, F32([0.2, 0.1, 10.0]), F32([0.0, 0.0, -1.0]), 1, max_range=20.0,
                            beam_samples_per_dim=1)


def microwave(target):
    if target.rig.name == "optix":
        # the simulator's microwave random states go on from call to call: each call draws new paths
        image = target.simulator.simulate_microwave(target.scene, n_channels=4, spp=1, max_depth=1, atm_tau=0.0,
                                                    mw_soil_params=MW_SOIL, material_map=I32([0, 0]))
        return image.shape, bool(np.isfinite(image).all())
    zeros = np.zeros(0, F32)
    return target.scene.run_microwave_wavefront(
        active_mode=False, max_depth=1, air_temperature=290.0, atmosphere_tau=0.01, soil_count=1, vegetation_count=0,
        trunk_count=0, response_table_size=4, origins=np.array([[0.5, 0.5, 5, 0]], F32),
        directions=np.array([[0, 0, -1, 0]], F32), material_map=np.zeros(2, I32), passive_soil_table=np.zeros(16, F32),
        active_soil_table=np.zeros(16, F32), smooth_soil_table=np.zeros(8, F32), vegetation_parameters=zeros,
        trunk_parameters=zeros, trunk_response_table=zeros, trunk_dihedral_scattering=zeros,
        dihedral_ground_table=np.zeros(8, F32), lut_info=np.zeros(0, np.uint32), mueller_lut=zeros, cosine_cdf=zeros,
        azimuth_cdf=zeros)


SCENE, BOTH = ("scene",), ("simulator", "scene")
RUNS_ON = {"embree": SCENE, "vulkan": SCENE, "optix": BOTH}  # a workflow of the backend's scene or simulator
PROCESSES = {
    "solve_physiology": lambda t: process_requests.physiology_request(),
    "execute_photosynthesis_process_static": lambda t: process_requests.static_request(),
    "execute_photosynthesis_process_dynamic": lambda t: process_requests.dynamic_request_for(n_elements(t)),
    "execute_energy_balance_process": lambda t: process_requests.energy_request_for(n_elements(t)),
    "finalize_sif_process": lambda t: process_requests.sif_finalize_request(),
    "assemble_sif_source": lambda t: process_requests.sif_assembly_request(),
}


def inners(name):
    """name -> (kind, objects, run) of the backend `name`."""
    on = RUNS_ON[name]
    table = {
        "backward": ("workflow", on, lambda t: t.api.backward(t.scene, 2, 3)),
        "forward": ("workflow", on, lambda t: t.api.forward_field(t.scene, 2, 2, LAYERS, 4000, 1, max_depth=4)),
        "flux": ("workflow", on, lambda t: t.api.flux(t.scene, 2, 2, 4000, 1, max_depth=4)),
        "element": ("workflow", on, lambda t: t.api.element_irradiance(t.scene, 0, 4, sun_irradiance=500.0,
                                                                        sky_diffuse_radiance=20.0, sun_dir=SUN)),
        "element_multiband": ("workflow", on, lambda t: t.api.element_irradiance_multiband(
            t.scene, 1, 4, [500.0], [20.0], sun_dir=SUN)),
        "leaf_rrt": ("workflow", on, leaf_rrt),
        "lidar": ("workflow", on, lidar),
        "turbid_domain": ("workflow", SCENE, turbid_domain),  # sampled with the context's program
        "turbid_radiation": ("workflow", on, turbid_radiation),
        "joint": ("workflow", on, joint),
        "set_sensor": ("edit", SCENE, lambda t: t.scene.set_sensor(0, 6, 6, 2.4, 2.4, CAMERA)),
        "upload_spectral_params": ("edit", SCENE, lambda t: t.scene.upload_spectral_params(SPECTRAL)),
        "set_populate_primitive_soa": ("edit", SCENE, lambda t: t.scene.set_populate_primitive_soa(True)),
        "query": ("query", SCENE, lambda t: (t.scene.is_built(), t.scene.num_instances(), t.scene.n_primitives(),
                                             t.scene.aabb(), t.scene.get_primitive_areas())),
    }
    if name != "optix":
        table["brf"] = ("workflow", on, lambda t: t.api.brf(t.scene, BRF_VIEWS[:3], 1024 * 16, max_depth=3))
    if name != "embree":
        table["microwave"] = ("workflow", on, microwave)
    rays = (F32([[0.2, 0.1, 10.0], [1.5, 1.5, 10.0]]), F32([[0.0, 0.0, -1.0], [0.0, 0.0, -1.0]]))
    # the CPU's closest-hit query only reads the scene; Vulkan's uses the scene manager's ray buffers
    if name == "embree":
        table["trace_closest"] = ("query", SCENE, lambda t: t.scene.trace_closest(*rays))
    elif name == "vulkan":
        table["trace_closest"] = ("workflow", SCENE, lambda t: t.scene.trace_closest(*rays))
    for function, request in PROCESSES.items():
        # the OptiX processes that run on no scene take the simulator alone
        objects = ("simulator",) if name == "optix" and function in workflows.Optix.SCENELESS_PROCESSES else on
        table[function] = ("workflow", objects, process(function, request))
    return table


def refusal(rig, target, kind, objects):
    """The message that refuses INNER on `target` while OUTER runs on scene A and simulator 1, or None."""
    if kind == "query":
        return None
    held = {"scene": target.scene_key == "A", "simulator": target.simulator_key == 1}
    if kind == "edit":
        return f"^{rig.backend.label}: the scene cannot be changed while a ray query or workflow runs on it$" \
            if held["scene"] else None
    for obj in objects:  # the first object the call takes that is held refuses it
        if held[obj]:
            return busy("Simulator" if obj == "simulator" else type(target.scene).__name__)
    return None


# --- the table ---------------------------------------------------------------------------------------------

RIGS = {}  # one per backend, made by its first test


def rig_of(request, backend_name):
    if backend_name not in RIGS:
        RIGS[backend_name] = Rig(workflows.open_backend(backend_name, request))
    return RIGS[backend_name]


def outer_reference(rig, outer):
    key = outer.__name__
    if key not in rig.outer_references:
        rig.outer_references[key] = digest(outer(rig, None))
    return rig.outer_references[key]


def run_table(rig, outer, target, table):
    """OUTER with every INNER of `table` run on `target` at its first and last report: (OUTER's result, the
    number of reports, {inner: [("ran", digest) or ("refused", exception)]})."""
    outcomes = {name: [] for name in table}
    reports = []

    def progress(completed, total, elapsed_ms):
        reports.append(completed)
        if len(reports) > 1 and completed < total:
            return
        for name, (_, _, run) in table.items():
            try:
                outcomes[name].append(("ran", digest(run(target))))
            except Exception as error:  # noqa: BLE001 - every outcome is checked below
                outcomes[name].append(("refused", error))

    return digest(outer(rig, progress)), len(reports), outcomes


def marks(backend):
    return needs_device if backend == "optix" else ()


def backends(names):
    return [pytest.param(name, marks=marks(name)) for name in names]


def pairs(names):
    return [pytest.param(backend, outer, where, marks=marks(backend), id=f"{backend}-{outer}-{where}")
            for backend in names for outer in OUTERS[backend] for where in WHERE[backend]]


@pytest.mark.parametrize("backend_name, outer_name, where", pairs(workflows.BACKENDS))
def test_a_workflow_entered_from_a_progress_callable_runs_or_is_refused(request, backend_name, outer_name, where):
    rig = rig_of(request, backend_name)
    outer = OUTERS[backend_name][outer_name]
    target = rig.target(where)
    table = inners(backend_name)
    expected = {name: refusal(rig, target, kind, objects) for name, (kind, objects, _) in table.items()}
    # INNER's own result on its objects, twice: each INNER gives the same result every time it runs
    references = {}
    for name, (_, _, run) in table.items():
        first, second = digest(run(target)), digest(run(target))
        assert first == second, f"{name} does not repeat its own result"
        references[name] = first
    clean = outer_reference(rig, outer)

    got, reports, outcomes = run_table(rig, outer, target, table)

    assert reports >= 2, f"{outer_name} reported {reports} times"
    wrong = []
    for name, calls in outcomes.items():
        assert len(calls) == 2
        for how, what in calls:
            if expected[name] is None and (how, what) != ("ran", references[name]):
                wrong.append(f"{name}: expected its own result, got {how} {what if how == 'refused' else ''}")
            if expected[name] is not None and not (how == "refused" and isinstance(what, RuntimeError)
                                                   and re.match(expected[name], str(what))):
                wrong.append(f"{name}: expected refusal /{expected[name]}/, got {how} "
                             f"{what if how == 'refused' else '(a result)'}")
    assert not wrong, "\n".join(wrong)
    if got != clean:
        # which INNER changed it
        culprits = [name for name in table if run_table(rig, outer, target, {name: table[name]})[0] != clean]
        pytest.fail(f"{outer_name}'s result changed by: {culprits}")
    # the marks were given back: every INNER runs on its objects again, with its own result
    for name, (_, _, run) in table.items():
        assert digest(run(target)) == references[name], f"{name} after {outer_name}"


# --- every way out of the callable gives the marks back; another thread is refused like the callable ---------

def backward_of(target):
    return digest(inners(target.rig.name)["backward"][2](target))


@pytest.mark.parametrize("raised", [KeyboardInterrupt, ValueError, "busy"])
@pytest.mark.parametrize("backend_name", backends(workflows.BACKENDS))
def test_whatever_ends_the_callable_the_objects_are_free_after(request, backend_name, raised):
    """The callable raises KeyboardInterrupt, another exception, or lets the busy refusal of its own call out:
    the run ends with it, and its scene (and simulator) run the next workflows, with their own results."""
    rig = rig_of(request, backend_name)
    same = rig.target("same")
    own = backward_of(same)

    def progress(*report):
        if raised == "busy":
            backward_of(same)
        raise raised("stopped from the callable")

    with pytest.raises(RuntimeError if raised == "busy" else raised,
                       match="is busy" if raised == "busy" else "stopped from the callable"):
        outer_flux(rig, progress)
    assert backward_of(same) == own
    assert digest(outer_flux(rig, None)) == outer_reference(rig, outer_flux)


@pytest.mark.parametrize("backend_name", backends(workflows.BACKENDS))
def test_a_workflow_from_another_thread_is_refused_on_busy_objects(request, backend_name):
    """While the callable waits for a second Python thread, that thread's workflow on the running workflow's
    objects is refused as busy, and on other objects runs, with its own result."""
    rig = rig_of(request, backend_name)
    targets = {where: rig.target(where) for where in ("same", "other")}
    own = backward_of(targets["other"])
    outcomes = {}

    def second_thread(where):
        try:
            outcomes[where] = ("ran", backward_of(targets[where]))
        except Exception as error:  # noqa: BLE001 - checked below
            outcomes[where] = ("refused", error)

    def progress(*report):
        if outcomes:
            return
        threads = [threading.Thread(target=second_thread, args=(where,)) for where in targets]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    assert digest(outer_flux(rig, progress)) == outer_reference(rig, outer_flux)
    how, error = outcomes["same"]
    owner = "Simulator" if backend_name == "optix" else type(targets["same"].scene).__name__
    assert how == "refused" and isinstance(error, RuntimeError) and re.match(busy(owner), str(error)), outcomes
    assert outcomes["other"] == ("ran", own)


@pytest.mark.parametrize("backend_name", backends(["optix"]))
def test_a_refused_call_keeps_none_of_its_objects(request, backend_name):
    """Simulator 2 with the busy scene A is refused by the scene; simulator 2 stays free for scene B."""
    rig = rig_of(request, backend_name)
    simulator, scene_a, scene_b = rig.simulators[2], rig.scenes["A"], rig.scenes["B"]
    own = digest(simulator.simulate(scene_b, spp=2, max_depth=3))
    seen = []

    def progress(*report):
        if seen:
            return
        with pytest.raises(RuntimeError, match=busy("SceneManager")):
            simulator.simulate(scene_a, spp=2, max_depth=3)
        seen.append(digest(simulator.simulate(scene_b, spp=2, max_depth=3)))

    assert digest(outer_backward(rig, progress)) == outer_reference(rig, outer_backward)
    assert seen == [own]


# --- every entry point of the module given a busy object ------------------------------------------------------

# The calls that only read what no workflow changes between its progress reports: allowed on busy objects.
QUERIES = {
    # scene managers: the description's and the last build's host values
    "is_built", "geometry_build_revision", "has_meshes", "has_gpu_meshes", "num_instances", "total_triangles",
    "n_primitives", "instance_triangle_counts", "max_height", "min_height", "aabb", "get_instance_primitive_offsets",
    "get_primitive_areas", "get_primitive_normals", "get_primitive_mat_ids", "primitive_geometry", "num_emitters",
    "thermal_mode", "band_wavelengths", "is_populate_primitive_soa", "get_primitive_temperatures",
    "get_primitive_emissivities", "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium",
    "sample_combined_free_path", "conditional_hotspot_transmittance", "sensor_config", "repetitive_config",
    # the CPU's closest-hit query reads the committed Embree scene (and lets go of the interpreter lock)
    "trace_closest@embree",
    # module functions that do not use the scene given, or read the CPU's host tables
    "_preflight_turbid_sampling", "_test_passive_source_contract", "_debug_turbid_samples",
    "_turbid_domain_revisions@embree", "_debug_turbid_domain_samples@embree", "_debug_turbid_residency@embree",
    "_debug_turbid_scene_relations@embree", "_debug_turbid_state_residency@embree", "_debug_turbid_field@embree",
    "_debug_turbid_field_residency@embree",
}
SUFFIXES = {"embree": ("_embree", "_cpu"), "vulkan": ("_vulkan",), "optix": ("_optix",)}
MANAGERS = {"embree": "EmbreeSceneManager", "vulkan": "VulkanSceneManager", "optix": "SceneManager"}


def parameters(doc):
    """The parameters of a pybind11 signature line (its first overload) that precede its keyword-only ones (an
    argument's other name, given by keyword alone), as (name, type)."""
    line = doc.split("\n")[0]
    if line.endswith("(*args, **kwargs)"):
        line = next(l for l in doc.split("\n") if l.startswith("1. "))[3:]
    text = line[line.index("(") + 1:line.rindex(")")]
    depth, start, out = 0, 0, []
    for i, c in enumerate(text + ","):
        depth += c in "[(" and 1 or (c in "])" and -1 or 0)
        if c == "," and depth == 0:
            part = text[start:i].strip()
            start = i + 1
            if part == "*":
                break
            if part in ("/", ""):
                continue
            name, _, kind = part.partition("=")[0].partition(":")
            out.append((name.strip(), kind.strip()))
    return out


def dummy(kind, objects):
    """An argument of the signature's type: the busy objects, else the simplest value of the type."""
    for word, value in objects.items():
        if re.search(rf"\b{word}\b", kind):
            return value
    if "ArrayLike" in kind:
        return np.zeros(0, I32 if "int32" in kind else np.uint32 if "uint32" in kind else F32)
    for word, value in (("Sequence", []), ("Iterable", []), ("list", []), ("dict", {}), ("str", ""),
                        ("bool", False), ("SupportsInt", 0), ("int", 0), ("SupportsFloat", 0.0), ("float", 0.0)):
        if word in kind:
            return value
    return None


def entry_points(rig):
    """(name, callable, arguments) of every module function and method that takes the backend's scene manager or
    simulator, with the busy ones of OUTER."""
    manager = MANAGERS[rig.name]
    objects = {manager: rig.scenes["A"]}
    if rig.name == "optix":
        objects.update(Simulator=rig.simulators[1], OptiXContext=rig.backend.context)
    if rig.name == "vulkan":
        objects["VulkanContext"] = rig.backend.context
    owners = [(name, getattr(vorn_gpu, name)) for name in dir(vorn_gpu) if name.endswith(SUFFIXES[rig.name])]
    for cls in [type(rig.scenes["A"])] + ([vorn_gpu.Simulator] if rig.name == "optix" else []):
        owners += [(name, getattr(cls, name)) for name in dir(cls) if not name.startswith("_")]
    for name, function in owners:
        if not callable(function) or isinstance(function, type) or not function.__doc__:
            continue
        kinds = [kind for _, kind in parameters(function.__doc__)]
        if not any(re.search(rf"\b({manager}|Simulator)\b", kind) for kind in kinds):
            continue
        if rig.name == "optix" and any(re.search(r"(Embree|Vulkan)SceneManager", kind) for kind in kinds):
            continue
        yield name, function, [dummy(kind, objects) for kind in kinds]


@pytest.mark.parametrize("backend_name", backends(workflows.BACKENDS))
def test_every_entry_point_given_a_busy_object_is_refused(request, backend_name):
    """From OUTER's callable, every function and method of the module that takes OUTER's scene manager or
    simulator is refused as busy (an edit of the scene with its in-use refusal) before it reads an argument, but
    the QUERIES; OUTER's result stays its own."""
    rig = rig_of(request, backend_name)
    wrong, seen = [], []
    edit = f"^{rig.backend.label}: the scene cannot be changed while a ray query or workflow runs on it$"
    refusals = [busy("Simulator"), busy(MANAGERS[backend_name]), edit]

    def progress(*report):
        if seen:
            return
        for name, function, arguments in entry_points(rig):
            stem = next((name[:-len(s)] for s in SUFFIXES[backend_name] if name.endswith(s)), name)
            query = stem in QUERIES or f"{stem}@{backend_name}" in QUERIES
            seen.append(name)
            try:
                function(*arguments)
                outcome = None
            except Exception as error:  # noqa: BLE001 - any answer but a refusal is a query's own
                outcome = error
            refused = isinstance(outcome, RuntimeError) and any(re.match(r, str(outcome)) for r in refusals)
            if refused == query:
                wrong.append(f"{name}: {'refused' if refused else 'not refused'} ({outcome!r})")

    assert digest(outer_backward(rig, progress) if backend_name != "vulkan" else outer_brf(rig, progress)) == \
        outer_reference(rig, outer_backward if backend_name != "vulkan" else outer_brf)
    assert len(seen) > 40, seen
    assert not wrong, "\n".join(wrong)
