"""Device failures leave the OptiX backend whole. The fault table needs the host-emulated device of the test
builds (vorn_gpu._emulated_device), which can refuse the k-th allocation and the k-th OptiX module,
program-group, pipeline and stack-size call, and counts the device memory and OptiX objects alive.

For every workflow of fault_workflows.py, on a fresh simulator, on a warm one (which ran the small request),
on a warm one given a larger request and on one warm from the larger request given the small one, each
device allocation and each OptiX call that the run reaches is failed, one at a time. At every point: the run
raises an error that names the failure (a refused allocation a MemoryError naming the buffer and its size,
whether the OptiX backend or a CUDA kernel unit's host made it; a failed OptiX call a RuntimeError or
MemoryError naming the call); the scenes stay built; the runtime's last error is left clear; the next calls
on the same simulator, the request it ran before the fault and then the faulted one, give bitwise the
results they give without a fault; and once the simulator is released the device holds the memory and OptiX
objects it held before. Launches run on one worker thread, so that the atomic sums, and with them the
results, repeat exactly.

And simulators made, run and released over and over keep nothing: neither host memory (on any device) nor,
on the emulated device, device memory or OptiX objects."""
import gc
import os
import re

import numpy as np
import pytest

import vorn_gpu
from fault_workflows import PTX_DIR, WORKFLOWS, assert_same_result, field, process_requests
from optix_fixtures import EMULATED, needs_device

pytestmark = needs_device
emulated_only = pytest.mark.skipif(not EMULATED, reason="needs the host-emulated device of a test build")

OPTIX_CALLS = ("module_create", "program_group_create", "pipeline_create", "pipeline_set_stack_size")
# phase: (the request a warm simulator ran before, None for a fresh one; the faulted request), False the small
# request and True the larger one
PHASES = {"fresh": (None, False), "warm": (False, False), "warm_larger": (False, True), "warm_smaller": (True, False)}

# What a failure says: that CUDA refused an allocation of the named buffer and its size (within what a scene
# build that a run makes says), or the OptiX call that failed with its result code (a compile names its module),
# within what the run was making where the call ran out of memory (a process, a microwave image).
ALLOCATION_MESSAGE = re.compile(r"(^|: )CUDA: \S.* - out of memory \((\d+ bytes?|\d+\.\d [kMGTPE]B)\)(;|$)")
OPTIX_MESSAGE = re.compile(r"(^|ran out of memory: )(OptiX: [^;]+ \(\d+\)|Module create failed: \w+)(;|$)")


@pytest.fixture(scope="module")
def device():
    emulated = vorn_gpu._emulated_device
    emulated.set_worker_count(1)
    yield emulated
    emulated.set_worker_count(0)
    emulated.fail_allocation_after(-1)
    for call in OPTIX_CALLS:
        emulated.fail_optix_call_after(call, -1)


@pytest.fixture(scope="module")
def context():
    return vorn_gpu.OptiXContext()


def held(device):
    """The device memory and OptiX objects alive now."""
    memory = device.memory_statistics()
    return {"allocations": memory["live_allocations"], "bytes": memory["live_bytes"], **device.optix_object_counts()}


class Point:
    """One injected failure: `kind` "allocation" or an OptiX call, after `successes` granted ones."""

    def __init__(self, kind, successes):
        self.kind, self.successes = kind, successes

    def inject(self, device):
        if self.kind == "allocation":
            device.fail_allocation_after(self.successes)
        else:
            device.fail_optix_call_after(self.kind, self.successes)

    def clear(self, device):
        if self.kind == "allocation":
            device.fail_allocation_after(-1)
        else:
            device.fail_optix_call_after(self.kind, -1)

    def __repr__(self):
        return f"{self.kind} #{self.successes + 1}"


def scenes_in(state):
    """The scene managers a workflow's state holds."""
    if isinstance(state, vorn_gpu.SceneManager):
        yield state
    elif isinstance(state, (tuple, list)):
        for item in state:
            yield from scenes_in(item)
    elif hasattr(state, "scene"):
        yield state.scene


def reached(device, run):
    """The allocations and OptiX calls of each kind that run() makes (it must succeed)."""
    allocations, calls = device.memory_statistics()["allocations"], device.optix_call_counts()
    run()
    after = device.optix_call_counts()
    counts = {"allocation": device.memory_statistics()["allocations"] - allocations}
    counts.update({call: after[call] - calls[call] for call in OPTIX_CALLS})
    return counts


