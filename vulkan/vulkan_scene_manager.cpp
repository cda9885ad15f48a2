#include "vulkan/vulkan_scene_manager.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/scene_checks.h"
#include "module/out_of_memory.h"
#include "vulkan/vulkan_context.h"

namespace vorn::vulkan {

const backend::SceneDescriptionRules kVulkanSceneRules{
    .backend = "Vulkan",
    .primitive_count_overflow = "Vulkan primitive count exceeds int range",
    .triangle_count_overflow = "Vulkan triangle count exceeds int range",
    .initial_band_count = 1,
    // the largest program variant carries 128 bands a path, as OptiX's programs do
    .max_band_count = backend::kDeviceMaxBands,
    .band_limit_error = backend::SceneError::runtime_error,
    .band_limit_message = backend::kDeviceBandLimitMessage,
    .manager_class = "VulkanSceneManager",
};

VulkanSceneManager::VulkanSceneManager(VulkanContext& context, std::string trace_shader)
    : context_(&context), trace_shader_(std::move(trace_shader)), shader_directory_(shader_directory_of(trace_shader_)) {
    // Every run uploads what it reads from the description; the structures hold the geometry of the last
    // build or refit (is_built compares the traced record's geometry revision, so a moved instance waits for
    // refit_ias too).
    description_.set_change_listener([this](const backend::SceneChangeEvent& event) {
        if (backend::scene_refresh(event.change) == backend::SceneRefresh::rebuild) built_ = false;
    });
}

const OwnerProcess& VulkanSceneManager::owner_process() const { return context_->owner_process(); }

VulkanSceneManager::~VulkanSceneManager() {
    const VkDevice device = context_->device();
    // In a forked child no work of this copy can be pending, and waiting for the driver's queue thread,
    // which the child does not have, would never end.
    if (device != VK_NULL_HANDLE && owner_process().is_current()) vkDeviceWaitIdle(device);
    trace_job_.reset();
    destroy_compute_pipeline(device, trace_pipeline_);
    for (VkPipeline pipeline : optical_plain_) {
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    }
    for (VkPipeline pipeline : optical_turbid_) {
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    }
    destroy_compute_pipeline(device, optical_layout_);
    for (VkPipeline pipeline : flux_pipelines_) {
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    }
    destroy_compute_pipeline(device, flux_layout_);
    for (auto& pipeline : workflow_pipelines_) destroy_compute_pipeline(device, pipeline);
    optical_resources_.reset();
    release_acceleration_structures();
    trace_hit_buffer_.reset();
    trace_ray_buffer_.reset();
    instance_buffer_.reset();
}

void VulkanSceneManager::store_joint_state(JointRunResult&& run) {
    const std::uint64_t generation = joint_state_.joint_generation + 1;
    joint_state_.result = std::move(run.result);
    joint_values_ = std::move(run.values);
    joint_state_.joint_generation = generation;
    joint_state_.mesh_generation = generation;
    joint_state_.turbid_generation = generation;
    joint_state_.iteration_dispatches += run.iteration_dispatches;
    joint_state_.scalar_downloads += run.scalar_downloads;
}

void VulkanSceneManager::refit_ias() {
    const auto refused = [] {
        return std::runtime_error("Vulkan: build the scene before updating instance transforms");
    };
    const std::vector<MeshInstance>& instances = description_.instances();
    if (mesh_structures_.empty() || !mesh_structures_.front().blas) throw refused();
    // Every instanced mesh needs its bottom-level structure, not only the first mesh.
    for (const MeshInstance& instance : instances) {
        const auto mesh = static_cast<std::size_t>(instance.mesh_id);
        if (mesh >= mesh_structures_.size() || !mesh_structures_[mesh].blas) throw refused();
    }
    description_.require_idle();
    check_traced_instance_count(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) description_.require_traceable_instance(i);
    backend::require_traceable_scale(description_, "refit_ias");
    built_ = false;  // a failure below leaves no top-level structure to trace
    try {
        std::shared_ptr<const backend::TracedScene> traced = description_.staged();
        reset_acceleration_structure(tlas_);
        instance_buffer_.reset();
        build_world_structures(*traced);
        build_tlas(*traced);
        // the structures trace it from here on
        description_.adopt(std::move(traced));
        ensure_trace_pipeline();
    } catch (const std::bad_alloc& error) {
        description_.note_failed_refit();
        throw_out_of_memory("Vulkan: refit_ias() ran out of memory", [&] {
            return backend::build_step_text(description_, "Vulkan", description_.meshes().size(), "refit_ias()");
        }, error);
    } catch (...) {
        description_.note_failed_refit();
        throw;
    }
    ++geometry_build_revision_;
    mark_built();
}

void VulkanSceneManager::clear_for_reuse() { description_.clear_for_reuse(); }

void VulkanSceneManager::mark_built() {
    built_ = true;
    description_.note_built();
}

}  // namespace vorn::vulkan
