"""The coupled leaf processes (dynamic photosynthesis, energy balance) on every backend: what they leave in the
scene for a thermal image, and the energy balance their reported fluxes close.

- Only the elements a process solves take its temperatures and emissivities; every other primitive keeps what
  it had (its material's sunlit and shaded temperatures, or an earlier override), so a thermal image of it
  afterwards is the image before.
- A converged solve's fluxes close each element's balance, net radiation - sensible - latent heat, to what the
  tolerances leave: the leaf solve's derivative times the move the loop may still make (tolerance / damping)
  plus the Newton tolerance. With `conditional` each of the sunlit and shaded parts holds its own temperature
  and closes its own balance, so their blend closes the element's."""
import os
from dataclasses import replace

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import process_requests
import random_scenes as ss

F32 = np.float32
WL = 10500.0  # nm
SIGMA = 5.6703744e-8
RHO_CP = 1.225 * 1005.0  # the leaf model's air density x heat capacity
GAMMA = 66.0  # Pa K-1, its psychrometric constant

SOIL = (302.0, 320.0, 302.0)  # K: temperature, sunlit, shaded
# nadir camera over the soil's far corner, which no leaf overhangs; one bounce so that the pixels are the soil's
# own emission, which the processes must not change
CAMERA = np.array([[1, 0, 0, 0.7], [0, 1, 0, 0.7], [0, 0, 1, 5], [0, 0, 0, 1]], F32)


