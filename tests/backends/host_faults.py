"""Refused host allocations, in a child process of its own: the child runs with the operator new of
tests/cpp/fakes/refuse_new.cpp preloaded, which refuses the k-th allocation the module itself asks for on the
calling thread (a test build puts it beside the module), and this module's functions arm it around one call.
Run as a script on one backend, it sweeps the allocations of a survey, a refit, build_reuse_gas() or a move
of the built scene's leaf, or runs
random edit sequences with refused allocations (Hypothesis), and prints what it found as JSON
(test_traced_scene_faults.py).

The scene: a slope of 2 x 2 tiles of one mesh, meeting at seams, and two leaves of one mesh over it, in
thermal mode; the ground's verdicts (vorn_gpu._traced_scene.verdicts of a test build) and a thermal image are
what it shows."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import warnings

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


def described(backend, leaf=LEAF, tile=(1.0, 1.0, 0.2), tiling=None):
    """The scene, not built: its last tile (instance 3) at `tile`, its first leaf (instance 4) at `leaf`, tiled
    periodically by `tiling` (x, y) where given."""
    s = gs.ThermalScene(backend, SUN, tile=tiling)
    tile_mesh = s.mesh(*gs.grid_sheet(0.0, 1.0, 0.0, 1.0, 2, lambda x, y: 0.2 * x), "ground")
    for i in range(2):
        for j in range(2):
            s.place(tile_mesh, gs.transform(offset=tile if (i, j) == (1, 1) else (i, j, 0.2 * i)))
    blade = s.mesh(*gs.leaf(0.3, 40.0, 180.0), "leaf")
    s.place(blade, gs.transform(offset=leaf))
    s.place(blade, gs.transform(offset=(1.3, 1.3, 0.9)))
    return s


def verdicts(scene):
    """The ground verdicts of the scene's traced record: its revision, solid table and ground instances."""
    return vorn_gpu._traced_scene.verdicts(scene)


def move_leaf(s, to):
    s.move(4, gs.transform(offset=to))


def set_up_again(s):
    """clear_for_reuse() and the optics set again, as a user reusing the built geometry does."""
    m = s.manager
    m.clear_for_reuse()
    m.set_num_bands(1)
    m.upload_spectral_params(gs.F32([1.0, 0.0, 1.0]))
    for temperatures in gs.KELVIN.values():
        m.add_material(0, 0, [0.0, 0.0, 300.0, *temperatures])
    m.set_emitter(0, gs.F32(s.sun), 2)
    m.set_sky(1)
    m.set_thermal_mode(True, [gs.WL])


def observed(s):
    """What the scene shows: its ground verdicts and its image (a list for JSON), and how many of the image's
    warnings say that an instance was moved and not refit."""
    ground = verdicts(s.manager)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        image = np.round(gs.image_kelvin(s, CAMERA, spp=1), 3).tolist()
    moved = sum("moved by update_instance_transform" in str(w.message) for w in caught)
    return {"solid": ground["solid"].tolist(), "ground": ground["ground"].tolist(), "image": image}, moved


def sampled(count, most):
    """Every point below `count`, or the first and last quarter of `most` of them and the rest spread between."""
    if count <= most:
        return list(range(1, count + 1))
    ends = most // 4
    spread = np.linspace(ends + 1, count - ends, most - 2 * ends).astype(int)
    return sorted({*range(1, ends + 1), *range(count - ends + 1, count + 1), *spread.tolist()})


def sweep(backend, step, move, most):
    """Findings of `step` ("survey", "refit", "reuse", or "move": the leaf moved on the built scene, whose
    instances its record shares until the move copies them) with each sampled allocation refused in turn."""
    refusals = Refusals()
    to = MOVES[move]
    fresh = described(backend, to)
    fresh.manager.build()
    want = observed(fresh)[0]

    def ready():
        """The scene built and its ground judged (and for a refit imaged), then moved and, but for a refit, refit;
        the call the step refuses."""
        s = described(backend)
        s.manager.build()
        before = observed(s)[0] if step in ("refit", "move") else verdicts(s.manager)
        if step == "move":
            return s, before, lambda: move_leaf(s, to)
        move_leaf(s, to)
        if step == "refit":
            return s, before, s.manager.refit_ias
        s.manager.refit_ias()
        if step == "survey":
            return s, before, lambda: verdicts(s.manager)
        set_up_again(s)
        return s, before, s.manager.build_reuse_gas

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
            if step == "move":
                if error is not None:
                    if "update_instance_transform() ran out of memory" not in error:
                        findings.append(f"{point}: the error names another call: {error}")
                    s.manager.refit_ias()
                    if observed(s)[0] != before:
                        findings.append(f"{point}: the failed move moved the leaf")
                    call()  # again, with room
                s.manager.refit_ias()
            elif error is not None and step != "survey":
                if s.manager.is_built():
                    if step == "refit" and observed(s)[0] != before:
                        findings.append(f"{point}: the failed refit changed what the scene traces")
                else:
                    try:
                        observed(s)
                        findings.append(f"{point}: the scene the failed {step} left unbuilt ran")
                    except RuntimeError:
                        pass
                call()  # again, with room
            if observed(s)[0] != want:
                findings.append(f"{point}: the scene then shows otherwise than a fresh build")
        except Exception as failure:  # noqa: BLE001
            findings.append(f"{point}: after it: {type(failure).__name__}: {failure}")
    return {"points": len(sampled(count, most)), "allocations": count, "findings": findings}


