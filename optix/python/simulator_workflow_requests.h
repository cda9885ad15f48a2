#pragma once
// The request records of the Simulator's LiDAR and microwave methods, filled from their Python
// arguments. Checks of the bodies themselves are std::runtime_error (RuntimeError), but for soil and
// vegetation rows too short to read (std::invalid_argument, ValueError); a parameter array of the wrong
// rank is the binding layer's ValueError "array has incorrect number of dimensions: ...".
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "optix/optix_lidar.h"
#include "optix/microwave.h"

namespace vorn::optix {

using WorkflowFloats = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using WorkflowInts = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// Both pulse arrays one-dimensional; every value of each is copied.
SimulatorLidarRequest lidar_request_from_python(const WorkflowFloats& pulse_origins,
                                                const WorkflowFloats& pulse_directions, std::int32_t num_pulses,
                                                float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                                                float pulse_energy, float sensor_area, float range_resolution,
                                                float min_range, float max_range, std::int32_t num_wavelengths,
                                                float pulse_fwhm_ns, float peak_threshold,
                                                std::int32_t max_returns_per_pulse, bool direct_mode);

// The scalars, then one material per row of the soil, vegetation and trunk arrays (in that order, so
// a material's index is its position), each vegetation and trunk row with the look-up tuple of its
// list entry when there is one, then the material map. `active` selects the checks and messages of
// simulate_active_microwave (tables of at least three dimensions, include_atmosphere always set).
SimulatorMicrowaveRequest microwave_request_from_python(bool active, float frequency, std::int32_t n_channels,
                                                        std::int32_t spp, std::int32_t max_depth, float air_temperature,
                                                        bool include_atmosphere, float atm_tau,
                                                        const WorkflowFloats& mw_soil_params,
                                                        const WorkflowFloats& mw_veg_params,
                                                        const WorkflowFloats& mw_trunk_params,
                                                        const WorkflowInts& material_map,
                                                        const pybind11::list& mw_veg_mueller_luts,
                                                        const pybind11::list& mw_trunk_mueller_luts);

}  // namespace vorn::optix
