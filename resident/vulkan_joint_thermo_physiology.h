#pragma once
// Joint thermo-physiology on a VulkanSceneManager: every element's state in one value buffer on the device,
// the longwave sources of the scene in buffers of the solve (the scene manager's own thermal overrides
// are never changed), two dispatches of joint_thermo_physiology.spv around one transport step per
// iteration and a 16-byte status read back per iteration.
#include <array>
#include <cstdint>
#include <vector>

#include "module/joint_thermo_physiology.h"
#include "turbid/domain_store.h"
#include "turbid/turbid_radiation_media.h"
#include "vulkan/buffer.h"
#include "vulkan/joint_state.h"
#include "vulkan/workflow_resources.h"

namespace vorn::vulkan {

class VulkanSceneManager;

// The inputs of one longwave transport step of a solve; the outputs it fills stay the same buffers from
// call to call.
struct JointTransport {
    VulkanSceneManager* scene;
    const JointThermoPhysiologyRequest* request;
    EnergyBalanceDeviceOutputs* mesh_outputs;
    const Buffer* primitive_temperatures;
    const Buffer* primitive_emissivities;
    TurbidLeafRrtDeviceResult* turbid_outputs;
    const Buffer* samples;
    const Buffer* owner_offsets;
    const turbid::TurbidRadiationMedia* owner_media;
    const turbid::TurbidDomain* domain;
    std::uint32_t owners;
    const Buffer* instance_longwave_radiance;
    const Buffer* instance_emissivities;
};

void run_joint_transport(const JointTransport& transport);

// The bytes of a solve of n elements over a domain of `owners` owners and `samples` samples, before any
// buffer exists: the value blocks, and the ranges the device binds (values, elements, samples, the
// per-primitive and per-instance sources, the terrain indices). More than the device indexes with 32-bit
// words is an overflow_error.
struct JointPlan {
    std::uint64_t value_bytes = 0;
    std::array<std::uint64_t, 6> ranges{};
};
JointPlan plan_joint_thermo_physiology(std::uint64_t n, std::uint64_t owners, std::uint64_t samples,
                                       std::uint64_t primitives, std::uint64_t instances,
                                       std::uint64_t terrain_primitives);

// Fills `out` (result, value buffer, iteration_dispatches and scalar_downloads) or throws; the scene
// manager's joint state is left to the caller.
void run_joint_thermo_physiology(VulkanSceneManager& scene, JointRunResult& out,
                                 const JointThermoPhysiologyRequest& request);

}  // namespace vorn::vulkan