# The edit sequences: where the leaf and the last tile may stand (in place, or lifted off its seams), and the
# tilings the ground may be judged against.
LEAF_PLACES = (LEAF, MOVES["aside"], MOVES["over everything"], (1.6, 0.3, 0.6))
TILE_PLACES = ((1.0, 1.0, 0.2), (1.0, 1.0, 0.26))
TILINGS = (None, (4.0, 4.0))
CALLS = ("refit", "build", "reuse", "survey")


def edits():
    """Hypothesis's strategy of edit sequences. An edit: where the leaf and the last tile move (None: they stay),
    the tiling set (None: as it is), a call (None: none), the allocation the call has refused and the one the
    survey after the edit has (the ground read first after it); 0 refuses none, and neither does a number past
    the allocations made."""
    from hypothesis import strategies as st
    maybe = lambda places: st.one_of(st.none(), st.integers(0, len(places) - 1))  # noqa: E731
    return st.lists(st.tuples(maybe(LEAF_PLACES), maybe(TILE_PLACES), maybe(TILINGS), st.one_of(st.none(), st.sampled_from(CALLS)),
                              st.one_of(st.just(0), st.integers(1, 300)), st.one_of(st.just(0), st.integers(1, 100))),
                    min_size=1, max_size=5)


class Sequences:
    """One backend's run of edit sequences, each compared after every step with the scene it traces built
    fresh (its ground verdicts, its image and its moved-not-refit warnings); fresh scenes are kept by state."""

    def __init__(self, backend):
        self.backend = backend
        self.refusals = Refusals()
        self.fresh = {}
        self.steps = self.refused = 0

    def want(self, leaf, tile, tiling):
        key = (leaf, tile, tiling)
        if key not in self.fresh:
            s = described(self.backend, LEAF_PLACES[leaf], TILE_PLACES[tile], TILINGS[tiling])
            s.manager.build()
            self.fresh[key] = observed(s)[0]
        return self.fresh[key]

    def run(self, sequence):
        s = described(self.backend)
        m = s.manager
        m.build()
        now = {"leaf": 0, "tile": 0, "tiling": 0}
        traced = dict(now)
        moved = False  # an instance moved since the last build or refit
        self.check(s, -1, now, traced, moved)
        for step, (leaf, tile, tiling, what, k, survey_k) in enumerate(sequence):
            if leaf is not None:
                now["leaf"] = leaf
                move_leaf(s, LEAF_PLACES[leaf])
                moved = True
            if tile is not None:
                now["tile"] = tile
                s.move(3, gs.transform(offset=TILE_PLACES[tile]))
                moved = True
            if tiling is not None:
                now["tiling"] = tiling
                m.set_repetitive(64, *TILINGS[tiling]) if TILINGS[tiling] else m.set_repetitive(0, 0.0, 0.0)
            if what is not None:
                if what == "reuse":
                    set_up_again(s)
                call = {"refit": m.refit_ias, "build": m.build, "reuse": m.build_reuse_gas,
                        "survey": lambda: verdicts(m)}[what]
                self.refused_then_called(step, what, k, call)
                if what in ("refit", "build"):
                    traced.update(leaf=now["leaf"], tile=now["tile"])
                    moved = False
            # the first read of the ground since the edit; the check reads it again
            self.refused_then_called(step, "the survey", survey_k, lambda: verdicts(m), again=False)
            self.check(s, step, now, traced, moved)
            self.steps += 1

    def refused_then_called(self, step, what, k, call, again=True):
        """`call()` with its k-th allocation refused (k > 0), then `call()` with room where it failed or `again`."""
        error = self.refusals.refuse(k, call) if k else None
        if error is not None:
            assert error.startswith("MemoryError"), f"step {step}, {what}: {error}"
            self.refused += 1
        if k == 0 and again or error is not None:
            call()

    def check(self, s, step, now, traced, moved):
        # Vulkan refuses runs while an instance moved since what it traced; the others trace it where it was
        refuses = self.backend.name == "vulkan" and moved
        assert s.manager.is_built() == (not refuses), f"step {step}: is_built {s.manager.is_built()}"
        if refuses:
            try:
                gs.image_kelvin(s, CAMERA, spp=1)
            except RuntimeError as refusal:
                assert "moved" in str(refusal), f"step {step}: {refusal}"
                return
            raise AssertionError(f"step {step}: a scene moved and not refit ran on Vulkan")
        got, warned = observed(s)
        want = self.want(traced["leaf"], traced["tile"], now["tiling"])
        for key in want:
            assert got[key] == want[key], f"step {step}: the {key} differs from the traced scene built fresh"
        untraced = (now["leaf"], now["tile"]) != (traced["leaf"], traced["tile"])
        assert warned == (1 if untraced else 0), f"step {step}: {warned} moved-not-refit warnings"


def check_sequences(name, examples):
    from hypothesis import HealthCheck, given, settings
    sequences = Sequences(Backend(name))

    @settings(max_examples=examples, deadline=None, database=None, derandomize=True,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    @given(sequence=edits())
    def property_holds(sequence):
        sequences.run(sequence)

    property_holds()
    return {"examples": examples, "steps": sequences.steps, "refused": sequences.refused,
            "fresh scenes": len(sequences.fresh)}


if __name__ == "__main__":
    if sys.argv[2] == "sequences":
        print(json.dumps(check_sequences(sys.argv[1], int(sys.argv[3]))))
        sys.exit(0)
    name, step, most = sys.argv[1], sys.argv[2], int(sys.argv[3])
    backend = Backend(name)
    print(json.dumps({move: sweep(backend, step, move, most) for move in MOVES}))
