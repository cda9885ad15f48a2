#pragma once
// The host entry points of the turbid_state CUDA unit (resident/cuda/turbid_state.cu): per-owner moments
// of a device-resident Turbid state and the weighted-reduction self test. Everything runs on the default
// stream and has finished when an entry point returns; every device allocation is freed on every path.
// CUDA failures throw std::runtime_error "CUDA Turbid state reduction: <step> failed: <CUDA error string>".
#include <cstdint>
#include <vector>

#include "resident/cuda/turbid_state_kernels.h"
#include "turbid/turbid_state.h"

namespace vorn::backend {

// One aggregate per owner (instance and component ids 0) with, per requested field in request order, its
// moments; `state` is the 30-column SoA of sample_count samples, `status` one word per sample.
std::vector<turbid::TurbidGroupAggregate> reduce_turbid_state_device(const float* state, const std::uint32_t* status,
                                                                     const std::uint64_t* owner_offsets,
                                                                     std::uint64_t sample_count,
                                                                     std::uint64_t owner_count,
                                                                     const std::vector<std::uint8_t>& field_ids);

// The moments of field 6 (temperature) of the packed values and weights, reduced as one owner on the device.
turbid::TurbidMoments test_turbid_weighted_reduction_device(const std::vector<float>& values,
                                                            const std::vector<float>& weights);

// The checks of reduce_turbid_state_device before any device work, and the field ids widened to 32 bits:
// no field or a field id above 13 is std::invalid_argument "invalid OptiX Turbid state reduction fields";
// counts beyond the kernel's 32-bit indexing are std::overflow_error "OptiX Turbid state reduction exceeds
// 32-bit device indexing".
std::vector<std::uint32_t> turbid_reduction_fields(std::uint64_t sample_count, std::uint64_t owner_count,
                                                   const std::vector<std::uint8_t>& field_ids);

// The aggregates of the downloaded moments (owner x field count + field position): leaf area, p_sun,
// support and converged from each owner's first field, variance max(second moment - mean^2, 0).
std::vector<turbid::TurbidGroupAggregate> turbid_aggregates_from_moments(const std::vector<DeviceMoments>& moments,
                                                                         std::uint64_t owner_count,
                                                                         const std::vector<std::uint8_t>& field_ids);

}  // namespace vorn::backend
