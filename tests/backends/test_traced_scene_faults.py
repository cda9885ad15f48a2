"""Every allocation the module makes on the host in a ground survey, a refit_ias(), a build_reuse_gas() and an
update_instance_transform() of a built scene (which copies the instances its record shares), refused one at a
time, leaves the scene whole on every backend (host_faults.py: the scene, the preloaded
operator new that refuses, the sweep). For a leaf moved aside (the survey casts again the cells under where
it was and is) and over everything (a new top: the survey casts all again), at every point: the call raises
MemoryError; a failed refit leaves the scene tracing what it traced before, or unbuilt with runs refused; a
failed build_reuse_gas() leaves it unbuilt; the call with room after it (a survey is made again at the next
read) gives the ground verdicts (vorn_gpu._traced_scene.verdicts of a test build) and the thermal image of the moved scene
built fresh, bit for bit.

And random sequences of edits of that scene (the leaf and a tile moved, the tiling set, refit_ias(), build(),
build_reuse_gas() after clear_for_reuse() and a survey, each call with one allocation refused and called again)
give after every step what the scene they trace gives built fresh: its ground verdicts, its image, and a
moved-not-refit warning where an instance stands elsewhere than traced; Vulkan refuses runs instead while an
instance moved since its last build or refit.

Before: a survey refused after it had emptied its raster left the raster marked as cast for the scene and the
moves logged, and the next image cast again only the cells under the moved leaf; build_reuse_gas() after a move
took the moved instance as traced: no run warned, Vulkan ran, and the CPU element scenes were made where it
stood."""
import os

import pytest
from hypothesis import settings

import host_faults

# AddressSanitizer's operator new comes first, and the preloaded one would refuse nothing
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="AddressSanitizer replaces operator new itself")

# the points of a refit or build_reuse_gas() a device backend refuses: every one on the CPU, which is quick
MOST = {"embree": 100000, "vulkan": 48, "optix": 48}


@pytest.mark.parametrize("step", ["survey", "refit", "reuse", "move"])
def test_every_refused_host_allocation_leaves_the_scene_whole(backend, step):
    if host_faults.shim_path() is None:
        pytest.skip("needs the preloaded operator new of a test build")
    most = 100000 if step in ("survey", "move") else MOST[backend]
    results = host_faults.run_child(backend, step, most)
    failures = [finding for result in results.values() for finding in result["findings"]]
    assert all(result["points"] > 0 for result in results.values()), results
    assert not failures, f"{len(failures)} findings:\n" + "\n".join(failures[:40])


def test_random_edit_sequences_give_what_the_traced_scene_built_fresh_gives(backend):
    if host_faults.shim_path() is None:
        pytest.skip("needs the preloaded operator new of a test build")
    result = host_faults.run_child(backend, "sequences", settings().max_examples)
    assert result["steps"] > 0, result
