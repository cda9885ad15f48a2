"""One answer whatever was set, and when: random scenes drawn from the set-ups users build (random_scenes.py)
run every workflow the three backends share, and

- every backend gives the CPU's answer by z-scores (agreement.py): the backward image, the BRF, the forward
  radiation field and the flux maps, and the element irradiance;
- the same scene reached by editing a built scene with one setter gives, on every backend, the answer of the
  scene built fresh;
- the forward energy budget closes where docs/results.md and docs/scenes.md say it does;
- scenes that hold the same leaf twice (an ill-posed closest hit: which copy a ray meets is a tie) agree in
  what does not depend on the tie: the two copies' sum, every other row;
- no element receives sky light from below the horizon.

Where two backends follow the same random streams their answers differ by float rounding alone, and the
comparison takes that much tighter bound. Measured on these scenes (not assumed):
- the CPU and OptiX forward and flux photons (photon i draws photon_stream(i) on both) and the CPU and OptiX
  backward pixels: SHARED_STREAMS below;
- every backend's element samples (sample i of element e draws one stream everywhere);
- Vulkan draws its own forward streams (one band per path) and its own pixel streams: its answers agree
  with the CPU's statistically.
An edited scene and the same scene built fresh, on one backend, trace the same streams through the same
state: they agree to float rounding.

Two profiles (registered in conftest.py): `ci`, the default, draws six tiny scenes per property in a fixed
order (a few minutes on two cores, lavapipe included; the first run of each program variant on lavapipe
takes seconds, every later scene milliseconds); the exploring one searches long:

    VORN_HYPOTHESIS_PROFILE=explore VORN_HYPOTHESIS_EXAMPLES=2000 \
        python -m pytest tests/backends/test_agreement_properties.py --hypothesis-show-statistics

Regions of the scene space where a fault being mended on another branch still shows are held out by
`known_fault` (VORN_RELEASE runs them, to watch the properties catch each fault); every failure the
exploring runs found is a row of REGRESSIONS, run on every profile.

False alarms. A statistical comparison (agreement.compare) makes two tests, the largest |z| and the bias
statistic, each at ALPHA = 1e-5: at most 2e-5 false alarms per comparison. An example of the budget property
makes at most eight (per backend its closing, incident and accounted light), at most 1.6e-4 per example; one
of the agreement properties two (the Vulkan forward field and flux maps against the CPU's), 4e-5. A run of
1,000 examples of each raises a false alarm with a probability below 0.25 in all: a failure of the exploring
run is a fault. The comparisons of backends that share streams and of an edit against the scene built fresh
are not statistical (float rounding), nor is the sky bound (6 standard errors of a face's sky share)."""
import math
import os
from dataclasses import replace

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import random_scenes as ss
import workflows
from agreement import assert_agree, compare, exact, from_replicates
from conftest import PROFILE
from random_scenes import Leaf, Spec
from workflows import forward_estimates, stack

# `ci`: a few tiny scenes per property; `explore`: thousands (the first build of each program variant on
# lavapipe takes seconds, the scenes after it milliseconds)
EXAMPLES = 6 if PROFILE == "ci" else settings().max_examples
PROPERTY = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                           HealthCheck.data_too_large, HealthCheck.filter_too_much])

SPP, MAX_DEPTH = 16, 6
# A forward estimate: REPLICATES runs of PHOTONS photons. Sixteen replicates (15 degrees of freedom) keep the
# t quantile of a small ALPHA near the normal one (8.4 for the largest |z| of 20 cells at 1e-5, where 8 give 17).
PHOTONS, REPLICATES = 200, 16
EB_SAMPLES = 64
NADIR = np.float32([0, 0, 1])
VIEWS = np.float32([0, 0, 1, 0.5, 0.2, 0.8])


ALPHA = 1e-5  # per test of a statistical comparison (see the module text)
# The faults held out, by the name of the repro that shows each; VORN_RELEASE names those to run anyway
# (comma-separated, or "all"), to watch the properties catch them.
FAULTS = {
    "sky_under_tiled_ground": "in tiled scenes the ground's bottom faces receive the sky through the void below it",
}
RELEASED = os.environ.get("VORN_RELEASE", "")
RELEASED = set(FAULTS) if RELEASED == "all" else set(filter(None, RELEASED.split(",")))
assert RELEASED <= set(FAULTS), RELEASED - set(FAULTS)


