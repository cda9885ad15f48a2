/*
 * Declares the functions that attach the microwave evaluators to a pybind11 module, leaving the
 * Python names, keywords and defaults to the caller. Descriptors are matched to the bound
 * function's parameters by position, so their order must follow the signature.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// Each attaches one module function under `name` with the given argument descriptors and returns m.
pybind11::module_& bind_evaluate_microwave_soil(pybind11::module_& m, const char* name, const pybind11::arg& frequency,
                                                const pybind11::arg& parameters, const pybind11::arg& cosines,
                                                const pybind11::arg_v& active);
// An arg_v carries a default value, which makes this last argument optional in Python. pybind11
// goes by the static type, so a default passed as a plain `arg` would be dropped.
pybind11::module_& bind_evaluate_microwave_soil_reflectivity(pybind11::module_& m, const char* name,
                                                             const pybind11::arg& frequency,
                                                             const pybind11::arg& parameters,
                                                             const pybind11::arg& cosines,
                                                             const pybind11::arg_v& allow_hallikainen);
pybind11::module_& bind_evaluate_microwave_trunk_ground(
    pybind11::module_& m, const char* name, const pybind11::arg& frequency, const pybind11::arg& soil_parameters,
    const pybind11::arg& trunk_parameters, const pybind11::arg& directions_to_trunk,
    const pybind11::arg& directions_to_ground, const pybind11::arg& ground_normals);
pybind11::module_& bind_evaluate_microwave_trunk(pybind11::module_& m, const char* name, const pybind11::arg& frequency,
                                                 const pybind11::arg& parameters, const pybind11::arg& cosines);

}  // namespace vorn
