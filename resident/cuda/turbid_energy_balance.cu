// The turbid_energy_balance unit: the four steps of the resident energy-balance iteration (owner
// emission, longwave combination, damped leaf solve, status reduction), one thread per owner or sample
// over turbid_process_kernels.h.
#include <cuda_runtime_api.h>

#include <cstdint>

#include "optix/cuda/kernel_hosting.h"
#include "resident/cuda/turbid_process_kernels.h"
#include "resident/turbid_process_device.h"

namespace vorn::backend {

namespace {

struct EnergyLabels {
    static constexpr const char* allocation = "CUDA Turbid energy balance: cudaMalloc failed";
};

template <typename T>
using Scratch = cuda::DeviceArray<T, EnergyLabels>;

using Owner = turbid::TurbidEnergyBalanceOwnerParameters;

unsigned int blocks_for(std::uint32_t items) { return items / 128u + (items % 128u != 0 ? 1u : 0u); }

__device__ std::uint64_t thread_item() { return static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

// The owners uploaded for one launch.
struct DeviceOwners {
    DeviceOwners(const Owner* owners, std::uint32_t n_owners, const char* upload)
        : array(n_owners, "Turbid energy-balance owner parameters") {
        cuda::kernel_host_check(cudaMemcpy(array.data, owners, array.bytes(), cudaMemcpyHostToDevice), upload);
    }
    Scratch<Owner> array;
};

// The check of the status the launch returned, then the device-wide wait.
void finish(cudaError_t launched, const char* launch, const char* execution) {
    cuda::kernel_host_check(launched, launch);
    cuda::kernel_host_check(cudaDeviceSynchronize(), execution);
}

__global__ void reduce_energy_source(const float* temperature_sunlit, const float* temperature_shaded,
                                     const float* p_sun, const std::uint64_t* owner_offsets, const float* weights,
                                     const Owner* owners, std::uint32_t n_owners, const std::int32_t* owner_instance,
                                     float* instance_radiance) {
    const std::uint64_t o = thread_item();
    if (o >= n_owners) return;
    const float radiance = energy_source_radiance(temperature_sunlit, temperature_shaded, p_sun, owner_offsets, weights,
                                                  owners[o], static_cast<std::uint32_t>(o));
    if (owner_instance[o] >= 0) instance_radiance[owner_instance[o]] = radiance;
}

__global__ void combine_turbid_longwave(const float* top, const float* bottom, const std::uint64_t* owner_offsets,
                                        const Owner* owners, std::uint32_t n_samples, std::uint32_t n_owners,
                                        float* sample_longwave) {
    const std::uint64_t s = thread_item();
    if (s >= n_samples) return;
    sample_longwave[s] = combined_longwave(top, bottom, owner_offsets, owners, n_owners, static_cast<std::uint32_t>(s));
}

__global__ void solve_energy_balance_samples(DeviceEnergyBalanceRequest request) {
    const std::uint64_t s = thread_item();
    if (s >= request.n_samples) return;
    energy_balance_sample(request, static_cast<std::uint32_t>(s));
}

// Non-negative floats order as their unsigned bit patterns.
__global__ void reduce_energy_status(const float* sample_change, const std::uint32_t* status, const Owner* owners,
                                     const std::uint64_t* owner_offsets, std::uint32_t n_samples,
                                     std::uint32_t n_owners, float* max_change, std::uint32_t* all_converged) {
    const std::uint64_t s = thread_item();
    if (s >= n_samples) return;
    const EnergyStatusItem item =
        energy_status_item(status, owners, owner_offsets, n_owners, static_cast<std::uint32_t>(s));
    if (!item.counted) return;
    atomicMax(reinterpret_cast<unsigned int*>(max_change), __float_as_uint(sample_change[s]));
    if (!item.converged) atomicAnd(all_converged, 0u);
}

}  // namespace

void solve_turbid_energy_balance_device(const float* input_state, const std::uint64_t* owner_offsets,
                                        const float* sample_longwave, const Owner* owners, std::uint32_t n_samples,
                                        std::uint32_t n_owners, float air_temperature, float vapor_pressure,
                                        std::int32_t newton_max_iterations, float newton_tolerance, float damping,
                                        float convergence_tolerance, float* temperature_sunlit,
                                        float* temperature_shaded, float* output_state, std::uint32_t* status,
                                        float* sample_change) {
    require_energy_balance_inputs("energy-balance solve",
                                  input_state != nullptr && owner_offsets != nullptr && sample_longwave != nullptr &&
                                      owners != nullptr && output_state != nullptr && status != nullptr &&
                                      sample_change != nullptr,
                                  n_samples, n_owners);
    const DeviceOwners device_owners(owners, n_owners, "CUDA Turbid energy balance: energy-balance owner upload failed");
    const DeviceEnergyBalanceRequest request{n_samples,          n_owners,        input_state,
                                             owner_offsets,      sample_longwave, device_owners.array.data,
                                             air_temperature,    vapor_pressure,  newton_max_iterations,
                                             newton_tolerance,   damping,         convergence_tolerance,
                                             temperature_sunlit, temperature_shaded, output_state,
                                             status,             sample_change};
    const cudaError_t launched =
        cuda::launch_kernel(solve_energy_balance_samples, {blocks_for(n_samples), cuda::kernel_block_size}, request);
    finish(launched, "CUDA Turbid energy balance: energy-balance solve launch failed",
           "CUDA Turbid energy balance: energy-balance solve execution failed");
}

void reduce_energy_status_device(const float* sample_change, const std::uint32_t* status, const Owner* owners,
                                 const std::uint64_t* owner_offsets, std::uint32_t n_samples, std::uint32_t n_owners,
                                 float& max_change, bool& all_converged) {
    require_energy_balance_inputs(
        "energy-status reduction",
        sample_change != nullptr && status != nullptr && owners != nullptr && owner_offsets != nullptr, n_samples,
        n_owners);
    const DeviceOwners device_owners(owners, n_owners, "CUDA Turbid energy balance: energy-status owner upload failed");
    const Scratch<float> device_max(1, "Turbid energy-status maximum change");
    const Scratch<std::uint32_t> device_all(1, "Turbid energy-status convergence flag");
    const float zero = 0.0f;
    const std::uint32_t one = 1;
    cuda::kernel_host_check(cudaMemcpy(device_max.data, &zero, sizeof(zero), cudaMemcpyHostToDevice),
                            "CUDA Turbid energy balance: energy-status max zero failed");
    cuda::kernel_host_check(cudaMemcpy(device_all.data, &one, sizeof(one), cudaMemcpyHostToDevice),
                            "CUDA Turbid energy balance: energy-status all init failed");
    const cudaError_t launched = cuda::launch_kernel(
        reduce_energy_status, {blocks_for(n_samples), cuda::kernel_block_size}, sample_change, status,
        device_owners.array.data, owner_offsets, n_samples, n_owners, device_max.data, device_all.data);
    finish(launched, "CUDA Turbid energy balance: energy-status reduce launch failed",
           "CUDA Turbid energy balance: energy-status reduce execution failed");
    std::uint32_t flag = 0;
    cuda::kernel_host_check(cudaMemcpy(&max_change, device_max.data, sizeof(float), cudaMemcpyDeviceToHost),
                            "CUDA Turbid energy balance: energy-status max download failed");
    cuda::kernel_host_check(cudaMemcpy(&flag, device_all.data, sizeof(flag), cudaMemcpyDeviceToHost),
                            "CUDA Turbid energy balance: energy-status all download failed");
    all_converged = flag != 0;
}

void reduce_energy_source_device(const float* temperature_sunlit, const float* temperature_shaded, const float* p_sun,
                                 const std::uint64_t* owner_offsets, const float* leaf_area_weights,
                                 const Owner* owners, std::uint32_t /*n_samples*/, std::uint32_t n_owners,
                                 const std::int32_t* owner_instance, float* instance_radiance) {
    require_energy_balance_inputs("energy-source reduction",
                                  temperature_sunlit != nullptr && temperature_shaded != nullptr && p_sun != nullptr &&
                                      owner_offsets != nullptr && leaf_area_weights != nullptr && owners != nullptr &&
                                      owner_instance != nullptr && instance_radiance != nullptr,
                                  1, n_owners);
    const DeviceOwners device_owners(owners, n_owners, "CUDA Turbid energy balance: energy-source owner upload failed");
    const Scratch<std::int32_t> device_instances(n_owners, "Turbid energy-source owner instances");
    cuda::kernel_host_check(
        cudaMemcpy(device_instances.data, owner_instance, device_instances.bytes(), cudaMemcpyHostToDevice),
        "CUDA Turbid energy balance: energy-source instance upload failed");
    const cudaError_t launched =
        cuda::launch_kernel(reduce_energy_source, {blocks_for(n_owners), cuda::kernel_block_size}, temperature_sunlit,
                            temperature_shaded, p_sun, owner_offsets, leaf_area_weights, device_owners.array.data,
                            n_owners, device_instances.data, instance_radiance);
    finish(launched, "CUDA Turbid energy balance: energy-source reduce launch failed",
           "CUDA Turbid energy balance: energy-source reduce execution failed");
}

void combine_turbid_longwave_device(const float* top, const float* bottom, const std::uint64_t* owner_offsets,
                                    const Owner* owners, std::uint32_t n_samples, std::uint32_t n_owners,
                                    float* sample_longwave) {
    require_energy_balance_inputs("longwave combine",
                                  top != nullptr && bottom != nullptr && owner_offsets != nullptr &&
                                      owners != nullptr && sample_longwave != nullptr,
                                  n_samples, n_owners);
    const DeviceOwners device_owners(owners, n_owners, "CUDA Turbid energy balance: longwave owner upload failed");
    const cudaError_t launched =
        cuda::launch_kernel(combine_turbid_longwave, {blocks_for(n_samples), cuda::kernel_block_size}, top, bottom,
                            owner_offsets, device_owners.array.data, n_samples, n_owners, sample_longwave);
    finish(launched, "CUDA Turbid energy balance: longwave combine launch failed",
           "CUDA Turbid energy balance: longwave combine execution failed");
}

}  // namespace vorn::backend
