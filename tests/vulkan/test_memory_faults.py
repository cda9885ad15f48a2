"""Running out of memory leaves the Vulkan backend whole. The hook of the test builds
(vorn_gpu._vulkan_fault_injection) refuses the k-th buffer creation, memory allocation, mapping or
acceleration-structure creation as a driver out of memory would, and counts the buffers alive.

Every such call that a build() or an image reaches is refused, one at a time, in each phase below. At every
point: a MemoryError that says what was being made (the mesh and its size, or the image), which call was
refused and for how many bytes; the scene as it was (a failed build leaves it unbuilt and the next build
makes it whole, a failed image leaves it built); the next image bitwise the image of a run without a fault;
and once the scene is released, the buffers alive are those alive before it was made."""
import gc
import re

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import icosphere_like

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
            faults.refuse_after(call, k)
            try:
                step(scene)
            except MemoryError as error:
                pattern = BUILD_MESSAGE if phase == "first_build" else IMAGE_MESSAGE
                if not pattern.match(str(error)):
                    failures.append(f"{point}: unclear message {str(error)!r}")
            except Exception as error:  # noqa: BLE001 - every other way to fail is a finding
                failures.append(f"{point}: {type(error).__name__}: {error}")
            else:
                failures.append(f"{point}: no error")
            finally:
                faults.refuse_after(call, -1)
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
