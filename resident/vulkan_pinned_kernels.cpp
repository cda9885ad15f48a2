/*
 * Turns pinned SPIR-V files into compute pipelines and runs the state reduction with one of them.
 * A file passes through load_pinned_spirv_artifact, which checks form and hash; its words then
 * give the binding names, those give the set layout, and layout and words together give the
 * pipeline. Field kernels get a bundle that destroys its handles itself, while the state kernel's
 * handles go into a cache that later calls reuse and the caller must destroy.
 * dispatch_turbid_state_kernel checks its counts first, fills the cache if needed, then folds the
 * device records into one aggregate per owner.
 */
#include "resident/vulkan_pinned_kernels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "module/built_programs.h"
#include "module/program_files.h"
#include "resident/turbid_state_kernel_bindings.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"
#include "vulkan/spirv_interface.h"

namespace vorn::vulkan {

namespace {

// Four 32-bit words, the size of the push array filled in dispatch_turbid_state_kernel.
constexpr std::uint32_t kStatePushBytes = 16;
// 32-bit words of state per sample, so 1000 samples need 120000 bytes. With 32-bit word indices
// this limits a reduction to 143165576 samples.
constexpr std::uint64_t kStateBlocks = 30;

std::runtime_error missing_artifact(const std::string& name) {
    return std::runtime_error("Vulkan resident Turbid artifact '" + name + "' is missing. No fallback was performed.");
}

std::runtime_error invalid_artifact(const std::string& name) {
    return std::runtime_error("invalid Vulkan resident Turbid artifact '" + name + "'. No fallback was performed.");
}

// "<prefix><step> failed" for any result but VK_SUCCESS.
void check_step(VkResult result, const char* prefix, const char* step) {
    if (result != VK_SUCCESS) throw std::runtime_error(std::string(prefix) + step + " failed");
}

constexpr const char* kFieldPrefix = "Vulkan Turbid field: ";
constexpr const char* kStatePrefix = "Vulkan Turbid state: ";

// The set layout of a program's `bindings` storage buffers and its pipeline layout with a `push_bytes`
// push range, made as every pipeline's layout is; a failure reads "<prefix>descriptor layout failed" or
// "<prefix>pipeline layout failed".
ComputePipeline make_pinned_layout(VkDevice device, std::size_t bindings, std::uint32_t push_bytes,
                                   const char* prefix) {
    const PipelineShape shape{nullptr, "main", static_cast<std::uint32_t>(bindings), false, push_bytes, nullptr};
    return make_pipeline_layout(device, shape, [prefix](VkResult result, const char* call) {
        // The callback receives the name of the Vulkan call, so any call other than this one is
        // reported as the pipeline layout step.
        const bool set = std::strcmp(call, "vkCreateDescriptorSetLayout") == 0;
        check_step(result, prefix, set ? "descriptor layout" : "pipeline layout");
    });
}

// A transient module from `words` and one compute pipeline with entry "main"; the module is destroyed
// right after the creation call, whatever its result.
VkPipeline make_pinned_pipeline(VkDevice device, VkPipelineLayout layout, const std::vector<std::uint32_t>& words,
                                const char* prefix) {
    require_compiler_room(std::string(prefix) + "compute pipeline");
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes although the code pointer is to 32-bit words.
    module_info.codeSize = words.size() * sizeof(std::uint32_t);
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    check_step(vkCreateShaderModule(device, &module_info, nullptr, &module), prefix, "shader module");
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult created = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    vkDestroyShaderModule(device, module, nullptr);
    // Tested only after the module is gone, because a throw before the destroy call would leak it.
    check_step(created, prefix, "compute pipeline");
    return pipeline;
}

// Builds into a local and copies it to the cache only when every step has worked, so after a
// failure the cache is still not ready and the next dispatch tries again.
void make_state_pipeline(VulkanContext& context, const std::string& path, TurbidStatePipelineCache& cache) {
    const VkDevice device = context.device();
    TurbidStatePipelineCache made;
    try {
        const std::vector<std::uint32_t> words =
            load_pinned_spirv_artifact(path, "turbid_state", pinned_kernel_digest("turbid_state"));
        // Read before the layout is made, because the number of names is the number of bindings in
        // the set layout.
        made.names = listed_binding_names(words, "turbid_state.spv", kTurbidStateBindings, false);
        const ComputePipeline layout = make_pinned_layout(device, made.names->size(), kStatePushBytes, kStatePrefix);
        made.set_layout = layout.set_layout;
        made.layout = layout.layout;
        made.pipeline = make_pinned_pipeline(device, made.layout, words, kStatePrefix);
    } catch (...) {
        // The cache type has no destructor, so handles made before the failure are released by
        // hand; destroy skips those still null.
        made.destroy(device);
        throw;
    }
    // A plain copy of the handles passes ownership to the cache, and the local going out of scope
    // destroys nothing.
    cache = made;
}

}  // namespace

std::string pinned_kernel_digest(const std::string& artifact_name) {
    return std::string(built_program_digest(artifact_name + ".spv"));
}

std::vector<std::uint32_t> load_pinned_spirv_artifact(const std::string& path, const std::string& artifact_name,
                                                      const std::string& expected_digest) {
    std::vector<std::uint8_t> bytes;
    switch (read_program_file(path, kMaxSpirvBytes, bytes)) {
        case ProgramFileRead::ok:
            break;
        case ProgramFileRead::cannot_open:
            throw missing_artifact(artifact_name);
        default:  // not a regular file, above the program size cap, or unreadable
            throw invalid_artifact(artifact_name);
    }
    // A SPIR-V module starts with a header of five words, hence 20 bytes, and consists of whole
    // 32-bit words: a file of 22 bytes fails the second test.
    if (bytes.size() < 20 || bytes.size() % 4 != 0) throw invalid_artifact(artifact_name);
    // The SPIR-V magic number 0x07230203 stored low byte first; a file in the opposite byte order
    // is refused.
    if (bytes[0] != 0x03 || bytes[1] != 0x02 || bytes[2] != 0x23 || bytes[3] != 0x07) {
        throw invalid_artifact(artifact_name);
    }
    // The form tests run before the hash, so a truncated or foreign file is reported as invalid,
    // and only a well-formed one as stale.
    if (sha256_hex(bytes) != expected_digest) {
        throw std::runtime_error("Vulkan resident Turbid artifact '" + artifact_name +
                                 "' hash is stale or unpinned. No fallback was performed.");
    }
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// A null device means the bundle was never filled. Handles are reset to null, so the destructor
// running after an explicit call does nothing more.
void TurbidKernelPipeline::destroy() noexcept {
    if (device == VK_NULL_HANDLE) return;
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    pipeline = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
}

// The bundle must come in empty, since handles already in it would be overwritten without being
// destroyed. When a later step throws, the handles made so far stay in the bundle and its
// destructor releases them.
void create_turbid_field_compute_pipeline(VulkanContext& context, const std::string& path,
                                          std::uint32_t push_constant_bytes, const std::string& artifact_name,
                                          const std::string& expected_digest, std::span<const std::string_view> bindings,
                                          TurbidKernelPipeline& bundle) {
    const std::vector<std::uint32_t> words = load_pinned_spirv_artifact(path, artifact_name, expected_digest);
    // Set before any handle is stored, because destroy returns at once while the device is null.
    bundle.device = context.device();
    bundle.names = listed_binding_names(words, artifact_name + ".spv", bindings, false);
    const ComputePipeline layout =
        make_pinned_layout(bundle.device, bundle.names->size(), push_constant_bytes, kFieldPrefix);
    bundle.set_layout = layout.set_layout;
    bundle.layout = layout.layout;
    bundle.pipeline = make_pinned_pipeline(bundle.device, bundle.layout, words, kFieldPrefix);
}

JobLabels turbid_field_job_labels() {
    return JobLabels("descriptor pool", "descriptor set",
                     [](VkResult result, const char* step) { check_step(result, kFieldPrefix, step); });
}

// The device is passed in because the cache does not keep it. Resetting the pipeline to null makes
// ready() false, so the next dispatch builds it again.
void TurbidStatePipelineCache::destroy(VkDevice device) noexcept {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    pipeline = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
}

// Records come back owner by owner, with the requested fields in order inside each owner. For 3
// owners and 2 fields there are 6 records, and owner 2, field 1 is record 2 * 2 + 1 = 5.
std::vector<turbid::TurbidGroupAggregate> dispatch_turbid_state_kernel(
    VulkanContext& context, const std::string& path, const Buffer& state, const Buffer& convergence,
    const Buffer& owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    const std::vector<std::uint8_t>& field_ids, TurbidStatePipelineCache& cache) {
    // Widened from 8 to 32 bits, since the list is uploaded as 4-byte words.
    const std::vector<std::uint32_t> fields(field_ids.begin(), field_ids.end());
    for (const std::uint32_t f : fields) {
        if (f >= turbid::turbid_state_field_count) throw std::out_of_range("Turbid state field id is out of range");
    }
    // Multiplied in 64 bits so that the test below sees the true product and not a wrapped one.
    const std::uint64_t items = std::uint64_t{owner_count} * fields.size();
    // The kernel indexes samples, blocks and (owner, field) pairs with 32-bit words.
    if (items > 0xFFFFFFFFull || kStateBlocks * sample_count > 0xFFFFFFFFull) {
        throw std::overflow_error("Vulkan Turbid state reduction exceeds 32-bit device indexing");
    }
    Buffer field_list(&context, 4 * fields.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    Buffer output(&context, items * sizeof(DeviceTurbidStateMoments), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    // The bound buffers must hold what the counts make the kernel read, and each must fit one binding.
    if (state.size() < 4 * kStateBlocks * sample_count || convergence.size() < 4ull * sample_count ||
        owner_offsets.size() < 8 * (std::uint64_t{owner_count} + 1)) {
        throw std::logic_error("Vulkan Turbid state buffers are smaller than their sample and owner counts");
    }
    // A device limit is a runtime error, whereas buffers too small for their counts are a logic
    // error of the caller.
    const std::uint64_t range = context.max_storage_buffer_range();
    if (state.size() > range || convergence.size() > range || owner_offsets.size() > range || output.size() > range) {
        throw std::runtime_error("Vulkan Turbid state reduction exceeds the device's storage-buffer range");
    }
    field_list.upload(fields.data(), 4 * fields.size());

    // Reached only after all the checks above, so bad counts never cause a pipeline to be built.
    if (!cache.ready()) make_state_pipeline(context, path, cache);
    const ComputeJob job(context, cache.compute(),
                         JobLabels("descriptor pool", "descriptor set",
                                   [](VkResult result, const char* step) { check_step(result, kStatePrefix, step); }),
                         {bind(turbid_state_binding("State"), state),
                          bind(turbid_state_binding("Convergence"), convergence),
                          bind(turbid_state_binding("OwnerOffsets"), owner_offsets),
                          bind(turbid_state_binding("Fields"), field_list),
                          bind(turbid_state_binding("Moments"), output)});
    const std::uint32_t push[4] = {sample_count, owner_count, static_cast<std::uint32_t>(fields.size()), 0};
    // The barrier makes the kernel's writes visible to the host before the download below.
    job.dispatch(element_groups(items), std::as_bytes(std::span(push)), BarrierKind::compute_to_host);
    std::vector<DeviceTurbidStateMoments> records(items);
    output.download(records.data(), items * sizeof(DeviceTurbidStateMoments));

    std::vector<turbid::TurbidGroupAggregate> aggregates(owner_count);
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        turbid::TurbidGroupAggregate& aggregate = aggregates[o];
        // Leaf area, support, convergence and sunlit share belong to the owner and not to a field,
        // so they are taken from its first record alone.
        const DeviceTurbidStateMoments& first = records[std::uint64_t{o} * fields.size()];
        aggregate.leaf_area = first.leaf_area;
        aggregate.support = first.support;
        aggregate.converged = first.converged;
        aggregate.p_sun = first.p_sun;
        aggregate.fields.reserve(fields.size());
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const DeviceTurbidStateMoments& r = records[std::uint64_t{o} * fields.size() + f];
            turbid::TurbidMoments m;
            m.mean = r.mean;
            m.sunlit_mean = r.sunlit_mean;
            m.shaded_mean = r.shaded_mean;
            m.second_moment = r.second_moment;
            // Variance is the mean square less the square of the mean: a mean of 2 with a second
            // moment of 5 gives 1. Rounding can push the difference slightly below zero, so it is
            // clamped.
            m.variance = std::max(0.0, m.second_moment - m.mean * m.mean);
            aggregate.fields.push_back({static_cast<turbid::TurbidStateField>(field_ids[f]), m});
        }
    }
    return aggregates;
}

}  // namespace vorn::vulkan