def known_fault(spec, backend, workflow):
    """Why `workflow` (or the setter of that name, or "setter: workflow" for one workflow after it) on
    `backend` is held out for `spec`: a fault being mended on another branch, or one the exploring runs
    found (REGRESSIONS), else None. `backend` None: every backend. The comparisons hold out a pair when
    either side is held out. Remove a line once its mend is merged."""
    fault = held_out(spec, backend, workflow)
    return None if fault is None or fault in RELEASED else FAULTS[fault]


def held_out(spec, backend, workflow):
    if workflow == "horizon: under the ground" and spec.tiled:
        return "sky_under_tiled_ground"
    return None


@pytest.fixture
def trio(request):
    """Every backend of workflows.BACKENDS by name, the CPU reference first."""
    return {name: workflows.open_backend(name, request) for name in workflows.BACKENDS}


# ---------------------------------------------------------------------------------------------------------
# the workflows of one scene


def layers(spec):
    top = spec.top()
    return np.float32([0.0, top / 2 + 0.01, top + 0.05])


def forward_run(backend, scene, spec):
    def run(n):
        result = backend.forward_field(scene, 2, 2, layers(spec), n, spec.bands, per_leaf=True,
                                       prob_sun=spec.prob_sun, terrain_instance_id=0, max_depth=MAX_DEPTH)
        keep = {"grid": result["grid"], "terrain": result["terrain"]}
        # the rows of the triangles: OptiX has none for the media
        keep["leaf"] = sum_copies(spec, result["leaf"][:scene.n_primitives()])
        return keep
    return run


def sum_copies(spec, rows):
    """Per-primitive rows with a duplicated leaf's two copies summed into the first (the copy's rows 0): the
    share each copy takes is the tie of an ill-posed closest hit."""
    copies = ss.duplicate_rows(spec, len(rows))
    if copies is None:
        return rows
    rows = np.array(rows, np.float64)
    first, second = copies
    rows[first] += rows[second]
    rows[second] = 0.0
    return rows


def flux_run(backend, scene, spec):
    def run(n):
        result = backend.flux(scene, 2, 2, n, spec.bands, prob_sun=spec.prob_sun, max_depth=MAX_DEPTH,
                              decompose=True)
        return {k: result[k] for k in ("downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse")}
    return run


def photon_brf_run(backend, scene, spec):
    def run(n):
        result = backend.photon_brf(scene, VIEWS, n, MAX_DEPTH, bands=spec.bands, prob_sun=spec.prob_sun)
        return {"brf": result["brf"], "albedo": result["albedo"]}
    return run


def element_irradiance(backend, scene, spec):
    """Top and bottom irradiance of every triangle: shortwave under the scene's sun and sky (band 0), or
    longwave from the surfaces' material temperatures and the sky in thermal mode."""
    if spec.thermal:
        top, bottom = backend.element_irradiance(scene, 1, EB_SAMPLES, sky_lw_radiance=80.0)
    else:
        albedos = np.array([spec.ground_rho[0]] * scene.n_primitives(), np.float32)
        sun = spec.sun_direction() if spec.sun is not None else NADIR
        top, bottom = backend.element_irradiance(
            scene, 0, EB_SAMPLES, sun_irradiance=spec.sun_irradiance[0] if spec.sun is not None else 0.0,
            sky_diffuse_radiance=spec.sky[0] if spec.sky else 0.0, sun_dir=tuple(float(c) for c in sun),
            sw_albedos=albedos)
    top, bottom = (np.array(x, np.float64) for x in (top, bottom))
    copies = ss.duplicate_rows(spec, len(top))
    if copies is not None:
        # an element of a leaf with a coincident twin: which copy occludes its samples is the tie
        for rows in copies:
            top[rows], bottom[rows] = 0.0, 0.0
    return np.concatenate([np.ravel(top), np.ravel(bottom)])


# ---------------------------------------------------------------------------------------------------------
# agreement across backends

# Backend pairs (the CPU and another) that trace the same random streams in a workflow, as measured: their
# answers differ by float rounding. Every other pair agrees statistically.
SHARED_STREAMS = {
    "image": {"vulkan", "optix"},     # every pixel sample draws one stream on every backend
    "elements": {"vulkan", "optix"},  # and every element sample
    "brf": {"vulkan"},                # the backward BRF is an image's mean
    "forward": {"optix"},             # Vulkan runs each band as its own path and draws its own photons
    "flux": {"optix"},
    "photon_brf": {"optix"},
}
ROUNDING = 1e-4  # float32 sums in another order, over a few hundred terms
PHOTON_SHARE = 0.005  # the most one photon of a shared-stream forward run adds to its tally's busiest cell


