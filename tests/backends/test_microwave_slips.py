"""A microwave scientist's slips on every backend that has the call: a value no soil, trunk or view can have
is refused with a ValueError naming the argument, a possible value that is almost surely a unit slip runs
with a UserWarning naming it and the likely unit, and correct use stays silent. The CPU has the reference
models (the private evaluators, every one that reads the value), OptiX its passive and active images (soil
and trunk rows), Vulkan the wavefront (its own rows of trunk parameters; the soil and trunk responses it
takes come from the CPU evaluators). A refused call leaves the simulator as it was."""
import re
import warnings

import numpy as np
import pytest

import vorn_gpu
from optix_fixtures import needs_device

MARKS = {"optix": needs_device}

F32 = np.float32
I32 = np.int32
SOIL = dict(sand=0.4, clay=0.2, mv=0.2, h=0.1, n_v=1.0, n_h=2.0, q=0.1, t_surf=295.0, t_deep=290.0, selector=0.0,
            rms=0.01, unused=0.0)
TRUNK = dict(radius=0.1, length=5.0, moisture=0.4, temperature=293.0, ax=0.0, ay=0.0, az=1.0)
VEGETATION = dict(tau=0.2, albedo=0.05, temperature=293.0, eps_re=20.0, eps_im=6.0, unused=0.0, tau_h=0.2, tau_v=0.2)
COSINES = F32([1.0, 0.766])


def row(base, changes):
    return F32([{**base, **changes}[k] for k in base])


class Call:
    """One user's call: the frequency, changes to the soil and trunk rows, the cosines, or rows of another
    length (`soil_columns`, `trunk_columns`); for the images also the atmosphere (`air_temperature`, `atm_tau`)
    and a vegetation row (changes to VEGETATION) that no surface maps to."""

    def __init__(self, frequency=1.4e9, soil=None, trunk=None, cosines=COSINES, soil_columns=12, trunk_columns=7,
                 atmosphere=None, vegetation=None):
        self.frequency = frequency
        self.soil = row(SOIL, soil or {})[:soil_columns]
        self.trunk = row(TRUNK, trunk or {})[:trunk_columns]
        self.cosines = F32(cosines)
        self.atmosphere = atmosphere or {}
        self.vegetation = None if vegetation is None else row(VEGETATION, vegetation)
        self.reads = {"frequency" if frequency != 1.4e9 else None, "soil" if soil or soil_columns != 12 else None,
                      "trunk" if trunk or trunk_columns != 7 else None, "cosines" if cosines is not COSINES else None,
                      "atmosphere" if atmosphere else None, "vegetation" if vegetation else None}


# --- each backend's entry points, by what they read -------------------------------------------------

def cpu_calls(c):
    """(what it reads, call) of every reference model."""
    to_trunk = F32([[-0.6, 0.0, 0.8]])
    yield {"frequency", "soil", "cosines"}, lambda: vorn_gpu._evaluate_microwave_soil(c.frequency, c.soil, c.cosines)
    yield {"frequency", "soil", "cosines"}, lambda: vorn_gpu._evaluate_microwave_soil(c.frequency, c.soil, c.cosines,
                                                                                      active=True)
    yield {"frequency", "soil", "cosines"}, lambda: vorn_gpu._evaluate_microwave_soil_reflectivity(c.frequency,
                                                                                                   c.soil, c.cosines)
    yield {"frequency", "trunk", "cosines"}, lambda: vorn_gpu._evaluate_microwave_trunk(c.frequency, c.trunk, c.cosines)
    yield {"frequency", "soil", "trunk"}, lambda: vorn_gpu._evaluate_microwave_trunk_ground(
        c.frequency, c.soil, c.trunk, -to_trunk, F32([[0.6, 0.0, -0.8]]), F32([[0.0, 0.0, 1.0]]))


