// The joint_thermo_physiology unit: element temperatures published into the scene's thermal arrays and
// the element solve of one joint iteration, one thread per element over joint_kernels.h.
#include <cuda_runtime_api.h>

#include <cstdint>

#include "optix/cuda/kernel_hosting.h"
#include "resident/cuda/joint_kernels.h"
#include "resident/joint_device.h"

namespace vorn::optix {

namespace {

unsigned int blocks_for(std::uint32_t items) { return items / 128u + (items % 128u != 0 ? 1u : 0u); }

__device__ std::uint64_t thread_item() { return static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void publish_sources(JointDeviceView view, float* primitive_temperatures,
                                float* instance_temperature_sunlit, float* instance_temperature_shaded,
                                float* instance_sunlit_fraction, float* instance_emissivity) {
    const std::uint64_t i = thread_item();
    if (i >= view.element_count) return;
    const JointThermalTargets targets{primitive_temperatures, instance_temperature_sunlit,
                                      instance_temperature_shaded, instance_sunlit_fraction, instance_emissivity};
    publish_joint_element(view, targets, static_cast<std::uint32_t>(i));
}

// Non-negative floats order as their unsigned bit patterns.
__global__ void solve_elements(JointDeviceView view, const float* mesh_top, const float* mesh_bottom,
                               const float* turbid_top, const float* turbid_bottom,
                               const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
                               JointStatusDevice* status, bool commit) {
    const std::uint64_t i = thread_item();
    if (i >= view.element_count) return;
    const JointLongwave longwave{mesh_top, mesh_bottom, turbid_top, turbid_bottom, samples, owner_offsets};
    const JointElementOutcome outcome = solve_joint_element(view, longwave, static_cast<std::uint32_t>(i), commit);
    if (!outcome.dynamic) return;
    atomicMax(&status->max_temperature_change, __float_as_uint(outcome.temperature_change));
    atomicMax(&status->max_energy_residual, __float_as_uint(outcome.energy_residual));
    atomicMax(&status->max_physiology_change, __float_as_uint(outcome.physiology_change));
    if (!outcome.converged) atomicAnd(&status->all_converged, 0u);
}

}  // namespace

void publish_joint_sources(const JointDeviceView& view, const JointThermalTargets& targets) {
    cuda::kernel_host_check(cudaMemset(view.instance_radiance, 0, sizeof(float) * view.instance_count),
                            "joint instance source clear");
    if (view.element_count > 0) {
        cuda::kernel_host_check(
            cuda::launch_kernel(publish_sources, {blocks_for(view.element_count), cuda::kernel_block_size}, view,
                                targets.primitive_temperatures, targets.instance_temperature_sunlit,
                                targets.instance_temperature_shaded, targets.instance_sunlit_fraction,
                                targets.instance_emissivity),
            "joint source publish launch");
    }
    cuda::kernel_host_check(cudaDeviceSynchronize(), "joint source publish execution");
}

void solve_joint_elements(const JointDeviceView& view, const JointLongwave& longwave, JointStatusDevice* status,
                          bool commit) {
    cuda::kernel_host_check(cudaMemset(status, 0, sizeof(JointStatusDevice)), "joint status clear");
    const std::uint32_t one = 1;
    cuda::kernel_host_check(cudaMemcpy(&status->all_converged, &one, sizeof(one), cudaMemcpyHostToDevice),
                            "joint status convergence seed");
    if (view.element_count > 0) {
        cuda::kernel_host_check(
            cuda::launch_kernel(solve_elements, {blocks_for(view.element_count), cuda::kernel_block_size}, view,
                                longwave.mesh_top, longwave.mesh_bottom, longwave.turbid_top, longwave.turbid_bottom,
                                longwave.samples, longwave.owner_offsets, status, commit),
            "joint solve launch");
    }
    cuda::kernel_host_check(cudaDeviceSynchronize(), "joint solve execution");
}

}  // namespace vorn::optix
