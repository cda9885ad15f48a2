"""Every device program the module loads is checked before a driver sees it. Each entry point that loads
a program (the trace shader, each workflow's program from the trace shader's directory, the Turbid
sampling program) is handed, in the program's place, every other installed program, a truncated copy,
random words behind the SPIR-V magic number, a directory, a FIFO and a symbolic link to each of these. It
must refuse every one with an error naming the file, the validation layer must stay silent (nothing
reached it), and the program itself must then run. The OptiX device programs (the Simulator's PTX
directory, the Turbid sampling program) are held to the same table on the emulated device of the test
builds; without one, the C++ tests PtxFiles and OptixTurbidSampling hold their readers to it."""
import os
import pathlib
import re
import shutil
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "optix"))
import process_requests  # noqa: E402
from optix_fixtures import PTX_DIR, needs_device  # noqa: E402
from test_joint import joint_request  # noqa: E402
from turbid_fixtures import cube_request, energy_contract  # noqa: E402
from turbid_scenes import (ResidentDomain, joint_canopy, physiology_contract, radiation_contract,  # noqa: E402
                           turbid_owner, turbid_scene)
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES  # noqa: E402

F32 = np.float32
I32 = np.int32
MAGIC = (0x07230203).to_bytes(4, "little")
CAMERA = np.array([1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 5, 0, 0, 0, 1], F32)
FIELD_CHANNELS = {"source": "temperature", "direct": "an", "diffuse": "gs"}
BUDGET = 10**7


class Setup:
    """What a loader's set-up gets: the context, a new scene manager over the spoiled copy's trace shader
    and the sampling program to pass."""

    def __init__(self, context, trace_shader, artifact):
        self.context, self.trace_shader, self.artifact = context, trace_shader, artifact
        self.scene = vorn_gpu.VulkanSceneManager(context, trace_shader)

    def build_domains(self, scene, batch):
        return vorn_gpu._build_turbid_domains_vulkan(self.context, scene, self.artifact, batch)


# --- how each entry point reaches its program: a set-up that returns the call ------------------------

def plane(scene, bands=1, build=True):
    """A unit quad of reflectance 0.3 in every band under a sun, seen by a one-pixel camera."""
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.concatenate([np.full(bands, 0.3, F32), np.full(bands, 1.0, F32)]))
    scene.add_material(0, 0)
    normals = np.tile(F32([0, 0, 1]), (4, 1))
    scene.add_instance(scene.add_mesh(UNIT_QUAD_VERTICES, normals, UNIT_QUAD_INDICES, 0), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.array([0.6, 0.0, 0.8], F32), bands)
    scene.set_sensor(0, 1, 1, 1.0, 1.0, CAMERA)
    if build:
        scene.build()
    return scene


def on_plane(run, bands=1):
    def setup(s):
        plane(s.scene, bands)
        return lambda: run(s.scene)
    return setup


def trace(s):
    plane(s.scene, build=False)  # build makes the trace pipeline
    return lambda: (s.scene.build(), s.scene.trace_closest([[0.5, 0.5, 1.0]], [[0, 0, -1.0]]))


def backward(bands):
    return on_plane(lambda scene: scene.simulate_backward(spp=1, max_depth=1), bands)


def microwave(scene):
    zeros = np.zeros(0, F32)
    return scene.run_microwave_wavefront(
        active_mode=False, max_depth=1, air_temperature=290.0, atmosphere_tau=0.01, soil_count=1,
        vegetation_count=0, trunk_count=0, response_table_size=4, origins=np.array([[0.5, 0.5, 5, 0]], F32),
        directions=np.array([[0, 0, -1, 0]], F32), material_map=np.zeros(1, I32),
        passive_soil_table=np.zeros(16, F32), active_soil_table=np.zeros(16, F32), smooth_soil_table=np.zeros(8, F32),
        vegetation_parameters=zeros, trunk_parameters=zeros, trunk_response_table=zeros,
        trunk_dihedral_scattering=zeros, dihedral_ground_table=np.zeros(8, F32), lut_info=np.zeros(0, np.uint32),
        mueller_lut=zeros, cosine_cdf=zeros, azimuth_cdf=zeros)