def assert_shared(a, b, what, moved=None):
    """Answers of two backends that trace the same streams: equal to float rounding, cell by cell.

    Two ray tracers report a hit's position to float rounding (their own t, their own o + t d), and a tile
    wall or a grid column's wall is a step of what a position decides: an event within a rounding of one
    goes to the other side on one backend, and a ray within a rounding of a mesh's edge hits it on one
    backend only. `moved` allows one such event: ("cell", (bands, power)), a photon event of at most `power`
    counted in another cell or not at all (at most 2 bands cells off, each by at most twice `power`);
    ("sample", n), one element sample of n answering otherwise (one entry off, by at most two samples'
    share of the largest entry)."""
    a, b = (np.asarray(x, np.float64) for x in (a, b))
    assert a.shape == b.shape, what
    scale = max(1e-30, float(np.abs(b).max(initial=0.0)))
    off = ~np.isclose(a, b, rtol=ROUNDING, atol=ROUNDING * 1e-2 * scale)
    difference = (a - b)[off]
    if moved is not None and off.any():
        kind, count = moved
        if kind == "cell" and off.sum() <= 2 * count[0] and np.abs(difference).max() <= 2 * count[1]:
            return
        if kind == "sample" and off.sum() == 1 and abs(difference[0]) <= 2 * scale / count:
            return
    np.testing.assert_allclose(a, b, rtol=ROUNDING, atol=ROUNDING * 1e-2 * scale, err_msg=what)


@pytest.mark.parametrize("moved, got, agree", [
    (("cell", (1, 0.01)), [1.0, 2.0 + 0.01, 3.0 - 0.01, 4.0], True),  # one photon event in the neighbouring cell
    (("cell", (1, 0.01)), [1.0, 2.0, 3.0 - 0.01, 4.0], True),  # one photon's edge hit on one tracer only
    (("cell", (1, 0.01)), [1.0, 2.0 + 0.01, 3.0 - 0.03, 4.0], False),  # more than two photons
    (("cell", (1, 0.01)), [1.0 + 0.01, 2.0 + 0.01, 3.0 - 0.01, 4.0 - 0.01], False),  # two events
    (None, [1.0, 2.0 + 0.01, 3.0 - 0.01, 4.0], False),
    (("sample", 64), [1.0, 2.0, 3.0 + 4.0 / 64, 4.0], True),  # one element sample
    (("sample", 64), [1.0, 2.0, 3.0 + 9.0 / 64, 4.0], False),
])
def test_shared_streams_allow_one_event_across_a_wall(moved, got, agree):
    """A position within a rounding of a wall falls on either side on two ray tracers: the comparison of
    backends that share streams allows that one event, and nothing else."""
    try:
        assert_shared(np.array(got), np.array([1.0, 2.0, 3.0, 4.0]), "cells", moved)
    except AssertionError:
        assert not agree
    else:
        assert agree


REFUSALS = (ValueError, RuntimeError)


def same_refusals(runs, workflow):
    """Whether every backend runs `workflow` (True), or every one refuses it (False): one request gives one
    answer, a clear error included."""
    refused = {}
    for name, run in runs.items():
        try:
            run(1)
        except REFUSALS as error:
            refused[name] = f"{type(error).__name__}: {error}"
    assert not refused or len(refused) == len(runs), f"{workflow}: refused by {refused} only"
    return not refused


def compare_runs(trio, scenes, spec, workflow, make, keys=None):
    """`workflow` (a function of the photon count returning tallies) on every backend against the CPU: one
    run where the pair shares streams, else estimates from replicate runs."""
    runs = {name: make(backend, scenes[name], spec) for name, backend in trio.items()}
    reference = workflows.REFERENCE
    compared = [n for n in workflows.COMPARED if n in trio and known_fault(spec, n, workflow) is None
                and known_fault(spec, reference, workflow) is None]
    if not same_refusals({n: runs[n] for n in [reference] + compared}, workflow):
        return
    if any(n in SHARED_STREAMS[workflow] for n in compared):
        single = runs[reference](REPLICATES * PHOTONS)
        for name in compared:
            if name in SHARED_STREAMS[workflow]:
                other = runs[name](REPLICATES * PHOTONS)
                for key in single:
                    # one photon's share of a cell: the busiest cell of a tally holds hundreds of the 3,200
                    power = PHOTON_SHARE * float(np.abs(single[key]).max(initial=0.0))
                    assert_shared(other[key], single[key], f"{name} {workflow} {key}", ("cell", (spec.bands, power)))
    independent = [n for n in compared if n not in SHARED_STREAMS[workflow]]
    if independent:
        keys = list(runs[reference](1))
        b = stack(list(forward_estimates(runs[reference], PHOTONS, REPLICATES, keys).values()))
        for name in independent:
            a = stack(list(forward_estimates(runs[name], PHOTONS, REPLICATES, keys).values()))
            assert_agree(a, b, f"{name} {workflow}", alpha=ALPHA, detect=0)


