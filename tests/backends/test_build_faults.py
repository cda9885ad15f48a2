"""A build of a large instanced ground that runs out of memory leaves the scene whole on every backend. The hooks
of the test builds (test_refit_faults.Faults) refuse, one at a time, the allocations of the CPU scenes' Embree
devices, each kind of Vulkan memory call and the allocations of the emulated OptiX device that build() makes
for the ground of instanced_grounds.py: every one of a kind that the build makes a few times, and of the calls
it makes per tile (a bottom level, a transform) the first and last ones and others spread between. At every
point: a MemoryError that says it ran out of memory in build(), the scene unbuilt, the build after it whole
(its image bitwise that of a scene never faulted), and once the scene is released the backend holds what it
held before."""
import gc

import numpy as np
import pytest

import workflows
from instanced_grounds import instanced_ground
from result_checks import finding_under_refusal
from test_refit_faults import Faults

# tiles along each side: 10,000 on the CPU, whose builder runs its large builds in scheduler tasks; 1,600 on the
# devices, which make every tile's structure (past the thousand of one Vulkan submission) and run slower
TILES = {"embree": 100, "vulkan": 40, "optix": 40}
MOST = 48  # the points at which one kind of call is refused


def sampled(count, most=MOST):
    """Every index below `count`, or the first and last quarter of `most` of them and the rest spread between."""
    if count <= most:
        return list(range(count))
    ends = most // 4
    spread = np.linspace(ends, count - ends - 1, most - 2 * ends).astype(int)
    return sorted({*range(ends), *range(count - ends, count), *spread.tolist()})


def test_every_refused_allocation_of_a_large_ground_build_leaves_the_scene_whole(request, backend):
    backend = workflows.open_backend(backend, request)
    faults = Faults(backend.name)

    def image(scene):
        return np.asarray(backend.backward(scene, spp=1, max_depth=1, outputs=("radiance",))["payload"])

    tiles = TILES[backend.name]
    scene = instanced_ground(backend.new_scene(), tiles)
    start = faults.counts()
    scene.build()
    counts = {kind: faults.counts()[kind] - start[kind] for kind in faults.kinds}
    want = image(scene)
    del scene
    gc.collect()
    held = faults.held()
    assert sum(counts.values()) > 0

    failures = []
    points = [(kind, k) for kind in faults.kinds for k in sampled(counts[kind])]
    for kind, k in points:
        point = f"{kind} #{k + 1} of {counts[kind]}"
        scene = instanced_ground(backend.new_scene(), tiles)
        finding = finding_under_refusal(scene.build, lambda: faults.refuse(kind, k), lambda: faults.refuse(kind, -1),
                                        lambda text: "out of memory" in text and "build()" in text)
        if finding is not None:
            failures.append(f"{point}: {finding}")
        try:
            if scene.is_built():
                failures.append(f"{point}: the failed build left the scene built")
            scene.build()
            if not np.array_equal(image(scene), want):
                failures.append(f"{point}: the build after it images otherwise than a build never faulted")
        except Exception as error:  # noqa: BLE001
            failures.append(f"{point}: the build after it: {type(error).__name__}: {error}")
        del scene
        if faults.held() != held:  # what only a collection of cycles frees is freed too
            gc.collect()
        if faults.held() != held:
            failures.append(f"{point}: the released scene leaves {faults.held()}, not {held}")
    assert not failures, f"{len(failures)} of {len(points)} points:\n" + "\n".join(failures)
