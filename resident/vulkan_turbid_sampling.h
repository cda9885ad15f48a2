#pragma once
// Native Turbid sampling on the Vulkan backend: the caller's SPIR-V sampling shader as a compute pipeline
// that lives for one sampling run, and one batch of candidates per call.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "resident/turbid_sampling_driver.h"
#include "turbid/domain.h"
#include "turbid/sampling_plan.h"

namespace vorn::vulkan {

class VulkanContext;

class TurbidSamplingPipeline {
public:
    // The shader file, then the set layout (the storage buffers the program declares), pipeline layout
    // (64-byte push block) and pipeline; a failed step leaves nothing behind. The path is used as given.
    TurbidSamplingPipeline(VulkanContext& context, const std::string& shader_path);
    ~TurbidSamplingPipeline();
    TurbidSamplingPipeline(const TurbidSamplingPipeline&) = delete;
    TurbidSamplingPipeline& operator=(const TurbidSamplingPipeline&) = delete;

    // Candidate first_index + j of the owner's stream into candidates[j], for every j.
    void generate_candidates(const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first_index,
                             std::span<turbid::TurbidCandidate> candidates);

private:
    void destroy() noexcept;
    void dispatch(const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first_index,
                  std::span<turbid::TurbidCandidate> candidates);

    VulkanContext* context_;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    std::shared_ptr<const std::vector<std::string>> names_;  // of the program's bindings
};

// The SPIR-V words of the sampling shader. Missing (or not openable): "Vulkan Turbid sampling shader is
// missing: <path>. No fallback was performed."; not a regular file, under 20 bytes, not a multiple of 4,
// above the program size cap, unreadable or without the SPIR-V magic: "... is invalid: <path>. ...";
// any other file than the sampling program this module was built with: "Vulkan Turbid sampling shader
// differs from the program built with this module: <path>. No fallback was performed."
std::vector<std::uint32_t> read_turbid_sampling_shader(const std::string& shader_path);

// The sample set of a descriptor drawn by the shader at shader_path on `context`.
turbid::TurbidSampleSet run_native_sampling(VulkanContext& context, const std::string& shader_path,
                                            const turbid::TurbidDomainDescriptor& descriptor);

}  // namespace vorn::vulkan