@emulated_only
@pytest.mark.parametrize("phase", list(PHASES))
@pytest.mark.parametrize("name", list(WORKFLOWS))
def test_every_device_failure_leaves_the_simulator_whole(device, context, name, phase):
    workflow = WORKFLOWS[name]
    state = workflow.scenes(context)
    warm, faulted = PHASES[phase]

    def simulator():
        return vorn_gpu.Simulator(context, str(PTX_DIR))

    def prepared():
        """A simulator in the phase's state before the faulted run."""
        s = simulator()
        if warm is not None:
            workflow.run(s, state, warm)
        return s

    # the result of each request without a fault, and what the device holds with no simulator (after both
    # runs, which leave the scene-side buffers their workflow keeps)
    s = simulator()
    results = {False: workflow.run(s, state, False), True: workflow.run(s, state, True)}
    s = None
    gc.collect()
    before = held(device)

    s = prepared()
    counts = reached(device, lambda: workflow.run(s, state, faulted))
    s = None
    gc.collect()
    points = [Point(kind, k) for kind, n in counts.items() for k in range(n)]
    assert counts["allocation"] > 0 or warm is not None
    # the next calls: the request the simulator ran before the fault, then the faulted one
    next_requests = [faulted] if warm in (None, faulted) else [warm, faulted]
    failures = []
    for point in points:
        s = prepared()
        point.inject(device)
        try:
            workflow.run(s, state, faulted)
        except (RuntimeError, MemoryError) as error:
            message = str(error)
            pattern = ALLOCATION_MESSAGE if point.kind == "allocation" else OPTIX_MESSAGE
            if not pattern.search(message):
                failures.append(f"{point}: unclear message {message!r}")
            if point.kind == "allocation" and not isinstance(error, MemoryError):
                failures.append(f"{point}: a refused allocation raised {type(error).__name__}")
        else:
            failures.append(f"{point}: no error")
        finally:
            point.clear(device)
        if not all(scene.is_built() for scene in scenes_in(state)):
            failures.append(f"{point}: a scene was left unbuilt")
        last_error = device.peek_last_error()
        if last_error != 0:
            failures.append(f"{point}: CUDA error {last_error} left as the last error")
        for larger in next_requests:
            try:
                assert_same_result(workflow.run(s, state, larger), results[larger], "the next call")
            except Exception as error:  # noqa: BLE001 - every way the next call fails is a finding
                failures.append(f"{point}: the next call: {type(error).__name__}: {error}")
        s = None
        now = held(device)
        if now != before:  # what only a collection of cycles frees is freed too (a collection per point
            gc.collect()   # would cost more than the runs in a process that has run many tests)
            now = held(device)
        if now != before:
            failures.append(f"{point}: the released simulator leaves {now}, not {before}")
    assert not failures, f"{len(failures)} of {len(points)} points:\n" + "\n".join(failures)


@emulated_only
@pytest.mark.parametrize("same", [False, True], ids=["another_simulator", "the_same_simulator"])
def test_lidar_after_a_request_too_large_for_the_device(device, context, same):
    """A LiDAR request whose raw waveform (2e9 range bins, 8 GB) the device cannot hold fails with CUDA's
    words; the refused allocation is read off where it is handled, so that neither the next small LiDAR run,
    on the simulator that ran LiDAR before or on another, nor another workflow's launch check reports it as
    its own, and the small runs give their result again."""
    scene = field(context)
    origin, direction = np.float32([0, 0, 5]), np.float32([0, 0, -1])

    def small(simulator):
        return simulator.simulate_lidar(scene, origin, direction, 1, beam_samples_per_dim=2, max_range=10.0)

    first = vorn_gpu.Simulator(context, str(PTX_DIR))
    want = small(first)
    simulator = first if same else vorn_gpu.Simulator(context, str(PTX_DIR))
    with pytest.raises(MemoryError, match=r"^CUDA: lidar raw waveform - out of memory \(8\.0 GB\)$"):
        simulator.simulate_lidar(scene, origin, direction, 1, beam_samples_per_dim=2, max_range=2e6,
                                 range_resolution=0.001)
    assert device.peek_last_error() == 0
    for _ in range(2):
        assert_same_result(small(simulator), want, "the small run after the refused one")
    request = process_requests.add_dynamic_energy_balance(process_requests.physiology_request())
    assert vorn_gpu.solve_physiology_optix(simulator, request)["payload"]["converged"].all()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
def test_simulator_cycles_keep_nothing(context):
    """Making a simulator, running a render and an element run on it and releasing it, 400 times after 100
    cycles that let the allocators settle, grows the process by no more than 256 KiB (a few kilobytes a
    cycle were kept before: the emulated device's table of every program group ever made). On the emulated
    device the device memory and OptiX objects come back to their count after every cycle. The simulator
    goes with its last reference, no collection of cycles helping it (one would cost more than the cycle
    in a process that has run many tests)."""
    scene = field(context)

    def cycle():
        simulator = vorn_gpu.Simulator(context, str(PTX_DIR))
        simulator.simulate(scene, spp=1, max_depth=2)
        simulator.run_energy_balance(scene, band_type=1, n_samples=2, sky_lw_radiance=100.0)
        del simulator

    for _ in range(100):
        cycle()
    start = resident_bytes()
    held_at_start = held(vorn_gpu._emulated_device) if EMULATED else None
    for _ in range(400):
        cycle()
        if EMULATED:
            assert held(vorn_gpu._emulated_device) == held_at_start
    assert resident_bytes() - start < 256 * 1024
