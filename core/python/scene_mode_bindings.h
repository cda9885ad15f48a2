/*
 * Each call to bind_scene_modes compares one method name with a chain of literals and, on a match,
 * defines that method on the Python class; a name it does not know goes on to bind_overrides,
 * whose answer it returns. The bound lambdas keep no state of their own: array and list arguments
 * become flat vectors that s.description() receives. The two mode setters also mark the radiance
 * mode as stated in s.stated_settings(), which silences the warning about a thermal mode that was
 * never set. Temperature and wavelength warnings run after the store, on what the scene then
 * holds.
 */
#pragma once
// Python methods of a scene manager's radiance modes and its per-primitive and per-instance thermal and
// SIF overrides, written once for every backend.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/python/scene_binding_style.h"
#include "module/python/request_values.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace mode_binding_detail {

// The rank has to be checked here, because flat_copy drops the shape: a (2, 3) array would
// otherwise pass as six values. A (4, 1) array is refused too, although it holds four values, and
// so is a zero-dimensional one. An empty 1D array passes and gives an empty vector. pybind11
// raises the exception in Python as ValueError with this message.
inline std::vector<float> one_dimensional(const ContiguousFloats& values, const char* message) {
    if (values.ndim() != 1) throw std::invalid_argument(message);
    return flat_copy(values);
}

// Manager must be named by the caller, since it appears only inside the lambdas; Class is deduced
// from cls. A new override needs its own branch here, and its literal must be the same in the
// comparison and in def, or the method appears under a name that was not asked for.
template <class Manager, class Class>
bool bind_overrides(Class& cls, std::string_view name) {
    namespace py = pybind11;
    if (name == "set_primitive_emissivities") {
        cls.def(
            "set_primitive_emissivities",
            [](Manager& s, const ContiguousFloats& emissivities) {
                // A wrong rank throws while the argument is being built, so the setter is not
                // entered and the emissivities already in the scene stay.
                s.description().set_primitive_emissivities(one_dimensional(emissivities, "emissivities must be 1D"));
            },
            py::arg("emissivities"));
    } else if (name == "clear_primitive_emissivities") {
        cls.def("clear_primitive_emissivities", [](Manager& s) { s.description().clear_primitive_emissivities(); });
    } else if (name == "get_primitive_emissivities") {
        cls.def("get_primitive_emissivities",
                [](const Manager& s) { return array_copy(s.description().primitive_emissivities()); });
    } else if (name == "set_primitive_temperatures") {
        cls.def(
            "set_primitive_temperatures",
            [](Manager& s, const ContiguousFloats& temperatures) {
                s.description().set_primitive_temperatures(one_dimensional(temperatures, "temperatures must be 1D"));
                // Read back from the scene after the setter returns, so the warning speaks of the
                // stored values and a setter that throws gives no warning.
                const std::vector<float>& kelvin = s.description().primitive_temperatures();
                warn_cold_temperatures(kelvin.data(), kelvin.size(), "temperatures");
            },
            py::arg("temperatures"));
    } else if (name == "clear_primitive_temperatures") {
        cls.def("clear_primitive_temperatures", [](Manager& s) { s.description().clear_primitive_temperatures(); });
    } else if (name == "get_primitive_temperatures") {
        cls.def("get_primitive_temperatures",
                [](const Manager& s) { return array_copy(s.description().primitive_temperatures()); });
    } else if (name == "set_primitive_sif_spectra") {
        cls.def(
            "set_primitive_sif_spectra",
            [](Manager& s, const ContiguousFloats& spectra, std::int32_t n_sif_bands) {
                // The array's shape is not passed on, so n_sif_bands is what tells the scene how
                // to split the values. For example, a (2, 3) array arrives as 6 values, with
                // element [1, 2] at index 1 * 3 + 2 = 5.
                s.description().set_primitive_sif_spectra(flat_copy(spectra), n_sif_bands);
            },
            py::arg("spectra"), py::arg("n_sif_bands"));
    } else if (name == "clear_primitive_sif_spectra") {
        cls.def("clear_primitive_sif_spectra", [](Manager& s) { s.description().clear_primitive_sif_spectra(); });
    } else if (name == "set_instance_turbid_thermal_state") {
        cls.def(
            "set_instance_turbid_thermal_state",
            [](Manager& s, const ContiguousFloats& temperature_sunlit, const ContiguousFloats& temperature_shaded,
               const ContiguousFloats& sunlit_fraction, const ContiguousFloats& emissivity) {
                // All four arguments are float vectors, so a swapped pair would still compile;
                // keep the order of the lambda's parameters and of the py::arg names below. Arrays
                // of any rank are accepted and flattened.
                s.description().set_instance_turbid_thermal_state(flat_copy(temperature_sunlit),
                                                                  flat_copy(temperature_shaded),
                                                                  flat_copy(sunlit_fraction), flat_copy(emissivity));
                // A reference into the scene's own state, used only for the two warnings that
                // follow. Just the two temperature arrays are checked for cold values; the sunlit
                // fraction and the emissivity are not temperatures.
                const InstanceTurbidThermalState& state = s.description().instance_turbid_thermal_state();
                warn_cold_temperatures(state.temperature_sunlit.data(), state.temperature_sunlit.size(),
                                       "temperature_sunlit");
                warn_cold_temperatures(state.temperature_shaded.data(), state.temperature_shaded.size(),
                                       "temperature_shaded");
            },
            py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
            py::arg("emissivity"));
    } else if (name == "clear_instance_turbid_thermal_state") {
        cls.def("clear_instance_turbid_thermal_state",
                [](Manager& s) { s.description().clear_instance_turbid_thermal_state(); });
    } else if (name == "set_instance_sif_spectra") {
        cls.def(
            "set_instance_sif_spectra",
            [](Manager& s, const ContiguousFloats& spectra, std::int32_t n_sif_bands) {
                s.description().set_instance_sif_spectra(flat_copy(spectra), n_sif_bands);
            },
            py::arg("spectra"), py::arg("n_sif_bands"));
    } else if (name == "clear_instance_sif_spectra") {
        cls.def("clear_instance_sif_spectra", [](Manager& s) { s.description().clear_instance_sif_spectra(); });
    } else if (name == "set_instance_sif_source_fields") {
        cls.def(
            "set_instance_sif_source_fields",
            [](Manager& s, const ContiguousFloats& spatial_spectra, const ContiguousFloats& orientation_spectra,
               const ContiguousFloats& joint_spectra, const ContiguousFloats& direct_joint_spectra,
               const ContiguousFloats& bounds_min, const ContiguousFloats& bounds_max, const ContiguousInts& grid_dims,
               std::int32_t n_sif_bands, std::int32_t spatial_cell_stride, std::int32_t orientation_theta_bins,
               std::int32_t orientation_phi_bins) {
                // Six float vectors, one integer vector and four integers go by position, so the
                // order here, in the lambda's parameters and in the py::arg list must change
                // together. The arrays lose their shapes on the way; the band count, stride and
                // bin counts travel beside them as separate numbers.
                s.description().set_instance_sif_source_fields(
                    flat_copy(spatial_spectra), flat_copy(orientation_spectra), flat_copy(joint_spectra),
                    flat_copy(direct_joint_spectra), flat_copy(bounds_min), flat_copy(bounds_max), flat_copy(grid_dims),
                    n_sif_bands, spatial_cell_stride, orientation_theta_bins, orientation_phi_bins);
            },
            py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
            py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
            py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
            py::arg("orientation_phi_bins"));
    } else if (name == "clear_instance_sif_source_fields") {
        cls.def("clear_instance_sif_source_fields",
                [](Manager& s) { s.description().clear_instance_sif_source_fields(); });
    } else {
        // Nothing has been defined on cls at this point, so the caller can offer the name to
        // another binder.
        return false;
    }
    return true;
}

}  // namespace mode_binding_detail