def soil_and_leaves(manager):
    """A 1 x 1 m periodic tile of soil (emissivity 0.95, sunlit 320 K and shaded 302 K) and six small leaves
    (emissivity 0.98, 300 K) over one corner; sun 30 degrees from the zenith, sky 250 K, thermal mode."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.95, 0.98, 0.0039, 0.0]))  # soil | leaf emissivity | sky (250 K) | sun
    soil = manager.add_material(0, 0, [0.0, 0.0, *SOIL])
    leaf = manager.add_material(0, 1, [0.0, 0.0, 300.0])
    manager.add_instance(manager.add_mesh(F32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]),
                                          np.tile(F32([0, 0, 1]), (4, 1)), ss.QUAD, soil), 0.0, 0.0, 0.0)
    vertices = []
    for k in range(6):
        x, y, z = 0.05 + 0.04 * k, 0.1 + 0.02 * k, 0.2 + 0.03 * k
        vertices += [[x, y, z], [x + 0.04, y, z + 0.01], [x + 0.04, y + 0.04, z + 0.02], [x, y + 0.04, z + 0.01]]
    triangles = np.concatenate([ss.QUAD + 4 * k for k in range(6)])
    normals = np.tile(F32([-0.24, -0.24, 0.94]), (len(vertices), 1))
    manager.add_instance(manager.add_mesh(F32(vertices), normals, triangles, leaf), 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32([0.5, 0.0, 0.866]), 3)
    manager.set_sky(2)
    manager.set_thermal_mode(True, [WL])
    manager.set_repetitive(30, 1.0, 1.0)
    manager.set_sensor(0, 6, 6, 0.4, 0.4, CAMERA.ravel())
    manager.build()
    return np.asarray(manager.get_primitive_mat_ids()) == leaf


def dynamic(backend, scene, leaf):
    request = process_requests.dynamic_request_for(len(leaf))
    request.update(active=leaf.astype(np.uint8), fluorescent=leaf.astype(np.uint8),
                   initial_temperature=np.full(len(leaf), 298.0, F32))
    return backend.process("execute_photosynthesis_process_dynamic", scene, request)["payload"]


def energy_balance(backend, scene, leaf):
    request = process_requests.energy_request_for(len(leaf), materials=np.where(leaf, 0, 1))
    return backend.process("execute_energy_balance_process", scene, request)["payload"]


def image(backend, scene):
    return np.asarray(backend.backward(scene, 4, 1, outputs=("radiance",))["payload"])


@pytest.mark.parametrize("earlier", [None, 310.0], ids=["material temperatures", "earlier override"])
@pytest.mark.parametrize("process", [dynamic, energy_balance], ids=["dynamic photosynthesis", "energy balance"])
def test_a_process_leaves_the_elements_it_does_not_solve_as_they_were(each_backend, process, earlier):
    scene = each_backend.new_scene()
    leaf = soil_and_leaves(scene)
    if earlier is not None:
        scene.set_primitive_temperatures(np.full(len(leaf), earlier, F32))
    before = image(each_backend, scene)
    p = process(each_backend, scene, leaf)
    np.testing.assert_array_equal(image(each_backend, scene), before)
    temperatures = np.asarray(scene.get_primitive_temperatures())
    np.testing.assert_array_equal(temperatures[leaf], p["temperature"][leaf])
    if earlier is None:
        assert np.isnan(temperatures[~leaf]).all()
    else:
        np.testing.assert_array_equal(temperatures[~leaf], earlier)


# ----- balance closure ----------------------------------------------------------------------------------------

TOLERANCE, DAMPING, PHYSIOLOGY_TOLERANCE = 1e-3, 0.8, 1e-4
LEAF_WIDTH, WIND = 0.05, 1.5


def largest_derivative(temperature, sidedness):
    """An upper bound of |d(net radiation - sensible - latent)/dT| of the leaf model at `temperature`: emission,
    the sensible conductance and the latent one with no stomatal resistance, times the slope of the
    saturation vapour pressure."""
    rb = 200.0 * np.sqrt(LEAF_WIDTH / WIND)
    celsius = temperature - 273.15
    es = 610.78 * np.exp(17.27 * celsius / (celsius + 237.3))
    slope = es * 17.27 * 237.3 / (celsius + 237.3) ** 2
    return 4 * sidedness * SIGMA * temperature ** 3 + sidedness * RHO_CP / rb + 2.0 * RHO_CP / GAMMA / rb * slope


def closure_bound(temperature, sidedness):
    """What the tolerances leave: the move a converged element may still make, plus the Newton tolerance."""
    return largest_derivative(temperature, sidedness) * (TOLERANCE / DAMPING + PHYSIOLOGY_TOLERANCE)


def conditional_request(n, rng, sunlit_fraction, sidedness):
    """A dynamic request of a canopy's leaves: sunlit parts under 250-450 W m-2 of shortwave and 900-1800 umol
    m-2 s-1 of APAR, shaded parts under a sixth of that; the element's own values the blend."""
    full = lambda v: np.full(n, v, F32)  # noqa: E731
    sw_sun, par_sun = rng.uniform(250.0, 450.0, n), rng.uniform(900.0, 1800.0, n)
    sw_shade, par_shade = sw_sun / 6.0, par_sun / 6.0
    request = process_requests.dynamic_request_for(n, conditional=True)
    request.update({
        "apar": F32(sunlit_fraction * par_sun + (1 - sunlit_fraction) * par_shade),
        "absorbed_shortwave": F32(sunlit_fraction * sw_sun + (1 - sunlit_fraction) * sw_shade),
        "sunlit_fraction": F32(sunlit_fraction), "apar_sunlit": F32(par_sun), "apar_shaded": F32(par_shade),
        "shortwave_sunlit": F32(sw_sun), "shortwave_shaded": F32(sw_shade), "sidedness": F32(sidedness),
        "stomata_sides": full(2.0), "leaf_width": full(LEAF_WIDTH), "wind": WIND, "n_samples": 16,
        "initial_temperature": full(298.15), "convergence_tolerance": TOLERANCE, "damping": DAMPING,
        "physiology_tolerance": PHYSIOLOGY_TOLERANCE, "max_iterations": 100, "physiology_max_iterations": 100})
    return request


def assert_closes(p, request):
    residual = p["net_radiation"] - p["sensible_heat"] - p["latent_heat"]
    solved = (p["active_mask"] == 1) & (p["element_converged"] == 1)
    assert solved.any()
    hottest = np.max([p[key] for key in ("temperature", "temperature_sunlit", "temperature_shaded") if len(p[key])],
                     axis=0)
    bound = closure_bound(hottest, request["sidedness"])
    worst = np.argmax(np.where(solved, np.abs(residual) - bound, -np.inf))
    assert abs(residual[worst]) <= bound[worst], (
        f"element {worst}: residual {residual[worst]:.3f} W m-2 (bound {bound[worst]:.3f}), sunlit fraction "
        f"{request['sunlit_fraction'][worst] if request['conditional'] else '-'}")


