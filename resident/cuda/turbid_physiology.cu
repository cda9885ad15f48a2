// The turbid_physiology unit: the static physiology of a device-resident radiation state, one thread
// per sample over turbid_process_kernels.h, then the per-owner state reduction.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

#include "optix/cuda/kernel_hosting.h"
#include "optix/turbid_state_device.h"
#include "resident/cuda/turbid_process_kernels.h"
#include "resident/turbid_process_device.h"

namespace vorn::backend {

namespace {

struct PhysiologyLabels {
    static constexpr const char* allocation = "CUDA Turbid static physiology: cudaMalloc failed";
};

template <typename T>
using Scratch = cuda::DeviceArray<T, PhysiologyLabels>;

void check(cudaError_t error, const char* label) { cuda::kernel_host_check(error, label); }

__global__ void assemble_turbid_static_physiology(DeviceStaticPhysiologyRequest request) {
    const std::uint64_t i = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= request.n_samples) return;
    static_physiology_sample(request, static_cast<std::uint32_t>(i));
}

}  // namespace

std::vector<turbid::TurbidGroupAggregate> assemble_turbid_static_physiology_device(
    const float* input_state, const std::uint64_t* owner_offsets, std::uint32_t n_samples, std::uint32_t n_owners,
    const turbid::StaticPhysiologyOwner* owners, const float* co2, const float* relative_humidity,
    std::int32_t max_iterations, float tolerance, float* output_state, std::uint32_t* status,
    const std::vector<std::uint8_t>& fields) {
    require_static_physiology_inputs(input_state != nullptr && owner_offsets != nullptr && owners != nullptr &&
                                         co2 != nullptr && relative_humidity != nullptr && output_state != nullptr &&
                                         status != nullptr,
                                     n_samples, n_owners);
    const Scratch<turbid::StaticPhysiologyOwner> device_owners(n_owners, "Turbid physiology owner parameters");
    const Scratch<float> device_co2(n_owners, "Turbid physiology co2");
    const Scratch<float> device_humidity(n_owners, "Turbid physiology relative humidity");
    check(cudaMemcpy(device_owners.data, owners, device_owners.bytes(), cudaMemcpyHostToDevice),
          "CUDA Turbid static physiology: owner parameters upload failed");
    check(cudaMemcpy(device_co2.data, co2, device_co2.bytes(), cudaMemcpyHostToDevice),
          "CUDA Turbid static physiology: co2 upload failed");
    check(cudaMemcpy(device_humidity.data, relative_humidity, device_humidity.bytes(), cudaMemcpyHostToDevice),
          "CUDA Turbid static physiology: humidity upload failed");
    const DeviceStaticPhysiologyRequest request{n_samples,       n_owners,      input_state, owner_offsets,
                                                device_owners.data, device_co2.data, device_humidity.data,
                                                max_iterations,  tolerance,     output_state, status};
    const unsigned int blocks = n_samples / 128u + (n_samples % 128u != 0 ? 1u : 0u);
    check(cuda::launch_kernel(assemble_turbid_static_physiology, {blocks, cuda::kernel_block_size}, request),
          "CUDA Turbid static physiology: kernel launch failed");
    check(cudaDeviceSynchronize(), "CUDA Turbid static physiology: kernel execution failed");
    return reduce_turbid_state_device(output_state, status, owner_offsets, static_cast<std::int32_t>(n_samples),
                                      static_cast<std::int32_t>(n_owners), fields);
}

}  // namespace vorn::backend
