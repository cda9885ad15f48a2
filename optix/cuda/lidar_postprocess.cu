// The lidar_postprocess unit: the three waveform post-processing kernels over the bodies of
// lidar_postprocess_kernels.h and their launcher.
#include "optix/cuda/lidar_postprocess.h"

#include "optix/cuda/kernel_hosting.h"

namespace vorn {

namespace {

constexpr int kLidarBlock = 256;

__global__ void find_active_ranges(const float* raw_waveform, std::int32_t* active_ranges, std::int32_t n_pulses,
                                   std::int32_t n_bins, std::int32_t n_wavelengths) {
    const int p = blockIdx.x * blockDim.x + threadIdx.x;
    if (p >= n_pulses) return;
    find_lidar_active_range(raw_waveform, active_ranges, p, n_bins, n_wavelengths);
}

__global__ void convolve_active_waveform(const float* raw_waveform, float* convolved_waveform, const float* taps,
                                         const std::int32_t* active_ranges, std::uint64_t work_count,
                                         std::int32_t n_bins, std::int32_t n_wavelengths, std::int32_t half_width) {
    const std::uint64_t index = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (index >= work_count) return;
    convolve_lidar_active_bin(raw_waveform, convolved_waveform, taps, active_ranges, index, n_bins, n_wavelengths,
                              half_width);
}

__global__ void extract_peak_slots(const float* convolved_waveform, const std::int32_t* active_ranges,
                                   const float* pulse_origins, const float* pulse_directions,
                                   LidarReturnSlot* return_slots, std::int32_t* peak_counts, std::int32_t n_pulses,
                                   std::int32_t n_bins, std::int32_t n_wavelengths, std::int32_t half_width,
                                   float min_range, float bin_width, float peak_threshold, std::int32_t max_slots) {
    const int p = blockIdx.x * blockDim.x + threadIdx.x;
    if (p >= n_pulses) return;
    extract_lidar_peak_slots(convolved_waveform, active_ranges, pulse_origins, pulse_directions, return_slots,
                             peak_counts, p,
                             {n_bins, n_wavelengths, half_width, min_range, bin_width, peak_threshold, max_slots});
}

}  // namespace

cudaError_t postprocess_lidar_waveforms(const float* raw_waveform, float* convolved_waveform, const float* taps,
                                        std::int32_t* active_ranges, const float* pulse_origins,
                                        const float* pulse_directions, LidarReturnSlot* return_slots,
                                        std::int32_t* peak_counts, std::int32_t n_pulses, std::int32_t n_bins,
                                        std::int32_t n_wavelengths, std::int32_t half_width, float min_range,
                                        float bin_width, float peak_threshold, std::int32_t max_slots,
                                        cudaStream_t stream) {
    // ceil(n_pulses / block) without forming n_pulses + block - 1.
    const int pulse_blocks = n_pulses / kLidarBlock + (n_pulses % kLidarBlock != 0 ? 1 : 0);
    cudaError_t error = cuda::launch_kernel(find_active_ranges, {pulse_blocks, kLidarBlock, stream}, raw_waveform,
                                            active_ranges, n_pulses, n_bins, n_wavelengths);
    if (error != cudaSuccess) return error;

    const std::uint64_t work_count = static_cast<std::uint64_t>(n_pulses) * static_cast<std::uint64_t>(n_bins);
    const auto bin_blocks = static_cast<unsigned int>((work_count + kLidarBlock - 1) / kLidarBlock);
    error = cuda::launch_kernel(convolve_active_waveform, {bin_blocks, kLidarBlock, stream}, raw_waveform,
                                convolved_waveform, taps, active_ranges, work_count, n_bins, n_wavelengths, half_width);
    if (error != cudaSuccess) return error;

    return cuda::launch_kernel(extract_peak_slots, {pulse_blocks, kLidarBlock, stream}, convolved_waveform,
                               active_ranges, pulse_origins, pulse_directions, return_slots, peak_counts, n_pulses,
                               n_bins, n_wavelengths, half_width, min_range, bin_width, peak_threshold, max_slots);
}

}  // namespace vorn
