"""Rejected plant-process requests shared by the tests of every backend: each case mutates a valid
request and names the error class and message (None: the binding layer's own text)."""
import numpy as np
import pytest


def set_value(key, value):
    def mutate(request):
        request[key] = value
    return mutate


def set_item(key, index, value):
    def mutate(request):
        request[key] = np.array(request[key], copy=True)
        request[key][index] = value
    return mutate


def drop(key):
    def mutate(request):
        del request[key]
    return mutate


def shorten(key):
    def mutate(request):
        request[key] = request[key][:-1]
    return mutate


def both(*mutations):
    def mutate(request):
        for m in mutations:
            m(request)
    return mutate


def dynamic_physiology(request):
    request.update({
        "dynamic_energy_balance": True,
        **{k: np.full(2, v, np.float32) for k, v in [
            ("absorbed_shortwave", 300), ("absorbed_longwave", 350), ("air_temperature", 298), ("vapor_pressure", 1500),
            ("emissivity", 0.97), ("sidedness", 2), ("leaf_width", 0.05), ("stomata_sides", 1)]},
    })


PHYSIOLOGY_CASES = [
    (set_value("apar", np.ones(2, np.float32)), ValueError, "apar must have shape [element, band]"),
    (shorten("temperature"), ValueError, "temperature must have shape [element] matching apar"),
    (set_value("co2", np.full((2, 1), 400, np.float32)), ValueError, "physiology element inputs must be rank one"),
    (shorten("wind"), ValueError, "wind buffer length mismatch"),
    (set_item("apar", (1, 0), np.nan), ValueError, "apar contains a non-finite value"),
    (set_item("apar", (0, 1), -1.0), ValueError, "apar cannot be negative"),
    (set_item("relative_humidity", 0, 1.5), ValueError,
     "physiology input is outside its physical domain: relative_humidity[0] = 1.5 (allowed [0, 1])"),
    (set_value("max_iterations", 0), ValueError, "max_iterations must be positive"),
    (set_value("max_iterations", 10.0), TypeError, "max_iterations must be an integer, not float"),
    (drop("tolerance"), KeyError, "tolerance"),
    (both(dynamic_physiology, drop("stomata_sides")), KeyError, "stomata_sides"),
    (both(dynamic_physiology, set_item("emissivity", 1, 0.0)), ValueError,
     "dynamic physiology input is outside its physical domain: emissivity[1] = 0 (allowed (0, 1])"),
    (set_item("temperature", 1, 3e38), ValueError,
     "physiology input is outside its physical domain: temperature[1] = 3e+38 (allowed <= 10000)"),
    (set_item("apar", (1, 1), 2e12), ValueError,
     "physiology input is outside its physical domain: apar[1] = 2e+12 (allowed <= 1e+12)"),
    (both(dynamic_physiology, set_item("stomata_sides", 0, 3.0)), ValueError,
     "dynamic physiology input is outside its physical domain: stomata_sides[0] = 3 (allowed <= 2)"),
]

STATIC_CASES = [
    (set_value("absorbed_direct", np.ones((3, 2), np.float32)), ValueError,
     "absorbed spectra must share shape [element, band]"),
    (set_value("max_iterations", 10.0), TypeError, "max_iterations must be an integer, not float"),
    (set_item("wavelengths", 0, np.inf), ValueError, "wavelengths contains a non-finite value"),
    (set_item("sunlit_fraction", 0, 1.5), ValueError,
     "photosynthesis element input is outside its domain: sunlit_fraction[0] = 1.5 (allowed [0, 1])"),
    (set_item("material_ids", 0, 2), ValueError,
     "photosynthesis element input is outside its domain: material_ids[0] = 2 (allowed [-1, 1])"),
    (set_item("material_active", 0, 2), ValueError,
     "photosynthesis material input is outside its domain: material_active[0] = 2 (allowed 0 or 1)"),
    (drop("co2"), KeyError, "co2"),
]

DYNAMIC_CASES = [
    (set_value("active", np.ones((1, 1), np.uint8)), ValueError, "active must be rank one"),
    (set_value("shortwave_shaded", np.zeros((1, 0), np.float32)), ValueError, "shortwave_shaded must be rank one"),
    (both(set_value("conditional", True), drop("apar_sunlit")), KeyError, "apar_sunlit"),
    (drop("pressure"), KeyError, "pressure"),
    (set_item("emissivity", 0, -0.1), ValueError,
     "dynamic photosynthesis element is outside its domain: emissivity[0] = -0.1 (allowed [0, 1])"),
    (set_item("sidedness", 0, 2.5), ValueError,
     "dynamic photosynthesis element is outside its domain: sidedness[0] = 2.5 (allowed [1, 2])"),
    (set_value("damping", 0.0), ValueError,
     "dynamic photosynthesis scalar is outside its domain: damping = 0 (allowed (0, 1])"),
    (set_value("co2", float("inf")), ValueError, "dynamic photosynthesis scalar must be finite"),
    (set_value("conditional", True), ValueError, "sunlit_fraction buffer length mismatch"),
    (set_value("n_samples", 1.0), TypeError, "n_samples must be an integer, not float"),
]

