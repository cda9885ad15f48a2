/*
 * Runs the SIF source assembly as one compute job on the device: samples are accumulated into
 * per-instance sums and counts, from which spatial, orientation and joint fields are made and
 * copied back to the host. The request is validated and its extents computed first, since they
 * size both the zeroed buffers and the dispatches. One program serves four phases, told apart by a
 * push constant and recorded in order into one submission, and they share the job's buffers. The
 * result is written after that submission, so an exception thrown earlier leaves the caller's
 * object as it was.
 */
#include "vulkan/sif_source_assembly.h"

#include <algorithm>
#include <vector>

#include "module/execution_identity.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/process_resources.h"
#include "vulkan/recording.h"
#include "vulkan/sif_source_assembly_bindings.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// 28 bytes at offset 0 of the compute stage.
struct SifAssemblyPushConstants {
    // The one field that differs between the four dispatches; the other six repeat the request.
    std::uint32_t phase;  // 0 accumulate, 1 spatial, 2 orientation, 3 joint
    std::int32_t n_instances;
    std::int32_t n_samples;
    std::int32_t n_bands;
    // Cell slots set aside for each instance, a factor of the spatial extents.
    std::int32_t cell_stride;
    std::int32_t theta_bins;
    std::int32_t phi_bins;
};
// Seven 4-byte fields must fill the range the pipeline declares, so a field added here alone stops
// the build.
static_assert(sizeof(SifAssemblyPushConstants) == workflow_push_constant_bytes(WorkflowPipeline::sif_source_assembly));

}  // namespace

SifSourceAssemblyResult& assemble_sif_source(VulkanSceneManager& scene, SifSourceAssemblyResult& result,
                                             const SifSourceAssemblyRequest& request) {
    // Comes before the casts below, which would turn a negative count into a huge unsigned one.
    validate_sif_source_assembly_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::sif_source_assembly, kSifSourceAssemblyBindings);
    // Widened before multiplying: 100000 instances with 4096 cells and 16 bands give 6553600000
    // elements, beyond 32 bits.
    const auto instances = static_cast<std::uint64_t>(request.n_instances);
    const auto samples = static_cast<std::uint64_t>(request.n_samples);
    const auto bands = static_cast<std::uint64_t>(request.n_bands);
    const auto stride = static_cast<std::uint64_t>(request.cell_stride);
    const std::uint64_t bins = sif_orientation_bin_count(request);
    // With 2 instances, a stride of 8 and 3 bands this is 48, so SpatialSums takes 384 bytes,
    // while SpatialCounts, which has no band factor, takes 64.
    const std::uint64_t spatial = instances * stride * bands;
    const std::uint64_t orientation = instances * bins * bands;
    const std::uint64_t joint = sif_joint_field_extent(request);
    const std::uint64_t totals = instances * bands;

    VulkanContext& context = scene.context();
    JobLabels labels("SIF assembly");
    labels.oversized = "Vulkan SIF assembly buffers exceeds the device's storage-buffer range";
    // Sums of float bits (high then low word) and counts, all zero at the start.
    const ComputeJob job(context, pipeline, labels,
                         {upload_view(sif_source_assembly_binding("Positions"), request.positions),
                          upload_view(sif_source_assembly_binding("Normals"), request.normals),
                          upload_view(sif_source_assembly_binding("InstanceIds"), request.instance_ids),
                          upload_view(sif_source_assembly_binding("GridDims"), request.grid_dims),
                          upload_view(sif_source_assembly_binding("Source"), request.source_band_major),
                          upload_view(sif_source_assembly_binding("DirectSource"), request.direct_source_band_major),
                          upload_view(sif_source_assembly_binding("BoundsMin"), request.bounds_min),
                          upload_view(sif_source_assembly_binding("BoundsMax"), request.bounds_max),
                          zeros(sif_source_assembly_binding("SpatialSums"), 8 * spatial),
                          zeros(sif_source_assembly_binding("OrientationSums"), 8 * orientation),
                          zeros(sif_source_assembly_binding("JointSums"), 8 * joint),
                          zeros(sif_source_assembly_binding("DirectJointSums"), 8 * joint),
                          zeros(sif_source_assembly_binding("InstanceTotals"), 8 * totals),
                          zeros(sif_source_assembly_binding("InstanceDirectTotals"), 8 * totals),
                          zeros(sif_source_assembly_binding("SpatialCounts"), 4 * instances * stride),
                          zeros(sif_source_assembly_binding("OrientationCounts"), 4 * instances * bins),
                          zeros(sif_source_assembly_binding("JointCounts"), 4 * instances * stride * bins),
                          zeros(sif_source_assembly_binding("InstanceCounts"), 4 * instances)});

    // Indexed by phase, so the order must follow the phase numbers: the first dispatch is sized by
    // samples, the other three by the elements of their output field.
    const std::uint64_t counts[4] = {samples, spatial, orientation, joint};
    context.immediate_submit([&](VkCommandBuffer commands) {
        for (std::uint32_t phase = 0; phase < 4; ++phase) {
            // Each phase reads what the one before it wrote.
            if (phase > 0) record_memory_barrier(commands, BarrierKind::compute_to_compute);
            const SifAssemblyPushConstants push{phase,
                                                request.n_instances,
                                                request.n_samples,
                                                request.n_bands,
                                                request.cell_stride,
                                                request.theta_bins,
                                                request.phi_bins};
            job.record(commands, element_groups(counts[phase]), push_bytes(push));
        }
        // Makes the shader writes visible to the host before the reads that follow the submission.
        record_memory_barrier(commands, BarrierKind::compute_to_host);
    });

    // Clears whatever an earlier call left in a reused result, so every field not set below has
    // its default.
    result = SifSourceAssemblyResult{};
    // Asks for one 4-byte float per element, though the buffer holds 8 bytes for each.
    result.spatial_field = job.read<float>(sif_source_assembly_binding("SpatialSums"), spatial);
    result.orientation_field = job.read<float>(sif_source_assembly_binding("OrientationSums"), orientation);
    result.joint_field = job.read<float>(sif_source_assembly_binding("JointSums"), joint);
    result.direct_joint_field = job.read<float>(sif_source_assembly_binding("DirectJointSums"), joint);
    // One count serves all bands of a cell. The instance totals and instance counts are not read
    // back.
    result.spatial_counts = job.read<std::uint32_t>(sif_source_assembly_binding("SpatialCounts"), instances * stride);
    result.orientation_counts =
        job.read<std::uint32_t>(sif_source_assembly_binding("OrientationCounts"), instances * bins);
    result.joint_counts =
        job.read<std::uint32_t>(sif_source_assembly_binding("JointCounts"), instances * stride * bins);
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::sif_source_assembly,
                                        "vulkan.slang.sif_source_assembly", true};
    // The same object the caller passed in, so the reference lives only as long as that object.
    return result;
}

}  // namespace vorn::vulkan
