"""Property-based checks over scene set-up and the CPU workflows: from finite inputs, every call either
returns finite values or raises a clear error (a standard exception with a message); none crashes or
hangs (a deadline judges each example, and a watchdog ends a call that never returns).

Example counts stay small so the file runs in seconds; set VORN_HYPOTHESIS_PROFILE=explore for a long
search (the profiles are in conftest.py). Geometry stays within a kilometre and radiances within 1e4, the range the workflows serve (the
element energy balance also draws any finite float32 for its radiances and optics now and then, which
must be refused or give finite results); the module functions (meshes, microwave models) take any finite
float32."""
import faulthandler
import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from result_checks import all_finite  # noqa: E402

F32 = np.float32
I32 = np.int32
NO_NORMALS = np.zeros((0, 3), F32)
CLEAR_ERRORS = (ValueError, RuntimeError, OverflowError, IndexError)



HANG_SECONDS = 120
_report_fd = [2]


@pytest.fixture(autouse=True)
def watchdog(request):
    """The deadline only judges calls that return. Each call below arms a timer that, should the call
    never return, prints every thread's stack to the terminal (past pytest's capture) and ends the run."""
    try:
        from _pytest.faulthandler import fault_handler_stderr_fd_key
        _report_fd[0] = request.config.stash.get(fault_handler_stderr_fd_key, 2)
    except ImportError:
        _report_fd[0] = 2
    yield
    faulthandler.cancel_dump_traceback_later()


def finite(lo=None, hi=None):
    return st.floats(lo, hi, allow_nan=False, allow_infinity=False, width=32)


ANY_FLOAT = finite()
COORD = finite(-1e3, 1e3)
UNIT = finite(0.0, 1.0)
RADIANCE = finite(0.0, 1e4)


def finite_or_clear_error(call):
    """The result of call(), which must hold finite values, or None after a clear error."""
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=_report_fd[0])
    try:
        result = call()
    except CLEAR_ERRORS as error:
        assert str(error), f"{type(error).__name__} without a message"
        return None
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert all_finite(result), result
    return result


# --- scene set-up ----------------------------------------------------------------------------------

def vec3(element):
    return st.tuples(element, element, element)


# Set-up values a careless caller may pass: a NaN or an infinity now and then among the finite ones.
NON_FINITE = st.sampled_from([math.nan, math.inf, -math.inf])
WILD_COORD = COORD | NON_FINITE


@st.composite
def triangles(draw, coordinate=COORD):
    count = draw(st.integers(1, 4))
    vertices = np.array(draw(st.lists(vec3(coordinate), min_size=3 * count, max_size=3 * count)), F32)
    return vertices, np.arange(3 * count, dtype=I32).reshape(count, 3)


@st.composite
def scene_specs(draw):
    """A CPU scene as plain values (built by build_scene inside the test, so no scene outlives its
    example): random triangles and a ground plane, Lambertian and two-sided leaf materials, a sun, an
    optional sky, a sensor and an optional repetitive tiling."""
    bands = draw(st.integers(1, 3))
    # table rows: front reflectance, back reflectance, transmittance, sun, sky
    leaf = [draw(st.lists(UNIT, min_size=bands, max_size=bands)) for _ in range(3)]
    light = [draw(st.lists(RADIANCE, min_size=bands, max_size=bands)) for _ in range(2)]
    half = draw(finite(0.5, 1e3))
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = draw(vec3(COORD))
    camera[:3, 2] = draw(vec3(finite(-1.0, 1.0)))
    return dict(
        bands=bands, table=np.array(sum(leaf + light, []), F32), ground=(half, half * draw(finite(0.5, 2.0))),
        meshes=[(draw(triangles()), draw(st.integers(0, 1)), draw(vec3(COORD)), draw(finite(-10.0, 10.0)))
                for _ in range(draw(st.integers(0, 2)))],
        sun=np.array(draw(vec3(finite(-1.0, 1.0))), F32), sky=draw(st.booleans()),
        sensor=(draw(st.integers(0, 1)), draw(st.integers(1, 6)), draw(st.integers(1, 6)), draw(finite(-1e3, 1e3)),
                draw(finite(-1e3, 1e3)), camera.reshape(-1), draw(finite(-360.0, 360.0))),
        tiling=draw(st.none() | st.tuples(finite(-1e3, 1e3), finite(-1e3, 1e3))))


