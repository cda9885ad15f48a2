"""Every OptiX workflow as a table entry of the device-fault tests (test_device_faults.py): the scene it runs
on, built once, and one run of it that is small or larger (more pixels, photons, cells, samples, pulses,
elements, bands or owners than the small one, on a larger scene where the size is the scene's); a resident
Turbid state's run builds its scene and domain itself, since a scene builds a domain once. A run returns its
whole result; the tests compare results value for value.

The scenes are small, so that a run takes milliseconds on the host-emulated device: the tests run each
workflow a few hundred times."""
import pathlib
import sys

import numpy as np

import vorn_gpu

TESTS = pathlib.Path(__file__).resolve().parents[1]
for folder in ("vulkan", "processes", "turbid", "backends"):
    if str(TESTS / folder) not in sys.path:
        sys.path.insert(0, str(TESTS / folder))
import backend_scenes  # noqa: E402
import process_requests  # noqa: E402
import turbid_scenes  # noqa: E402
from test_joint import joint_request  # noqa: E402
from turbid_fixtures import config, energy_contract  # noqa: E402

PTX_DIR = pathlib.Path(vorn_gpu.__file__).with_name("vorn_gpu_ptx")
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
NO_NORMALS = np.zeros((0, 3), np.float32)


def camera(height=20.0):
    m = np.eye(4, dtype=np.float32)
    m[:3, 3] = (0.0, 0.0, height)
    return m.reshape(16)


def quad(half, z=0.0):
    return np.array([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], np.float32)


def field(context, leaves=2, size=(4, 3)):
    """A 10 m ground (material 0, instance 0) under `leaves` leaf squares (material 1) at staggered heights;
    two bands, sun, sky and a nadir sensor of `size` pixels, with the per-primitive tables the element
    tracers read."""
    scene = vorn_gpu.SceneManager(context)
    scene.set_populate_primitive_soa(True)
    scene.set_num_bands(2)
    # ground albedo (2), sun (2), leaf reflectance and transmittance (2 + 2)
    scene.upload_spectral_params(np.float32([0.2, 0.3, 1.5, 2.5, 0.1, 0.4]))
    scene.add_material(0, 0)
    scene.add_material(0, 4)
    scene.add_instance(scene.add_mesh(quad(5.0), NO_NORMALS, QUAD, 0), 0.0, 0.0, 0.0)
    leaf = scene.add_mesh(quad(0.4), NO_NORMALS, QUAD, 1)
    for k in range(leaves):
        scene.add_instance(leaf, -2.0 + 1.3 * k, 0.5 * (k % 3) - 0.5, 0.5 + 0.3 * k)
    scene.set_emitter(0, np.float32([0.3, 0.1, 1.0]), 2)
    scene.set_sky(4)
    scene.set_sensor(0, size[0], size[1], 6.0, 6.0, camera())
    scene.build()
    return scene


def flat(result, path=""):
    """(path, value) of every number and array of a result, a dict walked in its order; the execution
    identity's texts and the Turbid state tokens (whose revisions count the runs) are left out."""
    if isinstance(result, dict):
        for key, value in result.items():
            if not str(key).endswith("token"):
                yield from flat(value, f"{path}/{key}")
    elif isinstance(result, (list, tuple)):
        for k, value in enumerate(result):
            yield from flat(value, f"{path}/{k}")
    elif isinstance(result, np.ndarray):
        yield path, result
    elif isinstance(result, (bool, int, float)):
        yield path, np.asarray(result)


def assert_same_result(got, want, what):
    """Bitwise the same values (NaN where NaN) under the same paths."""
    got, want = list(flat(got)), list(flat(want))
    assert [p for p, _ in got] == [p for p, _ in want], what
    for (p, a), (_, b) in zip(got, want):
        assert a.dtype == b.dtype and a.shape == b.shape, f"{what}: {p}"
        assert np.array_equal(a, b, equal_nan=a.dtype.kind == "f"), f"{what}: {p} differs"


class Workflow:
    """`scenes(context)` builds the (small, larger) scenes (or other state) once; `run(simulator, state,
    larger)` runs the workflow once on the state `scenes` returned."""

    def __init__(self, scenes, run):
        self.scenes, self.run = scenes, run


def two_fields(context, small=None, larger=None):
    return field(context, **(small or {})), field(context, **(larger or {}))


# --- optical workflows -------------------------------------------------------------------------------------


def render(simulator, scenes, larger):
    return simulator.simulate(scenes[larger], spp=3 if larger else 2, max_depth=3,
                              outputs=("radiance", "standard_error", "event_aov", "scattering_order"),
                              max_output_order=2)