def assert_backends_agree(trio, spec):
    scenes = {name: ss.build(backend.new_scene(), spec) for name, backend in trio.items()}
    reference = workflows.REFERENCE
    compared = [n for n in workflows.COMPARED if n in trio]

    def pairs(workflow):
        return [n for n in compared if known_fault(spec, n, workflow) is None
                and known_fault(spec, reference, workflow) is None]

    def once(workflow, call, moved=None):
        """`call`(backend, scene) on every backend that shares `workflow`'s streams with the CPU, against the
        CPU's answer."""
        names = [reference] + [n for n in pairs(workflow) if n in SHARED_STREAMS[workflow]]
        answers = {}
        runs = {n: (lambda n: lambda _: answers.setdefault(n, call(trio[n], scenes[n])))(n) for n in names}
        if same_refusals(runs, workflow):
            for name in names[1:]:
                assert_shared(answers[name], answers[reference], f"{name} {workflow}", moved)

    for name in compared:
        assert_shared(bounds(scenes[name]), bounds(scenes[reference]), f"{name} bounds")
    # a camera ray or shadow ray leaving one copy of a leaf held twice meets the other or not: the images
    # of such a scene are not one answer
    if spec.camera is not None and not spec.duplicate:
        once("image", lambda b, scene: b.backward(scene, SPP, MAX_DEPTH)["payload"])
    once("elements", lambda b, scene: element_irradiance(b, scene, spec), ("sample", EB_SAMPLES))

    if spec.thermal:
        return

    compare_runs(trio, scenes, spec, "forward", forward_run)
    compare_runs(trio, scenes, spec, "flux", flux_run)
    compare_runs({n: trio[n] for n in trio if n != "vulkan"}, scenes, spec, "photon_brf", photon_brf_run)

    if spec.duplicate:
        return
    # the backward BRF of the CPU and Vulkan (it sets the camera of its views, so it runs last)
    once("brf", lambda b, scene: b.brf(scene, VIEWS, BRF_PHOTONS, max_depth=MAX_DEPTH)["brf"])


BRF_PHOTONS = 16 * 1024 * 2  # 16 samples per pixel of each view


def bounds(scene):
    """The scene's box, lowest and highest points."""
    return np.concatenate([np.ravel(scene.aabb()), [scene.min_height(), scene.max_height()]])


@PROPERTY
@given(spec=ss.specs())
def test_backends_agree_on_any_scene(trio, spec):
    assert_backends_agree(trio, spec)


@settings(PROPERTY, max_examples=3 if PROFILE == "ci" else EXAMPLES)
@given(spec=ss.specs(duplicate=True))
def test_backends_agree_on_a_scene_holding_a_leaf_twice(trio, spec):
    """The first leaf added twice at one place: every backend agrees on the two copies' sum and on every other
    row (which copy a ray meets is a tie that no rule of the scene settles)."""
    assert_backends_agree(trio, spec)


# ---------------------------------------------------------------------------------------------------------
# a setter after build() against the scene built fresh

EDIT_PHOTONS = 2000


def outputs(backend, scene, spec):
    """Every shared workflow's answer on one backend, a refusal as its message."""
    out = {}

    def attempt(key, call):
        try:
            value = call()
        except REFUSALS as error:
            out[key] = f"{type(error).__name__}: {error}"
            return
        for k, v in (value.items() if isinstance(value, dict) else [("", value)]):
            out[f"{key} {k}".strip()] = np.asarray(v, np.float64)

    attempt("bounds", lambda: bounds(scene))
    attempt("areas", lambda: backend.primitive_table(scene)["areas"])
    if spec.camera is not None:
        attempt("image", lambda: backend.backward(scene, SPP, MAX_DEPTH)["payload"])
    attempt("elements", lambda: element_irradiance(backend, scene, spec))
    if not spec.thermal:
        attempt("forward", lambda: forward_run(backend, scene, spec)(EDIT_PHOTONS))
        attempt("flux", lambda: flux_run(backend, scene, spec)(EDIT_PHOTONS))
    return out


