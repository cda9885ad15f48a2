"""The OptiX workflows run whole, on the host-emulated device of the test builds (or an NVIDIA device),
against the CPU backend on the same scenes and requests: backward images, forward fPAR and BRF, flux
grids, element and Turbid-leaf irradiance, LiDAR. Monte Carlo results are compared by z-scores from
their standard errors (replicate pixels, photon batches, elements or samples), the scenes and helpers
being those of the Vulkan cross-backend tests."""
import math
import pathlib
import sys

import numpy as np
import pytest
from scipy import stats

import vorn_gpu
from optix_fixtures import PTX_DIR, needs_device

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "vulkan"))
import optical_scenes  # noqa: E402
import photon_scenes  # noqa: E402
from vulkan_scenes import Z_LIMIT, z_scores  # noqa: E402

pytestmark = needs_device

FLOAT_ROUNDING = 1e-5


@pytest.fixture
def optix(context):
    return lambda: vorn_gpu.SceneManager(context)


def assert_family_z(z, degrees=None):
    """Family-wise 1 % over every compared value: normal z, or Welch's t with `degrees`."""
    z = np.asarray(z).ravel()
    bound = stats.norm.isf(0.005 / z.size) if degrees is None else stats.t.isf(0.005 / z.size, degrees)
    assert np.abs(z).max() < bound, np.abs(z).max()


# ---------------------------------------------------------------------------------------------------
# backward images

def test_lambertian_plane_image_is_rho_e_cos_over_pi(optix, simulator):
    rho, sun = np.array([0.3, 0.6]), np.array([1.5, 2.5])
    scene = optical_scenes.plane(optix(), rho, sun, zenith=30.0)
    result = simulator.simulate(scene, spp=8, max_depth=4, outputs=("radiance", "standard_error", "event_aov"))
    assert result["_execution"] == {"backend": "optix", "workflow": "optical_backward",
                                    "executor": "optix.cuda.optical_backward", "native": True}
    expected = np.broadcast_to(rho * sun * math.cos(math.radians(30.0)) / math.pi, result["payload"].shape)
    np.testing.assert_allclose(result["payload"], expected, rtol=1e-5)
    np.testing.assert_allclose(result["event_aov"]["surface"], result["payload"], rtol=FLOAT_ROUNDING)




# the canopies of the shared backend tests: every sensor, sky, turbid crowns, tiles, thermal and SIF-only modes
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "backends"))
from test_workflows_agree import CANOPIES  # noqa: E402


@pytest.mark.parametrize("kwargs", CANOPIES, ids=lambda k: "-".join(f"{v}" for v in k.values()))
def test_backward_image_agrees_with_the_cpu(optix, simulator, kwargs):
    outputs = ("radiance", "standard_error")
    a = simulator.simulate(optical_scenes.canopy(optix(), **kwargs), spp=24, max_depth=6, outputs=outputs)
    b = vorn_gpu.simulate_cpu(optical_scenes.canopy(vorn_gpu.EmbreeSceneManager(), **kwargs), spp=24, max_depth=6,
                              outputs=outputs)
    assert a["payload"].any()
    spread = np.sqrt(a["standard_error"] ** 2 + b["standard_error"] ** 2 +
                     (FLOAT_ROUNDING * np.maximum(np.abs(a["payload"]), np.abs(b["payload"]))) ** 2)
    assert_family_z((a["payload"] - b["payload"]) / np.maximum(spread, np.finfo(np.float32).tiny))


# ---------------------------------------------------------------------------------------------------
# forward photons: fPAR, BRF and flux, compared over replicate photon batches

LAYERS = np.array([0.0, 0.8, 1.6, 2.6], np.float32)
BRF_DIRECTIONS = np.concatenate([np.array(v) / np.linalg.norm(v) for v in ([0, 0, 1], [0.5, 0.2, 1], [-1, 0.3, 0.4])]
                                ).astype(np.float32)  # unit views, as the forward tracers require
REPLICATE_BATCHES = 8


