"""Running out of memory leaves the Vulkan backend whole. The hook of the test builds
(vorn_gpu._vulkan_fault_injection) refuses the k-th buffer creation, memory allocation, mapping or
acceleration-structure creation as a driver out of memory would, and counts the buffers alive.

Every such call that a build() or an image reaches is refused, one at a time, in each phase below. At every
point: a MemoryError that says what was being made (the mesh and its size, or the image), which call was
refused and for how many bytes; the scene as it was (a failed build leaves it unbuilt and the next build
makes it whole, a failed image leaves it built); the next image bitwise the image of a run without a fault;
and once the scene is released, the buffers alive are those alive before it was made. The coupled processes
and the microwave wavefront are faulted the same way: each refusal a MemoryError, the scene's temperatures
as before the call, the next run bitwise a run without a fault."""
import gc
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

import vorn_gpu
from result_checks import finding_under_refusal
from vulkan_scenes import icosphere_like

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "processes"))
import process_requests  # noqa: E402

faults = getattr(vorn_gpu, "_vulkan_fault_injection", None)
pytestmark = pytest.mark.skipif(faults is None, reason="needs the memory-call hook of a test build")

CALLS = ("create_buffer", "allocate_memory", "map_memory", "create_acceleration_structure")
SIZE = r"\([\d.]+ (bytes?|kB|MB|GB)\)"
REFUSED = rf"Vulkan: vk\w+(\(\w+\))?(BLAS|TLAS)? failed \(-\d\): [^;]+ {SIZE}"
BUILD_MESSAGE = re.compile(
    rf"^Vulkan: build\(\) of (mesh \d of 2 \(\d+ triangles, \d+ vertices\)|the top-level structure over 2 instances)"
    rf" ran out of memory: {REFUSED}; free memory or raise the process's address-space limit$")
IMAGE_MESSAGE = re.compile(
    rf"^Vulkan: simulate_backward\(\) of a \d+ x \d+ image \(1 band, 4 samples per pixel, a spectral table of 3 "
    rf"values\) ran out of memory: {REFUSED}; free memory or raise the process's address-space limit$")


def described(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.3, 0.4, 1.0]))
    scene.add_material(0, 0)
    ground = np.float32([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]])
    scene.add_instance(scene.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 0),
                       0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(*icosphere_like(), 0), 0.0, 0.0, 1.5)
    scene.set_emitter(0, np.float32([0.3, 0.2, 0.93]), 2)
    return scene


def image(scene, pixels):
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (0, 0, 8)
    scene.set_sensor(0, pixels, pixels, 4.0, 4.0, camera.ravel())
    return np.asarray(scene.simulate_backward(spp=4, max_depth=3)["payload"])


# phase: (what runs before the faulted step, the faulted step, the steps after it that give the result)
PHASES = {
    "first_build": (lambda s: None, lambda s: s.build(), lambda s: (s.build(), image(s, 8))[1]),
    "first_image": (lambda s: s.build(), lambda s: image(s, 8), lambda s: image(s, 8)),
    "larger_image": (lambda s: (s.build(), image(s, 4)), lambda s: image(s, 16), lambda s: image(s, 16)),
}


def reached(run):
    """The calls of each kind that run() makes (it must succeed)."""
    before = faults.call_counts()
    run()
    after = faults.call_counts()
    return {call: after[call] - before[call] for call in CALLS}


@pytest.mark.parametrize("phase", list(PHASES))
def test_every_refused_memory_call_leaves_the_scene_whole(context, trace_shader, phase):
    prepare, step, result = PHASES[phase]
    scene = described(context, trace_shader)
    prepare(scene)
    counts = reached(lambda: step(scene))
    want = result(scene)
    del scene
    gc.collect()
    alive = faults.live_memory()
    assert counts["allocate_memory"] > 0 and counts["map_memory"] > 0
    if phase == "first_build":
        assert counts["create_acceleration_structure"] == 3  # two meshes and the top level

    failures = []
    for call in CALLS:
        for k in range(counts[call]):
            point = f"{call} #{k + 1}"
            scene = described(context, trace_shader)
            prepare(scene)
            built = scene.is_built()
            pattern = BUILD_MESSAGE if phase == "first_build" else IMAGE_MESSAGE
            finding = finding_under_refusal(lambda: step(scene), lambda: faults.refuse_after(call, k),
                                            lambda: faults.refuse_after(call, -1), pattern.match)
            if finding is not None:
                failures.append(f"{point}: {finding}")
            if scene.is_built() != built:
                failures.append(f"{point}: is_built() {scene.is_built()} after the failure, {built} before")
            try:
                if not np.array_equal(result(scene), want):
                    failures.append(f"{point}: the next run differs from a run without a fault")
            except Exception as error:  # noqa: BLE001
                failures.append(f"{point}: the next run: {type(error).__name__}: {error}")
            del scene
            if faults.live_memory() != alive:  # what only a collection of cycles frees is freed too (one per
                gc.collect()                   # point would cost more than the runs in a process of many tests)
            if faults.live_memory() != alive:
                failures.append(f"{point}: the released scene leaves {faults.live_memory()}, not {alive}")
    assert not failures, f"{len(failures)} points:\n" + "\n".join(failures)