def leaf_rrt(s):
    scene = s.scene
    scene.upload_spectral_params(np.array([0.1, 0.1, 0.4], F32))
    scene.add_material(0, 0)
    crown = vorn_gpu.make_sphere(0.5, [0.5, 0.5, 0.5], 1)  # a medium's boundary is closed
    scene.add_instance(scene.add_mesh(crown["vertices"], NO_NORMALS, crown["indices"], 0), 0.0, 0.0, 0.0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    scene.build()
    return lambda: scene.run_turbid_leaf_rrt_gpu(
        positions=np.array([[0.5, 0.5, 0.1]], F32), normals=np.array([[0, 0, 1]], F32), medium_ids=np.zeros(1, I32),
        instance_ids=np.zeros(1, I32), active_medium_offsets=np.arange(2, dtype=I32),
        active_medium_ids=np.zeros(1, I32), active_instance_ids=np.zeros(1, I32), n_bands=1, rays_per_sample=2,
        sun_irradiance=np.array([800.0], F32), sky_diffuse_radiance=np.array([30.0], F32),
        medium_reflectance=np.array([0.1], F32), medium_back_reflectance=np.array([0.1], F32),
        medium_transmittance=np.array([0.4], F32), instance_lw_radiance=np.zeros(0, F32),
        instance_emissivity=np.zeros(0, F32), sun_dir_x=0.3, sun_dir_y=0.0, sun_dir_z=1.0)


def one_shot(function, request):
    return lambda s: lambda: function(s.scene, request())


def energy_process(s):
    plane(s.scene)
    return lambda: vorn_gpu.execute_energy_balance_process_vulkan(s.scene, process_requests.energy_request_for(2))


def turbid(step):
    """A sparse leaf cube with its resident domain; `step` runs its chain of processes up to one."""
    def setup(s):
        backend = ResidentDomain("vulkan", s.scene, turbid_scene(s.scene, "transparent"), 16,
                                 lambda batch: s.build_domains(s.scene, batch))
        return lambda: step(backend)
    return setup


def radiation(backend):
    return backend.run("radiation_field", radiation_contract(rays=2))


def static(backend):
    return backend.run("static_physiology", physiology_contract(radiation(backend)["state_token"]))


def energy(backend):
    return backend.run("energy_balance", energy_contract(static(backend)["state_token"], rays_per_sample=2,
                                                         max_iterations=2))


def field(backend):
    return vorn_gpu._build_turbid_field_vulkan(backend.scene, static(backend)["state_token"], FIELD_CHANNELS, BUDGET)


def lookup(backend):
    samples = vorn_gpu._debug_turbid_domain_samples_vulkan(backend.scene, backend.domain["domain_id"])
    return vorn_gpu._lookup_turbid_field_vulkan(backend.scene, field(backend), samples["position"][:1],
                                                samples["normal"][:1], "source")


def thermal_source(backend):
    return vorn_gpu._build_turbid_thermal_source_vulkan(backend.scene, static(backend)["state_token"],
                                                        np.array([10000.0], F32), np.array([0.98], F32), BUDGET)


def joint(s):
    domain = joint_canopy(s.scene, s.build_domains, owners=1, budget=16)
    request = joint_request([turbid_owner(domain["domain_id"], 0), {"representation": 0, "local": 12}],
                            max_iterations=2)
    return lambda: vorn_gpu._execute_joint_thermo_physiology_vulkan(s.scene, request)


def sampling(s):
    return lambda: vorn_gpu._debug_turbid_samples_vulkan(s.context, s.scene, s.artifact, cube_request(), "preview",
                                                         7, 16)


LOADERS = {
    "trace_closest.spv": trace,
    "backward_optical_4.spv": backward(1),
    "backward_optical_8.spv": backward(5),
    "backward_optical_16.spv": backward(9),
    "backward_optical_32.spv": backward(17),
    "backward_optical_64.spv": backward(33),
    "backward_optical_128.spv": backward(65),
    "forward_flux.spv": on_plane(lambda scene: scene.simulate_flux(1, 1, 16, 1)),
    "energy_balance.spv": on_plane(lambda scene: scene.run_energy_balance_gpu(
        0, 2, 500.0, 20.0, 0.0, 0.3, 0.1, 1.0, True, np.full(2, 0.2, F32))),
    "lidar.spv": on_plane(lambda scene: scene.simulate_lidar(np.array([0.5, 0.5, 5], F32), np.array([0, 0, -1], F32),
                                                             1, beam_samples_per_dim=1)),
    "microwave_wavefront.spv": on_plane(microwave),
    "turbid_leaf_rrt.spv": leaf_rrt,
    "physiology.spv": one_shot(vorn_gpu.solve_physiology_vulkan, process_requests.physiology_request),
    "photosynthesis_process.spv": one_shot(vorn_gpu.execute_photosynthesis_process_static_vulkan,
                                           process_requests.static_request),
    "sif_process.spv": one_shot(vorn_gpu.finalize_sif_process_vulkan, process_requests.sif_finalize_request),
    "sif_source_assembly.spv": one_shot(vorn_gpu.assemble_sif_source_vulkan, process_requests.sif_assembly_request),
    "energy_balance_process.spv": energy_process,
    "turbid_radiation_assemble.spv": turbid(radiation),
    "turbid_state.spv": turbid(static),
    "turbid_physiology_assemble.spv": turbid(static),
    "turbid_energy_balance_assemble.spv": turbid(energy),
    "turbid_field_assemble.spv": turbid(field),
    "turbid_field_lookup.spv": turbid(lookup),
    "turbid_observation_source.spv": turbid(thermal_source),
    "joint_thermo_physiology.spv": joint,
    "turbid_sampling.spv": sampling,
}


# --- the OptiX programs: the Simulator's PTX directory and the Turbid sampling program -------------

class OptixSetup:
    """A Simulator over the spoiled copy of the PTX directory, a new OptiX scene manager and the sampling
    program to pass."""

    def __init__(self, context, ptx_dir, artifact):
        self.context, self.artifact = context, artifact
        self.simulator = vorn_gpu.Simulator(context, ptx_dir)
        self.scene = vorn_gpu.SceneManager(context)
        self.scene.set_populate_primitive_soa(True)  # the instance tables the element tracer reads


def on_optix_plane(run):
    def setup(s):
        plane(s.scene)
        return lambda: run(s.simulator, s.scene)
    return setup


MW_SOIL = np.array([[0.3, 0.2, 0.25, 0.1, 1.0, 2.0, 0.0, 295.0, 285.0, 0.0, 0.01, 0.04]], F32)
MICROWAVE = dict(frequency=1.4e9, n_channels=4, spp=1, atm_tau=0.0, mw_soil_params=MW_SOIL, material_map=np.int32([0]))
MAIN_PIPELINE = lambda s: s.simulator.init  # noqa: E731

OPTIX_LOADERS = {
    "raygen_backward.ptx": MAIN_PIPELINE,
    "raygen_forward.ptx": MAIN_PIPELINE,
    "raygen_flux.ptx": MAIN_PIPELINE,
    "closesthit.ptx": MAIN_PIPELINE,
    "miss.ptx": MAIN_PIPELINE,
    "raygen_lidar.ptx": on_optix_plane(lambda sim, scene: sim.simulate_lidar(
        scene, np.array([0.5, 0.5, 5], F32), np.array([0, 0, -1], F32), 1, beam_samples_per_dim=1)),
    "raygen_eb_rrt.ptx": on_optix_plane(lambda sim, scene: sim.run_energy_balance(
        scene, 0, 2, 500.0, 20.0, 0.0, 0.3, 0.1, 1.0, True, np.full(2, 0.2, F32))),
    "raygen_passive.ptx": on_optix_plane(lambda sim, scene: sim.simulate_microwave(scene, max_depth=1, **MICROWAVE)),
    "closesthit_mw.ptx": on_optix_plane(lambda sim, scene: sim.simulate_microwave(scene, max_depth=1, **MICROWAVE)),
    "miss_mw.ptx": on_optix_plane(lambda sim, scene: sim.simulate_microwave(scene, max_depth=1, **MICROWAVE)),
    "raygen_active.ptx": on_optix_plane(lambda sim, scene: sim.simulate_active_microwave(scene, **MICROWAVE)),
    "turbid_sampling.ptx": lambda s: lambda: vorn_gpu._debug_turbid_samples_optix(
        s.context, s.scene, s.artifact, cube_request(), "preview", 7, 16),
}


# --- the wrong files -------------------------------------------------------------------------------

def wrong_files(folder, name):
    """(label, kind, bytes) of every file that is not the program `name` of `folder`; kind is "bytes",
    "directory" or "fifo"."""
    good = (folder / name).read_bytes()
    noise = np.random.default_rng(len(name)).integers(0, 256, len(good) - 4, dtype=np.uint8).tobytes()
    installed = [(p.name, "bytes", p.read_bytes()) for p in sorted(folder.glob("*" + pathlib.Path(name).suffix))
                 if p.name != name]
    return installed + [("truncated", "bytes", good[:len(good) // 8 * 4]), ("random words", "bytes", MAGIC + noise),
                        ("directory", "directory", b""), ("fifo", "fifo", b"")]


def remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()


def put(path, kind, content):
    remove(path)
    if kind == "bytes":
        path.write_bytes(content)
    elif kind == "directory":
        path.mkdir()
    else:
        os.mkfifo(path)


def refusals(installed, target, run, elsewhere):
    """What is wrong with the answers of run() to every wrong file put at `target` (the copy of the program
    of that name in `installed`), directly and through a symbolic link: each must be refused with a
    RuntimeError naming the file. The program itself is put back at the end and must run."""
    good = target.read_bytes()
    names_the_file = re.escape(str(target)) + "|'" + re.escape(target.stem) + "'"  # path, or pinned kernel name
    failures = []
    for label, kind, content in wrong_files(installed, target.name):
        for linked in (False, True):
            if linked:
                put(elsewhere / label, kind, content)
                remove(target)
                target.symlink_to(elsewhere / label)
            else:
                put(target, kind, content)
            case = ("link to " if linked else "") + label
            try:
                run()
            except RuntimeError as error:
                if not re.search(names_the_file, str(error)):
                    failures.append(f"{case}: {error}")
            else:
                failures.append(f"{case}: accepted")
    put(target, "bytes", good)
    run()
    return failures


def test_every_installed_program_has_a_loader(shader_dir):
    assert sorted(LOADERS) == sorted(p.name for p in shader_dir.glob("*.spv"))
    if PTX_DIR.is_dir():
        assert sorted(OPTIX_LOADERS) == sorted(p.name for p in PTX_DIR.glob("*.ptx"))


@pytest.mark.parametrize("name", list(LOADERS))
def test_every_file_but_the_program_is_refused_before_the_driver(name, context, shader_dir, tmp_path):
    programs = tmp_path / "programs"
    shutil.copytree(shader_dir, programs)
    (tmp_path / "elsewhere").mkdir()
    target = programs / name
    # The sampling program is the one file a caller names; the others come from the trace shader's folder.
    artifact = target if name == "turbid_sampling.spv" else shader_dir / "turbid_sampling.spv"
    # The set-up runs with the program in place; a refused program leaves no pipeline behind, so the same
    # call reaches the file again in every case.
    run = LOADERS[name](Setup(context, str(programs / "trace_closest.spv"), str(artifact)))
    failures = refusals(shader_dir, target, run, tmp_path / "elsewhere")
    assert not failures, "\n".join(failures)


@needs_device
@pytest.mark.parametrize("name", list(OPTIX_LOADERS))
def test_every_file_but_the_ptx_program_is_refused_before_the_driver(name, tmp_path):
    """The OptiX device programs, on the emulated device of the test builds (or an NVIDIA device)."""
    programs = tmp_path / "programs"
    shutil.copytree(PTX_DIR, programs)
    (tmp_path / "elsewhere").mkdir()
    target = programs / name
    artifact = target if name == "turbid_sampling.ptx" else PTX_DIR / "turbid_sampling.ptx"
    run = OPTIX_LOADERS[name](OptixSetup(vorn_gpu.OptiXContext(), str(programs), str(artifact)))
    failures = refusals(PTX_DIR, target, run, tmp_path / "elsewhere")
    assert not failures, "\n".join(failures)
