#pragma once
// The launcher of the lidar_postprocess unit, for callers compiled with the CUDA runtime headers.
#include <cuda_runtime_api.h>

#include <cstdint>

#include "optix/cuda/lidar_postprocess_kernels.h"

namespace vorn {

// Queues find_active_ranges, convolve_active_waveform and extract_peak_slots on `stream` (256 threads
// per block) and returns the status of the first launch refused (read off the runtime's error state
// there), else cudaSuccess. Does not wait and throws nothing. All pointers are device pointers; the convolved waveform must be zero
// before the call (bins outside the pulses' active spans are not written).
cudaError_t postprocess_lidar_waveforms(const float* raw_waveform, float* convolved_waveform, const float* taps,
                                        std::int32_t* active_ranges, const float* pulse_origins,
                                        const float* pulse_directions, LidarReturnSlot* return_slots,
                                        std::int32_t* peak_counts, std::int32_t n_pulses, std::int32_t n_bins,
                                        std::int32_t n_wavelengths, std::int32_t half_width, float min_range,
                                        float bin_width, float peak_threshold, std::int32_t max_slots,
                                        cudaStream_t stream);

}  // namespace vorn
