"""The OptiX Simulator class as Python sees it: its optical workflow methods in their registration order,
each with its arguments, defaults and docstring, and the constructor's argument rules. A simulator needs
a context, and a context an NVIDIA driver; the planners and checks behind the methods are tested on the
host (tests/cpp/test_optix_simulator.cpp)."""
import pytest

import vorn_gpu

from optix_fixtures import without_driver

EMPTY = "array([], dtype=float32)"
EMPTY_INT = "array([], dtype=int32)"

# (method, arguments as "name" or "name=default"), in registration order.
METHODS = [
    ("init", ""),
    ("simulate", "scene spp=16 max_depth=16 progress=None outputs=('radiance',) max_output_order=0"),
    ("simulate_forward",
     f"scene nx=1 ny=1 layer_heights num_photons=10000000 num_bands=1 per_leaf=False brf_directions={EMPTY} "
     "num_brf_dirs=0 prob_sun=None max_depth=16 terrain_instance_id=-1 track_incident=False decompose=False "
     "progress=None"),
    ("simulate_flux",
     "scene nx ny num_photons num_bands prob_sun=None max_bounces=0 max_depth=16 rr_depth=3 decompose=False "
     "progress=None"),
    ("run_energy_balance",
     "scene band_type=0 n_samples=64 sun_irradiance=0.0 sky_diffuse_radiance=0.0 sky_lw_radiance=0.0 "
     "sun_dir_x=0.0 sun_dir_y=0.0 sun_dir_z=1.0 two_sided=True sw_albedos=None"),
    ("run_energy_balance_multiband",
     f"scene n_bands n_samples=64 max_depth=8 sun_irradiance={EMPTY} sky_diffuse_radiance={EMPTY} "
     "sky_directional_table=None sun_dir_x=0.0 sun_dir_y=0.0 sun_dir_z=1.0 two_sided=True sw_albedos=None "
     "sw_reflectance=None sw_back_reflectance=None sw_transmittance=None"),
    ("run_turbid_leaf_rrt",
     "scene positions normals medium_ids instance_ids active_medium_offsets active_medium_ids active_instance_ids "
     f"n_bands rays_per_sample=64 max_depth=8 sun_irradiance={EMPTY} sky_diffuse_radiance={EMPTY} "
     f"sky_directional_table=None medium_reflectance={EMPTY} medium_back_reflectance={EMPTY} "
     f"medium_transmittance={EMPTY} thermal_mode=False instance_lw_radiance={EMPTY} instance_emissivity={EMPTY} "
     "sun_dir_x=0.0 sun_dir_y=0.0 sun_dir_z=1.0"),
    ("simulate_lidar",
     "scene pulse_origins pulse_directions num_pulses beam_half_angle_rad=0.0005 beam_samples_per_dim=10 "
     "pulse_energy=1.0 sensor_area=0.1 range_resolution=0.15 min_range=0.0 max_range=100.0 num_wavelengths=1 "
     "pulse_fwhm_ns=4.0 peak_threshold=1e-08 max_returns_per_pulse=5 direct_mode=False"),
    ("simulate_microwave",
     f"scene frequency=1400000000.0 n_channels=2 spp=64 max_depth=8 air_temperature=293.0 include_atmosphere=True "
     f"atm_tau=0.01 mw_soil_params={EMPTY} mw_veg_params={EMPTY} mw_trunk_params={EMPTY} "
     f"material_map={EMPTY_INT} mw_veg_mueller_luts=[] mw_trunk_mueller_luts=[] _mw_veg_lut_dims=None"),
    ("simulate_active_microwave",
     f"scene frequency=435000000.0 n_channels=4 spp=64 max_depth=1 air_temperature=293.0 atm_tau=0.005 "
     f"mw_soil_params={EMPTY} mw_veg_params={EMPTY} mw_trunk_params={EMPTY} material_map={EMPTY_INT} "
     "mw_veg_mueller_luts=[] mw_trunk_mueller_luts=[]"),
]