def assert_same_outputs(got, want, what):
    assert sorted(got) == sorted(want), what
    for key in want:
        if isinstance(want[key], str) or isinstance(got[key], str):
            assert str(got[key]) == str(want[key]), f"{what}, {key}: {got[key]!s:.300} for {want[key]!s:.300}"
        else:
            assert_shared(got[key], want[key], f"{what}, {key}")


@PROPERTY
@given(spec=ss.specs(), setter=st.sampled_from(sorted(ss.EDITS)))
def test_a_setter_after_build_gives_the_answer_of_the_scene_built_fresh(trio, spec, setter):
    """A scene built, run (whatever a run leaves cached), then turned into `spec` by one setter answers every
    workflow as `spec` built from the start, on every backend: to float rounding, since both trace the same
    streams through the same state. A setter that needs build() leaves the scene unbuilt; then it is built."""
    applies, _, _ = ss.EDITS[setter]
    assume(applies(spec))
    assert_edit_gives_fresh_answer(trio, spec, setter)


def assert_edit_gives_fresh_answer(trio, spec, setter):
    """After BEFORE_REFIT (a move with no refit_ias()) the CPU and OptiX answer as the scene before the move
    (`spec`; its bounds and primitive areas aside, which no rule fixes before the refit) and Vulkan refuses every run, naming the
    move (docs/scenes.md)."""
    before = ss.EDITS[setter][1]
    for name, backend in trio.items():
        if known_fault(spec, name, setter) is not None:
            continue
        fresh = outputs(backend, ss.build(backend.new_scene(), spec), spec)
        first = before(spec)
        scene = ss.build(backend.new_scene(), first)
        outputs(backend, scene, first)
        ss.edit(scene, spec, setter)
        got = outputs(backend, scene, spec)
        held = [k for k in fresh if known_fault(spec, name, f"{setter}: {k.split()[0]}") is not None]
        if setter == ss.BEFORE_REFIT:
            held += ["bounds", "areas"]
            if name == "vulkan":
                runs = [k for k in got if k not in ("bounds", "areas")]
                assert runs and all(isinstance(got[k], str) and "refit_ias" in got[k] for k in runs), \
                    f"vulkan after {setter}: {got}"
                continue
        for k in held:
            got.pop(k, None), fresh.pop(k, None)
        assert_same_outputs(got, fresh, f"{name} after {setter}")


# ---------------------------------------------------------------------------------------------------------
# the energy budget

BUDGET_DEPTH = 40
# What the repetitions (sky photons near the horizon) and the depth cut off, as a share of the incident power:
# the budget closes to it beyond the Monte Carlo error.
CUT_OFF = 3e-3


def entering(spec, aabb):
    """Per band, the closed form of the light the sources that emit send in: over the tile, X Y (pi L +
    |d_z| E); without tiling, through the top and sides of the scene's box, the sky's from above the horizon
    only: pi L (X Y + Y H + X H)."""
    sky = np.float64(spec.sky or (0.0,) * spec.bands) if spec.prob_sun < 1 else np.zeros(spec.bands)
    sun = np.zeros(3)
    if spec.sun is not None and spec.prob_sun > 0 and spec.sun_direction()[2] > 0:
        sun = spec.sun_direction().astype(np.float64)
    e = np.float64(spec.sun_irradiance)
    if spec.tiled:
        X, Y = spec.size
        return X * Y * (math.pi * sky + abs(sun[2]) * e)
    (x0, y0, z0), (x1, y1, z1) = aabb
    X, Y, H = x1 - x0, y1 - y0, z1 - z0
    return (e * (abs(sun[2]) * X * Y + abs(sun[0]) * Y * H + abs(sun[1]) * X * H)
            + math.pi * sky * (X * Y + Y * H + X * H))


@PROPERTY
@given(spec=ss.specs(thermal=False))
def test_the_energy_budget_closes(trio, spec):
    """Forward photons: over a tile, the light entering is absorbed (grid and terrain) or reflected upwards
    (the albedo, on the backends that tally it: the CPU and OptiX) within the Monte Carlo error and the
    cut-offs. The light the source sent in (`incident`, where reported) is the closed form, tiled or not:
    on Vulkan without media exactly (it reports the closed form there, and `escaped` as `incident` less what
    was absorbed), elsewhere as the sum of the photons' powers, of which absorbed plus escaped is the whole
    (in expectation: Russian roulette)."""
    assert_budget_closes(trio, spec)


