"""Joint thermo-physiology on the CPU backend: the request dict, the solver's fixed point against independent
roots, the scene's thermal overrides after a solve, and the index and coverage errors."""
import math
import sys
import pathlib

import numpy as np
import pytest
from scipy.optimize import brentq

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "turbid"))
from turbid_fixtures import component, config, cube_mesh, request_of  # noqa: E402

SIGMA = 5.6703744e-8
NO_ROW = 0xFFFFFFFF
FLOATS = ["initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded", "sunlit_fraction",
          "emissivity", "sidedness", "sensible_derivative", "latent_coefficient", "ground_heat",
          "absorbed_shortwave", "absorbed_shortwave_sunlit", "absorbed_shortwave_shaded", "apar", "apar_sunlit",
          "apar_shaded", "leaf_width", "stomata_sides", "vcmax25", "jmax25", "rd25", "ball_berry_slope",
          "ball_berry_intercept", "quantum_yield"]
ARRAY_KEYS = ["temperature", "sunlit_fraction", "temperature_sunlit", "temperature_shaded", "an", "an_sunlit",
              "an_shaded", "gs", "gs_sunlit", "gs_shaded", "absorbed_longwave", "net_radiation",
              "net_radiation_sunlit", "net_radiation_shaded", "sensible_heat", "sensible_heat_sunlit",
              "sensible_heat_shaded", "latent_heat", "latent_heat_sunlit", "latent_heat_shaded"]
DEFAULTS = {"initial_temperature": 295.0, "initial_temperature_sunlit": 295.0, "initial_temperature_shaded": 295.0,
            "sunlit_fraction": 0.5, "emissivity": 0.95, "sidedness": 2.0, "sensible_derivative": 15.0,
            "latent_coefficient": 0.01, "ground_heat": 0.0, "absorbed_shortwave": 0.0,
            "absorbed_shortwave_sunlit": 0.0, "absorbed_shortwave_shaded": 0.0, "apar": 0.0, "apar_sunlit": 0.0,
            "apar_shaded": 0.0, "leaf_width": 0.05, "stomata_sides": 1.0, "vcmax25": 0.0, "jmax25": 0.0, "rd25": 0.0,
            "ball_berry_slope": 0.0, "ball_berry_intercept": 0.0, "quantum_yield": 0.0}


def exact(message):
    return "^" + message.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)") + "$"


def joint_request(elements, **overrides):
    """elements: dicts with representation, mode, local, dynamic and any per-element value."""
    n = len(elements)
    r = {"stable_ids": np.arange(1, n + 1, dtype=np.uint64),
         "representation_codes": [e.get("representation", 0) for e in elements],
         "mode_codes": [e.get("mode", 1) for e in elements],
         "local_indices": [e.get("local", 0) for e in elements],
         "farquhar_indices": [e.get("row", NO_ROW) for e in elements],
         "areas": [1.0] * n, "dynamic": [e.get("dynamic", 1) for e in elements],
         "domain_ids": [e.get("domain", 0) for e in elements], "owner_ids": [0] * n,
         "transport_medium_ids": [e.get("medium", -1) for e in elements],
         "transport_instance_ids": [e.get("instance", -1) for e in elements],
         "terrain_primitive_indices": np.zeros(0, np.uint32)}
    for key in FLOATS:
        r[key] = np.array([e.get(key, DEFAULTS[key]) for e in elements], np.float32)
    r.update(max_iterations=50, convergence_tolerance=1e-3, energy_tolerance=0.05, physiology_tolerance=1e-3,
             damping=1.0, microclimate={"air_temperature": 293.0, "co2": 400.0, "relative_humidity": 0.5,
                                        "pressure": 101.3, "wind_speed": 1.0},
             vapor_pressure=1200.0, sky_lw_radiance=80.0, rays_per_element=2, max_depth=2)
    r.update(overrides)
    return r


def run(scene, request):
    return vorn_gpu._execute_joint_thermo_physiology_embree(scene, request)


def balance_root(absorbed, e, air=293.0, vapor=1200.0):
    def f(t):
        es = 610.78 * math.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))
        return (absorbed - e["emissivity"] * e["sidedness"] * SIGMA * t ** 4 - e["sensible_derivative"] * (t - air)
                - e["latent_coefficient"] * (es - vapor) - e.get("ground_heat", 0.0))
    return brentq(f, 200.0, 350.0, xtol=1e-6)


