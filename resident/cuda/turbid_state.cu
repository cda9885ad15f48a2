// The turbid_state unit: per-owner moments of a device-resident Turbid state, one thread per (owner,
// requested field), and the weighted-reduction self test over the same kernel. Thread body in
// turbid_state_kernels.h.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/cuda/kernel_hosting.h"
#include "resident/cuda/turbid_state_kernels.h"
#include "resident/turbid_state_device.h"

namespace vorn::backend {

namespace {

void turbid_state_cuda_check(cudaError_t status, const char* step) {
    if (status == cudaSuccess) return;
    throw std::runtime_error(std::string("CUDA Turbid state reduction: ") + step + " failed: " +
                             cudaGetErrorString(status));
}

// One raw device allocation, freed when the launcher leaves on any path.
template <typename T>
struct StateScratch {
    explicit StateScratch(std::uint64_t count) {
        void* allocation = nullptr;
        turbid_state_cuda_check(cudaMalloc(&allocation, sizeof(T) * (count > 0 ? count : 1)), "cudaMalloc");
        data = static_cast<T*>(allocation);
    }
    ~StateScratch() {
        if (data != nullptr) (void)cudaFree(data);
    }
    StateScratch(const StateScratch&) = delete;
    StateScratch& operator=(const StateScratch&) = delete;
    void upload(const T* host, std::uint64_t count, const char* step) const {
        turbid_state_cuda_check(cudaMemcpy(data, host, sizeof(T) * count, cudaMemcpyHostToDevice), step);
    }
    T* data = nullptr;
};

__global__ void reduce_turbid_state(const float* state, const std::uint32_t* status, const std::uint64_t* offsets,
                                    const std::uint32_t* fields, std::uint32_t n, std::uint32_t group_count,
                                    std::uint32_t field_count, DeviceMoments* moments) {
    const std::uint32_t item = blockIdx.x * blockDim.x + threadIdx.x;
    if (item >= group_count * field_count) return;
    const std::uint32_t group = item / field_count;
    moments[item] = reduce_turbid_state_group(state, status, offsets, n, group, fields[item % field_count]);
}

}  // namespace

std::vector<turbid::TurbidGroupAggregate> reduce_turbid_state_device(const float* state, const std::uint32_t* status,
                                                                     const std::uint64_t* owner_offsets,
                                                                     std::uint64_t sample_count,
                                                                     std::uint64_t owner_count,
                                                                     const std::vector<std::uint8_t>& field_ids) {
    const std::vector<std::uint32_t> fields = turbid_reduction_fields(sample_count, owner_count, field_ids);
    const auto field_count = static_cast<std::uint32_t>(fields.size());
    const auto groups = static_cast<std::uint32_t>(owner_count);
    const std::uint32_t items = groups * field_count;
    const StateScratch<std::uint32_t> device_fields(field_count);
    const StateScratch<DeviceMoments> device_moments(items);
    device_fields.upload(fields.data(), field_count, "field upload");
    std::vector<DeviceMoments> moments(items);
    if (items > 0) {
        const std::uint32_t blocks = (items + cuda::kernel_block_size - 1) / cuda::kernel_block_size;
        reduce_turbid_state<<<blocks, cuda::kernel_block_size>>>(state, status, owner_offsets, device_fields.data,
                                                                 static_cast<std::uint32_t>(sample_count), groups,
                                                                 field_count, device_moments.data);
        turbid_state_cuda_check(cudaGetLastError(), "kernel launch");
        turbid_state_cuda_check(cudaMemcpy(moments.data(), device_moments.data, sizeof(DeviceMoments) * items,
                                           cudaMemcpyDeviceToHost),
                                "aggregate download");
    }
    return turbid_aggregates_from_moments(moments, owner_count, field_ids);
}

turbid::TurbidMoments test_turbid_weighted_reduction_device(const std::vector<float>& values,
                                                            const std::vector<float>& weights) {
    const std::vector<float> rows = turbid::pack_weighted_reduction_samples(values, weights);
    const std::uint64_t n = values.size();
    const std::vector<std::uint32_t> status(n, kStateConvergedWord);
    const std::uint64_t offsets[2] = {0, n};
    const StateScratch<float> device_rows(rows.size());
    const StateScratch<std::uint32_t> device_status(n);
    const StateScratch<std::uint64_t> device_offsets(2);
    device_rows.upload(rows.data(), rows.size(), "weighted values upload");
    device_status.upload(status.data(), n, "weighted convergence upload");
    device_offsets.upload(offsets, 2, "weighted offsets upload");
    const std::vector<turbid::TurbidGroupAggregate> groups = reduce_turbid_state_device(
        device_rows.data, device_status.data, device_offsets.data, n, 1,
        {static_cast<std::uint8_t>(turbid::TurbidStateField::temperature)});
    return groups.front().fields.front().moments;
}

}  // namespace vorn::backend