def assert_budget_closes(trio, spec):
    for name, backend in trio.items():
        if known_fault(spec, name, "budget") is not None:
            continue
        scene = ss.build(backend.new_scene(), spec)
        want = entering(spec, scene.aabb())
        albedo = name != "vulkan"  # the Vulkan radiation field tallies no BRF

        def run(n):
            kw = dict(brf_directions=NADIR, num_brf_dirs=1) if albedo else {}
            result = backend.forward_field(scene, 1, 1, layers(spec), n, spec.bands, terrain_instance_id=0,
                                           prob_sun=spec.prob_sun, max_depth=BUDGET_DEPTH, **kw)
            absorbed = result["grid"].sum(axis=(0, 1, 2), dtype=np.float64) + result["terrain"]
            tallies = {"closing": absorbed + result["albedo"] if albedo else absorbed}
            if "incident" in result:
                tallies["incident"] = result["incident"]
                if name != "vulkan" or spec.medium is not None:
                    tallies["accounted"] = absorbed + result["escaped"]
            return tallies

        if not same_refusals({name: run}, "budget"):
            continue
        got = forward_estimates(run, PHOTONS, REPLICATES, list(run(1)))
        if spec.tiled and albedo:
            assert_agree(got["closing"], exact(want), f"{name} budget", alpha=ALPHA, detect=0, rounding=CUT_OFF)
        if "incident" in got:
            if name == "vulkan" and spec.medium is None:
                np.testing.assert_allclose(got["incident"].mean, want, rtol=1e-5, atol=1e-6 * max(want.max(), 1e-30),
                                           err_msg=f"{name} incident")
            else:
                assert_agree(got["incident"], exact(want), f"{name} incident", alpha=ALPHA, detect=0)
                # Russian roulette keeps the photons' power in expectation only: no photon is lost
                assert_agree(got["accounted"], got["incident"], f"{name} absorbed + escaped", alpha=ALPHA,
                             detect=0)


@pytest.mark.parametrize("rounding, agree", [(1e-5, False), (3e-3, True)])
def test_the_bias_statistic_keeps_the_rounding_allowance(rounding, agree):
    """Replicates 5.9e-4 short of the closed form, 1e-4 apart: beyond a rounding allowance of 1e-5, within
    one of 3e-3 (the budget's cut-off), in every cell and in their sum alike."""
    rows = 1.0 - 5.9e-4 + 1e-4 * np.random.default_rng(5).standard_normal((REPLICATES, 3))
    rows += (1.0 - 5.9e-4) - rows.mean(axis=0)
    verdict = compare(from_replicates(rows), exact(np.ones(3)), ALPHA, rounding)
    assert verdict.agree is agree, verdict


# ---------------------------------------------------------------------------------------------------------
# the horizon: no element receives sky light from below it

HORIZON_SAMPLES = 256
HORIZON_Z = 6.0  # standard errors of a face's sky share: < 1e-9 false alarms per face


def under_the_sky_alone(spec):
    """`spec` black, lit by its sky alone (0.1 in every band where it had none), no media, no camera, its leaves
    wound as their normals say: the light a face receives is the sky it sees."""
    n = spec.bands
    return replace(spec, ground_rho=(0.0,) * n, leaf_optics=((0.0,) * n,) * 3, medium=None, sun=None,
                   sky=spec.sky if spec.sky and spec.sky[0] > 0 else (0.1,) * n, camera=None, thermal=False,
                   sif=False, soa=True, leaves=tuple(replace(leaf, flipped=False) for leaf in spec.leaves))


