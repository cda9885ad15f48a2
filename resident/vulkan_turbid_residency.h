#pragma once
// Turbid residency of a VulkanSceneManager: its Turbid stores with their resident buffer tables and
// transactional commits (the shared TurbidResidency over Vulkan buffers), the turbid_state pipeline and
// the device reductions that read the tables.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resident/turbid_residency.h"
#include "resident/vulkan_pinned_kernels.h"
#include "resident/vulkan_turbid_processes.h"
#include "vulkan/buffer.h"

namespace vorn::vulkan {

class VulkanContext;
class VulkanSceneManager;

// Table buffers: storage and transfer usage, host-visible and coherent, device-local when available.
struct VulkanBufferAllocator {
    using Buffer = std::shared_ptr<vulkan::Buffer>;
    static constexpr const char* backend_label = "Vulkan";

    VulkanContext* context = nullptr;

    Buffer allocate(std::uint64_t bytes, const char* /*label*/) const {
        return std::make_shared<vulkan::Buffer>(context, bytes, kGrowUsage, kHostMemory, kSharedMemory);
    }
    void upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const char* /*label*/) const {
        buffer->upload(data, bytes);
    }
    void download(const Buffer& buffer, void* data, std::uint64_t bytes, std::uint64_t offset,
                  const char* /*label*/) const {
        buffer->download(data, bytes, offset);
    }
};

using VulkanTurbidTables = turbid::TurbidResidency<VulkanBufferAllocator>;

// The residency is its tables, with the device work on them: the Turbid functions and workflows use the
// tables' own stores, commits and reports.
class VulkanTurbidResidency : public VulkanTurbidTables {
public:
    // Kernels are read from the scene's shader directory (the directory of its trace shader); fields map
    // the scene's instances to their owners.
    explicit VulkanTurbidResidency(const VulkanSceneManager& scene);
    ~VulkanTurbidResidency();
    VulkanTurbidResidency(const VulkanTurbidResidency&) = delete;
    VulkanTurbidResidency& operator=(const VulkanTurbidResidency&) = delete;

    VulkanContext& context() const { return *context_; }
    VulkanTurbidTables& tables() { return *this; }
    const VulkanTurbidTables& tables() const { return *this; }

    // New and changed fields are assembled on the device (turbid_field_assemble, and for a spectral source
    // turbid_observation_source) and mapped to the scene's current instances.
    void commit_turbid_fields(turbid::TurbidFieldTable& staged);

    // One aggregate per owner of the state's domain, reduced on the device from the resident state and
    // the domain's resident owner offsets.
    std::vector<turbid::TurbidGroupAggregate> reduce_resident_turbid_state(const turbid::TurbidStateToken& token,
                                                                          const std::vector<std::uint8_t>& field_ids);
    // The same reduction of a state that is not resident yet (a workflow's own buffers): one aggregate per
    // owner with the owners' instance and component ids; counts nothing.
    std::vector<turbid::TurbidGroupAggregate> reduce_device_state(const vulkan::Buffer& state_soa,
                                                                  const vulkan::Buffer& convergence,
                                                                  const vulkan::Buffer& owner_offsets,
                                                                  const std::vector<turbid::TurbidSampleOwner>& owners,
                                                                  std::uint64_t sample_count,
                                                                  const std::vector<std::uint8_t>& field_ids);
    // Commits of resident workflow results: the result's state becomes resident with its buffers. The
    // energy-balance call moves its result into the commit.
    void commit_radiation_state(ResidentRadiationResult& result) {
        tables().commit_radiation_state(result.staged, result.token, result.state_soa, result.convergence,
                                       result.direct_spectrum, result.diffuse_spectrum, result.band_count);
    }
    void commit_physiology_state(ResidentStateResult& result) {
        tables().commit_physiology_state(result.staged, result.token, result.state_soa, result.convergence);
    }
    void commit_physiology_result(ResidentStateResult&& result) {
        ResidentStateResult taken = std::move(result);
        commit_physiology_state(taken);
    }
    // The weighted mean of `values` through the same device reduction (one owner, field temperature).
    turbid::TurbidMoments test_turbid_weighted_reduction(const std::vector<float>& values,
                                                         const std::vector<float>& weights);
    // One point of a resident field, answered on the device (turbid_field_lookup) for the owner that the
    // host chooses from the point and the optional selector.
    turbid::TurbidFieldLookupResult lookup_resident_field(const turbid::TurbidFieldToken& token, const float point[3],
                                                          const float normal[3], turbid::TurbidFieldChannel kind,
                                                          const std::optional<turbid::TurbidFieldOwnerSelector>& selector);
    std::vector<turbid::TurbidFieldLookupResult> lookup_resident_field(
        const turbid::TurbidFieldToken& token, const std::vector<turbid::TurbidFieldPointQuery>& queries,
        turbid::TurbidFieldChannel kind);

private:
    std::string kernel_path(const char* file) const { return (shader_directory_ / file).string(); }

    VulkanContext* context_;
    const VulkanSceneManager* scene_;
    std::filesystem::path shader_directory_;
    TurbidStatePipelineCache state_pipeline_;
};

// The scene manager's Turbid residency, made on first use and released with the scene manager.
VulkanTurbidResidency& turbid_residency(VulkanSceneManager& scene);

}  // namespace vorn::vulkan