ENERGY_CASES = [
    (set_value("primitive_material_ids", np.array([-1], np.int32)), ValueError,
     "primitive material id is outside material tables"),
    (set_value("material_active", np.zeros(0, np.uint8)), ValueError,
     "energy-balance material tables must be nonempty rank one arrays"),
    (shorten("material_emissivity"), ValueError, "energy-balance material tables must have equal length"),
    (set_value("material_sidedness", np.ones((2, 1), np.float32)), ValueError, "material_sidedness must be rank one"),
    (set_value("absorbed_shortwave_top", np.ones((1, 1), np.float32)), ValueError,
     "absorbed_shortwave_top must be rank one"),
    (set_value("absorbed_shortwave_bottom", np.zeros(0, np.float32)), ValueError,
     "absorbed_shortwave_bottom buffer length mismatch"),
    (set_item("material_sidedness", 0, 3.0), ValueError,
     "energy balance element is outside its domain: sidedness[0] = 3 (allowed [1, 2])"),
    (set_item("absorbed_shortwave_top", 0, -1.0), ValueError,
     "energy balance element is outside its domain: absorbed_shortwave_top[0] = -1 (allowed >= 0)"),
    (set_value("sky_lw_radiance", float("nan")), ValueError, "energy balance scalar must be finite"),
    (both(set_value("sun_dir_z", 0.0)), ValueError,
     "energy balance scalar is outside its domain: sun_dir_x^2 + sun_dir_y^2 + sun_dir_z^2 = 0 (allowed > 1e-12)"),
    (set_value("damping", 1.5), ValueError, "energy balance scalar is outside its domain: damping = 1.5 (allowed (0, 1])"),
    (set_item("material_latent_coefficient", 0, 3e38), ValueError,
     "energy balance element is outside its domain: latent_coefficient[0] = 3e+38 (allowed <= 1e+12)"),
    (drop("newton_tolerance"), KeyError, "newton_tolerance"),
]

SIF_FINALIZE_CASES = [
    (set_value("absorbed_bottom", np.zeros((3, 3), np.float32)), ValueError,
     "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    (shorten("material_ids"), ValueError, "material_ids must have shape [element]"),
    (set_value("selected_band_indices", np.array([[1]], np.int32)), ValueError,
     "material_phi_f and selected_band_indices must be rank one"),
    (set_value("element_phi_f", np.zeros((3, 1), np.float32)), ValueError, "element_phi_f must have shape [element]"),
    (set_value("element_phi_f", np.zeros(2, np.float32)), ValueError, "element_phi_f buffer length mismatch"),
    (set_value("element_phi_f", np.array([0, 0.5, 1.5], np.float32)), ValueError, "element_phi_f must be in [0, 1]"),
    (set_value("selected_band_indices", np.array([3, 1], np.int32)), ValueError,
     "selected_band_indices must be strictly increasing and in range"),
    (set_value("selected_band_indices", np.array([1, 1], np.int32)), ValueError,
     "selected_band_indices must be strictly increasing and in range"),
    (set_value("selected_band_indices", np.array([4], np.int32)), ValueError,
     "selected_band_indices must be strictly increasing and in range"),
    (set_value("selected_band_indices", np.arange(5, dtype=np.int32)), ValueError,
     "SIF selected-band count must be in [1, n_bands]"),
    (set_item("absorbed_top", (0, 0), -1.0), ValueError, "SIF absorbed spectra cannot be negative"),
    (set_item("absorbed_bottom", (2, 3), np.nan), ValueError, "absorbed_bottom contains a non-finite value"),
    (set_item("material_phi_f", 0, 1.5), ValueError, "material_phi_f must be in [0, 1]"),
    (set_item("material_ids", 2, -2), ValueError, "material_ids is out of range"),
    (drop("selected_band_indices"), KeyError, "selected_band_indices"),
]

SIF_ASSEMBLY_CASES = [
    (set_value("normals", np.zeros((3, 4), np.float32)), ValueError,
     "positions and normals must have matching shape [sample, 3]"),
    (shorten("instance_ids"), ValueError, "instance_ids must have shape [sample]"),
    (set_value("grid_dims", np.array([2, 1, 1], np.int32)), ValueError, "grid_dims must have shape [instance, 3]"),
    (set_value("bounds_max", np.ones((2, 3), np.float32)), ValueError, "bounds arrays must have shape [instance, 3]"),
    (set_value("source", np.ones((2, 4), np.float32)), ValueError,
     "source arrays must have matching shape [band, sample]"),
    (set_item("grid_dims", (0, 1), 0), ValueError, "SIF grid_dims must be positive"),
    (set_value("grid_dims", np.array([[2, 2, 1]], np.int32)), ValueError,
     "SIF grid_dims must be positive and fit cell_stride"),
    (set_value("theta_bins", 0), ValueError, "SIF orientation dimensions must be positive"),
    (set_value("cell_stride", 0), ValueError, "SIF cell_stride must be positive"),
    (set_item("bounds_max", (0, 2), 0.0), ValueError, "SIF instance bounds must have positive extent"),
    (set_item("instance_ids", 1, 1), ValueError, "instance_ids is out of range"),
    (set_item("direct_source", (1, 2), -1.0), ValueError, "SIF source cannot be negative"),
    (set_item("positions", (0, 0), np.nan), ValueError, "positions contains a non-finite value"),
    (drop("phi_bins"), KeyError, "phi_bins"),
]


def run(function, scene, request, mutate, error, message):
    """Applies the case to the request and checks that the call rejects it as the case says."""
    mutate(request)
    with pytest.raises(error) as caught:
        function(scene, request)
    if error is KeyError:  # the key, then its line of the type stub: what to pass
        assert caught.value.args[0].startswith(f"{message} is missing from the request; give {message}: "), \
            caught.value.args
    elif message is not None:
        assert str(caught.value) == message