def assert_no_sky_below_the_horizon(trio, spec):
    """In a black scene under an isotropic sky of radiance L, a face of normal n receives at most the sky above
    the horizon: pi L (1 + n_z) / 2, its unoccluded share; less where the scene hides some. A face looking
    straight down receives nothing. The bound is allowed HORIZON_Z standard errors of the share of the
    face's samples that leave above the horizon (no fewer than one sample's worth)."""
    spec = under_the_sky_alone(spec)
    radiance = spec.sky[0]
    for name, backend in trio.items():
        if known_fault(spec, name, "horizon") is not None:
            continue
        scene = ss.build(backend.new_scene(), spec)
        normals = np.asarray(backend.primitive_table(scene)["normals"], np.float64).reshape(-1, 3)
        top, bottom = backend.element_irradiance(scene, 0, HORIZON_SAMPLES, sky_diffuse_radiance=radiance,
                                                 sw_albedos=np.zeros(len(normals), np.float32))
        bottom = np.array(bottom, np.float64).ravel()
        if known_fault(spec, name, "horizon: under the ground") is not None:
            bottom[:2 * ss.first_leaf(spec)] = 0.0
        for face, got, nz in (("top", top, normals[:, 2]), ("bottom", bottom, -normals[:, 2])):
            share = np.clip((1 + nz) / 2, 0.0, 1.0)
            error = np.sqrt(np.maximum(share * (1 - share), 1.0 / HORIZON_SAMPLES) / HORIZON_SAMPLES)
            limit = math.pi * radiance * (share + HORIZON_Z * error)
            over = np.flatnonzero(np.ravel(got) > limit)
            assert not over.size, (f"{name}: {face} faces {over.tolist()} receive {np.ravel(got)[over].tolist()} "
                                   f"of a sky that sends them at most {limit[over].tolist()} from above the horizon")


@PROPERTY
@given(spec=ss.specs(thermal=False))
def test_no_element_sees_sky_below_the_horizon(trio, spec):
    assert_no_sky_below_the_horizon(trio, spec)


# ---------------------------------------------------------------------------------------------------------
# regression cases: every failure the exploring runs found, as Hypothesis printed it shrunk

PROPERTIES = {"agree": lambda trio, spec, setter: assert_backends_agree(trio, spec),
              "edit": assert_edit_gives_fresh_answer,
              "budget": lambda trio, spec, setter: assert_budget_closes(trio, spec),
              "horizon": lambda trio, spec, setter: assert_no_sky_below_the_horizon(trio, spec),
              "copies": lambda trio, spec, setter: assert_copies_agree(trio, spec)}

NOT_MENDED = pytest.mark.xfail(strict=True, raises=AssertionError, reason="found by the exploring run, not mended")


def mending(reason):
    """A case that fails by a fault being mended on another branch (known_fault's reasons)."""
    return pytest.mark.xfail(strict=False, raises=AssertionError, reason=reason)


def assert_copies_agree(trio, spec):
    """Each copy of a leaf added twice takes, on every backend, what it takes on the CPU: one tie rule."""
    def per_copy(backend, scene, spec):
        return forward_run(backend, scene, replace(spec, duplicate=False))
    scenes = {name: ss.build(backend.new_scene(), spec) for name, backend in trio.items()}
    compare_runs(trio, scenes, spec, "forward", per_copy)


# one leaf over another, sun and sky, seen from above: the first leaf is the one edits move
OVER = (Leaf(x=0.4, y=0.4, z=0.6, size=0.2, tilt=0.3, azimuth=1.0, two_sided=True),
        Leaf(x=0.45, y=0.42, z=0.3, size=0.2, tilt=0.0, azimuth=0.0, two_sided=False))
LIT = Spec(bands=1, tiled=True, size=(1.0, 1.0), ground_rho=(0.3,), leaves=OVER,
           leaf_optics=((0.1,), (0.15,), (0.1,)), sun=(30.0, 40.0), sun_irradiance=(1.0,), sky=(0.1,), prob_sun=0.7,
           camera=1.0)
WARM = replace(LIT, thermal=True, primitive_temperatures=True, primitive_emissivities=True, soa=False)