def test_prescribed_element_converges_at_once_and_is_stored(scene_of):
    scene = scene_of(2)
    scene.set_primitive_temperatures(np.array([300.0, 301.0], np.float32))
    hot = {"initial_temperature": 310.0, "initial_temperature_sunlit": 310.0, "initial_temperature_shaded": 310.0}
    result = run(scene, joint_request([dict(hot, mode=0, dynamic=0, local=1)]))
    assert list(result) == ["backend", "workflow", "executor", "native"] + ARRAY_KEYS + [
        "iterations", "converged", "max_temperature_change", "max_energy_residual", "max_physiology_change",
        "mesh", "turbid"]
    assert (result["backend"], result["workflow"], result["executor"]) == (
        "embree", "joint_thermo_physiology", "embree.cpp.joint_thermo_physiology")
    assert (result["iterations"], result["converged"], result["max_temperature_change"]) == (1, True, 0.0)
    assert result["temperature"].dtype == np.float32 and result["temperature"][0] == 310.0
    # the horizontal element's upper face sees the sky, its lower face what lies below the horizon of an
    # untiled scene, which sends nothing: the mesh mean is the element's absorbed longwave
    assert result["absorbed_longwave"][0] == pytest.approx(math.pi * 80.0 * 0.95, rel=1e-5)
    assert result["mesh"] == {"absorbed_longwave_mean": pytest.approx(float(result["absorbed_longwave"][0]))}
    assert result["turbid"] == {"absorbed_longwave_mean": 0.0}
    # the converged solve is stored: uncovered primitives carry the air temperature and emissivity 0.96
    np.testing.assert_allclose(scene.get_primitive_temperatures(), [293.0, 310.0], rtol=1e-6)
    np.testing.assert_allclose(scene.get_primitive_emissivities(), [0.96, 0.95], rtol=1e-6)


def test_unconverged_solve_leaves_the_overrides_exactly(scene_of):
    scene = scene_of(2)
    scene.set_primitive_temperatures(np.array([300.0, 301.0], np.float32))
    result = run(scene, joint_request([{"initial_temperature_sunlit": 250.0, "initial_temperature_shaded": 250.0,
                                        "absorbed_shortwave_sunlit": 400.0}], max_iterations=1, damping=0.5))
    assert (result["iterations"], result["converged"]) == (1, False)
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), [300.0, 301.0])
    assert scene.get_primitive_emissivities().size == 0  # unset before, unset after


@pytest.mark.parametrize("damping", [0.5, 1.0])
def test_dynamic_element_open_to_the_sky_reaches_its_root(scene_of, damping):
    scene = scene_of(1)
    element = {"absorbed_shortwave_sunlit": 500.0, "absorbed_shortwave_shaded": 60.0, "ground_heat": 10.0}
    request = joint_request([element], damping=damping, energy_tolerance=0.05, max_iterations=200)
    result = run(scene, request)
    assert result["converged"]
    absorbed_lw = math.pi * 80.0 * 0.95  # the upper face open to the sky, none from below the horizon
    assert result["absorbed_longwave"][0] == pytest.approx(absorbed_lw, rel=1e-5)
    e = dict(DEFAULTS, **element)
    for half, shortwave in (("sunlit", 500.0), ("shaded", 60.0)):
        assert result["temperature_" + half][0] == pytest.approx(balance_root(shortwave + absorbed_lw, e), abs=0.05)
    p = 0.5
    assert result["temperature"][0] == pytest.approx(
        (1 - p) * result["temperature_shaded"][0] + p * result["temperature_sunlit"][0], abs=1e-4)


def test_farquhar_element_needs_a_second_iteration(scene_of):
    scene = scene_of(1)
    element = {"mode": 3, "row": 0, "absorbed_shortwave_sunlit": 300.0, "absorbed_shortwave_shaded": 50.0,
               "apar_sunlit": 1200.0, "apar_shaded": 150.0, "vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.0,
               "ball_berry_slope": 9.0, "ball_berry_intercept": 0.02}
    result = run(scene, joint_request([element], energy_tolerance=1.0))
    assert result["converged"] and result["iterations"] >= 2
    assert result["an_sunlit"][0] > result["an_shaded"][0] > 0


def cube_turbid_scene(owners=1):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    comps, vertices, triangles = [], [], []
    for k in range(owners):
        v, t = cube_mesh(origin=(2.0 * k, 0.0, 0.0))
        scene.add_instance(scene.add_mesh(v, np.zeros((0, 3), np.float32), t.astype(np.int32), 0))
        comps.append(component(k + 1, lo=(2.0 * k, 0, 0), hi=(2.0 * k + 1, 1, 1), leaf_area_density=0.5))
        vertices.append(v)
        triangles.append(t + 8 * k)
    scene.set_optical_turbid_media([0.5], [0], [1], [0.05], [0])
    scene.build()
    offsets = np.arange(owners + 1, dtype=np.uint64)
    request = request_of(np.concatenate(vertices), np.concatenate(triangles).astype(np.uint32), comps,
                         component_vertex_offsets=offsets * 8, component_triangle_offsets=offsets * 12)
    domain = vorn_gpu._build_turbid_domains_embree(scene, [{"request": request, "config": config(sample_budget=32)}])[0]
    return scene, domain


def test_turbid_owner_element_absorbs_longwave(scene_of):
    scene, domain = cube_turbid_scene()
    element = {"representation": 1, "domain": domain["domain_id"], "medium": 0, "instance": 0}
    result = run(scene, joint_request([element], max_iterations=3))
    assert result["turbid"]["absorbed_longwave_mean"] == pytest.approx(float(result["absorbed_longwave"][0]))
    assert result["mesh"]["absorbed_longwave_mean"] == 0.0
    assert result["absorbed_longwave"][0] > 0


