#pragma once
// The physiology solver on `physiology.spv`: photosynthesis with stomatal conductance per element and,
// on request, the leaf energy balance; one dispatch over all elements per solve.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>

#include "module/process_contracts.h"
#include "vulkan/buffer.h"
#include "vulkan/pipelines.h"
#include "vulkan/process_resources.h"

namespace vorn::vulkan {

class VulkanContext;
class VulkanSceneManager;

// The device arrays of one or many solves of the same shape: binding i is buffer i (0 apar, 1
// temperature, 2 to 9 the leaf and climate parameters, 10 to 14 the photosynthesis outputs, 15 and
// 16 the absorbed radiation, 17 to 24 the energy-balance parameters, 25 to 28 the energy-balance
// outputs). The parameters go to the device on the first solve only, which fixes the workspace's
// energy-balance mode.
class PhysiologyWorkspace {
public:
    static constexpr std::uint32_t kBindings = 29;

    PhysiologyWorkspace(VulkanContext& context, const ComputePipeline& pipeline, std::uint64_t n_elements,
                        std::uint64_t apar_extent);

    VulkanContext& context() const { return *context_; }
    const ComputePipeline& pipeline() const { return pipeline_; }
    std::uint64_t n_elements() const { return n_elements_; }
    std::uint64_t apar_extent() const { return apar_extent_; }
    Buffer& buffer(std::uint32_t binding) { return buffers_.at(binding); }
    VkDescriptorSet set() const { return descriptors_->set(); }

    bool physiology_inputs_uploaded = false;
    bool energy_balance_mode = false;  // dynamic_energy_balance of the first solve

private:
    VulkanContext* context_;
    ComputePipeline pipeline_;  // the scene manager's; not owned
    std::uint64_t n_elements_;
    std::uint64_t apar_extent_;
    std::array<Buffer, kBindings> buffers_;
    std::unique_ptr<StorageDescriptorSet> descriptors_;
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
