"""Refused host allocations, in a child process of its own: the child runs with the operator new of
tests/cpp/fakes/refuse_new.cpp preloaded, which refuses the k-th allocation the module itself asks for on the
calling thread (a test build puts it beside the module), and this module's functions arm it around one call.
Run as a script, it sweeps the allocations of a survey, a refit and build_reuse_gas() on one backend and prints
what it found as JSON (test_traced_scene_faults.py).

The scene: a slope of 2 x 2 tiles of one mesh, meeting at seams, and two leaves of one mesh over it, in
thermal mode; the ground's verdicts (`_traced_verdicts()` of a test build) and a thermal image are what it
shows."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

import ground_scenes as gs
import vorn_gpu

SHIM = "libvorn_test_refuse_new.so"
SUN = gs.direction(35.0, 20.0)
CAMERA = gs.Camera((1.0, 1.0, 0.2), gs.direction(50.0, 200.0), 2.6, pixels=8)
LEAF = (0.4, 0.4, 0.7)
# what the leaf is moved to: aside (the survey casts again the cells under where it was and is), and over
# everything (a new top of the scene: the survey casts all again)
MOVES = {"aside": (0.65, 0.5, 0.7), "over everything": (0.4, 0.4, 30.0)}


def shim_path():
    """The preloaded library of a test build, or None."""
    path = pathlib.Path(vorn_gpu.__file__).resolve().parent / "tests" / "cpp" / SHIM
    return path if path.is_file() else None


def run_child(*args, timeout=600):
    """This module run as a script in a child with the shim preloaded: its JSON output."""
    env = dict(os.environ, LD_PRELOAD=str(shim_path()), PYTHONWARNINGS="ignore")
    out = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                         env=env, cwd=pathlib.Path(__file__).parent)
    assert out.returncode == 0, f"rc {out.returncode}: {out.stderr[-3000:]}"
    return json.loads(out.stdout.strip().splitlines()[-1])


class Refusals:
    """The preloaded shim's controls."""

    def __init__(self):
        self.lib = ctypes.CDLL(None)
        self.lib.vorn_refuse_disarm.restype = ctypes.c_long
        self.lib.vorn_refused_bytes.restype = ctypes.c_long

    def count(self, call):
        """The module's allocations `call()` makes (it must pass)."""
        self.lib.vorn_refuse_arm(ctypes.c_long(0))
        try:
            call()
        finally:
            count = self.lib.vorn_refuse_disarm()
        return count

    def refuse(self, k, call):
        """`call()` with its k-th allocation refused (k >= 1): the text of what it raised, None when it passed."""
        self.lib.vorn_refuse_arm(ctypes.c_long(k))
        try:
            call()
            return None
        except Exception as error:  # noqa: BLE001 - what it raised is the finding
            return f"{type(error).__name__}: {error}"
        finally:
            self.lib.vorn_refuse_disarm()


class Backend:
    """A backend as ground_scenes.ThermalScene uses it, made without pytest's fixtures."""

    def __init__(self, name):
        self.name = name
        module = pathlib.Path(vorn_gpu.__file__).resolve().parent
        if name == "vulkan":
            self.context = vorn_gpu.VulkanContext(0)
            self.shader = str(module / "vorn_gpu_shaders" / "trace_closest.spv")
        elif name == "optix":
            self.context = vorn_gpu.OptiXContext()
            self.simulator = vorn_gpu.Simulator(self.context, str(module / "vorn_gpu_ptx"))

    def new_scene(self):
        if self.name == "embree":
            return vorn_gpu.EmbreeSceneManager()
        if self.name == "vulkan":
            return vorn_gpu.VulkanSceneManager(self.context, self.shader)
        scene = vorn_gpu.SceneManager(self.context)
        scene.set_populate_primitive_soa(True)
        return scene

    def backward(self, scene, spp, max_depth, outputs=("radiance",)):
        if self.name == "embree":
            return vorn_gpu.simulate_cpu(scene, spp=spp, max_depth=max_depth, outputs=outputs)
        if self.name == "optix":
            return self.simulator.simulate(scene, spp=spp, max_depth=max_depth, outputs=outputs)
        return scene.simulate_backward(spp=spp, max_depth=max_depth, outputs=outputs)