def replicates(run, num_photons, count):
    """`count` independent estimates: a run of j N photons tallies photons 0 to j N - 1 with photon_area
    X Y / (j N), so j T(j N) - (j - 1) T((j - 1) N) estimates photons (j - 1) N to j N - 1 alone."""
    previous = None
    for j in range(1, count + 1):
        current = {k: np.asarray(v, np.float64) for k, v in run(j * num_photons).items() if k != "_execution"}
        yield {k: j * v - (j - 1) * previous[k] if previous else v for k, v in current.items()}
        previous = current


def replicate_z(a, b):
    """Per-cell Welch z of two replicate sets, over the cells where either varies (the others equal)."""
    a, b = np.stack(a), np.stack(b)
    error = np.sqrt(a.var(axis=0, ddof=1) / len(a) + b.var(axis=0, ddof=1) / len(b))
    mean_a, mean_b = a.mean(axis=0), b.mean(axis=0)
    varies = error > 1e-6 * max(np.abs(mean_a).max(), np.abs(mean_b).max(), 1e-30)
    np.testing.assert_allclose(mean_a[~varies], mean_b[~varies], rtol=FLOAT_ROUNDING)
    return (mean_a[varies] - mean_b[varies]) / error[varies]


@pytest.mark.parametrize("workflow", ["flux", "forward"])
def test_photon_tallies_agree_with_the_cpu(optix, simulator, workflow):
    bands = photon_scenes.CANOPY_BANDS
    gpu, cpu = photon_scenes.canopy(optix()), photon_scenes.canopy(vorn_gpu.EmbreeSceneManager())
    if workflow == "flux":
        keys = ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]
        runs = [lambda n: simulator.simulate_flux(gpu, 3, 2, n, bands, prob_sun=0.6, decompose=True),
                lambda n: vorn_gpu.simulate_flux_cpu(cpu, 3, 2, n, bands, prob_sun=0.6, decompose=True)]
    else:
        keys = ["grid", "leaf", "terrain", "escaped", "brf"]
        kw = dict(per_leaf=True, prob_sun=0.6, terrain_instance_id=0, brf_directions=BRF_DIRECTIONS, num_brf_dirs=3)
        runs = [lambda n: simulator.simulate_forward(gpu, 2, 2, LAYERS, n, bands, **kw),
                lambda n: vorn_gpu.simulate_forward_cpu(cpu, 2, 2, LAYERS, n, bands, **kw)]
    a, b = (list(replicates(run, 3000, REPLICATE_BATCHES)) for run in runs)
    if workflow == "forward":
        # the CPU's per-leaf rows go on with one row per optical turbid medium
        for r in b:
            r["leaf"] = r["leaf"][:len(a[0]["leaf"])]
    assert set(keys) <= set(a[0]) and set(keys) <= set(b[0])
    z = np.concatenate([replicate_z([r[k] for r in a], [r[k] for r in b]).ravel() for k in keys])
    assert z.size > 40
    assert_family_z(z, REPLICATE_BATCHES - 1)


@pytest.mark.parametrize("workflow, starts", [("forward", ["Forward: "]),
                                              ("flux", ["Forward flux (GPU): ", "Forward flux (GPU): "])])
def test_photon_runs_print_only_their_status_lines(optix, simulator, capfd, monkeypatch, workflow, starts):
    monkeypatch.delenv("VORN_MAX_DEPTH", raising=False)
    scene, bands = photon_scenes.canopy(optix()), photon_scenes.CANOPY_BANDS
    capfd.readouterr()
    if workflow == "flux":
        simulator.simulate_flux(scene, 3, 2, 3000, bands)
    else:
        simulator.simulate_forward(scene, 2, 2, LAYERS, 3000, bands)
    printed = capfd.readouterr().out.splitlines()
    assert [line[:len(start)] for line, start in zip(printed, starts)] == starts and len(printed) == len(starts)


# ---------------------------------------------------------------------------------------------------
# element energy balance and Turbid leaf samples: replicate elements and samples

REPLICATES = 24
SPACING = 40.0
TRIANGLE_LEAF = np.array([[-0.05, -0.05, 0], [0.05, -0.05, 0], [0, 0.05, 0]], np.float32)
NO_NORMALS = np.zeros((0, 3), np.float32)


