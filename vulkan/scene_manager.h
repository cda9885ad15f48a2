#pragma once
// The Vulkan backend's scene: the shared scene description on the host, the acceleration structures
// made from it on the device, and the base ray-query pipeline of closest-hit queries.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/optical_turbid_media.h"
#include "core/scene_description.h"
#include "core/scene_records.h"
#include "vulkan/acceleration_structure.h"
#include "vulkan/buffer.h"
#include "vulkan/pipelines.h"

namespace vorn::vulkan {

using backend::Emitter;
using backend::HitRecord;
using backend::HostMesh;
using backend::MeshInstance;
using backend::OpticalTurbidMediaTable;
using backend::PrimitiveRecord;
using backend::RepetitiveConfig;
using backend::SceneDescription;
using backend::SensorConfig;
using backend::SkyConfig;
using backend::SurfaceMaterial;
using backend::TraceRay;

class VulkanContext;

using Float3 = std::array<float, 3>;
using Index3 = std::array<std::int32_t, 3>;

// The Vulkan backend's own rules of the shared scene description.
extern const backend::SceneDescriptionRules kVulkanSceneRules;

// The device objects of one mesh of the description, made by build.
struct MeshStructures {
    std::unique_ptr<Buffer> vertex_buffer;
    std::unique_ptr<Buffer> index_buffer;
    std::unique_ptr<AccelerationStructure> blas;
};

// Row-major 3x4 holding the transpose of the inverse of the transform's linear part (translation 0);
// a singular linear part is an std::invalid_argument.
std::array<float, 12> instance_normal_matrix(const float* transform);

// Rays per submission of a closest-hit query: the dispatch limit at 64 rays per workgroup and the
// largest storage-buffer range at 32 bytes per ray, whichever is smaller.
std::uint64_t trace_batch_rays(std::uint64_t max_storage_buffer_range, std::uint32_t max_workgroups_x);

class VulkanSceneManager {
public:
    VulkanSceneManager(VulkanContext& context, std::string trace_shader);
    ~VulkanSceneManager();
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;

    // Every edit of the scene goes through the description; an edit of its meshes or instances leaves
    // the scene unbuilt until build, build_reuse_geometry or refit_ias.
    SceneDescription& description() { return description_; }
    const SceneDescription& description() const { return description_; }

    // --- acceleration structures -------------------------------------------------------------------
    void build();
    void build_reuse_geometry();
    void refit_ias();
    // The description's clear_for_reuse; the scene is unbuilt afterwards, its structures stay.
    void clear_for_reuse();
    bool is_built() const { return built_ && built_geometry_revision_ == description_.geometry_revision(); }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    float max_height() const { return scene_bounds_[5]; }
    float min_height() const { return scene_bounds_[2]; }
    // min x, y, z, max x, y, z as of the last build or refit
    std::array<float, 6> aabb() const { return scene_bounds_; }
    bool is_populate_primitive_soa() const { return true; }
    void set_populate_primitive_soa(bool) {}
    std::uint64_t tlas_device_address() const { return tlas_ ? tlas_->device_address : 0; }

    // --- queries ---------------------------------------------------------------------------------
    std::vector<HitRecord> trace_closest(const std::vector<TraceRay>& rays);
    float material_reflectance_at_band(std::int32_t material_id, std::int32_t band, bool back_face) const;
    std::uint64_t trace_ray_capacity() const { return trace_ray_capacity_; }

    // --- workflow programs -----------------------------------------------------------------------
    const std::filesystem::path& shader_directory() const { return shader_directory_; }
    // Makes the workflow's pipeline from its file in the shader directory unless it exists.
    const ComputePipeline& workflow_pipeline(WorkflowPipeline workflow);
    // The backward-optical pipeline of a band-capacity variant (0..5), plain or Turbid, made on first use.
    VkPipeline optical_pipeline(std::uint64_t variant, bool turbid);
    VkPipelineLayout optical_pipeline_layout() const { return optical_layout_.layout; }
    // The two forward-flux pipelines (constant 0 = 0: no optical turbid media, 1: with media).
    const std::array<VkPipeline, 2>& flux_pipelines();
    VkPipelineLayout flux_pipeline_layout() const { return flux_layout_.layout; }

    // --- Turbid residency ------------------------------------------------------------------------
    VulkanContext& context() const { return *context_; }
    // The scene's Turbid stores, resident tables and kernels (vorn::vulkan::VulkanTurbidResidency of
    // resident/), made there on first use; held untyped so that this backend does not depend on them.
    std::shared_ptr<void>& turbid_residency_slot() { return turbid_residency_; }

private:
    void build_blas(const HostMesh& mesh, MeshStructures& structures);
    void build_tlas();
    void update_scene_bounds();
    void release_acceleration_structures() noexcept;
    void create_trace_pipeline();
    void ensure_trace_pipeline();
    void trace_batch(const TraceRay* rays, std::uint64_t count, std::uint32_t* hit_words);
    // Marks the structures as those of the description's current geometry.
    void mark_built();

    VulkanContext* context_;
    std::string trace_shader_;
    std::filesystem::path shader_directory_;
    SceneDescription description_{kVulkanSceneRules};
    std::vector<MeshStructures> mesh_structures_;  // by mesh id, as of the last build
    std::unique_ptr<AccelerationStructure> tlas_;
    std::unique_ptr<Buffer> instance_buffer_;
    std::unique_ptr<Buffer> trace_ray_buffer_;
    std::unique_ptr<Buffer> trace_hit_buffer_;
    std::uint64_t trace_ray_capacity_ = 0;
    std::array<float, 6> scene_bounds_{};

    ComputePipeline trace_pipeline_;
    VkDescriptorPool trace_descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet trace_descriptor_set_ = VK_NULL_HANDLE;
    ComputePipeline optical_layout_;  // shared by the twelve optical pipelines; its own handle stays null
    std::array<VkPipeline, kOpticalVariants> optical_plain_{};
    std::array<VkPipeline, kOpticalVariants> optical_turbid_{};
    ComputePipeline flux_layout_;
    std::array<VkPipeline, 2> flux_pipelines_{};
    std::array<ComputePipeline, static_cast<std::size_t>(WorkflowPipeline::count)> workflow_pipelines_{};

    bool built_ = false;
    std::uint64_t built_geometry_revision_ = 0;  // the description's geometry revision at the last build
    std::uint64_t geometry_build_revision_ = 0;
    std::shared_ptr<void> turbid_residency_;  // released first, its buffers before the scene's own
};

}  // namespace vorn::vulkan