def fraction_balances(backend, scene, p, request, part):
    """Each part's temperature is the solution of its own balance: a leaf solve from it under the part's light
    and the element's absorbed longwave stays there."""
    leaf = process_requests.physiology_request()
    n = len(p["temperature"])
    full = lambda v: np.full(n, v, F32)  # noqa: E731
    leaf.update({key: full(value) for key, value in (("co2", 400.0), ("relative_humidity", 0.6), ("vpd", 0.0),
                                                   ("pressure", 101.325), ("wind", WIND))})
    for key in ("vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield",
                "emissivity", "sidedness", "leaf_width", "stomata_sides"):
        leaf[key] = F32(request[key])
    leaf.update(apar=F32(request[f"apar_{part}"])[:, None], temperature=F32(p[f"temperature_{part}"]),
                dynamic_energy_balance=True, absorbed_shortwave=F32(request[f"shortwave_{part}"]),
                absorbed_longwave=F32(p["absorbed_longwave"]), air_temperature=full(request["air_temperature"]),
                vapor_pressure=full(request["vapor_pressure"]), max_iterations=100,
                tolerance=PHYSIOLOGY_TOLERANCE)
    return backend.process("solve_physiology", scene, leaf)["payload"]


@pytest.mark.parametrize("sides", [1.0, 2.0], ids=["one face", "two faces"])
def test_a_conditional_solve_closes_the_balance_of_each_part_and_of_the_element(each_backend, sides):
    """Sunlit fractions from 0 to 1 on the soil and leaf triangles, every one a leaf element: the blend of the two
    parts' fluxes closes each element's balance, and each part sits at the temperature its own balance solves
    to."""
    scene = each_backend.new_scene()
    leaf = soil_and_leaves(scene)
    n = len(leaf)
    rng = np.random.default_rng(3)
    fraction = np.clip(rng.uniform(-0.2, 1.2, n), 0.0, 1.0)
    request = conditional_request(n, rng, fraction, np.full(n, sides))
    p = each_backend.process("execute_photosynthesis_process_dynamic", scene, request)["payload"]
    assert p["converged"]
    assert_closes(p, request)
    for part in ("sunlit", "shaded"):
        solved = fraction_balances(each_backend, scene, p, request, part)
        np.testing.assert_allclose(solved["temperature"], p[f"temperature_{part}"], atol=2 * PHYSIOLOGY_TOLERANCE,
                                   err_msg=part)


# the `ci` profile of conftest.py: a few scenes; the exploring one: its many
EXAMPLES = 6 if os.environ.get("VORN_HYPOTHESIS_PROFILE", "ci") == "ci" else settings().max_examples
PROPERTY = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


@PROPERTY
@given(spec=ss.specs().map(lambda spec: replace(spec, medium=None)), conditional=st.booleans(),
       seed=st.integers(0, 2 ** 16))
def test_the_coupled_outputs_close_the_balance_on_random_scenes(each_backend, spec, conditional, seed):
    """Every triangle of a random scene (ground pieces, opaque and two-sided leaves, tiled or not) is a leaf
    element of one or two faces; whatever the light, a converged solve's fluxes close every element's balance."""
    scene = ss.build(each_backend.new_scene(), spec)
    n = scene.n_primitives()
    rng = np.random.default_rng(seed)
    sides = rng.choice([1.0, 2.0], n)
    request = conditional_request(n, rng, np.clip(rng.uniform(-0.2, 1.2, n), 0.0, 1.0), sides)
    if not conditional:
        for key in ("sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"):
            request[key] = np.zeros(0, F32)
        request["conditional"] = False
    p = each_backend.process("execute_photosynthesis_process_dynamic", scene, request)["payload"]
    assert_closes(p, request)