@pytest.mark.parametrize("elements, extra, message", [
    ([{"local": 24}], {}, "joint Mesh primitive index is outside the scene"),
    ([{"representation": 2}], {"terrain_primitive_indices": np.array([0, 24], np.uint32)},
     "joint terrain primitive index is outside the scene"),
    ([{"representation": 1, "instance": 3, "medium": 0}], {}, "joint Turbid transport instance is outside the scene"),
    ([{"representation": 1, "instance": 0, "medium": 1}], {}, "joint Turbid medium is outside the optical table"),
    ([{"representation": 1, "instance": 0, "medium": 0, "local": 0},
      {"representation": 1, "instance": 1, "medium": 0, "local": 0}], {},
     "joint Turbid owner index is invalid or duplicated"),
    ([{"representation": 1, "instance": 0, "medium": 0, "local": 0}], {},
     "joint request does not cover every resident Turbid owner"),
    ([{"representation": 1, "instance": 0, "medium": 0, "local": 7}], {},
     "joint Turbid owner index is invalid or duplicated"),
])
def test_index_and_coverage_errors_leave_the_scene(elements, extra, message):
    scene, domain = cube_turbid_scene(owners=2)
    for e in elements:
        e.setdefault("domain", domain["domain_id"])
    scene.set_primitive_temperatures(np.full(24, 301.0, np.float32))
    with pytest.raises(ValueError, match=exact(message)):
        run(scene, joint_request(elements, **extra))
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), np.full(24, 301.0, np.float32))
    assert scene.get_primitive_emissivities().size == 0


def test_unknown_domain_and_unbuilt_scene(scene_of):
    scene, _ = cube_turbid_scene()
    element = {"representation": 1, "domain": 999999, "instance": 0, "medium": 0}
    with pytest.raises(ValueError, match=exact(
            "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.")):
        run(scene, joint_request([element]))
    with pytest.raises(RuntimeError, match=exact(
            "Embree joint thermo-physiology requires a built scene. No fallback was performed.")):
        run(scene_of(1, build=False), joint_request([{}]))


def without(key):
    def change(r):
        del r[key]
    return change


@pytest.mark.parametrize("change, error, message", [
    (lambda r: r.update(stable_ids=np.zeros(0, np.uint64)), ValueError, "joint elements must be a non-empty buffer"),
    (lambda r: r.update(areas=np.ones((1, 1))), ValueError, "areas must be a contiguous one-dimensional array"),
    (lambda r: r.update(emissivity=np.ones(2, np.float32)), ValueError,
     "emissivity must be a contiguous one-dimensional array"),
    (lambda r: r.update(stable_ids=np.array([3, 3], np.uint64)), ValueError,
     "representation_codes must be a contiguous one-dimensional array"),
    (lambda r: r.update(mode_codes=[3]), ValueError, "farquhar element requires a model row"),
    (lambda r: r.update(farquhar_indices=[0]), ValueError, "non-farquhar element cannot reference a model row"),
    (lambda r: r.update(mode_codes=[0]), ValueError, "prescribed temperature element cannot be dynamic"),
    (lambda r: r.update(damping=0.0), ValueError, "damping must be in (0, 1]"),
    (lambda r: r.update(emissivity=np.zeros(1, np.float32)), ValueError,
     "joint physical coefficients are outside their domain"),
    (lambda r: r.update(ground_heat=np.array([np.nan], np.float32)), ValueError, "joint physical arrays must be finite"),
    (lambda r: r.update(rays_per_element=0), ValueError, "joint transport controls must be positive"),
    (lambda r: r.update(microclimate=dict(r["microclimate"], co2=0.0)), ValueError,
     "joint microclimate scalars are outside their domain"),
    (without("vapor_pressure"), KeyError, None),
])
def test_request_dict_errors(scene_of, change, error, message):
    request = joint_request([{}])
    change(request)
    with pytest.raises(error, match=None if message is None else exact(message)):
        run(scene_of(1), request)


def test_duplicate_stable_ids(scene_of):
    with pytest.raises(ValueError, match=exact("joint element stable_id must be unique")):
        run(scene_of(2), joint_request([{}, {"local": 1}], stable_ids=np.array([3, 3], np.uint64)))


def test_request_conversions(scene_of):
    # a float64 areas array, list inputs, a microclimate given as pairs and dynamic 255 are all accepted
    request = joint_request([{}], areas=np.array([2.0]), dynamic=[255], max_iterations=5,
                            microclimate=[("air_temperature", 293.0), ("co2", 400.0), ("relative_humidity", 1.0),
                                          ("pressure", 101.3), ("wind_speed", 0.0)])
    assert run(scene_of(1), request)["iterations"] >= 1
    with pytest.raises(TypeError, match=exact("max_iterations must be an integer, not float")):
        run(scene_of(1), joint_request([{}], max_iterations=5.0))
