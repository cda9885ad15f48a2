"""Every OptiX workflow gives bit for bit the same result for the same call: run three times on one simulator
and once on a fresh one, with the device's own thread count (the emulated device runs its launch indices on
several threads, in an order that changes from run to run).

Before: the passive and active microwave images went on from the random streams the last run left on the
simulator (up to 195 K apart between two calls, on any scene once the simulator had run one), and LiDAR's
direct-mode points came in the order the device's threads appended them."""
import numpy as np
import pytest

import vorn_gpu
from fault_workflows import PTX_DIR, WORKFLOWS, assert_same_result, camera, soil
from optix_fixtures import EMULATED, needs_device

pytestmark = needs_device


@pytest.fixture(scope="module")
def threads():
    if EMULATED:
        vorn_gpu._emulated_device.set_worker_count(0)  # the default: as many as the machine gives it
    yield


@pytest.mark.parametrize("name", list(WORKFLOWS))
def test_every_workflow_repeats_itself_bit_for_bit(threads, context, name):
    workflow = WORKFLOWS[name]
    state = workflow.scenes(context)
    simulator = vorn_gpu.Simulator(context, str(PTX_DIR))
    first = workflow.run(simulator, state, True)
    for call in ("second call", "third call"):
        assert_same_result(workflow.run(simulator, state, True), first, call)
    assert_same_result(workflow.run(vorn_gpu.Simulator(context, str(PTX_DIR)), state, True), first,
                       "a fresh simulator's call")


def test_microwave_repeats_itself_whatever_ran_before(threads, context):
    """A scene whose pixels mix soil, a raised plate and sky, where every random number moves the image: the
    passive image after an active run and after a run on another scene, and the active image after a passive
    one, are those of a fresh simulator."""
    scene, other = (vorn_gpu.SceneManager(context) for _ in range(2))
    for s, plate in ((scene, 0.8), (other, 0.3)):
        s.set_num_bands(1)
        s.upload_spectral_params(np.float32([0.3, 1.0, 0.2]))
        s.add_material(0, 0)
        s.add_instance(s.add_mesh(*square(2.2), 0), 0.0, 0.0, 0.0)
        s.add_instance(s.add_mesh(*square(0.5, plate), 0), 0.3, 0.0, 0.0)
        s.set_emitter(0, np.float32([0.3, 0.1, 0.95]), 1)
        s.set_sky(2)
        s.set_sensor(0, 4, 4, 6.0, 6.0, camera())
        s.build()
    kw = dict(frequency=1.4e9, spp=2, mw_soil_params=soil(), material_map=np.int32([0]))

    def passive(simulator, s):
        return simulator.simulate_microwave(s, n_channels=2, max_depth=2, atm_tau=0.1, **kw)

    def active(simulator, s):
        return simulator.simulate_active_microwave(s, n_channels=4, atm_tau=0.0, **kw)

    fresh = {run: run(vorn_gpu.Simulator(context, str(PTX_DIR)), scene) for run in (passive, active)}
    simulator = vorn_gpu.Simulator(context, str(PTX_DIR))
    for before, run in ((passive, passive), (active, passive), (passive, active), (active, active)):
        before(simulator, other)
        assert_same_result(run(simulator, scene), fresh[run], f"{run.__name__} after {before.__name__}")


def square(half, z=0.0):
    v = np.float32([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]])
    return v, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]])
