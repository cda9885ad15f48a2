"""One answer whatever was set, and when: random scenes drawn from the set-ups users build (random_scenes.py)
run every workflow the three backends share, and

- every backend gives the CPU's answer by z-scores (agreement.py): the backward image, the BRF, the forward
  radiation field and the flux maps, and the element irradiance;
- the same scene reached by editing a built scene with one setter gives, on every backend, the answer of the
  scene built fresh;
- the forward energy budget closes where docs/results.md and docs/scenes.md say it does.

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
`known_fault`; every failure the exploring runs found is a row of REGRESSIONS, run on every profile."""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import random_scenes as ss
import workflows
from agreement import assert_agree, exact
from conftest import PROFILE
from random_scenes import Leaf, Spec
from workflows import REPLICATES, forward_estimates, stack

# `ci`: a few tiny scenes per property; `explore`: thousands (the first build of each program variant on
# lavapipe takes seconds, the scenes after it milliseconds)
EXAMPLES = 6 if PROFILE == "ci" else settings().max_examples
PROPERTY = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                           HealthCheck.data_too_large, HealthCheck.filter_too_much])

SPP, MAX_DEPTH = 16, 6
PHOTONS = 400  # per replicate of a forward estimate
EB_SAMPLES = 64
NADIR = np.float32([0, 0, 1])
VIEWS = np.float32([0, 0, 1, 0.5, 0.2, 0.8])


def known_fault(spec, backend, workflow):
    """Why `workflow` (or the setter of that name) on `backend` is held out for `spec`: a fault being mended
    on another branch, or one the exploring runs found (REGRESSIONS), else None. `backend` None: every
    backend. The comparisons hold out a pair when either side is held out. Remove a line once its mend is
    merged."""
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
        keep["leaf"] = result["leaf"][:scene.n_primitives()]
        return keep
    return run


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


def assert_shared(a, b, what):
    """Answers of two backends that trace the same streams: equal to float rounding, cell by cell."""
    a, b = (np.asarray(x, np.float64) for x in (a, b))
    assert a.shape == b.shape, what
    scale = max(1e-30, float(np.abs(b).max(initial=0.0)))
    np.testing.assert_allclose(a, b, rtol=ROUNDING, atol=ROUNDING * 1e-2 * scale, err_msg=what)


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
                    assert_shared(other[key], single[key], f"{name} {workflow} {key}")
    independent = [n for n in compared if n not in SHARED_STREAMS[workflow]]
    if independent:
        keys = list(runs[reference](1))
        b = stack(list(forward_estimates(runs[reference], PHOTONS, REPLICATES, keys).values()))
        for name in independent:
            a = stack(list(forward_estimates(runs[name], PHOTONS, REPLICATES, keys).values()))
            assert_agree(a, b, f"{name} {workflow}", detect=0)


def assert_backends_agree(trio, spec):
    scenes = {name: ss.build(backend.new_scene(), spec) for name, backend in trio.items()}
    reference = workflows.REFERENCE
    compared = [n for n in workflows.COMPARED if n in trio]

    def pairs(workflow):
        return [n for n in compared if known_fault(spec, n, workflow) is None
                and known_fault(spec, reference, workflow) is None]

    def once(workflow, call):
        """`call`(backend, scene) on every backend that shares `workflow`'s streams with the CPU, against the
        CPU's answer."""
        names = [reference] + [n for n in pairs(workflow) if n in SHARED_STREAMS[workflow]]
        answers = {}
        runs = {n: (lambda n: lambda _: answers.setdefault(n, call(trio[n], scenes[n])))(n) for n in names}
        if same_refusals(runs, workflow):
            for name in names[1:]:
                assert_shared(answers[name], answers[reference], f"{name} {workflow}")

    if spec.camera is not None:
        once("image", lambda b, scene: b.backward(scene, SPP, MAX_DEPTH)["payload"])
    once("elements", lambda b, scene: element_irradiance(b, scene, spec))

    if spec.thermal:
        return

    compare_runs(trio, scenes, spec, "forward", forward_run)
    compare_runs(trio, scenes, spec, "flux", flux_run)
    compare_runs({n: trio[n] for n in trio if n != "vulkan"}, scenes, spec, "photon_brf", photon_brf_run)

    # the backward BRF of the CPU and Vulkan (it sets the camera of its views, so it runs last)
    once("brf", lambda b, scene: b.brf(scene, VIEWS, BRF_PHOTONS, max_depth=MAX_DEPTH)["brf"])


BRF_PHOTONS = 16 * 1024 * 2  # 16 samples per pixel of each view


@PROPERTY
@given(spec=ss.specs())
def test_backends_agree_on_any_scene(trio, spec):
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
    before = ss.EDITS[setter][1]
    for name, backend in trio.items():
        if known_fault(spec, name, setter) is not None:
            continue
        fresh = outputs(backend, ss.build(backend.new_scene(), spec), spec)
        first = before(spec)
        scene = ss.build(backend.new_scene(), first)
        outputs(backend, scene, first)
        ss.edit(scene, spec, setter)
        assert_same_outputs(outputs(backend, scene, spec), fresh, f"{name} after {setter}")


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
            assert_agree(got["closing"], exact(want), f"{name} budget", detect=0, rounding=CUT_OFF)
        if "incident" in got:
            if name == "vulkan" and spec.medium is None:
                np.testing.assert_allclose(got["incident"].mean, want, rtol=1e-5, atol=1e-6 * max(want.max(), 1e-30),
                                           err_msg=f"{name} incident")
            else:
                assert_agree(got["incident"], exact(want), f"{name} incident", detect=0)
                # Russian roulette keeps the photons' power in expectation only: no photon is lost
                assert_agree(got["accounted"], got["incident"], f"{name} absorbed + escaped", detect=0)


# ---------------------------------------------------------------------------------------------------------
# regression cases: every failure the exploring runs found, as Hypothesis printed it shrunk

PROPERTIES = {"agree": lambda trio, spec, setter: assert_backends_agree(trio, spec),
              "edit": assert_edit_gives_fresh_answer,
              "budget": lambda trio, spec, setter: assert_budget_closes(trio, spec)}

NOT_MENDED = pytest.mark.xfail(strict=True, raises=AssertionError, reason="found by the exploring run, not mended")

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
]


@pytest.mark.parametrize("check, spec, setter", REGRESSIONS)
def test_found_by_exploring(trio, monkeypatch, check, spec, setter):
    """Each case runs with nothing held out, so that a case not yet mended fails as it was found."""
    monkeypatch.setitem(globals(), "known_fault", lambda *args: None)
    PROPERTIES[check](trio, spec, setter)