// set_thermal_mode, thermal_mode, band_wavelengths, set_sif_only_mode, and the setters, getters and
// clears of the primitive temperatures, emissivities and SIF spectra and of the instance Turbid thermal
// state, SIF spectra and SIF source fields. False when `name` is not one of them.
template <class Manager, class Class>
bool bind_scene_modes(Class& cls, std::string_view name) {
    namespace py = pybind11;
    if (name == "set_thermal_mode") {
        cls.def(
            "set_thermal_mode",
            [](Manager& s, bool enabled, const py::list& wavelengths) {
                // Every entry is converted into this local vector before the scene is touched: if
                // the third of four wavelengths fails to convert, the mode, the stored wavelengths
                // and the stated flag all stay as they were.
                std::vector<float> values;
                values.reserve(py::len(wavelengths));
                for (const py::handle item : wavelengths) {
                    values.push_back(request::cast<float>(item, "set_thermal_mode: wavelengths entries"));
                }
                s.description().set_thermal_mode(enabled, std::move(values));
                // Set for enabled False as well: set_thermal_mode(False, []) counts as a stated
                // choice, and warn_thermal_mode_unstated then returns early. It comes after the
                // setter, so a call that throws does not count as stated.
                s.stated_settings().radiance_mode = true;
                // The wavelengths are read back from the scene because values has been moved from.
                // With the mode off they are not checked.
                if (enabled) warn_thermal_wavelengths(s.description().band_wavelengths(), "wavelengths");
            },
            py::arg("enabled"), py::arg("wavelengths"));
    } else if (name == "thermal_mode") {
        cls.def("thermal_mode", [](const Manager& s) { return s.description().thermal_mode(); });
    } else if (name == "band_wavelengths") {
        // The lambda's deduced return type drops any reference, so Python gets its own value and
        // changing it leaves the scene alone.
        cls.def("band_wavelengths", [](const Manager& s) { return s.description().band_wavelengths(); });
    } else if (name == "set_sif_only_mode") {
        cls.def(
            "set_sif_only_mode",
            [](Manager& s, bool enabled) {
                s.description().set_sif_only_mode(enabled);
                // Shares one flag with set_thermal_mode, so either call, with True or False,
                // settles that the radiance mode was chosen on purpose.
                s.stated_settings().radiance_mode = true;
            },
            py::arg("enabled"));
    } else {
        return mode_binding_detail::bind_overrides<Manager>(cls, name);
    }
    return true;
}

}  // namespace vorn::backend
