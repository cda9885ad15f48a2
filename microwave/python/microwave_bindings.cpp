/*
 * Attaches four Python functions that run the microwave evaluators on NumPy arrays. Each bound
 * lambda follows the same order: check array shapes, evaluate into a flat vector, issue the
 * unit-slip warnings, then copy the vector into a 2D result. The shape checks must come first
 * because the evaluators and warning helpers receive bare spans or pointers. No state is kept
 * between calls, and the GIL is never released here, which the warnings rely on.
 */
#include "microwave/python/microwave_bindings.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "microwave/evaluators.h"
#include "microwave/python/microwave_slips.h"

namespace py = pybind11;

namespace vorn {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The span borrows the array's buffer, so the array must outlive it; the lambda arguments do.
// Reading size() consecutive floats is valid because FloatArray converts other dtypes and strided
// input to contiguous C-order float32.
std::span<const float> values_of(const FloatArray& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

// The length is a minimum: 14 values pass a length of 12, and values_of then hands on all 14.
// Testing ndim first keeps shape(0) from being asked of a 0-d array. pybind11 turns the exception
// into a Python ValueError.
void require_row(const FloatArray& a, py::ssize_t length, const char* message) {
    if (a.ndim() != 1 || a.shape(0) < length) throw std::invalid_argument(message);
}

void require_cosines(const FloatArray& cosines) {
    if (cosines.ndim() != 1) throw std::invalid_argument("cosines must be a 1D array");
}

constexpr const char* kSoilMessage = "soil parameters must be a 1D array with 12 values";
constexpr const char* kTrunkMessage = "trunk parameters must be a 1D array with 7 values";

// The slips of a soil evaluation, once the evaluation has refused what no soil can have.
void warn_soil_evaluation(float frequency, const FloatArray& soil, const char* name) {
    microwave::warn_frequency_slip(frequency);
    // Reads elements 7, 8 and 10 through a bare pointer, so require_row with 12 must already have
    // passed.
    microwave::warn_soil_slips(soil.data(), name);
}

// The size of `flat` must be a multiple of `columns`: 12 floats in 4 columns give shape (3, 4),
// but a remainder would be missing from the shape and still be copied past the end. An empty
// vector gives shape (0, columns).
FloatArray rows_array(const std::vector<float>& flat, py::ssize_t columns) {
    FloatArray out({static_cast<py::ssize_t>(flat.size()) / columns, columns});
    if (!flat.empty()) std::memcpy(out.mutable_data(), flat.data(), flat.size() * sizeof(float));
    return out;
}

}  // namespace

py::module_& bind_evaluate_microwave_soil(py::module_& m, const char* name, const py::arg& frequency,
                                          const py::arg& parameters, const py::arg& cosines, const py::arg_v& active) {
    m.def(
        name,
        [](float f, const FloatArray& soil, const FloatArray& cosines_array, bool is_active) {
            require_row(soil, 12, kSoilMessage);
            require_cosines(cosines_array);
            std::vector<float> rows =
                microwave::evaluate_microwave_soil(f, values_of(soil), values_of(cosines_array), is_active);
            // The label is a literal, independent of the `parameters` descriptor: a cold surface
            // is reported as "parameters[7]" whatever keyword the caller binds.
            warn_soil_evaluation(f, soil, "parameters");
            return rows_array(rows, 4);
        },
        frequency, parameters, cosines, active);
    return m;
}

py::module_& bind_evaluate_microwave_soil_reflectivity(py::module_& m, const char* name, const py::arg& frequency,
                                                       const py::arg& parameters, const py::arg& cosines,
                                                       const py::arg_v& allow_hallikainen) {
    m.def(
        name,
        [](float f, const FloatArray& soil, const FloatArray& cosines_array, bool allow) {
            require_row(soil, 12, kSoilMessage);
            require_cosines(cosines_array);
            std::vector<float> rows = microwave::evaluate_microwave_soil_reflectivity(
                f, values_of(soil), values_of(cosines_array), allow);
            warn_soil_evaluation(f, soil, "parameters");
            return rows_array(rows, 2);
        },
        frequency, parameters, cosines, allow_hallikainen);
    return m;
}

py::module_& bind_evaluate_microwave_trunk_ground(py::module_& m, const char* name, const py::arg& frequency,
                                                  const py::arg& soil_parameters, const py::arg& trunk_parameters,
                                                  const py::arg& directions_to_trunk,
                                                  const py::arg& directions_to_ground,
                                                  const py::arg& ground_normals) {
    m.def(
        name,
        [](float f, const FloatArray& soil, const FloatArray& trunk, const FloatArray& to_trunk,
           const FloatArray& to_ground, const FloatArray& normals) {
            require_row(soil, 12, kSoilMessage);
            require_row(trunk, 7, kTrunkMessage);
            const auto rows_of_three = [](const FloatArray& a) { return a.ndim() == 2 && a.shape(1) == 3; };
            // Only to_trunk's row count is passed on, beside three bare pointers, so equal counts
            // are what keep reads of the other two arrays in bounds. Shape (0, 3) is accepted for
            // all three.
            if (!rows_of_three(to_trunk) || !rows_of_three(to_ground) || !rows_of_three(normals) ||
                to_ground.shape(0) != to_trunk.shape(0) || normals.shape(0) != to_trunk.shape(0))
                throw std::invalid_argument("direction and normal arrays must all have shape (N, 3)");
            std::vector<float> rows = microwave::evaluate_microwave_trunk_ground(
                f, values_of(soil), values_of(trunk), to_trunk.data(), to_ground.data(), normals.data(),
                static_cast<std::size_t>(to_trunk.shape(0)));
            // With two parameter rows in play, the differing labels tell the user which array
            // holds the slip.
            warn_soil_evaluation(f, soil, "soil_parameters");
            microwave::warn_trunk_slips(trunk.data(), "trunk_parameters");
            return rows_array(rows, 2);
        },
        frequency, soil_parameters, trunk_parameters, directions_to_trunk, directions_to_ground, ground_normals);
    return m;
}

py::module_& bind_evaluate_microwave_trunk(py::module_& m, const char* name, const py::arg& frequency,
                                           const py::arg& parameters, const py::arg& cosines) {
    m.def(
        name,
        [](float f, const FloatArray& trunk, const FloatArray& cosines_array) {
            require_row(trunk, 7, kTrunkMessage);
            require_cosines(cosines_array);
            std::vector<float> rows =
                microwave::evaluate_microwave_trunk(f, values_of(trunk), values_of(cosines_array));
            // There is no soil row here, so the frequency check is called directly instead of
            // through warn_soil_evaluation.
            microwave::warn_frequency_slip(f);
            microwave::warn_trunk_slips(trunk.data(), "parameters");
            return rows_array(rows, 4);
        },
        frequency, parameters, cosines);
    return m;
}

}  // namespace vorn