def flux(simulator, scenes, larger):
    nx, ny, photons = (5, 4, 3000) if larger else (3, 2, 1000)
    return simulator.simulate_flux(scenes[larger], nx, ny, photons, 2, max_depth=4, decompose=True)


def forward(simulator, scenes, larger):
    nx, ny, photons = (4, 3, 3000) if larger else (2, 2, 1000)
    layers = np.float32([0.0, 0.6, 1.2, 2.5]) if larger else np.float32([0.0, 1.0, 2.5])
    views = np.float32([0, 0, 1, 0.5, 0, 0.8, 0, 0.5, 0.8]) if larger else np.float32([0, 0, 1])
    return simulator.simulate_forward(scenes[larger], nx, ny, layers, photons, 2, per_leaf=True,
                                      brf_directions=views, num_brf_dirs=len(views) // 3, prob_sun=0.7, max_depth=4,
                                      terrain_instance_id=0, track_incident=True, decompose=True)


def element_longwave(simulator, scenes, larger):
    return simulator.run_energy_balance(scenes[larger], band_type=1, n_samples=12 if larger else 8,
                                        sky_lw_radiance=100.0, sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=0.95)


def element_shortwave(simulator, scenes, larger):
    scene = scenes[larger]
    primitives = len(scene.get_primitive_areas())
    bands = 2
    optics = np.linspace(0.05, 0.4, bands * primitives, dtype=np.float32)
    one = simulator.run_energy_balance(scene, band_type=0, n_samples=8, sun_irradiance=500.0,
                                       sky_diffuse_radiance=30.0, sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=0.95,
                                       sw_albedos=optics[:primitives])
    many = simulator.run_energy_balance_multiband(
        scene, bands, n_samples=12 if larger else 8, max_depth=3, sun_irradiance=np.float32([500.0, 300.0]),
        sky_diffuse_radiance=np.float32([30.0, 20.0]), sun_dir_x=0.3, sun_dir_y=0.1, sun_dir_z=0.95,
        sw_reflectance=optics, sw_back_reflectance=optics * 0.9, sw_transmittance=optics * 0.5)
    return one, many


def turbid_leaf_scenes(context):
    def box():
        scene = vorn_gpu.SceneManager(context)
        scene.set_populate_primitive_soa(True)
        return backend_scenes.leaf_box(scene)
    return box(), box()


def turbid_leaf(simulator, scenes, larger):
    n = 5 if larger else 2
    rng = np.random.default_rng(5)
    points = np.column_stack([rng.uniform(-0.3, 0.3, n), rng.uniform(-0.3, 0.3, n), rng.uniform(0.2, 0.9, n)])
    normals = np.tile(np.float32([0, 0, 1]), (n, 1))
    args = backend_scenes.leaf_samples(points.astype(np.float32), normals, explicit_lists=larger)
    light = backend_scenes.leaf_light()
    for key in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance"):
        light[key] = light[key][None, :]
    light.update(instance_lw_radiance=np.float32([120.0, 95.0]), instance_emissivity=np.float32([0.95, 0.9]))
    return simulator.run_turbid_leaf_rrt(scenes[larger], **args, **light, rays_per_sample=6 if larger else 4,
                                         max_depth=3, sun_dir_x=0.3, sun_dir_y=-0.2, sun_dir_z=0.93)


def lidar(simulator, scenes, larger):
    pulses = 4 if larger else 2
    origins = (np.float32([0.0, 0.0, 5.0]) + np.float32([0.3, 0.0, 0.0]) * np.arange(pulses)[:, None]).ravel()
    directions = np.tile(np.float32([0.05, 0.0, -1.0]), pulses)
    waveform = simulator.simulate_lidar(scenes[larger], origins, directions, pulses, beam_samples_per_dim=3,
                                        range_resolution=0.1 if larger else 0.2, max_range=10.0, num_wavelengths=1)
    direct = simulator.simulate_lidar(scenes[larger], origins, directions, pulses, beam_samples_per_dim=2,
                                      max_range=10.0, direct_mode=True)
    return waveform, direct


# --- microwave -------------------------------------------------------------------------------------------


def soil():
    return np.array([0.3, 0.2, 0.25, 0.1, 1.0, 2.0, 0.0, 295.0, 285.0, 0.0, 0.01, 0.04], np.float32)[None, :]


def microwave_scenes(context):
    return field(context, size=(3, 2)), field(context, leaves=3, size=(5, 4))


def passive_microwave(simulator, scenes, larger):
    return simulator.simulate_microwave(scenes[larger], frequency=1.4e9, n_channels=4 if larger else 2, spp=2,
                                        max_depth=2, atm_tau=0.1, mw_soil_params=soil(),
                                        material_map=np.int32([0, 0]))