@pytest.fixture(scope="module")
def optix_plane(optix_simulator):
    """A 2 x 2 m soil (material 0) under a small trunk top (material 1), seen by a 2 x 2 pixel camera."""
    scene = vorn_gpu.SceneManager(optix_simulator[0])
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 1.0]))
    for _ in range(2):
        scene.add_material(0, 0)
    up = np.tile(F32([0.0, 0.0, 1.0]), (4, 1))
    quad = I32([[0, 1, 2], [0, 2, 3]])
    scene.add_instance(scene.add_mesh(F32([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]]), up, quad, 0))
    scene.add_instance(scene.add_mesh(F32([[-0.1, -0.1, 0.5], [0.1, -0.1, 0.5], [0.1, 0.1, 0.5], [-0.1, 0.1, 0.5]]),
                                      up, quad, 1))
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (0.0, 0.0, 5.0)
    scene.set_sensor(0, 2, 2, 2.0, 2.0, camera.ravel())
    scene.build()
    return scene


def optix_calls(request, c):
    """The passive and active images over soil and trunk rows (no cosines: the sensor sets the views)."""
    scene = request.getfixturevalue("optix_plane")
    simulator = request.getfixturevalue("optix_simulator")[1]
    rows = dict(mw_soil_params=c.soil[None, :], mw_trunk_params=c.trunk[None, :], material_map=I32([0, 1]),
                **c.atmosphere)
    if c.vegetation is not None:  # the rows are soils, vegetation, trunks: the trunk's index moves to 2
        rows.update(mw_veg_params=c.vegetation[None, :], material_map=I32([0, 2]))
    reads = {"frequency", "soil", "trunk", "atmosphere", "vegetation"}
    yield reads, lambda: simulator.simulate_microwave(scene, frequency=c.frequency, spp=1, max_depth=2, **rows)
    yield reads, lambda: simulator.simulate_active_microwave(scene, frequency=c.frequency, spp=1, **rows)


def vulkan_calls(request, c):
    """The wavefront over one soil and one trunk, its tables from the CPU evaluators of a correct call."""
    context, trace_shader = request.getfixturevalue("context"), request.getfixturevalue("trace_shader")
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(F32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]]), np.zeros((0, 3), F32),
                                      I32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
    scene.build()
    mu = np.linspace(0.0, 1.0, 4).astype(F32)
    good = Call()
    smooth = vorn_gpu._evaluate_microwave_soil_reflectivity(1.4e9, good.soil, mu).ravel()
    trunk_parameters = np.append(c.trunk, F32(0.0)) if len(c.trunk) == 7 else c.trunk
    args = dict(active_mode=False, max_depth=2, air_temperature=290.0, atmosphere_tau=0.01, soil_count=1,
                vegetation_count=0, trunk_count=1, response_table_size=4, origins=F32([[0, 0, 5, 0]]),
                directions=F32([[0, 0, -1, 0]]), material_map=I32([0]),
                passive_soil_table=vorn_gpu._evaluate_microwave_soil(1.4e9, good.soil, mu).ravel(),
                active_soil_table=vorn_gpu._evaluate_microwave_soil(1.4e9, good.soil, mu, True).ravel(),
                smooth_soil_table=smooth, vegetation_parameters=np.zeros(0, F32), trunk_parameters=trunk_parameters,
                trunk_response_table=vorn_gpu._evaluate_microwave_trunk(1.4e9, good.trunk, mu).ravel(),
                trunk_dihedral_scattering=np.zeros(2 * 257 * 256, F32), dihedral_ground_table=smooth,
                lut_info=np.zeros(8, np.uint32), mueller_lut=np.zeros(0, F32), cosine_cdf=np.zeros(0, F32),
                azimuth_cdf=np.zeros(0, F32))
    yield {"trunk"}, lambda: scene.run_microwave_wavefront(**args)


CALLS = {"cpu": lambda request, c: cpu_calls(c), "optix": optix_calls, "vulkan": vulkan_calls}