def build_scene(spec):
    """Set-up calls that refuse their arguments are part of the property: they must refuse clearly and
    either leave the scene buildable or have build refuse it (None)."""
    scene = vorn_gpu.EmbreeSceneManager()
    bands = spec["bands"]
    scene.set_num_bands(bands)
    scene.upload_spectral_params(spec["table"])
    scene.add_material(0, 0)
    scene.add_material(13, 0)
    half, edge = spec["ground"]
    ground = vorn_gpu.make_ground_plane(half, half, 0, edge)
    scene.add_instance(scene.add_mesh(ground["vertices"], NO_NORMALS, ground["indices"], 0))
    for (vertices, indices), material, (x, y, z), scale in spec["meshes"]:
        mesh = scene.add_mesh(vertices, NO_NORMALS, indices, material)
        finite_or_clear_error(lambda: scene.add_instance(mesh, x, y, z, scale))
    finite_or_clear_error(lambda: scene.set_emitter(0, spec["sun"], 3 * bands))
    if spec["sky"]:
        scene.set_sky(4 * bands)
    finite_or_clear_error(lambda: scene.set_sensor(*spec["sensor"]))
    if spec["tiling"] is not None:
        finite_or_clear_error(lambda: scene.set_repetitive(1, *spec["tiling"]))
    built = finite_or_clear_error(lambda: scene.build() or True)
    return scene if built else None