# --- the coupled processes and the microwave wavefront ------------------------------------------------------

def row_of_quads(context, trace_shader):
    """Four unit quads in a row (8 primitives) of one grey material, built, with temperatures of their own."""
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.upload_spectral_params(np.float32([0.2]))
    scene.add_material(0, 0)
    quad = np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    mesh = scene.add_mesh(quad, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), 0)
    for k in range(4):
        scene.add_instance(mesh, float(k), 0.0, 0.0, 1.0)
    scene.build()
    scene.set_primitive_temperatures(np.linspace(285.0, 295.0, 8, dtype=np.float32))
    return scene


def microwave_wavefront(scene):
    soil = np.tile(np.float32([280.0, 270.0, 0.1, 0.2]), 4)
    zeros = np.zeros(0, np.float32)
    return scene.run_microwave_wavefront(
        active_mode=False, max_depth=4, air_temperature=290.0, atmosphere_tau=0.01, soil_count=1, vegetation_count=0,
        trunk_count=0, response_table_size=4, origins=np.float32([[0.5, 0.5, 5, 0], [2.5, 0.5, 5, 0]]),
        directions=np.float32([[0, 0, -1, 0], [0.3, 0, -0.95, 0]]), material_map=np.zeros(1, np.int32),
        passive_soil_table=soil, active_soil_table=np.full(16, 0.05, np.float32),
        smooth_soil_table=np.full(8, 0.05, np.float32), vegetation_parameters=zeros, trunk_parameters=zeros,
        trunk_response_table=zeros, trunk_dihedral_scattering=zeros, dihedral_ground_table=np.zeros(8, np.float32),
        lut_info=np.zeros(0, np.uint32), mueller_lut=zeros, cosine_cdf=zeros, azimuth_cdf=zeros)


def coupled(process, request):
    def run(scene):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # three iterations do not converge, and say so
            return process(scene, {**request, "n_samples": 4, "max_iterations": 3})["payload"]
    return run


RUNS = {
    "energy_balance_process": coupled(vorn_gpu.execute_energy_balance_process_vulkan,
                                      process_requests.energy_request_for(8)),
    "photosynthesis_process_dynamic": coupled(vorn_gpu.execute_photosynthesis_process_dynamic_vulkan,
                                              process_requests.dynamic_request_for(8)),
    "microwave_wavefront": microwave_wavefront,
}


def flat_values(result):
    return [np.asarray(v) for v in (result.values() if isinstance(result, dict) else [result])]


@pytest.mark.parametrize("run", list(RUNS))
def test_every_refused_memory_call_of_a_run_leaves_the_scene_whole(context, trace_shader, run):
    step = RUNS[run]
    scene = row_of_quads(context, trace_shader)
    had = np.asarray(scene.get_primitive_temperatures())
    counts = reached(lambda: step(scene))
    want = flat_values(step(row_of_quads(context, trace_shader)))
    del scene
    gc.collect()
    alive = faults.live_memory()
    assert counts["allocate_memory"] > 0

    failures = []
    for call in CALLS:
        for k in range(counts[call]):
            point = f"{call} #{k + 1}"
            scene = row_of_quads(context, trace_shader)
            finding = finding_under_refusal(lambda: step(scene), lambda: faults.refuse_after(call, k),
                                            lambda: faults.refuse_after(call, -1),
                                            lambda text: "out of memory" in text and "std::bad_alloc" not in text)
            if finding is not None:
                failures.append(f"{point}: {finding}")
            if not np.array_equal(np.asarray(scene.get_primitive_temperatures()), had):
                failures.append(f"{point}: the failed run changed the scene's temperatures")
            try:
                got = flat_values(step(scene))
                if len(got) != len(want) or not all(np.array_equal(a, b) for a, b in zip(got, want)):
                    failures.append(f"{point}: the next run differs from a run without a fault")
            except Exception as error:  # noqa: BLE001
                failures.append(f"{point}: the next run: {type(error).__name__}: {error}")
            del scene
            if faults.live_memory() != alive:
                gc.collect()
            if faults.live_memory() != alive:
                failures.append(f"{point}: the released scene leaves {faults.live_memory()}, not {alive}")
    assert not failures, f"{len(failures)} points:\n" + "\n".join(failures)