# (property, scene, setter or None)
REGRESSIONS = [
    # Untiled and without a camera the forward field and the BRF had no extent: Vulkan refused them ("Vulkan
    # radiation-field scene extent is unknown", "Vulkan BRF scene extent is unknown"), the CPU answered and
    # OptiX answered over 30 m. Mended by the one footprint of every forward run.
    pytest.param("agree", Spec(bands=1, tiled=False, size=(1.0, 1.0), ground_pieces=1, ground_rho=(0.0,), leaves=(),
                               leaf_optics=((0.0,), (0.0,), (0.0,)), medium=None, sun=None, sun_irradiance=(1.0,),
                               sky=None, prob_sun=0.0, camera=None), None,
                 id="untiled-no-camera"),
    # OptiX refused every run after set_optical_turbid_media on a built scene ("Optical turbid media were set
    # after the last build. Call scene.build() or scene.build_reuse_gas() first.") while is_built() stayed
    # True; the CPU and Vulkan ran the new media without a rebuild. Mended by the scene-change contract.
    pytest.param("edit", Spec(bands=2, tiled=False, size=(1.0, 1.0), ground_pieces=1, ground_rho=(0.0, 0.0), leaves=(),
                              leaf_optics=((0.0, 0.0), (0.0, 0.0), (0.0, 0.0)), medium=(1.0, 0.25, 0.5), sun=None,
                              sun_irradiance=(1.0, 1.0), sky=None, prob_sun=0.0, camera=None, thermal=False,
                              temperatures=(250.0, 250.0)), "set_optical_turbid_media",
                 id="optix-media-after-build"),
    # Two black opaque leaves 1 mm apart, crossing each other: the CPU and OptiX forward photons (the same
    # streams) split the leaves' absorption between the two differently (0.000326 against 0.000217 on one
    # triangle, one photon in three), while grid and terrain agree: the two ray tracers break a near-tie of
    # the closest hit differently.
    pytest.param("agree", Spec(bands=2, tiled=False, size=(1.1, 0.5), ground_pieces=1, ground_rho=(0.0, 0.0),
                               leaves=(Leaf(x=0.301, y=0.484, z=0.398, size=0.05, tilt=0.719, azimuth=0.0,
                                            two_sided=False),
                                       Leaf(x=0.3, y=0.484, z=0.398, size=0.05, tilt=0.719, azimuth=0.0,
                                            two_sided=False)),
                               leaf_optics=((0.0, 0.0), (0.0, 0.0), (0.0, 0.0)), medium=None, sun=(0.0, 0.0),
                               sun_irradiance=(1.031, 0.115), sky=(0.0, 0.059), prob_sun=0.0, camera=0.5,
                               thermal=False, temperatures=(250.0, 250.0)), None,
                 id="crossing-leaves-tie", marks=NOT_MENDED),
    # A sky photon entering the untiled scene within a rounding of the ground's edge hits it on the CPU and
    # misses it on OptiX (the same stream): its whole power (1/3,200 of the terrain's) is on one side only.
    pytest.param("agree", Spec(bands=1, tiled=False, size=(2.0, 1.0), ground_rho=(0.0,), leaf_optics=((0.0,),) * 3,
                               sun=None, sky=(0.25,), prob_sun=0.0, camera=0.5), None,
                 id="one-photon-at-the-ground-edge"),
    # The faults below are each caught by a property when drawn; these cases catch them on every profile.
    pytest.param("edit", replace(LIT, camera=None, instanced=True), "update_instance_transform",
                 id="optix-refit-keeps-build-tables"),
    # The same move of a leaf that is no instance of the shared square, whose edges OptiX finds no seam on: its
    # refit_ias() refits (the square's instance is built again), and the bounds, areas and element tables move.
    pytest.param("edit", replace(LIT, camera=None), "update_instance_transform", id="optix-refit-moves-bounds"),
    pytest.param("edit", replace(LIT, camera=None), ss.BEFORE_REFIT, id="cpu-elements-before-refit"),
    pytest.param("edit", WARM, "set_thermal_mode", id="optix-thermal-mode-after-build"),
    pytest.param("edit", replace(LIT, sif=True, soa=False), "set_primitive_sif_spectra",
                 id="optix-sif-after-build"),
    pytest.param("agree", replace(LIT, leaves=(replace(OVER[0], size=0.6, flipped=True),),
                                  leaf_optics=((0.0,), (0.5,), (0.0,))),
                 None, id="vulkan-front-from-normals"),
    pytest.param("copies", replace(LIT, duplicate=True, camera=None), None, id="duplicate-leaf-tie"),
    pytest.param("horizon", replace(LIT, tiled=False), None, id="untiled-elements-sky-below-horizon"),
    pytest.param("horizon", replace(LIT, leaves=()), None, id="tiled-ground-bottom-sees-sky",
                 marks=NOT_MENDED),
    # OptiX refused its element runs on a scene built without set_populate_primitive_soa(True) ("EB RRT: scene
    # has no geometry") while the CPU and Vulkan answered. Mended by the tables the element runs make.
    pytest.param("agree", replace(LIT, soa=False), None, id="optix-elements-without-tables"),
]


@pytest.mark.parametrize("check, spec, setter", REGRESSIONS)
def test_found_by_exploring(trio, monkeypatch, check, spec, setter):
    """Each case runs with nothing held out, so that a case not yet mended fails as it was found."""
    monkeypatch.setitem(globals(), "known_fault", lambda *args: None)
    PROPERTIES[check](trio, spec, setter)
