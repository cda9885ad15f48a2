"""Plant-process requests shared by the tests of every backend (plain numpy, no test framework)."""
import numpy as np

def physiology_request():
    n = 2
    full = lambda v: np.full(n, v, np.float32)  # noqa: E731
    return {
        "apar": np.array([[0.0, 0.0], [1200.0, 800.0]], np.float32),
        "temperature": np.array([298.15, 303.15], np.float32),
        "co2": full(400), "relative_humidity": full(0.7), "vpd": full(0), "pressure": full(101.325),
        "wind": full(1.0), "vcmax25": full(60), "jmax25": full(120), "rd25": full(1.2),
        "ball_berry_slope": full(9), "ball_berry_intercept": full(0.01), "quantum_yield": full(0.02),
        "max_iterations": 200, "tolerance": 1e-5,
    }


def add_dynamic_energy_balance(request):
    n = len(request["temperature"])
    full = lambda v: np.full(n, v, np.float32)  # noqa: E731
    request.update({
        "dynamic_energy_balance": True, "absorbed_shortwave": full(300), "absorbed_longwave": full(350),
        "air_temperature": full(298.15), "vapor_pressure": full(1500), "emissivity": full(0.97),
        "sidedness": full(2), "leaf_width": full(0.05), "stomata_sides": full(1),
    })
    return request


def static_request():
    wavelengths = np.array([450.0, 650.0, 900.0], np.float32)
    top = np.array([[40.0, 30.0, 90.0], [10.0, 5.0, 20.0], [1.0, 1.0, 1.0]], np.float32)
    return {
        "absorbed_top": top, "absorbed_bottom": top * 0.25, "absorbed_direct": top * 0.5,
        "wavelengths": wavelengths, "sunlit_fraction": np.array([0.6, 0.2, 0.5], np.float32),
        "material_ids": np.array([0, 1, -1], np.int32),
        "material_active": np.array([1, 1], np.uint8), "material_fluorescent": np.array([1, 0], np.uint8),
        "temperature_sunlit": np.array([300, 299, 298], np.float32),
        "temperature_shaded": np.array([297, 296, 295], np.float32),
        "vcmax25": np.array([60, 40], np.float32), "jmax25": np.array([120, 80], np.float32),
        "rd25": np.array([1.0, 0.8], np.float32), "ball_berry_slope": np.array([9, 8], np.float32),
        "ball_berry_intercept": np.array([0.01, 0.02], np.float32), "quantum_yield": np.array([0.02, 0.03], np.float32),
        "co2": 400.0, "relative_humidity": 0.7, "max_iterations": 100, "tolerance": 1e-4,
    }


def dynamic_request_for(n, conditional=False):
    full = lambda v: np.full(n, v, np.float32)  # noqa: E731
    request = {
        "active": np.ones(n, np.uint8), "fluorescent": np.ones(n, np.uint8),
        "apar": full(1200), "absorbed_shortwave": full(350), "initial_temperature": full(295),
        "emissivity": full(0.97), "sidedness": full(1), "leaf_width": full(0.05), "stomata_sides": full(1),
        "vcmax25": full(60), "jmax25": full(120), "rd25": full(1.2), "ball_berry_slope": full(9),
        "ball_berry_intercept": full(0.01), "quantum_yield": full(0.02),
        "sunlit_fraction": full(0.4), "apar_sunlit": full(1800), "apar_shaded": full(300),
        "shortwave_sunlit": full(500), "shortwave_shaded": full(100),
        "conditional": conditional,
        "co2": 400.0, "relative_humidity": 0.6, "air_temperature": 298.15, "vapor_pressure": 1500.0,
        "pressure": 101.325, "wind": 1.5, "sky_lw_radiance": 330.0 / np.pi, "n_samples": 4,
        "max_iterations": 60, "convergence_tolerance": 1e-3, "damping": 0.8,
        "physiology_max_iterations": 100, "physiology_tolerance": 1e-4,
    }
    if not conditional:
        for key in ("sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"):
            request[key] = np.zeros(0, np.float32)
    return request


def energy_request_for(n, materials=None):
    """Per-material tables; by default one active material with the worked example of the balance
    400 + 350 - sigma T^4 - 10 (T - 293.15) = 0."""
    return {
        "primitive_material_ids": np.zeros(n, np.int32) if materials is None else np.asarray(materials, np.int32),
        "material_active": np.array([1, 0], np.uint8),
        "material_initial_temperature": np.array([293.15, 280.0], np.float32),
        "material_emissivity": np.array([1.0, 0.9], np.float32),
        "material_sidedness": np.array([1.0, 1.0], np.float32),
        "material_sensible_derivative": np.array([10.0, 10.0], np.float32),
        "material_latent_coefficient": np.array([0.0, 0.0], np.float32),
        "material_ground_heat": np.array([0.0, 5.0], np.float32),
        "material_sw_albedo": np.array([0.0, 0.0], np.float32),
        "absorbed_shortwave_top": np.full(n, 400.0, np.float32),
        "absorbed_shortwave_bottom": np.zeros(n, np.float32),
        "precomputed_shortwave": True,
        "air_temperature": 293.15, "vapor_pressure": 0.0, "sky_lw_radiance": 350.0 / np.pi,
        "sw_direct": 0.0, "sw_diffuse_radiance": 0.0, "sun_dir_x": 0.0, "sun_dir_y": 0.0, "sun_dir_z": 1.0,
        "n_samples": 4, "max_iterations": 50, "convergence_tolerance": 1e-3, "damping": 1.0,
        "newton_max_iterations": 50, "newton_tolerance": 1e-4,
    }


def sif_finalize_request():
    return {
        "absorbed_top": np.arange(12, dtype=np.float32).reshape(3, 4),
        "absorbed_bottom": 100 + np.arange(12, dtype=np.float32).reshape(3, 4),
        "material_ids": np.array([1, 0, -1], np.int32),
        "material_phi_f": np.array([0.02, 0.05], np.float32),
        "selected_band_indices": np.array([1, 3], np.int32),
    }


def sif_assembly_request():
    # One instance on the unit cube split 2 x 1 x 1; two bands, three samples.
    return {
        "positions": np.array([[0.25, 0.5, 0.5], [0.3, 0.5, 0.5], [0.75, 0.5, 0.5]], np.float32),
        "normals": np.array([[0.6, 0.0, -0.8], [-0.6, 0.0, 0.8], [0.0, 0.0, 1.0]], np.float32),
        "instance_ids": np.zeros(3, np.int32),
        "grid_dims": np.array([[2, 1, 1]], np.int32),
        "source": np.array([[1.0, 3.0, 8.0], [2.0, 4.0, 6.0]], np.float32),
        "direct_source": np.array([[0.5, 1.5, 4.0], [1.0, 2.0, 3.0]], np.float32),
        "bounds_min": np.zeros((1, 3), np.float32),
        "bounds_max": np.ones((1, 3), np.float32),
        "cell_stride": 3, "theta_bins": 2, "phi_bins": 4,
    }
