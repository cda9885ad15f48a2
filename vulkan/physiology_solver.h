#pragma once
// The physiology solver on `physiology.spv`: photosynthesis with stomatal conductance per element and,
// on request, the leaf energy balance; one dispatch over all elements per solve.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "module/process_contracts.h"
#include "vulkan/pipelines.h"
#include "vulkan/compute_job.h"

namespace vorn::vulkan {

class VulkanContext;
class VulkanSceneManager;

// The device arrays of one or many solves of the same shape, the binding table of `physiology.spv`:
// apar, temperature, the leaf and climate parameters, the photosynthesis outputs, the absorbed
// radiation, the energy-balance parameters and outputs. The parameters go to the device on the first
// solve only, which fixes the workspace's energy-balance mode.
class PhysiologyWorkspace {
public:
    PhysiologyWorkspace(VulkanContext& context, const ComputePipeline& pipeline, std::uint64_t n_elements,
                        std::uint64_t apar_extent);

    VulkanContext& context() const { return *context_; }
    std::uint64_t n_elements() const { return n_elements_; }
    std::uint64_t apar_extent() const { return apar_extent_; }
    ComputeJob& job() { return job_; }

    bool physiology_inputs_uploaded = false;
    bool energy_balance_mode = false;  // dynamic_energy_balance of the first solve

private:
    VulkanContext* context_;
    std::uint64_t n_elements_;
    std::uint64_t apar_extent_;
    ComputeJob job_;
};

// One solve of a request validated by validate_physiology_request on a workspace of its shape.
// Invalid arguments: the validator's messages, "n_elements must be positive", "physiology workspace
// shape does not match request", "physiology workspace cannot change energy-balance mode". The
// result is reset only once the dispatch has completed.
PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                        const PhysiologyRequest& request);
// The same for the passes of the coupled dynamic-photosynthesis loop, whose leaves may have
// emissivity 0 (validate_coupled_physiology_request).
PhysiologyResult& run_coupled_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                                const PhysiologyRequest& request);

// The executor of solve_physiology_vulkan: one solve on a workspace of its own. Needs the scene
// manager only for its context and pipeline; the scene need not be built.
PhysiologyResult& solve_physiology(VulkanSceneManager& scene, PhysiologyResult& result,
                                   const PhysiologyRequest& request);

}  // namespace vorn::vulkan