def described(backend, leaf=LEAF):
    """The scene, not built, its first leaf (instance 4) at `leaf`."""
    s = gs.ThermalScene(backend, SUN)
    tile = s.mesh(*gs.grid_sheet(0.0, 1.0, 0.0, 1.0, 2, lambda x, y: 0.2 * x), "ground")
    for i in range(2):
        for j in range(2):
            s.place(tile, gs.transform(offset=(i, j, 0.2 * i)))
    blade = s.mesh(*gs.leaf(0.3, 40.0, 180.0), "leaf")
    s.place(blade, gs.transform(offset=leaf))
    s.place(blade, gs.transform(offset=(1.3, 1.3, 0.9)))
    return s


def move_leaf(s, to):
    s.move(4, gs.transform(offset=to))


def observed(s):
    """What the scene shows: its ground verdicts and its image (a list for JSON)."""
    verdicts = s.manager._traced_verdicts()
    return {"solid": verdicts["solid"].tolist(), "ground": verdicts["ground"].tolist(),
            "image": np.round(gs.image_kelvin(s, CAMERA, spp=1), 3).tolist()}


def sampled(count, most):
    """Every point below `count`, or the first and last quarter of `most` of them and the rest spread between."""
    if count <= most:
        return list(range(1, count + 1))
    ends = most // 4
    spread = np.linspace(ends + 1, count - ends, most - 2 * ends).astype(int)
    return sorted({*range(1, ends + 1), *range(count - ends + 1, count + 1), *spread.tolist()})


def sweep(backend, step, move, most):
    """Findings of `step` ("survey", "refit", "reuse") with each sampled allocation refused in turn."""
    refusals = Refusals()
    to = MOVES[move]
    fresh = described(backend, to)
    fresh.manager.build()
    want = observed(fresh)

    def ready():
        """The scene built and its ground judged (and for a refit imaged), then moved and, but for a refit, refit;
        the call the step refuses."""
        s = described(backend)
        s.manager.build()
        before = observed(s) if step == "refit" else s.manager._traced_verdicts()
        move_leaf(s, to)
        if step == "refit":
            return s, before, s.manager.refit_ias
        s.manager.refit_ias()
        if step == "survey":
            return s, before, s.manager._traced_verdicts
        # set up again after clear_for_reuse, as a user reusing the built geometry does
        s.manager.clear_for_reuse()
        m = s.manager
        m.set_num_bands(1)
        m.upload_spectral_params(gs.F32([1.0, 0.0, 1.0]))
        for kind, temperatures in gs.KELVIN.items():
            m.add_material(0, 0, [0.0, 0.0, 300.0, *temperatures])
        m.set_emitter(0, gs.F32(s.sun), 2)
        m.set_sky(1)
        m.set_thermal_mode(True, [gs.WL])
        return s, before, m.build_reuse_gas

    s, _, call = ready()
    count = refusals.count(call)
    findings = []
    for k in sampled(count, most):
        point = f"{step} ({move}), allocation {k} of {count}"
        s, before, call = ready()
        error = refusals.refuse(k, call)
        if error is not None and not error.startswith("MemoryError"):
            findings.append(f"{point}: {error}")
            continue
        try:
            if error is not None and step != "survey":
                if s.manager.is_built():
                    if step == "refit" and observed(s) != before:
                        findings.append(f"{point}: the failed refit changed what the scene traces")
                else:
                    try:
                        observed(s)
                        findings.append(f"{point}: the scene the failed {step} left unbuilt ran")
                    except RuntimeError:
                        pass
                call()  # again, with room
            if observed(s) != want:
                findings.append(f"{point}: the scene then shows otherwise than a fresh build")
        except Exception as failure:  # noqa: BLE001
            findings.append(f"{point}: after it: {type(failure).__name__}: {failure}")
    return {"points": len(sampled(count, most)), "allocations": count, "findings": findings}


if __name__ == "__main__":
    name, step, most = sys.argv[1], sys.argv[2], int(sys.argv[3])
    backend = Backend(name)
    print(json.dumps({move: sweep(backend, step, move, most) for move in MOVES}))