def active_microwave(simulator, scenes, larger):
    return simulator.simulate_active_microwave(scenes[larger], frequency=1.4e9, n_channels=4, spp=3 if larger else 2,
                                               atm_tau=0.0, mw_soil_params=soil(), material_map=np.int32([0, 0]))


# --- plant processes ---------------------------------------------------------------------------------------


def rows(context, count):
    scene = vorn_gpu.SceneManager(context)
    scene.set_populate_primitive_soa(True)
    scene.add_material(0, 0)
    scene.upload_spectral_params([0.2])
    mesh = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32), NO_NORMALS, QUAD, 0)
    for k in range(count):
        scene.add_instance(mesh, float(k), 0.0, 0.0, 1.0)
    scene.build()
    return scene


def no_scenes(context):
    return None, None


def repeat_rows(request, times):
    return {k: (np.concatenate([v] * times) if isinstance(v, np.ndarray) and v.ndim >= 1 and len(v) == 2 else v)
            for k, v in request.items()}


def solve_physiology(simulator, scenes, larger):
    request = process_requests.add_dynamic_energy_balance(process_requests.physiology_request())
    return vorn_gpu.solve_physiology_optix(simulator, repeat_rows(request, 3) if larger else request)


def static_photosynthesis(simulator, scenes, larger):
    request = process_requests.static_request()
    if larger:
        for key in ("absorbed_top", "absorbed_bottom", "absorbed_direct"):
            request[key] = np.concatenate([request[key]] * 2)
        for key in ("sunlit_fraction", "material_ids", "temperature_sunlit", "temperature_shaded"):
            request[key] = np.concatenate([request[key]] * 2)
    return vorn_gpu.execute_photosynthesis_process_static_optix(simulator, request)


def process_rows(context):
    return rows(context, 2), rows(context, 4)


def dynamic_photosynthesis(simulator, scenes, larger):
    n = 2 * (4 if larger else 2)  # two triangles per quad
    request = process_requests.dynamic_request_for(n)
    request.update(max_iterations=3, physiology_max_iterations=20, n_samples=4)
    return vorn_gpu.execute_photosynthesis_process_dynamic_optix(simulator, scenes[larger], request)


def energy_balance_process(simulator, scenes, larger):
    n = 2 * (4 if larger else 2)
    request = process_requests.energy_request_for(n, np.arange(n) % 2)
    request.update(max_iterations=3, n_samples=4)
    return vorn_gpu.execute_energy_balance_process_optix(simulator, scenes[larger], request)


def finalize_sif(simulator, scenes, larger):
    request = process_requests.sif_finalize_request()
    if larger:
        for key in ("absorbed_top", "absorbed_bottom", "material_ids"):
            request[key] = np.concatenate([request[key]] * 2)
    return vorn_gpu.finalize_sif_process_optix(simulator, request)


def assemble_sif(simulator, scenes, larger):
    request = process_requests.sif_assembly_request()
    if larger:
        for key in ("positions", "normals", "instance_ids"):
            request[key] = np.concatenate([request[key]] * 2)
        for key in ("source", "direct_source"):
            request[key] = np.concatenate([request[key]] * 2, axis=1)
    return vorn_gpu.assemble_sif_source_optix(simulator, request)


# --- the resident Turbid executors ----------------------------------------------------------------------------


class TurbidState:
    """A scene with a resident Turbid domain of `budget` samples."""

    def __init__(self, context, budget):
        self.scene = vorn_gpu.SceneManager(context)
        self.scene.set_populate_primitive_soa(True)
        request = turbid_scenes.turbid_scene(self.scene, "crown")
        program = str(PTX_DIR / "turbid_sampling.ptx")
        batch = [{"request": request, "config": config(sample_budget=budget, seed=7)}]
        built = vorn_gpu._build_turbid_domains_optix(context, self.scene, program, batch)[0]
        self.domain, self.samples = built["domain_id"], built["sample_count"]

    def execute(self, simulator, process, contract):
        return getattr(vorn_gpu, f"_execute_turbid_{process}_optix")(simulator, self.scene, self.domain, contract)


def turbid_states(context):
    return TurbidState(context, 24), TurbidState(context, 40)


# Each stage reads the state of the one before, which a run of that stage replaces: a run of a later stage
# runs the stages before it too.
def turbid_radiation(simulator, states, larger):
    wavelengths = (450.0, 550.0, 650.0) if larger else (450.0, 650.0)
    contract = turbid_scenes.radiation_contract(seed=3, wavelengths=wavelengths, rays=3 if larger else 2)
    return states[larger].execute(simulator, "radiation_field", contract)


def turbid_static_physiology(simulator, states, larger):
    radiation = turbid_radiation(simulator, states, larger)
    contract = turbid_scenes.physiology_contract(radiation["state_token"])
    return radiation, states[larger].execute(simulator, "static_physiology", contract)


