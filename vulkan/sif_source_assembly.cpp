#include "vulkan/sif_source_assembly.h"

#include <algorithm>
#include <vector>

#include "module/execution_identity.h"
#include "vulkan/context.h"
#include "vulkan/process_resources.h"
#include "vulkan/recording.h"
#include "vulkan/scene_manager.h"

namespace vorn::vulkan {

namespace {

// 28 bytes at offset 0 of the compute stage.
struct SifAssemblyPushConstants {
    std::uint32_t phase;  // 0 accumulate, 1 spatial, 2 orientation, 3 joint
    std::int32_t n_instances;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t cell_stride;
    std::int32_t theta_bins;
    std::int32_t phi_bins;
};
static_assert(sizeof(SifAssemblyPushConstants) == 28);

constexpr std::uint64_t kWorkgroup = 128;

template <class T>
void upload_view(Buffer& buffer, const ProcessView<T>& view) {
    buffer.upload(view.data, 4 * view.count);
}

std::vector<std::uint32_t> download_words(const Buffer& buffer, std::uint64_t count) {
    std::vector<std::uint32_t> words(count);
    buffer.download(words.data(), 4 * count);
    return words;
}

}  // namespace

SifSourceAssemblyResult& assemble_sif_source(VulkanSceneManager& scene, SifSourceAssemblyResult& result,
                                             const SifSourceAssemblyRequest& request) {
    validate_sif_source_assembly_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::sif_source_assembly);
    const auto instances = static_cast<std::uint64_t>(request.n_instances);
    const auto samples = static_cast<std::uint64_t>(request.n_samples);
    const auto bands = static_cast<std::uint64_t>(request.n_bands);
    const auto stride = static_cast<std::uint64_t>(request.cell_stride);
    const std::uint64_t bins = sif_orientation_bin_count(request);
    const std::uint64_t spatial = instances * stride * bands;
    const std::uint64_t orientation = instances * bins * bands;
    const std::uint64_t joint = sif_joint_field_extent(request);
    const std::uint64_t totals = instances * bands;

    VulkanContext& context = scene.context();
    const std::string workflow = "SIF assembly buffers";
    const std::uint64_t values[18] = {3 * samples,     3 * samples, samples,         3 * instances, samples * bands,
                                      samples * bands, 3 * instances, 3 * instances, 2 * spatial,   2 * orientation,
                                      2 * joint,       2 * joint,   2 * totals,      2 * totals,    instances * stride,
                                      instances * bins, instances * stride * bins, instances};
    std::vector<Buffer> buffers;
    for (const std::uint64_t count : values) buffers.push_back(make_process_buffer(context, 4 * count, workflow));
    upload_view(buffers[0], request.positions);
    upload_view(buffers[1], request.normals);
    upload_view(buffers[2], request.instance_ids);
    upload_view(buffers[3], request.grid_dims);
    upload_view(buffers[4], request.source_band_major);
    upload_view(buffers[5], request.direct_source_band_major);
    upload_view(buffers[6], request.bounds_min);
    upload_view(buffers[7], request.bounds_max);
    for (std::size_t binding = 8; binding < 18; ++binding) upload_zeros(buffers[binding], values[binding]);

    std::vector<const Buffer*> bound;
    for (const Buffer& buffer : buffers) bound.push_back(&buffer);
    const StorageDescriptorSet descriptors(context.device(), pipeline.set_layout, bound, "SIF assembly");
    const VkDescriptorSet set = descriptors.set();

    const std::uint32_t limit = std::min<std::uint32_t>(context.max_workgroup_count_x(), 65535u);
    const std::uint64_t counts[4] = {samples, spatial, orientation, joint};
    SplitDispatch groups[4];
    for (int phase = 0; phase < 4; ++phase)
        groups[phase] = split_dispatch(workgroups(counts[phase], kWorkgroup), limit);
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0, nullptr);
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
            vkCmdPushConstants(commands, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
            if (groups[phase].x > 0) vkCmdDispatch(commands, groups[phase].x, groups[phase].y, 1);
        }
        record_memory_barrier(commands, BarrierKind::compute_to_host);
    });

    result = SifSourceAssemblyResult{};
    result.spatial_field = download_floats(buffers[8], spatial);
    result.orientation_field = download_floats(buffers[9], orientation);
    result.joint_field = download_floats(buffers[10], joint);
    result.direct_joint_field = download_floats(buffers[11], joint);
    result.spatial_counts = download_words(buffers[14], instances * stride);
    result.orientation_counts = download_words(buffers[15], instances * bins);
    result.joint_counts = download_words(buffers[16], instances * stride * bins);
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::sif_source_assembly,
                                        "vulkan.slang.sif_source_assembly", true};
    return result;
}

}  // namespace vorn::vulkan