# --- the slips: (case, call, backends, ValueError or the id of the UserWarning, message pattern, whether it names
# a row) ---------------------------------------------------------------------------------------------------------

ALL = ("cpu", "optix")
CASES = [
    ("frequency-GHz", dict(frequency=1.4), ALL, "frequency-in-ghz",
     r"^frequency: 1\.4 Hz lies below 10 MHz.*\(1\.4 GHz is 1\.4e\+09 Hz\)$", False),
    ("frequency-MHz", dict(frequency=1400.0), ALL, "frequency-in-ghz",
     r"^frequency: 1400 Hz.*\(1400 MHz is 1\.4e\+09 Hz\)$", False),
    ("frequency-zero", dict(frequency=0.0), ALL, ValueError, "^frequency must be positive and finite$", False),
    # below 1 Hz and above 3 THz no wave is a microwave: one rule, whichever model would read it
    ("frequency-1e-20", dict(frequency=1e-20), ALL, ValueError,
     r"^microwave: frequency = 1e-20 lies outside \[1, 3e\+12\] Hz; give the frequency in Hz", False),
    ("frequency-1e30", dict(frequency=1e30), ALL, ValueError,
     r"^microwave: frequency = 1e\+30 lies outside \[1, 3e\+12\] Hz; ", False),
    ("atmosphere-depth-negative", dict(atmosphere=dict(atm_tau=-100.0)), ("optix",), ValueError,
     "^atm_tau must not be negative$", False),
    ("air-temperature-infinite", dict(atmosphere=dict(air_temperature=float("inf"))), ("optix",), ValueError,
     "^air_temperature must be finite$", False),
    ("vegetation-depth-negative", dict(vegetation=dict(tau_h=-50.0)), ("optix",), ValueError,
     r"\[6\] \(optical depth\): -50 must not be negative$", True),
    ("vegetation-dielectric-beyond-float", dict(vegetation=dict(eps_re=3e38)), ("optix",), ValueError,
     r": the vegetation's dielectric \(values 3 and 4\) gives no finite reflectivity$", True),
    ("soil-celsius", dict(soil=dict(t_surf=22.0)), ALL, "temperature-in-celsius",
     r"\[7\] \(surface soil temperature\): 22 K lies below 150 K; temperatures are in kelvin \(22 °C is 295\.15 K\)",
     True),
    ("deep-soil-celsius", dict(soil=dict(t_deep=15.0)), ALL, "temperature-in-celsius",
     r"\[8\] \(deep soil temperature\): 15 K lies below 150 K", True),
    ("soil-below-freezing-celsius", dict(soil=dict(t_surf=-5.0)), ALL, ValueError,
     r"\[7\] \(surface soil temperature\): -5 K is no temperature.*\(-5 °C is 268\.15 K\)", True),
    ("trunk-celsius", dict(trunk=dict(temperature=20.0)), ALL, "temperature-in-celsius",
     r"\[3\] \(trunk temperature\): 20 K lies below 150 K", True),
    ("sand-clay-above-1", dict(soil=dict(sand=0.7, clay=0.6)), ALL, ValueError,
     r"soil sand and clay fractions add up to 1\.3, more than the whole soil", True),
    ("sand-clay-percent", dict(soil=dict(sand=40.0, clay=20.0)), ALL, ValueError,
     "soil sand and clay fractions must lie between 0 and 1", True),
    ("moisture-percent", dict(soil=dict(mv=20.0)), ALL, ValueError, "soil moisture must lie between 0 and 1", True),
    ("q-above-1", dict(soil=dict(q=10.0, h=0.3)), ALL, ValueError,
     r"\[6\] \(polarisation mixing factor Q\): 10 must lie between 0 and 1", True),
    ("q-negative", dict(soil=dict(q=-0.1)), ALL, ValueError, r"\[6\] \(polarisation mixing factor Q\)", True),
    ("rms-cm", dict(soil=dict(rms=1.0)), ALL, "soil-roughness-in-cm",
     r"\[10\] \(rms surface height\): 1 m lies above 0\.1 m.*\(1 cm is 0\.01 m\)", True),
    ("rms-negative", dict(soil=dict(rms=-0.01)), ALL, ValueError, r"\[10\] \(rms surface height\)", True),
    ("cosines-in-degrees", dict(cosines=[0.0, 40.0]), ("cpu",), ValueError,
     r"^cosines\[1\]: 40 lies outside \[-1, 1\].*not angles \(the cosine of 40 degrees is 0\.766044\)$", False),
    ("soil-row-short", dict(soil_columns=9), ALL, ValueError,
     r"^soil parameters must be a 1D array with 12 values$|^mw_soil_params must have at least 10 columns, not 9: ",
     False),
    ("trunk-row-short", dict(trunk_columns=6), ("cpu", "vulkan"), ValueError,
     r"^trunk parameters must be a 1D array with 7 values$|^Vulkan microwave vegetation/trunk data has invalid sizes$",
     False),
]
# How a message names the row a value sits in: the CPU evaluators by argument, OptiX by array and row.
ROW_NAMES = {"cpu": r"^(soil_|trunk_)?parameters(\[\d+\] \(|: )", "optix": r"^mw_(soil|trunk|veg)_params\[0\]"}