def rotation_x(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]], np.float32)


def replicated_leaves(manager, tilt=0.8):
    """A ground (material 0, primitives 0 and 1) and REPLICATES tilted leaves (material 1) at 1 m, SPACING
    apart, each under a horizontal 'canopy' quad (material 2) at 1.5 m: leaf k is primitive 2 + k."""
    for _ in range(3):
        manager.add_material(0, 0)
    manager.upload_spectral_params(np.float32([0.3, 0.5, 0.4]))
    quad = optical_scenes.quad
    vertices, _, indices = quad(2000.0)
    manager.add_instance(manager.add_mesh(vertices, NO_NORMALS, indices, 0), 0.0, 0.0, 0.0)
    grid = [((k % 6) * SPACING, (k // 6) * SPACING) for k in range(REPLICATES)]
    leaf = manager.add_mesh(TRIANGLE_LEAF @ rotation_x(tilt).T, NO_NORMALS, np.int32([[0, 1, 2]]), 1)
    for x, y in grid:
        manager.add_instance(leaf, x, y, 1.0)
    vertices, _, indices = quad(0.3)
    cover = manager.add_mesh(vertices, NO_NORMALS, indices, 2)
    for x, y in grid:
        manager.add_instance(cover, x, y + 0.07, 1.5)
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.build()
    return manager


LEAVES = slice(2, 2 + REPLICATES)


def test_element_irradiance_agrees_with_the_cpu(optix, simulator):
    gpu, cpu = replicated_leaves(optix()), replicated_leaves(vorn_gpu.EmbreeSceneManager())
    n = cpu.n_primitives()
    albedos = np.full(n, 0.5, np.float32)
    albedos[:2] = 0.3
    sun = dict(sun_dir_x=0.0, sun_dir_y=-math.sin(0.5), sun_dir_z=math.cos(0.5))
    g_top, g_bottom = simulator.run_energy_balance(gpu, band_type=0, n_samples=256, sun_irradiance=600.0,
                                                   sky_diffuse_radiance=30.0, sw_albedos=albedos, **sun)
    c_top, c_bottom = vorn_gpu.run_energy_balance_cpu(cpu, n_samples=256, band_type=0, sun_irradiance=[600.0],
                                                      sky_diffuse_radiance=[30.0], sw_albedos=albedos, **sun)
    columns = [np.column_stack([top[LEAVES], bottom[LEAVES]]) for top, bottom in ((g_top, g_bottom), (c_top, c_bottom))]
    assert columns[0].any()
    assert np.all(np.abs(z_scores(*columns)) < Z_LIMIT)

    # the multiband walk with split leaf optics
    bands = 3
    optics = dict(sw_reflectance=np.tile(np.float32([[0.3], [0.1], [0.2]]), (1, n)).ravel(),
                  sw_back_reflectance=np.tile(np.float32([[0.3], [0.15], [0.2]]), (1, n)).ravel(),
                  sw_transmittance=np.tile(np.float32([[0.0], [0.2], [0.1]]), (1, n)).ravel())
    kw = dict(n_samples=128, max_depth=6, sun_irradiance=np.float32([600, 300, 100]),
              sky_diffuse_radiance=np.float32([30, 20, 10]), **sun, **optics)
    g = simulator.run_energy_balance_multiband(gpu, bands, **kw)
    c = vorn_gpu.run_energy_balance_multiband_cpu(cpu, bands, **kw)
    g, c = (r["payload"] if isinstance(r, dict) else r for r in (g, c))

    def multiband_columns(result):
        top, bottom, sunlit = result
        return np.column_stack([top[:, LEAVES].T, bottom[:, LEAVES].T, sunlit[LEAVES]])

    assert np.all(np.abs(z_scores(multiband_columns(g), multiband_columns(c))) < Z_LIMIT)


@pytest.mark.parametrize("thermal", [False, True])
def test_turbid_leaf_irradiance_agrees_with_the_cpu(optix, simulator, thermal):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "vulkan"))
    from test_turbid_leaf_rrt import REPLICATES as SAMPLES, describe, floats, light, samples
    gpu, cpu = optix(), vorn_gpu.EmbreeSceneManager()
    gpu.set_populate_primitive_soa(True)  # the instance tables the per-instance longwave is read through
    describe(gpu)
    describe(cpu)
    gpu.build_reuse_gas()  # the media were set after the build: the OptiX manager uploads them with the scene
    places = [([0.2, -0.1, 1.7], [0, 0, 1]), ([-0.3, 0.4, 0.6], [0.6, 0, 0.8]), ([0.0, 0.0, 0.25], [0, -0.8, -0.6])]
    points = np.repeat([p for p, _ in places], SAMPLES, axis=0)
    normals = np.repeat([q for _, q in places], SAMPLES, axis=0)
    args = samples(points, normals)
    args["active_medium_offsets"] = np.minimum(np.arange(len(points) + 1), SAMPLES).astype(np.int32)
    args["active_medium_ids"] = np.zeros(SAMPLES, np.int32)
    args["active_instance_ids"] = np.ones(SAMPLES, np.int32)
    lighting = light()
    for key in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance"):
        lighting[key] = lighting[key][None, :]  # one medium
    if thermal:
        lighting.update(instance_lw_radiance=floats(120.0, 95.0), instance_emissivity=floats(0.95, 0.9))
    common = dict(**args, **lighting, rays_per_sample=48, max_depth=6, thermal_mode=thermal, sun_dir_x=0.3,
                  sun_dir_y=-0.2, sun_dir_z=0.93)
    g = simulator.run_turbid_leaf_rrt(gpu, **common)
    c = vorn_gpu.run_turbid_leaf_rrt_cpu(cpu, **common)["payload"]

    def columns(payload):
        top, bottom, direct_top, direct_bottom, sunlit = payload
        per_place = []
        for k in range(len(places)):
            rows = slice(k * SAMPLES, (k + 1) * SAMPLES)
            per_place += [top[:, rows].T, bottom[:, rows].T, direct_top[:, rows].T, direct_bottom[:, rows].T,
                          sunlit[rows, None]]
        return np.hstack(per_place)

    g = g["payload"] if isinstance(g, dict) else g
    assert 0.05 < g[4][:SAMPLES].mean() < 0.95
    assert np.all(np.abs(z_scores(columns(g), columns(c))) < Z_LIMIT)


# ---------------------------------------------------------------------------------------------------
# LiDAR: every beam ray is traced alike, so the sums differ by float rounding only

@pytest.mark.parametrize("media", [False, True])
def test_lidar_agrees_with_the_cpu(optix, simulator, media):
    from test_lidar import assert_points_agree, canopy, canopy_pulses
    gpu, cpu = canopy(optix(), media), canopy(vorn_gpu.EmbreeSceneManager(), media)
    origins, directions, n = canopy_pulses()
    kw = dict(num_wavelengths=2, max_range=30.0, beam_half_angle_rad=0.02, beam_samples_per_dim=6)
    g = simulator.simulate_lidar(gpu, origins, directions, n, **kw)
    c = vorn_gpu.simulate_lidar_cpu(cpu, origins, directions, n, **kw)
    assert g["num_bins"] == c["num_bins"]
    assert np.count_nonzero(c["waveform"]) > 0.01 * c["waveform"].size
    np.testing.assert_allclose(g["waveform"], c["waveform"], rtol=2e-5, atol=2e-5 * c["waveform"].max())
    assert g["num_returns"] == c["num_returns"] > n
    assert_points_agree(g["points"], c["points"])
    gd = simulator.simulate_lidar(gpu, origins, directions, n, direct_mode=True, **kw)["points"]
    cd = vorn_gpu.simulate_lidar_cpu(cpu, origins, directions, n, direct_mode=True, **kw)["points"]
    assert_points_agree(gd[np.argsort(gd[:, 7])], cd[np.argsort(cd[:, 7])])


# ---------------------------------------------------------------------------------------------------
# directions of any length: a sun, BRF view or LiDAR pulse twice unit length gives what its unit vector
# gives (once a doubled irradiance and BRF, a halved range)

def test_a_sun_and_a_view_of_any_length_give_the_planes_image_and_reflectance(optix, simulator):
    from backend_scenes import PLANE_RHO, SLANT, lambertian_tile
    once, twice = (simulator.simulate(lambertian_tile(optix(), **{setting: SLANT * scale}), spp=2,
                                      max_depth=3)["payload"] for setting, scale in (("sun", 1), ("new_sun", 2)))
    np.testing.assert_array_equal(twice, once)
    np.testing.assert_allclose(once, PLANE_RHO * SLANT[2] / math.pi, rtol=1e-5)
    # the reflectance factor pi BRF / (E W H cos(theta_v)) under the zenith sun, where every photon
    # carries the same power
    views = np.concatenate([[0, 0, 2], 2 * SLANT]).astype(np.float32)
    brf = simulator.simulate_forward(lambertian_tile(optix()), 1, 1, np.array([-1, 1], np.float32), 2000, 1,
                                     brf_directions=views, num_brf_dirs=2)["brf"]
    np.testing.assert_allclose(math.pi * brf[:, 0] / (4 * np.array([1.0, SLANT[2]])), PLANE_RHO, rtol=1e-5)


@pytest.mark.parametrize("direct_mode", [True, False])
def test_a_pulse_of_any_length_returns_at_the_planes_range(optix, simulator, direct_mode):
    from backend_scenes import lambertian_tile
    from result_checks import assert_pulses_of_any_length_return_at_the_planes_range
    assert_pulses_of_any_length_return_at_the_planes_range(simulator.simulate_lidar, lambertian_tile(optix()),
                                                           direct_mode)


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
# the six plant processes on the same requests as the CPU functions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "processes"))
import process_requests  # noqa: E402


def quad_scene(manager):
    from vulkan_scenes import NO_NORMALS as EMPTY, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES
    manager.add_material(0, 0)
    manager.upload_spectral_params([0.2])
    manager.add_instance(manager.add_mesh(UNIT_QUAD_VERTICES, EMPTY, UNIT_QUAD_INDICES, 0), 0, 0, 0, 1)
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.build()
    return manager


def assert_payloads_agree(got, want):
    got, want = got["payload"], want["payload"]
    assert list(got) == list(want)
    for key, expected in want.items():
        if isinstance(expected, np.ndarray) and expected.dtype.kind == "f":
            floor = 1e-3 * float(np.max(np.abs(expected), initial=0.0))
            np.testing.assert_allclose(got[key], expected, rtol=1e-3, atol=floor, err_msg=key)
        elif isinstance(expected, np.ndarray):
            np.testing.assert_array_equal(got[key], expected, err_msg=key)


PROCESSES = {
    "physiology": (process_requests.physiology_request, "solve_physiology", False),
    "static": (process_requests.static_request, "execute_photosynthesis_process_static", False),
    "sif_finalize": (process_requests.sif_finalize_request, "finalize_sif_process", False),
    "sif_assembly": (process_requests.sif_assembly_request, "assemble_sif_source", False),
    "dynamic": (lambda: process_requests.dynamic_request_for(2), "execute_photosynthesis_process_dynamic", True),
    "energy_balance": (lambda: process_requests.energy_request_for(2), "execute_energy_balance_process", True),
}


@pytest.mark.parametrize("process", PROCESSES)
def test_plant_process_agrees_with_the_cpu(optix, simulator, process):
    request_of, name, coupled = PROCESSES[process]
    cpu = getattr(vorn_gpu, f"{name}_cpu")(quad_scene(vorn_gpu.EmbreeSceneManager()), request_of())
    if coupled:
        got = getattr(vorn_gpu, f"{name}_optix")(simulator, quad_scene(optix()), request_of())
    else:
        got = getattr(vorn_gpu, f"{name}_optix")(simulator, request_of())
    assert got["_execution"]["backend"] == "optix"
    assert_payloads_agree(got, cpu)