def turbid_energy_balance(simulator, states, larger):
    radiation, static = turbid_static_physiology(simulator, states, larger)
    contract = energy_contract(static["state_token"], rays_per_sample=2, max_depth=2, max_iterations=3)
    return radiation, static, states[larger].execute(simulator, "energy_balance", contract)


def context_twice(context):
    return context, context


def turbid_state_field(simulator, contexts, larger):
    """A resident Turbid domain sampled and uploaded on a scene of its own, a state uploaded to it and reduced,
    and a field built on it and looked up: the scene's resident paths, which need no simulator."""
    from test_turbid_fields import BUDGET, CHANNELS, random_state
    turbid = TurbidState(contexts[larger], 40 if larger else 24)
    rng = np.random.default_rng(4)
    token = vorn_gpu._build_turbid_state_optix(turbid.scene, turbid.domain, random_state(rng, turbid.samples))
    groups = vorn_gpu._aggregate_turbid_state_optix(turbid.scene, token, ["temperature", "an"], "components", None)
    field = vorn_gpu._build_turbid_field_optix(turbid.scene, token, CHANNELS, BUDGET)
    samples = vorn_gpu._debug_turbid_domain_samples_optix(turbid.scene, turbid.domain)
    points, normals = (np.ascontiguousarray(samples[key][::4], np.float32) for key in ("position", "normal"))
    return groups, [vorn_gpu._lookup_turbid_field_optix(turbid.scene, field, points, normals, kind)
                    for kind in CHANNELS]


def joint_scenes(context):
    program = str(PTX_DIR / "turbid_sampling.ptx")

    def canopy(owners):
        scene = vorn_gpu.SceneManager(context)
        scene.set_populate_primitive_soa(True)
        domain = turbid_scenes.joint_canopy(
            scene, lambda s, batch: vorn_gpu._build_turbid_domains_optix(context, s, program, batch), owners=owners,
            budget=24)
        return scene, domain["domain_id"], owners
    return canopy(1), canopy(2)


def joint_thermo_physiology(simulator, scenes, larger):
    scene, domain, owners = scenes[larger]
    elements = [turbid_scenes.turbid_owner(domain, k, absorbed_shortwave_sunlit=250.0, absorbed_shortwave_shaded=40.0,
                                           sensible_derivative=30.0) for k in range(owners)]
    elements.append({"representation": 0, "local": 12 * owners, "absorbed_shortwave_sunlit": 300.0,
                     "absorbed_shortwave_shaded": 300.0})
    request = joint_request(elements, sky_lw_radiance=100.0, rays_per_element=4, max_depth=2, max_iterations=3)
    return vorn_gpu._execute_joint_thermo_physiology_optix(simulator, scene, request)


WORKFLOWS = {
    "render": Workflow(lambda c: two_fields(c, dict(size=(4, 3)), dict(leaves=3, size=(7, 5))), render),
    "flux": Workflow(lambda c: two_fields(c, dict(), dict(leaves=3)), flux),
    "forward": Workflow(lambda c: two_fields(c, dict(), dict(leaves=3)), forward),
    "element_longwave": Workflow(lambda c: two_fields(c, dict(), dict(leaves=4)), element_longwave),
    "element_shortwave": Workflow(lambda c: two_fields(c, dict(), dict(leaves=4)), element_shortwave),
    "turbid_leaf": Workflow(turbid_leaf_scenes, turbid_leaf),
    "lidar": Workflow(lambda c: two_fields(c, dict(), dict(leaves=3)), lidar),
    "passive_microwave": Workflow(microwave_scenes, passive_microwave),
    "active_microwave": Workflow(microwave_scenes, active_microwave),
    "solve_physiology_optix": Workflow(no_scenes, solve_physiology),
    "execute_photosynthesis_process_static_optix": Workflow(no_scenes, static_photosynthesis),
    "execute_photosynthesis_process_dynamic_optix": Workflow(process_rows, dynamic_photosynthesis),
    "execute_energy_balance_process_optix": Workflow(process_rows, energy_balance_process),
    "finalize_sif_process_optix": Workflow(no_scenes, finalize_sif),
    "assemble_sif_source_optix": Workflow(no_scenes, assemble_sif),
    "_build_turbid_state_optix": Workflow(context_twice, turbid_state_field),
    "_execute_turbid_radiation_field_optix": Workflow(turbid_states, turbid_radiation),
    "_execute_turbid_static_physiology_optix": Workflow(turbid_states, turbid_static_physiology),
    "_execute_turbid_energy_balance_optix": Workflow(turbid_states, turbid_energy_balance),
    "_execute_joint_thermo_physiology_optix": Workflow(joint_scenes, joint_thermo_physiology),
}
