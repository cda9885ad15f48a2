"""What the OptiX workflows do of their own, on the host-emulated device of the test builds (or an NVIDIA
device): the status lines the photon runs print, the passive and active microwave images (no other backend
renders them from a scene) against the soil models and thermal equilibrium, Turbid leaf irradiance without
the per-primitive tables, and media set after a build. Their agreement with the CPU on every shared workflow is tested in
tests/backends."""
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu
from optix_fixtures import needs_device

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "vulkan"))
sys.path.insert(0, str(TESTS / "backends"))
import backend_scenes  # noqa: E402
import optical_scenes  # noqa: E402
import photon_scenes  # noqa: E402

pytestmark = needs_device


@pytest.fixture
def optix(context):
    return lambda: vorn_gpu.SceneManager(context)


@pytest.mark.parametrize("workflow, starts", [("forward", ["Forward: "]),
                                              ("flux", ["Forward flux (GPU): ", "Forward flux (GPU): "])])
def test_photon_runs_print_only_their_status_lines(optix, simulator, capfd, monkeypatch, workflow, starts):
    monkeypatch.delenv("VORN_MAX_DEPTH", raising=False)
    scene, bands = photon_scenes.canopy(optix()), photon_scenes.CANOPY_BANDS
    capfd.readouterr()
    if workflow == "flux":
        simulator.simulate_flux(scene, 3, 2, 3000, bands)
    else:
        simulator.simulate_forward(scene, 2, 2, np.float32([0.0, 0.8, 1.6, 2.6]), 3000, bands)
    printed = capfd.readouterr().out.splitlines()
    assert [line[:len(start)] for line, start in zip(printed, starts)] == starts and len(printed) == len(starts)


# ---------------------------------------------------------------------------------------------------
# passive and active microwave over bare soil: the soil models at nadir, and thermal equilibrium

def soil(t_surface=295.0, t_deep=285.0):
    return np.array([0.3, 0.2, 0.25, 0.1, 1.0, 2.0, 0.0, t_surface, t_deep, 0.0, 0.01, 0.04], np.float32)[None, :]


@pytest.fixture
def soil_plane(optix):
    return optical_scenes.plane(optix(), np.array([0.3]), np.array([1.0]), footprint=(2.0, 2.0), size=(4, 3))


@pytest.mark.parametrize("active", [False, True])
def test_microwave_bare_soil_equals_the_soil_models_at_nadir(simulator, soil_plane, active):
    kw = dict(frequency=1.4e9, n_channels=4, spp=4, atm_tau=0.0, mw_soil_params=soil(), material_map=np.int32([0]))
    if active:
        got = simulator.simulate_active_microwave(soil_plane, **kw)
    else:
        got = simulator.simulate_microwave(soil_plane, max_depth=1, include_atmosphere=False, **kw)
    assert got.shape == (3, 4, 4)
    model = vorn_gpu._evaluate_microwave_soil(1.4e9, soil()[0], np.float32([1.0]), active)[0]
    want = model if active else np.concatenate([model[:2], [0.0, 0.0]])
    np.testing.assert_allclose(got.reshape(-1, 4), np.broadcast_to(want, (12, 4)), rtol=1e-5, atol=1e-6)


def test_microwave_isothermal_scene_is_in_equilibrium(simulator, soil_plane):
    """Under an opaque atmosphere at the soil's temperature every passive path sees that temperature."""
    got = simulator.simulate_microwave(soil_plane, frequency=1.4e9, n_channels=4, spp=16, max_depth=64,
                                       air_temperature=300.0, atm_tau=60.0, mw_soil_params=soil(300.0, 300.0),
                                       material_map=np.int32([0]))
    np.testing.assert_allclose(got.reshape(-1, 4), np.broadcast_to([300.0, 300.0, 0.0, 0.0], (12, 4)), atol=1e-3)


# ---------------------------------------------------------------------------------------------------
# Turbid leaf irradiance: the per-primitive tables are not needed, media set after a build are refused


def thermal_leaf_run(simulator, scene):
    """A thermal Turbid leaf run at two samples of the leaf box, whose ground and box emit their own
    longwave (instances 0 and 1)."""
    args = backend_scenes.leaf_samples(np.float32([[0.2, -0.1, 1.0], [0.0, 0.0, 0.3]]),
                                       np.float32([[0, 0, 1], [0, 1, 0]]))
    light = backend_scenes.leaf_light()
    for key in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance"):
        light[key] = light[key][None, :]  # one medium
    light.update(instance_lw_radiance=np.float32([120.0, 95.0]), instance_emissivity=np.float32([0.95, 0.9]))
    return simulator.run_turbid_leaf_rrt(scene, **args, **light, rays_per_sample=32, max_depth=4, thermal_mode=True,
                                         sun_dir_x=0.3, sun_dir_y=-0.2, sun_dir_z=0.93)["payload"]


def test_thermal_leaf_irradiance_needs_no_primitive_tables(optix, simulator):
    """The per-instance longwave and emissivity of a thermal run count for every instance of the scene,
    whether its build made the per-primitive tables or not: the same request gives the same numbers (to the
    order of the device's float additions)."""
    plain, tabled = optix(), optix()
    tabled.set_populate_primitive_soa(True)
    without, with_tables = (thermal_leaf_run(simulator, backend_scenes.leaf_box(s)) for s in (plain, tabled))
    assert with_tables[0].min() > 100.0  # every sample receives the instances' longwave
    for got, want in zip(without, with_tables):
        np.testing.assert_allclose(got, want, rtol=1e-6)


def test_media_set_after_a_build_reach_the_next_run(optix, simulator):
    """Media set on a built scene are on the device before the next run, which gives what a scene built with
    them gives, as on the backends that read them at each run."""
    late = backend_scenes.leaf_box(optix(), with_box=True)
    late.clear_for_reuse()
    late.add_material(0, 0)
    late.add_material(0, 0)
    late.upload_spectral_params(np.float32([0.2, 0.3]))
    late.build_reuse_gas()
    late.set_optical_turbid_media([2.0], [0], [1], [0.02], [-1, 0])
    assert late.is_built()
    built_with_media = backend_scenes.leaf_box(optix())
    for got, want in zip(thermal_leaf_run(simulator, late), thermal_leaf_run(simulator, built_with_media)):
        np.testing.assert_allclose(got, want, rtol=1e-6)