def slip_params():
    for name, call, backends, category, pattern, names_row in CASES:
        for backend in backends:
            yield pytest.param(backend, call, category, pattern, names_row, id=f"{name}-{backend}",
                               marks=MARKS.get(backend, ()))


def outcome(function):
    """(exception or None, warnings) of one call, every warning recorded."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = function()
        except Exception as error:  # noqa: BLE001  (the test compares what was raised)
            return error, caught
    assert np.all(np.isfinite(result))
    return None, caught


@pytest.mark.parametrize("backend, changes, category, pattern, names_row", list(slip_params()))
def test_a_slip_gets_the_same_answer_from_every_call_that_reads_it(request, backend, changes, category, pattern,
                                                                    names_row):
    call = Call(**changes)
    calls = [f for reads, f in CALLS[backend](request, call) if reads & call.reads]
    assert calls, "no call reads the slip"
    before = [f() for _, f in CALLS[backend](request, Call())]
    for function in calls:
        error, caught = outcome(function)
        messages = [str(w.message) for w in caught]
        if isinstance(category, str):  # the id of the UserWarning
            assert error is None, repr(error)
            assert len(messages) == 1 and issubclass(caught[0].category, UserWarning), messages
            assert caught[0].message.id == category, messages
            message = messages[0]
        else:
            assert isinstance(error, ValueError), repr(error)
            assert not messages, messages  # refused before any warning
            message = str(error)
        assert re.search(pattern, message), message
        if names_row:
            assert re.match(ROW_NAMES[backend], message), message
    # nothing changed: the correct calls give what they gave before
    for want, (_, function) in zip(before, CALLS[backend](request, Call())):
        np.testing.assert_array_equal(function(), want)


@pytest.mark.parametrize("backend", [pytest.param(b, marks=MARKS.get(b, ())) for b in CALLS])
def test_correct_use_is_silent(request, backend):
    for _, function in CALLS[backend](request, Call()):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert np.all(np.isfinite(function()))


@needs_device
def test_rows_of_10_and_11_columns_take_the_workflow_defaults(request):
    """The OptiX images read a soil row of 10 or 11 values with an rms height of 0.008 m (and 0.04 for value
    11): silently, as the documented form of mw_soil_params, the same image as the row that spells them out."""
    spelt_out = [f() for _, f in optix_calls(request, Call(soil=dict(rms=0.008, unused=0.04)))]
    for columns in (10, 11):
        short = Call(soil=dict(rms=0.008, unused=0.04), soil_columns=columns)
        for want, (_, function) in zip(spelt_out, optix_calls(request, short)):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                np.testing.assert_array_equal(function(), want)
