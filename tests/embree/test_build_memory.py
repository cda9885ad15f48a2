"""A build that runs out of memory is an error the caller can catch, the first build of a process included
(when Embree's worker threads do not exist yet and must be started), and leaves the scene as it was: unbuilt,
or built as before, and built once memory is back. Each case runs in a process of its own under an
address-space limit (RLIMIT_AS) a few MiB above what the process has mapped."""
import json
import os
import re
import subprocess
import sys

import pytest

SCRIPT = r"""
import json, resource, sys
import numpy as np
import vorn_gpu

left_mib, built_before = int(sys.argv[1]), sys.argv[2] == "built"


def mapped():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()


def grid(n, z):
    g = np.linspace(-2, 2, n, dtype=np.float32)
    x, y = np.meshgrid(g, g)
    v = np.stack([x.ravel(), y.ravel(), np.full(n * n, z, np.float32)], 1)
    i = np.arange(n * n).reshape(n, n)
    a, b, c, d = i[:-1, :-1].ravel(), i[:-1, 1:].ravel(), i[1:, 1:].ravel(), i[1:, :-1].ravel()
    return v, np.zeros((0, 3), np.float32), np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int32)


def hit_height(scene):
    return float(scene.trace_closest(np.float32([[0.1, 0.2, 9.0]]), np.float32([[0, 0, -1]]))["t"][0])


scene = vorn_gpu.EmbreeSceneManager()
m = scene.add_material(0, 0)
scene.add_instance(scene.add_mesh(*grid(8, 0.0), m))
if built_before:
    scene.build()
before = {"built": scene.is_built(), "t": hit_height(scene) if scene.is_built() else None}
scene.add_instance(scene.add_mesh(*grid(300, 1.0), m))
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (mapped() + (left_mib << 20), hard))
try:
    scene.build()
    error = None
except Exception as e:  # noqa: BLE001
    error = f"{type(e).__name__}: {e}"
after = {"built": scene.is_built(), "t": hit_height(scene) if scene.is_built() else None}
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
scene.build()
print(json.dumps({"before": before, "error": error, "after": after, "rebuilt": hit_height(scene)}))
"""


def build_under_limit(left_mib, built_before):
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(left_mib), "built" if built_before else "new"],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONWARNINGS="ignore"))
    assert out.returncode == 0, f"rc {out.returncode}: {out.stderr[-2000:]}"
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("built_before", [False, True], ids=["first build", "after a build"])
@pytest.mark.parametrize("left_mib", [0, 16])
def test_out_of_memory_is_a_catchable_error_and_leaves_the_scene(left_mib, built_before):
    result = build_under_limit(left_mib, built_before)
    # Python's MemoryError, as on every backend, saying what ran out: Embree's refusal, or the build of the scene
    assert result["error"] is not None
    assert re.match(r"MemoryError: Embree: build(\(\) of 2 meshes \(\d+ triangles\) in 2 instances ran)? "
                    r"(failed.*)?out of memory", result["error"]), result["error"]
    # unbuilt as it was (geometry was added since any earlier build), and whole once memory is back
    assert result["after"] == {"built": False, "t": None}
    assert result["before"]["built"] == built_before
    assert result["rebuilt"] == pytest.approx(8.0)


def test_a_build_with_room_to_spare_succeeds():
    result = build_under_limit(2048, False)
    assert result["error"] is None and result["after"] == {"built": True, "t": pytest.approx(8.0)}
