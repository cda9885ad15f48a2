#include "resident/vulkan_turbid_residency.h"

#include <stdexcept>

#include "vulkan/context.h"
#include "vulkan/scene_manager.h"

namespace vorn::vulkan {

namespace {

constexpr const char* kStateKernel = "turbid_state.spv";
constexpr std::uint8_t kTemperatureField = static_cast<std::uint8_t>(turbid::TurbidStateField::temperature);

std::uint32_t device_count(std::uint64_t n) {
    if (n > 0xFFFFFFFFull) throw std::overflow_error("Vulkan Turbid state reduction exceeds 32-bit device indexing");
    return static_cast<std::uint32_t>(n);
}

}  // namespace

VulkanTurbidResidency::VulkanTurbidResidency(VulkanContext& context, std::filesystem::path shader_directory)
    : context_(&context),
      shader_directory_(std::move(shader_directory)),
      tables_(VulkanBufferAllocator{&context}) {}

VulkanTurbidResidency::~VulkanTurbidResidency() { state_pipeline_.destroy(context_->device()); }

std::vector<turbid::TurbidGroupAggregate> VulkanTurbidResidency::reduce_resident_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<std::uint8_t>& field_ids) {
    const turbid::TurbidState& state = tables_.turbid_states().resolve(token, tables_.turbid_domains());
    const auto entry = tables_.state_table().find(token.state_id);
    if (entry == tables_.state_table().end() || !entry->second.state_soa || !entry->second.convergence) {
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffers. No fallback was performed.");
    }
    const turbid::TurbidDomain& domain = tables_.turbid_domains().domain_by_id(state.domain_id);
    const auto owner_table = tables_.domain_table().find(state.domain_id);
    if (owner_table == tables_.domain_table().end() || !owner_table->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    const std::vector<turbid::TurbidSampleOwner>& owners = domain.samples.owners;
    std::vector<turbid::TurbidGroupAggregate> groups = dispatch_turbid_state_kernel(
        *context_, kernel_path(kStateKernel), *entry->second.state_soa, *entry->second.convergence,
        *owner_table->second.owner_offsets, device_count(domain.samples.samples.size()), device_count(owners.size()),
        field_ids, state_pipeline_);
    for (std::size_t o = 0; o < owners.size(); ++o) {
        groups[o].instance_id = owners[o].instance_id;
        groups[o].component_id = owners[o].component_id;
    }
    tables_.count_device_reduction();
    return groups;
}

turbid::TurbidMoments VulkanTurbidResidency::test_turbid_weighted_reduction(const std::vector<float>& values,
                                                                           const std::vector<float>& weights) {
    const std::vector<float> rows = turbid::pack_weighted_reduction_samples(values, weights);
    const std::uint64_t n = values.size();
    const std::vector<std::uint32_t> convergence(n, 3u);
    const std::uint64_t offsets[2] = {0, n};
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Buffer state(context_, sizeof(float) * rows.size(), usage, kHostMemory);
    Buffer converged(context_, sizeof(std::uint32_t) * n, usage, kHostMemory);
    Buffer owner_offsets(context_, sizeof(offsets), usage, kHostMemory);
    state.upload(rows.data(), sizeof(float) * rows.size());
    converged.upload(convergence.data(), sizeof(std::uint32_t) * n);
    owner_offsets.upload(offsets, sizeof(offsets));
    const std::vector<turbid::TurbidGroupAggregate> groups =
        dispatch_turbid_state_kernel(*context_, kernel_path(kStateKernel), state, converged, owner_offsets,
                                     device_count(n), 1, {kTemperatureField}, state_pipeline_);
    return groups.front().fields.front().moments;
}

VulkanTurbidResidency& turbid_residency(VulkanSceneManager& scene) {
    std::shared_ptr<void>& slot = scene.turbid_residency_slot();
    if (!slot) slot = std::make_shared<VulkanTurbidResidency>(scene.context(), scene.shader_directory());
    return *static_cast<VulkanTurbidResidency*>(slot.get());
}

}  // namespace vorn::vulkan
