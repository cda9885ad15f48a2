#pragma once
// Execution identity dicts, result envelopes and the backward-image result dict shared by all backends.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "module/execution_identity.h"
#include "module/optical_results.h"

namespace vorn {

// {"backend", "workflow", "executor", "native"}
pybind11::dict identity_to_dict(const ExecutionIdentity& identity);
// {"payload", "_execution"}
pybind11::dict wrap_payload(pybind11::object payload, const ExecutionIdentity& identity);
// Envelope whose `_execution` names the workflow "_turbid_sampling_debug".
pybind11::dict wrap_turbid_sampling_debug(pybind11::object payload, const ExecutionIdentity& identity);

OpticalOutputSelection parse_optical_outputs(pybind11::iterable outputs, std::int32_t max_output_order);
pybind11::dict backward_result_to_dict(const OpticalBackwardResult& result);
// {"waveform" (num_pulses, num_bins, num_wavelengths), "points" (num_returns, 8), "num_bins",
// "num_returns", "_execution"}, the arrays taking over the result's vectors; a waveform the workflow left
// empty (direct mode) is zeros that hold no memory: a read-only view of one zero.
pybind11::dict lidar_result_to_dict(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths,
                                    const ExecutionIdentity& identity);

// The forward photon dicts of every backend: flux grids shaped (ny, nx, bands), the direct and diffuse
// downwelling when `decompose`; the radiation field (n_layers, ny, nx, bands); per-band vectors (bands,),
// "leaf" (rows, bands); every other key only when its vector is not empty, then "_execution". The arrays
// take over the result's vectors rather than copy them.
pybind11::dict flux_result_to_dict(FluxResult&& result, bool decompose);
pybind11::dict forward_radiation_result_to_dict(ForwardRadiationResult&& result);

// Fresh C-contiguous float32 array of `shape` holding a copy of `values` (sizes must agree).
pybind11::array_t<float> make_float_array_shaped(const std::vector<std::size_t>& shape, const std::vector<float>& values);
pybind11::array_t<float> make_float_array_shaped(const std::vector<std::size_t>& shape, const float* values,
                                                 std::size_t count);
// C-contiguous float32 array of `shape` over `values`, which it owns from then on (sizes must agree).
pybind11::array_t<float> make_float_array_shaped(const std::vector<std::size_t>& shape, std::vector<float>&& values);

}  // namespace vorn
