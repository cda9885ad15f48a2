"""A refit_ias() that runs out of memory, and the first run after a refit, leave the scene whole on every
backend. The hooks of the test builds refuse, one at a time, each allocation of the CPU scenes' Embree devices,
each Vulkan memory call of each kind and each allocation of the emulated OptiX device that a refit and the
image after it make, for a leaf moved (an instance update) and for a ground tile moved (its seams welded
again). At every point: a MemoryError that says what ran out (and, from a refit, that refit_ias() did); a
failed refit leaves the scene as it was before (built, and the next image bitwise that of the scene never
moved) or unbuilt, runs refused saying that refit_ias() traces it again, and a refit with room then gives
the moved scene; a failed image leaves the refitted scene built; the image after is bitwise that of a run
without a fault; and once the scene is released, the backend holds the memory it held before.

Before: a CPU refit that Embree stopped left the scene built over an empty top-level scene; a failed OptiX
refit left a scene that refit_ias() itself refused."""
import gc

import numpy as np
import pytest

import vorn_gpu
import workflows
from backend_scenes import nadir_camera, quad, sun_at

F32 = np.float32
TABLE = F32([0.3, 0.45, 0.4, 0.1, 1.0, 0.2])  # ground | leaf front, back, transmittance | sun | sky
LEAF_MOVE = F32([1, 0, 0, 0.2, 0, 1, 0, -0.1, 0, 0, 1, 0.05])
TILE_MOVE = F32([1, 0, 0, 1.0, 0, 1, 0, 0, 0, 0, 1, 0.02])  # the second tile, lifted off its seam


class Faults:
    """One backend's hook: the kinds of call it refuses, how many of each a step makes, and what it holds."""

    def __init__(self, name):
        self.name = name
        self.hook = {"embree": getattr(vorn_gpu, "_embree_fault_injection", None),
                     "vulkan": getattr(vorn_gpu, "_vulkan_fault_injection", None),
                     "optix": getattr(vorn_gpu, "_emulated_device", None)}[name]
        if self.hook is None:
            pytest.skip("needs the fault hook of a test build")
        self.kinds = ("create_buffer", "allocate_memory", "map_memory", "create_acceleration_structure") \
            if name == "vulkan" else ("allocation",)

    def counts(self):
        if self.name == "embree":
            return {"allocation": self.hook.allocation_count()}
        if self.name == "vulkan":
            return self.hook.call_counts()
        return {"allocation": self.hook.memory_statistics()["allocations"]}

    def refuse(self, kind, successes):
        if self.name == "embree":
            self.hook.refuse_allocation_after(successes)
        elif self.name == "vulkan":
            self.hook.refuse_after(kind, successes)
        else:
            self.hook.fail_allocation_after(successes)

    def held(self):
        if self.name == "embree":
            return self.hook.held_bytes()
        if self.name == "vulkan":
            return self.hook.live_memory()
        memory = self.hook.memory_statistics()
        return memory["live_allocations"], memory["live_bytes"]


def described(backend):
    """Two ground tiles that meet at a seam and two leaves of one mesh above them, built and imaged once."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(TABLE)
    ground = scene.add_material(0, 0)
    leaf = scene.add_material(13, 1, [0.5, 0.5])
    tile = scene.add_mesh(*quad(0.0, 0.0, 1.0, 2.0), ground)
    scene.add_instance(tile, 0.0, 0.0, 0.0)
    scene.add_instance(tile, 1.0, 0.0, 0.0)
    blade = scene.add_mesh(*quad(0.3, 0.3, 0.8, 0.7, 0.4), leaf)
    scene.add_instance(blade, 0.0, 0.0, 0.0)
    scene.add_instance(blade, 0.8, 0.9, 0.1)
    scene.set_emitter(0, sun_at(25.0, 40.0), 4)
    scene.set_sky(5)
    scene.set_sensor(0, 8, 8, 2.0, 2.0, nadir_camera(1.0, 1.0, 5.0))
    scene.build()
    return scene


def image(backend, scene):
    return np.asarray(backend.backward(scene, spp=2, max_depth=3, outputs=("radiance",))["payload"])


def refit_and_image(backend, scene):
    """refit_ias() and, when it passes, the image after it: the refit's MemoryError text (None when it passed)
    and the first MemoryError text of the two (None when both passed)."""
    try:
        scene.refit_ias()
    except MemoryError as error:
        return str(error), str(error)
    try:
        image(backend, scene)
    except MemoryError as error:
        return None, str(error)
    return None, None


def findings_after(backend, scene, refit_failed, before, want):
    """What is wrong with the scene a faulted refit and image left, and with a refit and image with room after."""
    found = []
    if refit_failed is not None and scene.is_built():
        if not np.array_equal(image(backend, scene), before):
            found.append("the failed refit changed what the scene traces")
        scene.refit_ias()
    elif refit_failed is not None:
        try:
            image(backend, scene)
            found.append("the scene the failed refit left unbuilt ran")
        except RuntimeError as refusal:
            if "refit_ias()" not in str(refusal):
                found.append(f"the refusal {str(refusal)!r} does not name refit_ias()")
        scene.refit_ias()
    if not np.array_equal(image(backend, scene), want):
        found.append("the next image differs from a run without a fault")
    return found


@pytest.mark.parametrize("moved", ["leaf", "tile"])
def test_every_refused_allocation_of_a_refit_and_the_next_image_leaves_the_scene_whole(request, backend, moved):
    backend = workflows.open_backend(backend, request)
    faults = Faults(backend.name)

    def moved_scene():
        scene = described(backend)
        before = image(backend, scene)
        scene.update_instance_transform(*((2, LEAF_MOVE) if moved == "leaf" else (1, TILE_MOVE)))
        return scene, before

    scene, before = moved_scene()
    start = faults.counts()
    scene.refit_ias()
    want = image(backend, scene)
    points = [(kind, k) for kind in faults.kinds for k in range(faults.counts()[kind] - start[kind])]
    assert points
    del scene
    gc.collect()
    held = faults.held()

    failures = []
    for kind, k in points:
        point = f"{kind} #{k + 1}"
        scene, _ = moved_scene()
        faults.refuse(kind, k)
        try:
            refit_failed, failure = refit_and_image(backend, scene)
        except Exception as error:  # noqa: BLE001 - every other way to fail is a finding
            failures.append(f"{point}: {type(error).__name__}: {error}")
            continue
        finally:
            faults.refuse(kind, -1)
        if failure is not None and ("out of memory" not in failure or
                                    (refit_failed is not None and "refit_ias" not in failure)):
            failures.append(f"{point}: unclear message {failure!r}")
        try:
            failures += [f"{point}: {finding}" for finding in findings_after(backend, scene, refit_failed, before, want)]
        except Exception as error:  # noqa: BLE001
            failures.append(f"{point}: after the failure: {type(error).__name__}: {error}")
        del scene
        gc.collect()
        if faults.held() != held:
            failures.append(f"{point}: the released scene leaves {faults.held()}, not {held}")
    assert not failures, f"{len(failures)} of {len(points)} points:\n" + "\n".join(failures)
