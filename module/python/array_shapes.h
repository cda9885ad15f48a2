#pragma once
// Shape errors that name the argument and the shape it must have, so a user who passes a 4x4 matrix or
// an (N, 3) array where a flat one is read learns which argument and what to pass instead.
#include <pybind11/numpy.h>

#include <string>

namespace vorn {

// "(4, 4)", "(12,)" or "()" for an array of that shape; "None" for None.
std::string shape_text(const pybind11::handle& value);

// Throws std::invalid_argument "array has incorrect number of dimensions: <n>; expected 1: <name> must be
// <expected>, not shape <shape>" when `array` is not one-dimensional (the binding layer's rank error,
// followed by the argument's name and form).
void require_flat(const pybind11::array& array, const char* name, const char* expected);

// The form of a LiDAR call's pulse_origins and pulse_directions.
inline constexpr const char* kFlatPulses = "flat (3 * num_pulses,): x0, y0, z0, x1, ... (np.ravel an (N, 3) array)";

}  // namespace vorn