DOCSTRINGS = {
    "run_energy_balance": "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length "
                          "n_primitives. bot is empty when two_sided=False. sw_albedos: optional "
                          "float32[n_primitives] for 2-bounce SW NEE.",
    "run_energy_balance_multiband": "Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, "
                                    "sunlit_fraction). Spectral arrays have shape [n_bands, n_primitives] and "
                                    "sunlit_fraction is per primitive. bot is empty when two_sided=False. Split "
                                    "reflectance/transmittance arrays enable true Mesh multi-scattering; sw_albedos "
                                    "is retained for legacy callers.",
    "run_turbid_leaf_rrt": "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns "
                           "total top/bottom irradiance, conditional direct top/bottom irradiance, and per-sample "
                           "sunlit probability.",
    "simulate_microwave": "Run passive microwave simulation.\n\nReturns numpy array of shape [height, width, n_channels] "
                          "with brightness temperature (K).\nn_channels: 1=total, 2=H+V, 4=full Stokes.\natm_tau: "
                          "nadir atmospheric optical depth (0 = no atmosphere).\nmw_soil_params: float32[n_soil_mats, "
                          "10] with MwSoilParams fields.\nmw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams "
                          "fields (radius, length, moisture, temperature, axis_xyz).\nmw_trunk_mueller_luts: list of "
                          "trunk Mie Mueller LUT tuples (or None per entry); same shape as mw_veg_mueller_luts. None "
                          "\u2192 kernel uses Fresnel fallback.\nmaterial_map: int32[n_optical_mats] mapping optical "
                          "\u2192 MW material index (-1 = none).",
    "simulate_active_microwave": "Run active monostatic-SAR sigma0 simulation.\n\nReturns numpy array of shape "
                                 "[height, width, n_channels].\nn_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair "
                                 "scattering matrix powers, NOT Stokes IQUV).\nOutput is linear sigma0 (dimensionless "
                                 "backscatter coefficient); convert to dB via 10*log10().\nT1 MVP: single-bounce "
                                 "(max_depth=1); multi-bounce / volume scattering are follow-ons.",
}


def split_arguments(inside):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(inside):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(inside[start:i].strip())
            start = i + 1
    parts.append(inside[start:].strip())
    return [p for p in parts if p]


def registered_arguments(method):
    line = method.__doc__.splitlines()[0]
    parts = split_arguments(line[line.index("(") + 1:line.rindex(") ->")])[1:]  # without self
    positional = parts.index("/") if "/" in parts else 0
    arguments = []
    for i, part in enumerate(parts):
        name = part.split(":", 1)[0].strip()
        default = part.split(" = ", 1)[1] if " = " in part else None
        if i < positional:
            arguments.append("/")
        elif name != "/":
            arguments.append(name if default is None else f"{name}={default}")
    return " ".join(arguments)


def test_methods_are_registered_in_order():
    registered = [name for name in vars(vorn_gpu.Simulator) if not name.startswith("_")]
    assert registered == [name for name, _ in METHODS]


@pytest.mark.parametrize("name, arguments", METHODS, ids=[name for name, _ in METHODS])
def test_method_arguments_and_docstring(name, arguments):
    method = getattr(vorn_gpu.Simulator, name)
    assert registered_arguments(method) == arguments
    assert method.__doc__.split("\n", 1)[1].strip().startswith(DOCSTRINGS.get(name, ""))


def test_the_constructor_takes_a_context_and_a_directory_by_position():
    assert registered_arguments(vorn_gpu.Simulator.__init__) == "/ /"
    for arguments, keywords in [((), {}), ((None, "ptx"), {}), (("context", "ptx"), {}),
                                ((), {"context": None, "ptx_path": "ptx"})]:
        with pytest.raises(TypeError):
            vorn_gpu.Simulator(*arguments, **keywords)


@without_driver
def test_without_a_driver_no_context_exists_to_run_a_simulator():
    with pytest.raises(RuntimeError, match=r"^Failed to set CUDA device: "):
        vorn_gpu.Simulator(vorn_gpu.OptiXContext(), "/nonexistent")
