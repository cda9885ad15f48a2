"""Two silent wrong numbers made loud, the same on every backend: a leaf temperature solve that stops on its
[200, 350] K bound with the balance unmet is not converged and says so once, and a scene whose coordinates
are so large that the ray offset is no longer small against its triangles warns at build."""
import math
import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "processes"))
import process_requests  # noqa: E402
import warning_checks  # noqa: E402

F32 = np.float32
I32 = np.int32
QUAD = I32([[0, 1, 2], [0, 2, 3]])
SIGMA = 5.670374419e-8


def plate_balance(shortwave, sky, air):
    """Root of S + sigma Tsky^4 - sigma T^4 - 10 (T - Ta) = 0 (a one-sided black plate), by bisection."""
    low, high = 50.0, 1000.0
    for _ in range(100):
        mid = 0.5 * (low + high)
        f = shortwave + SIGMA * sky**4 - SIGMA * mid**4 - 10.0 * (mid - air)
        low, high = (mid, high) if f > 0 else (low, mid)
    return 0.5 * (low + high)


def plate(manager):
    """A black horizontal plate of two triangles under the open sky."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.2, 1.0]))
    material = manager.add_material(0, 0)
    manager.add_mesh(F32([[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]), np.tile(F32([0, 0, 1]), (4, 1)), QUAD,
                     material)
    manager.add_instance(0, 0, 0, 0)
    manager.set_emitter(0, F32([0.5, 0, 0.866025]), 1)
    manager.build()
    return manager


def plate_request(shortwave, sky, air):
    request = process_requests.energy_request_for(2)
    request.update({"material_active": np.array([1], np.uint8), "material_initial_temperature": F32([air]),
                    "material_emissivity": F32([1.0]), "material_sidedness": F32([1.0]),
                    "material_sensible_derivative": F32([10.0]), "material_latent_coefficient": F32([0.0]),
                    "material_ground_heat": F32([0.0]), "material_sw_albedo": F32([1.0]),
                    "absorbed_shortwave_top": np.full(2, shortwave, F32), "air_temperature": air,
                    "sky_lw_radiance": SIGMA * sky**4 / math.pi, "n_samples": 16, "max_iterations": 100,
                    "convergence_tolerance": 1e-4, "newton_tolerance": 1e-6})
    return request


def energy_balance(backend, manager, shortwave, sky, air):
    payload = backend.process("execute_energy_balance_process", plate(manager),
                              plate_request(shortwave, sky, air))["payload"]
    residual = payload["net_radiation"] - payload["sensible_heat"] - payload["latent_heat"]
    return payload, payload["temperature"], residual


def coupled_physiology(backend, manager, shortwave, sky, air):
    request = process_requests.add_dynamic_energy_balance(process_requests.physiology_request())
    # without the Ball-Berry slope the stomata stay at their minimum conductance whatever the temperature; the
    # plate absorbs no PAR, so its shortwave has no APAR to be held to
    request.update({"apar": np.zeros((2, 2), F32), "absorbed_shortwave": np.full(2, shortwave, F32),
                    "absorbed_longwave": np.full(2, SIGMA * sky**4, F32), "air_temperature": np.full(2, air, F32),
                    "vapor_pressure": np.zeros(2, F32), "relative_humidity": np.zeros(2, F32),
                    "ball_berry_slope": np.zeros(2, F32)})
    payload = backend.process("solve_physiology", plate(manager), request)["payload"]
    residual = payload["net_radiation"] - payload["sensible_heat"] - payload["latent_heat"]
    payload["element_converged"] = payload["converged"]
    return payload, payload["temperature"], residual


# (solve, absorbed shortwave W m-2, sky and air temperatures K, the bound the balance lies beyond or None, the
# warning's name of the solve). The plate balances at 374.7 K, 180.0 K and 328.7 K.
BOUND_CASES = [
    pytest.param(energy_balance, 1224.9, 300.0, 318.15, 350, "energy balance", id="energy balance above 350 K"),
    pytest.param(energy_balance, 0.0, 180.0, 180.0, 200, "energy balance", id="energy balance below 200 K"),
    pytest.param(energy_balance, 600.0, 280.0, 300.0, None, None, id="energy balance inside"),
    pytest.param(coupled_physiology, 3000.0, 300.0, 340.0, 350, "physiology", id="coupled physiology above 350 K"),
    pytest.param(coupled_physiology, 0.0, 0.0, 180.0, 200, "physiology", id="coupled physiology below 200 K"),
]


@pytest.mark.parametrize("solve, shortwave, sky, air, bound, name", BOUND_CASES)
def test_a_temperature_held_on_its_bound_is_not_converged_and_warns_once(each_backend, solve, shortwave, sky, air,
                                                                        bound, name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        payload, temperature, residual = solve(each_backend, each_backend.new_scene(), shortwave, sky, air)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    ids = [getattr(w.message, "id", None) for w in caught if issubclass(w.category, UserWarning)]
    if bound is None:
        assert messages == []
        assert payload["converged"] and payload["element_converged"].all()
        np.testing.assert_allclose(temperature, plate_balance(shortwave, sky, air), atol=2e-3)
        return
    np.testing.assert_array_equal(temperature, np.full(2, bound, F32))
    assert not payload["element_converged"].any()
    if "iterations" in payload:
        assert not payload["converged"]
    assert (np.abs(residual) > 100).all()  # W m-2 left unbalanced
    side = "upper" if bound == 350 else "lower"
    assert len(messages) == 1 and ids == ["temperature-on-solver-bound"], messages
    assert messages[0].startswith(f"{name}: the temperature solve stopped with 2 elements at the {side} bound "
                                  f"{bound} K and their energy balance unmet, so they are not converged")


def canopy(manager, offset, leaf=0.1):
    """A 1 m ground (instance 0) and a 10 cm leaf square (instance 1) 0.5 m above it, both moved by `offset`."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.1, 0.45, 0.4, 0.45, 1.0]))
    soil = manager.add_material(0, 0)
    leaf_material = manager.add_material(13, 1, [0.5, 0.5])
    up = np.tile(F32([0, 0, 1]), (4, 1))
    ground = manager.add_mesh(F32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), up, QUAD, soil)
    h = leaf / 2
    square = manager.add_mesh(F32([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]]), up, QUAD, leaf_material)
    manager.add_instance(ground, *offset)
    manager.add_instance(square, offset[0] + 0.5, offset[1] + 0.5, offset[2] + 0.5)
    manager.set_emitter(0, F32([0.3, 0.2, 0.93]), 4)
    return manager


