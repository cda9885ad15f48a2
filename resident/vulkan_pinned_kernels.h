#pragma once
// The resident Turbid kernels of the Vulkan backend are pinned programs: a file is used only when its
// SHA-256 equals the digest this build took of the kernel it made (module/built_programs.h). The digest
// is taken of the very bytes the shader module is then made from; there is no way around the check.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module/sha256.h"
#include "turbid/turbid_state.h"
#include "vulkan/buffer.h"
#include "vulkan/compute_job.h"
#include "vulkan/pipelines.h"

namespace vorn::vulkan {

class VulkanContext;

using vorn::sha256_hex;

// The pinned digest of the resident kernel `artifact_name` ("turbid_state", ...): that of the file
// <artifact_name>.spv this build made.
std::string pinned_kernel_digest(const std::string& artifact_name);

// The SPIR-V words of the file at `path`. Errors name the artifact, not the path: missing (or not
// openable), invalid (not a regular file, under 20 bytes, not a multiple of 4, above the program size
// cap, unreadable, no SPIR-V magic) and "hash is stale or unpinned" (digest not byte-equal to `expected`).
std::vector<std::uint32_t> load_pinned_spirv_artifact(const std::string& path, const std::string& artifact_name,
                                                      const std::string& expected_digest);

// The pipeline of one field-kernel dispatch; it lives for exactly that call.
struct TurbidKernelPipeline {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::shared_ptr<const std::vector<std::string>> names;  // of the program's bindings

    TurbidKernelPipeline() = default;
    ~TurbidKernelPipeline() { destroy(); }
    TurbidKernelPipeline(const TurbidKernelPipeline&) = delete;
    TurbidKernelPipeline& operator=(const TurbidKernelPipeline&) = delete;

    ComputePipeline compute() const {
        return {set_layout, layout, pipeline, names ? static_cast<std::uint32_t>(names->size()) : 0u, names};
    }
    // Pipeline, pipeline layout, set layout, each only when it exists.
    void destroy() noexcept;
};

// Fills `bundle` (handles stored as they are made): the storage bindings of the program's list `bindings`
// (listed_binding_names) and a push range of `push_constant_bytes`. Failures: "Vulkan Turbid field: <step> failed" (steps "descriptor layout",
// "pipeline layout", "shader module", "compute pipeline") and the artifact errors.
void create_turbid_field_compute_pipeline(VulkanContext& context, const std::string& path,
                                          std::uint32_t push_constant_bytes, const std::string& artifact_name,
                                          const std::string& expected_digest, std::span<const std::string_view> bindings,
                                          TurbidKernelPipeline& bundle);
// A field-kernel job's pool and set failures: "Vulkan Turbid field: descriptor pool failed" and
// "... descriptor set failed".
JobLabels turbid_field_job_labels();

// The turbid_state pipeline of one scene manager, made by its first state dispatch.
struct TurbidStatePipelineCache {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::shared_ptr<const std::vector<std::string>> names;  // of the program's bindings

    bool ready() const { return pipeline != VK_NULL_HANDLE; }
    ComputePipeline compute() const {
        return {set_layout, layout, pipeline, names ? static_cast<std::uint32_t>(names->size()) : 0u, names};
    }
    // Pipeline, pipeline layout, set layout.
    void destroy(VkDevice device) noexcept;
};

// The 32-byte output record of turbid_state, one per (owner, requested field).
struct DeviceTurbidStateMoments {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    std::uint32_t support;
    std::uint32_t converged;
    float p_sun;
};
static_assert(sizeof(DeviceTurbidStateMoments) == 32);

// One reduction of a resident state: owner_count aggregates in owner order (instance and component ids
// left 0). The pipeline is taken from `cache`, made there on first use from the pinned file at `path`.
std::vector<turbid::TurbidGroupAggregate> dispatch_turbid_state_kernel(
    VulkanContext& context, const std::string& path, const Buffer& state, const Buffer& convergence,
    const Buffer& owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    const std::vector<std::uint8_t>& field_ids, TurbidStatePipelineCache& cache);

}  // namespace vorn::vulkan
