#pragma once
// Python methods of a scene manager's materials, spectral table and band count, written once for every
// backend.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/materials.h"
#include "core/python/scene_binding_style.h"
#include "core/python/slip_warnings.h"
#include "core/workflow_input_checks.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace material_binding_detail {

// A two-sided leaf picks the lobe of a scattered ray with probabilities in proportion to scalar_params[0]
// (reflection) and [1] (transmission): a negative or non-finite weight gives no probability at all. Items
// that do not convert are left to the conversion after the material is added, which names them.
inline void require_lobe_weights(const pybind11::list& params) {
    for (std::size_t k = 0; k < 2 && k < pybind11::len(params); ++k) {
        float weight = 0.0f;
        try {
            weight = pybind11::cast<float>(params[k]);
        } catch (const pybind11::cast_error&) {
            return;
        }
        if (!(weight >= 0.0f && std::isfinite(weight))) {
            throw std::invalid_argument("add_material: scalar_params[" + std::to_string(k) + "] = " +
                                        quoted_number(weight) + " is the two-sided leaf's sampling weight of " +
                                        (k == 0 ? "reflection" : "transmission") + " and must be finite and >= 0");
        }
    }
}

}  // namespace material_binding_detail

// set_num_bands, add_material, upload_spectral_params, update_spectral_params. False when `name` is not
// one of them.
template <class Manager, class Class>
bool bind_scene_materials(Class& cls, std::string_view name) {
    namespace py = pybind11;
    if (name == "set_num_bands") {
        cls.def(
            "set_num_bands",
            [](Manager& s, std::int32_t n) {
                s.description().set_num_bands(n);
                s.stated_settings().band_count = true;
            },
                py::arg("n_bands"), py::pos_only());
    } else if (name == "add_material") {
        // The material is added first; a list item that does not convert then raises with the items
        // before it written.
        cls.def(
            "add_material",
            [](Manager& s, std::int32_t type, std::int32_t offset, const py::object& scalar_params) {
                if (!py::isinstance<py::list>(scalar_params)) {
                    throw py::type_error("add_material(): scalar_params must be a list of floats (the first 8 are "
                                         "read), not " +
                                         std::string(py::str(py::type::handle_of(scalar_params).attr("__name__"))));
                }
                const auto params = py::reinterpret_borrow<py::list>(scalar_params);
                const std::size_t read = std::min(static_cast<std::size_t>(kSettableMaterialParams), py::len(params));
                std::array<float, kSettableMaterialParams> values{};
                std::size_t converted = 0;
                for (; converted < read; ++converted) {
                    try {
                        values[converted] = py::cast<float>(params[converted]);
                    } catch (const py::cast_error&) {
                        break;
                    }
                }
                // temperatures and leaf parameters reach every path that meets the material: a NaN or
                // infinity is refused before the material is added
                require_finite_values(values.data(), converted, "add_material: scalar_params");
                if (type == core::kMaterialDiffuseTransmitting) material_binding_detail::require_lobe_weights(params);
                warn_material_type(type);
                SceneDescription& scene = s.description();
                const std::int32_t id = scene.add_material(type, offset);
                for (std::size_t i = 0; i < converted; ++i) scene.set_material_param(id, static_cast<int>(i), values[i]);
                if (converted < read) static_cast<void>(py::cast<float>(params[converted]));  // its cast error
                return id;
            },
            py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list());
    } else if (name == "upload_spectral_params" || name == "update_spectral_params") {
        // Flattened in row-major order on every backend, as the SIF spectra are: a (materials, bands) array
        // is the table its offsets index.
        const auto upload = [](Manager& s, const ContiguousFloats& values) {
            s.description().upload_spectral_params(flat_copy(values));
        };
        const auto update = [](Manager& s, std::int32_t offset, const ContiguousFloats& values) {
            s.description().update_spectral_params(offset, flat_copy(values));
        };
        if (name == "upload_spectral_params") {
            cls.def("upload_spectral_params", upload, py::arg("parameters"));
        } else {
            cls.def("update_spectral_params", update, py::arg("offset"), py::arg("parameters"));
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace vorn::backend