# (translation m, leaf side m, whether build warns). A ray leaves a surface 256 float32 steps of each
# coordinate off it: 1.6 cm at 1 km, 3.1 cm at 1.5 km (a canopy in the hills), 25 cm at 10 km and 8 m in map
# coordinates, against 10 cm leaves; past half a leaf their absorption falls by more than a 1M-photon run's
# standard error. A leaf of 10 um is too small for float32 near the origin too, which no local origin mends.
ORIGIN_CASES = [
    pytest.param((0.0, 0.0, 0.0), 0.1, False, id="origin"),
    pytest.param((1e3, 1e3, 0.0), 0.1, False, id="1 km"),
    pytest.param((0.0, 0.0, 1.5e3), 0.1, False, id="1.5 km up"),
    pytest.param((0.0, 0.0, 0.0), 1e-5, False, id="a 10 um leaf"),
    pytest.param((1e4, 1e4, 0.0), 0.1, True, id="10 km"),
    pytest.param((5e5, 5e6, 0.0), 0.1, True, id="map coordinates"),
]


@pytest.mark.parametrize("offset, leaf, warns", ORIGIN_CASES)
def test_a_scene_far_from_the_origin_warns_at_build_and_names_the_fix(manager, offset, leaf, warns):
    scene = canopy(manager, offset, leaf)
    if not warns:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            scene.build()
        assert scene.is_built()
        return
    with warnings.catch_warnings():
        # a warning turned into an error is raised before anything is built
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"^build: the scene lies far from the origin: instance 1 \(mesh 1\) "
                                              r"reaches coordinate .*, against triangles of 0\.1 m .*subtract a "
                                              "local origin"):
            scene.build()
    assert not scene.is_built()
    with warning_checks.warns("far-from-origin", "far from the origin"):
        scene.build()
    assert scene.is_built()
