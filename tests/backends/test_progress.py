"""Progress reports of every workflow that takes a progress callable, on every backend that runs it.

The callable is called on the caller's thread after each unit of work with three positional arguments: the count
done (int), the count requested (int) and the milliseconds since the run began (float). The counts are samples
per pixel for backward images and photons for forward fields, fluxes and the BRF of forward photons; a BRF
rendered from views reports once per view, the photons of the views done, never above the request. The count
done rises to the request in the backend's steps (progress_steps in workflows.py), the time never falls, and what
the callable returns changes nothing. A callable that raises, or a progress object that cannot be called, ends the
run at its first report: the caller receives that very exception and no result, and the scene (and simulator) are
as they were: the views' sensor is the caller's again, the scene takes edits, the next run gives the result of a
run without a callable, bit for bit. A run its arguments refuse reports nothing. The edits and workflows entered
from a callable are test_reentry.py's."""
import numpy as np
import pytest

import optical_scenes
import workflows
from optix_fixtures import needs_device
from test_reentry import digest

# What reports progress, on which backends: Vulkan renders backward images without reports (its backward takes no
# progress callable).
REPORTING = {"backward": ("embree", "optix"), "brf": tuple(workflows.BACKENDS), "forward": tuple(workflows.BACKENDS),
             "flux": tuple(workflows.BACKENDS)}
VIEWS = np.float32([0, 0, 1, 0.5, 0.2, 1, -1, 0.3, 0.4])
LAYERS = np.float32([-1.0, 0.5, 1.0])
# a perspective sensor, whose every setting the BRF views replace while they run
SENSOR = (1, 7, 5, 4.0, 4.0, np.float32([1, 0, 0, 0.25, 0, 0.8, -0.6, -3, 0, 0.6, 0.8, 7, 0, 0, 0, 1]), 35.0, 2)


def cases(*names, distinct=False):
    """The parameters of every reporting workflow; `distinct`: without a BRF that its backend runs as the forward
    workflow (OptiX's, with view directions), whose run is the forward one's."""
    return [pytest.param(backend, workflow, case, marks=needs_device if backend == "optix" else (),
                         id=f"{backend}-{workflow}-{case}")
            for workflow, backends in REPORTING.items() for backend in backends for case in names
            if not (distinct and workflow == "brf" and workflows.BACKENDS[backend].brf_from_photons)]


def plane(backend):
    """A grey plane filling a periodic 2 m tile under the sun, seen by SENSOR."""
    scene = optical_scenes.plane(backend.new_scene(), np.array([0.5]), np.array([1.0]), tile=(2.0, 2.0))
    scene.set_sensor(*SENSOR)
    return scene


def requested(backend, workflow, case):
    """(count requested, views) of a "short" run, within one launch of the devices, and a "long" one of several
    steps, the last one partial; the short BRF's views would trace more photons than it asks for."""
    if workflow == "backward":
        return {"short": 5, "long": 33}[case], 0
    if workflow == "brf" and not backend.brf_from_photons:
        # a view traces num_photons / 1024 / views samples per pixel of its 32 x 32 pixels, at least 16
        return {"short": (1000, 2), "long": (3 * 1024 * 20, 3)}[case]
    return {"short": 1500, "long": backend.progress_steps["photons"] + 5}[case], 3


def run(backend, workflow, scene, count, views, progress):
    if workflow == "backward":
        return backend.backward(scene, count, 2, progress=progress)
    if workflow == "brf":
        return backend.brf(scene, VIEWS[:3 * views], count, max_depth=2, progress=progress)
    if workflow == "forward":
        return backend.forward_field(scene, 2, 3, LAYERS, count, 1, max_depth=2, progress=progress)
    return backend.flux(scene, 2, 3, count, 1, max_depth=2, progress=progress)


def reported(backend, workflow, count, views):
    """The counts done of every report of a run."""
    if workflow == "brf" and not backend.brf_from_photons:
        per_view = max(count // views // 1024, 16) * 1024
        return [min(per_view * k, count) for k in range(1, views + 1)]
    step = backend.progress_steps["backward" if workflow == "backward" else "photons"]
    return [min(step * k, count) for k in range(1, -(-count // step) + 1)]


@pytest.mark.parametrize("backend_name, workflow, case", cases("short", "long"))
def test_reports_count_up_to_the_request(request, backend_name, workflow, case):
    backend = workflows.open_backend(backend_name, request)
    scene = plane(backend)
    count, views = requested(backend, workflow, case)
    calls = []
    # a callable's result is thrown away: False stops nothing
    run(backend, workflow, scene, count, views, lambda *report: calls.append(report) or False)
    assert all(type(done) is int and type(total) is int and type(ms) is float for done, total, ms in calls)
    assert [done for done, _, _ in calls] == reported(backend, workflow, count, views)
    assert {total for _, total, _ in calls} == {count}
    elapsed = [ms for _, _, ms in calls]
    assert elapsed == sorted(elapsed) and elapsed[0] >= 0.0


class Stop(Exception):
    pass


@pytest.mark.parametrize("backend_name, workflow, case", cases("long", distinct=True))
def test_a_failing_callable_ends_the_run_and_leaves_the_scene_whole(request, backend_name, workflow, case):
    backend = workflows.open_backend(backend_name, request)
    scene = plane(backend)
    count, views = requested(backend, workflow, case)
    sensor = scene.sensor_config() if hasattr(scene, "sensor_config") else None
    clean = digest(run(backend, workflow, scene, count, views, None))
    calls = []
    stop = Stop("enough")

    def fail(*report):
        calls.append(report)
        raise stop

    with pytest.raises(Stop) as raised:
        run(backend, workflow, scene, count, views, fail)
    assert raised.value is stop and len(calls) == 1
    with pytest.raises(TypeError, match="^'int' object is not callable$"):
        run(backend, workflow, scene, count, views, 3)
    if sensor is not None:
        assert digest(scene.sensor_config()) == digest(sensor)
    scene.set_sensor(*SENSOR)
    assert digest(run(backend, workflow, scene, count, views, None)) == clean


@pytest.mark.parametrize("backend_name, workflow, case", cases("short"))
def test_a_refused_run_reports_nothing(request, backend_name, workflow, case):
    """No samples or photons: refused before the first report, so a progress object that cannot be called is
    never found out."""
    backend = workflows.open_backend(backend_name, request)
    scene = plane(backend)
    _, views = requested(backend, workflow, case)
    with pytest.raises((ValueError, RuntimeError), match="photon count|num_photons|spp"):
        run(backend, workflow, scene, 0, views, 3)