SCENE_SETTINGS = settings(max_examples=max(10, settings().max_examples * 3 // 5))


@SCENE_SETTINGS
@given(spec=scene_specs(), spp=st.integers(1, 3), max_depth=st.integers(0, 6))
def test_simulate_cpu(spec, spp, max_depth):
    scene = build_scene(spec)
    assume(scene is not None)
    finite_or_clear_error(lambda: vorn_gpu.simulate_cpu(scene, spp, max_depth,
                                                        outputs=["radiance", "standard_error", "event_aov"]))


def usable_direction(v):
    """Whether the float32 components `v` make a direction: a squared length (summed in float32) that is
    finite and nonzero. The tracers normalise one that is not unit length."""
    x, y, z = (np.float32(c) for c in v)
    with np.errstate(over="ignore", invalid="ignore"):
        length2 = x * x + y * y + z * z
    return bool(np.isfinite(length2) and length2 > 0)


def unit(v):
    a = np.array(v, np.float64)
    length = np.linalg.norm(a)
    return tuple((a / length if length > 0 else a).astype(F32))


# Directions as a caller passes them: unit vectors, vectors of any other length (zero among them), NaN or
# infinite components.
DIRECTION = vec3(finite(-1.0, 1.0)).map(unit) | vec3(finite(-1.0, 1.0) | NON_FINITE)


@given(sun=DIRECTION | vec3(st.floats(width=32)), mesh=triangles(WILD_COORD))
def test_set_up_takes_no_sun_or_vertex_it_cannot_trace(sun, mesh):
    """A sun without a direction vanished from every image and a non-finite vertex's triangles vanished from
    the scene: both are refused; every other value is taken (a sun not of unit length is normalised)."""
    scene = vorn_gpu.EmbreeSceneManager()
    taken = finite_or_clear_error(lambda: scene.set_emitter(0, np.array(sun, F32), 0) or True)
    assert (taken is not None) == usable_direction(sun)
    taken = finite_or_clear_error(lambda: scene.update_emitter_direction(np.array(sun, F32)) or True)
    assert (taken is not None) == usable_direction(sun)
    vertices, indices = mesh
    taken = finite_or_clear_error(lambda: scene.add_mesh(vertices, NO_NORMALS, indices, 0))
    assert (taken is not None) == bool(np.isfinite(vertices).all())


@SCENE_SETTINGS
@given(spec=scene_specs(), directions=st.lists(vec3(finite(-1.0, 1.0)), min_size=1, max_size=2),
       max_depth=st.integers(1, 4))
def test_simulate_brf_cpu(spec, directions, max_depth):
    scene = build_scene(spec)
    assume(scene is not None)
    flat = np.array(directions, F32).reshape(-1)
    finite_or_clear_error(lambda: vorn_gpu.simulate_brf_cpu(scene, flat, 1000, max_depth))


@SCENE_SETTINGS
@given(spec=scene_specs(), nx=st.integers(1, 3), ny=st.integers(1, 3),
       heights=st.lists(COORD, min_size=1, max_size=4, unique=True), num_photons=st.integers(0, 2000),
       prob_sun=finite(-1.0, 2.0), per_leaf=st.booleans(), brf=st.lists(vec3(finite(-1.0, 1.0)), max_size=2),
       max_depth=st.integers(0, 6))
def test_simulate_forward_cpu(spec, nx, ny, heights, num_photons, prob_sun, per_leaf, brf, max_depth):
    scene = build_scene(spec)
    assume(scene is not None)
    layers = np.array(sorted(heights), F32)
    directions = np.array(brf, F32).reshape(-1)
    finite_or_clear_error(lambda: vorn_gpu.simulate_forward_cpu(
        scene, nx=nx, ny=ny, layer_heights=layers, num_photons=num_photons, num_bands=3, per_leaf=per_leaf,
        brf_directions=directions, num_brf_dirs=len(brf), prob_sun=prob_sun, max_depth=max_depth))


@SCENE_SETTINGS
@given(spec=scene_specs(), nx=st.integers(1, 3), ny=st.integers(1, 3), num_photons=st.integers(0, 2000),
       num_bands=st.integers(1, 3), prob_sun=finite(-1.0, 2.0), max_bounces=st.integers(0, 3),
       rr_depth=st.integers(0, 4), decompose=st.booleans())
def test_simulate_flux_cpu(spec, nx, ny, num_photons, num_bands, prob_sun, max_bounces, rr_depth, decompose):
    scene = build_scene(spec)
    assume(scene is not None)
    finite_or_clear_error(lambda: vorn_gpu.simulate_flux_cpu(
        scene, nx, ny, num_photons, num_bands, prob_sun=prob_sun, max_bounces=max_bounces, max_depth=6,
        rr_depth=rr_depth, decompose=decompose))


# Any finite float now and then among the workflows' own values: one outside the argument's range is refused.
ANY_RADIANCE = RADIANCE | ANY_FLOAT
ANY_UNIT = UNIT | ANY_FLOAT


@SCENE_SETTINGS
@given(spec=scene_specs(), data=st.data())
def test_run_energy_balance_cpu(spec, data):
    scene = build_scene(spec)
    assume(scene is not None)
    n = scene.n_primitives()
    draw = data.draw
    sun = vec3(finite(-1.0, 1.0))
    single = dict(n_samples=draw(st.integers(0, 4)), band_type=draw(st.integers(0, 2)),
                  sun_irradiance=[draw(ANY_RADIANCE)], sky_diffuse_radiance=[draw(ANY_RADIANCE)],
                  sky_lw_radiance=draw(ANY_RADIANCE), two_sided=draw(st.booleans()),
                  sw_albedos=np.array(draw(st.lists(ANY_UNIT, min_size=n, max_size=n)), F32))
    x, y, z = draw(sun)
    finite_or_clear_error(lambda: vorn_gpu.run_energy_balance_cpu(scene, sun_dir_x=x, sun_dir_y=y, sun_dir_z=z,
                                                                  **single))
    bands = draw(st.integers(1, 3))
    optics = [np.array(draw(st.lists(ANY_UNIT, min_size=bands * n, max_size=bands * n)), F32) for _ in range(3)]
    x, y, z = draw(sun)
    finite_or_clear_error(lambda: vorn_gpu.run_energy_balance_multiband_cpu(
        scene, bands, n_samples=draw(st.integers(0, 4)), max_depth=draw(st.integers(0, 4)),
        sun_irradiance=draw(st.lists(ANY_RADIANCE, min_size=bands, max_size=bands)),
        sky_diffuse_radiance=draw(st.lists(ANY_RADIANCE, min_size=bands, max_size=bands)),
        sun_dir_x=x, sun_dir_y=y, sun_dir_z=z, two_sided=draw(st.booleans()), sw_reflectance=optics[0],
        sw_back_reflectance=optics[1], sw_transmittance=optics[2]))


@SCENE_SETTINGS
@given(spec=scene_specs(), rays=st.lists(st.tuples(vec3(COORD), vec3(finite(-1.0, 1.0))), min_size=1, max_size=3),
       half_angle=finite(0.0, 0.125), samples_per_dim=st.integers(0, 3), resolution=finite(-1.0, 10.0),
       min_range=finite(-10.0, 100.0), max_range=finite(-10.0, 200.0), wavelengths=st.integers(1, 3),
       fwhm=finite(-1.0, 20.0), max_returns=st.integers(0, 4), direct=st.booleans())
def test_simulate_lidar_cpu(spec, rays, half_angle, samples_per_dim, resolution, min_range, max_range, wavelengths,
                            fwhm, max_returns, direct):
    scene = build_scene(spec)
    assume(scene is not None)
    # the waveform is a direct convolution, bins x kernel width: keep the window to a few thousand bins
    assume(not resolution > 0 or (max_range - min_range) / resolution < 5000)
    origins = np.array([o for o, _ in rays], F32).reshape(-1)
    directions = np.array([d for _, d in rays], F32).reshape(-1)
    finite_or_clear_error(lambda: vorn_gpu.simulate_lidar_cpu(
        scene, origins, directions, len(rays), beam_half_angle_rad=half_angle,
        beam_samples_per_dim=samples_per_dim, range_resolution=resolution, min_range=min_range,
        max_range=max_range, num_wavelengths=wavelengths, pulse_fwhm_ns=fwhm, max_returns_per_pulse=max_returns,
        direct_mode=direct))


@SCENE_SETTINGS
@given(spec=scene_specs(), rays=st.lists(st.tuples(vec3(WILD_COORD), DIRECTION), min_size=1, max_size=3),
       half_angle=finite(0.0, 0.125) | NON_FINITE, energy=finite(0.0, 10.0) | NON_FINITE,
       area=finite(0.0, 1.0) | NON_FINITE, threshold=finite(0.0, 1.0) | NON_FINITE)
def test_lidar_pulses_that_cannot_be_traced_are_never_taken(spec, rays, half_angle, energy, area, threshold):
    """A pulse with a non-finite origin or a direction that has none (zero or non-finite), or a non-finite
    beam, energy, area or threshold, raises: it would trace nothing. A direction of any other length is
    normalised and taken."""
    scene = build_scene(spec)
    assume(scene is not None)
    origins = np.array([o for o, _ in rays], F32).reshape(-1)
    directions = np.array([d for _, d in rays], F32).reshape(-1)
    result = finite_or_clear_error(lambda: vorn_gpu.simulate_lidar_cpu(
        scene, origins, directions, len(rays), beam_half_angle_rad=half_angle, beam_samples_per_dim=1,
        pulse_energy=energy, sensor_area=area, peak_threshold=threshold))
    traceable = (np.isfinite(origins).all() and all(usable_direction(d) for _, d in rays)
                 and all(math.isfinite(v) for v in (half_angle, energy, area, threshold)))
    assert (result is not None) == traceable


# --- module functions ------------------------------------------------------------------------------

@given(half_w=ANY_FLOAT, half_h=ANY_FLOAT, max_tri_edge=ANY_FLOAT)
def test_make_ground_plane(half_w, half_h, max_tri_edge):
    # keep the grid small: the cell count is the one input that allocates
    cells = [math.ceil(2 * abs(h) / max_tri_edge) if max_tri_edge > 0 else 1 for h in (half_w, half_h)]
    assume(cells[0] * cells[1] <= 4096)
    finite_or_clear_error(lambda: vorn_gpu.make_ground_plane(half_w, half_h, 0, max_tri_edge))


@given(radius=ANY_FLOAT, center=vec3(ANY_FLOAT), subdivisions=st.integers(-2, 3))
def test_make_sphere(radius, center, subdivisions):
    finite_or_clear_error(lambda: vorn_gpu.make_sphere(radius, list(center), subdivisions))


@given(radius=ANY_FLOAT, height=ANY_FLOAT, segments=st.integers(-2, 64))
def test_make_cylinder(radius, height, segments):
    finite_or_clear_error(lambda: vorn_gpu.make_cylinder(radius, height, segments))


SOIL = st.lists(ANY_FLOAT, min_size=12, max_size=12)
TRUNK = st.lists(ANY_FLOAT, min_size=7, max_size=7)
COSINES = st.lists(ANY_FLOAT, max_size=4)


@given(frequency=ANY_FLOAT, soil=SOIL, cosines=COSINES, active=st.booleans(), allow=st.booleans())
def test_microwave_soil(frequency, soil, cosines, active, allow):
    p, c = np.array(soil, F32), np.array(cosines, F32)
    finite_or_clear_error(lambda: vorn_gpu._evaluate_microwave_soil(frequency, p, c, active))
    finite_or_clear_error(lambda: vorn_gpu._evaluate_microwave_soil_reflectivity(frequency, p, c, allow))


@given(frequency=ANY_FLOAT, trunk=TRUNK, cosines=COSINES)
def test_microwave_trunk(frequency, trunk, cosines):
    finite_or_clear_error(lambda: vorn_gpu._evaluate_microwave_trunk(frequency, np.array(trunk, F32),
                                                                     np.array(cosines, F32)))


@given(frequency=ANY_FLOAT, soil=SOIL, trunk=TRUNK,
       rows=st.lists(st.tuples(vec3(ANY_FLOAT), vec3(ANY_FLOAT), vec3(ANY_FLOAT)), min_size=1, max_size=2))
def test_microwave_trunk_ground(frequency, soil, trunk, rows):
    to_trunk, to_ground, normals = (np.array([r[k] for r in rows], F32) for k in range(3))
    finite_or_clear_error(lambda: vorn_gpu._evaluate_microwave_trunk_ground(
        frequency, np.array(soil, F32), np.array(trunk, F32), to_trunk, to_ground, normals))
