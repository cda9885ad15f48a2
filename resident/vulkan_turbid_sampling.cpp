/*
 * Draws sampling candidates on the GPU and returns them to the host-side sampling plan. A run
 * first reads and checks the shader file, then builds one compute pipeline, and the plan driver
 * calls back for batches of candidates. A batch is cut into chunks that fit the device limits, and
 * each chunk uploads the owner's boundary, dispatches, and copies positions, normals, indices and
 * status back into the caller's span. The pipeline's handles are released together, whether
 * construction fails midway or the run ends.
 */
#include "resident/vulkan_turbid_sampling.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "module/built_programs.h"
#include "module/program_files.h"
#include "resident/turbid_sampling_bindings.h"
#include "vulkan/buffer.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"
#include "vulkan/spirv_interface.h"

namespace vorn::vulkan {

namespace {

constexpr const char* kSamplingProgram = "turbid_sampling.spv";
// Candidates handled by one workgroup. It has to equal the local size in the shader, because both
// the chunk limit and the group count are derived from it.
constexpr std::uint32_t kWorkgroup = 128;
// Positions, normals and boundary vertices are four floats wide in the buffers, with three of them
// used when candidates are read back.
constexpr std::uint64_t kVec4Bytes = 16;

// The sampling shader's push-constant block.
struct SamplingPush {
    std::uint32_t triangle_count;
    std::uint32_t stream_key;
    std::uint32_t leaf_angle_distribution;
    std::int32_t closed_orientation;
    std::uint32_t first_index;
    std::uint32_t candidate_count;
    // Fills the first eight 4-byte members up to 32 bytes, so that bounds_min starts on a 16-byte
    // boundary.
    std::uint32_t reserved[2];
    float bounds_min[3];
    // Completes the three floats to 16 bytes, which puts bounds_max at offset 48 and the end of
    // the block at 64.
    float pad0;
    float bounds_max[3];
    float pad1;
};
// The block is copied to the shader as raw bytes, so a member added or resized without matching
// the shader's layout should stop the build here.
static_assert(sizeof(SamplingPush) == 64);

// Also handed to the shared pipeline and job helpers, so their failures carry the same message
// prefix and the numeric result code.
void check_call(VkResult result, const char* call) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string("Vulkan Turbid sampling: ") + call + " failed (" +
                                 std::to_string(static_cast<std::int32_t>(result)) + ")");
    }
}

std::runtime_error invalid_shader(const std::string& path) {
    return std::runtime_error("Vulkan Turbid sampling shader is invalid: " + path + ". No fallback was performed.");
}

std::runtime_error missing_shader(const std::string& path) {
    return std::runtime_error("Vulkan Turbid sampling shader is missing: " + path + ". No fallback was performed.");
}

}  // namespace

// The checks go from cheap to specific: file kind and size, word alignment, magic number, then
// identity with the built program. Nothing here touches Vulkan, so a refusal needs no cleanup.
std::vector<std::uint32_t> read_turbid_sampling_shader(const std::string& shader_path) {
    std::vector<std::uint8_t> bytes;
    switch (read_program_file(shader_path, kMaxSpirvBytes, bytes)) {
        case ProgramFileRead::ok:
            break;
        case ProgramFileRead::cannot_open:
            throw missing_shader(shader_path);
        default:  // not a regular file (devices and pipes are never read), too large or unreadable
            throw invalid_shader(shader_path);
    }
    // SPIR-V is a stream of 32-bit words that opens with a five-word header, hence 20 bytes. A
    // 16-byte file is too short, and one of 22 bytes does not divide into words.
    if (bytes.size() < 20 || bytes.size() % 4 != 0) throw invalid_shader(shader_path);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    // Copied instead of cast, since a byte buffer may not be read through a pointer to words. The
    // words are taken in host byte order, so a file in the opposite order fails the magic check.
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (words[0] != kSpirvMagic) throw invalid_shader(shader_path);
    // The caller names the file; only the sampling program this module was built with may run.
    if (!is_built_program(kSamplingProgram, bytes)) {
        throw std::runtime_error("Vulkan Turbid sampling shader differs from the program built with this module: " +
                                 shader_path + ". No fallback was performed.");
    }
    return words;
}

TurbidSamplingPipeline::TurbidSamplingPipeline(VulkanContext& context, const std::string& shader_path)
    : context_(&context) {
    const VkDevice device = context_->device();
    // Checked before the first Vulkan call: a refused file leaves no object behind.
    const std::vector<std::uint32_t> words = read_turbid_sampling_shader(shader_path);
    // A constructor that throws never gets its destructor run, so the handles made so far must be
    // released in the catch block.
    try {
        // Kept as a member because each later job needs the binding names and their number, which
        // also sets the size of the descriptor set layout.
        names_ = listed_binding_names(words, kSamplingProgram, kTurbidSamplingBindings, false);
        const PipelineShape shape{kSamplingProgram, "main", static_cast<std::uint32_t>(names_->size()), false,
                                  sizeof(SamplingPush), nullptr};
        const ComputePipeline layout = make_pipeline_layout(device, shape, check_call);
        // Stored in the members at once, so that destroy() can reach them if a later step throws.
        set_layout_ = layout.set_layout;
        layout_ = layout.layout;

        // Runs before the shader module exists, so an exception here leaves only the layouts for
        // destroy() to release.
        require_compiler_room("Vulkan: vkCreateComputePipelines(turbid sampling)");
        VkShaderModuleCreateInfo module_info{};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        module_info.codeSize = words.size() * sizeof(std::uint32_t);
        module_info.pCode = words.data();
        VkShaderModule module = VK_NULL_HANDLE;
        check_call(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = layout_;
        // The result is held back, not checked at once: the module is a local that destroy() does
        // not know, so it has to be destroyed first on success and failure alike.
        const VkResult created = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_);
        vkDestroyShaderModule(device, module, nullptr);
        check_call(created, "vkCreateComputePipelines");
    } catch (...) {
        destroy();
        throw;
    }
}

TurbidSamplingPipeline::~TurbidSamplingPipeline() { destroy(); }

// Serves both the failed constructor and the destructor. Null handles are skipped and the members
// are reset, so a second call does nothing. The context must still be alive.
void TurbidSamplingPipeline::destroy() noexcept {
    const VkDevice device = context_->device();
    if (pipeline_ != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline_, nullptr);
    if (layout_ != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout_, nullptr);
    if (set_layout_ != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout_, nullptr);
    pipeline_ = VK_NULL_HANDLE;
    layout_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
}

void TurbidSamplingPipeline::generate_candidates(const turbid::TurbidOwnerSamplingPlan& owner,
                                                 std::uint32_t first_index,
                                                 std::span<turbid::TurbidCandidate> candidates) {
    // A batch larger than one descriptor range or one dispatch row can cover runs as several dispatches;
    // a candidate does not depend on the dispatch it is drawn in.
    const std::uint64_t by_range = context_->max_storage_buffer_range() / kVec4Bytes;
    // Widened to 64 bits before multiplying. With a range of 134217728 bytes and 65535 groups, the
    // limits are 8388608 and 8388480 candidates, so a batch of 10000000 runs as 8388480 and then
    // 1611520.
    const std::uint64_t by_dispatch = std::uint64_t{context_->max_workgroup_count_x()} * kWorkgroup;
    // At least one candidate per chunk, otherwise a limit that divides down to zero would keep the
    // loop from advancing.
    const std::uint64_t chunk = std::max<std::uint64_t>(1, std::min(by_range, by_dispatch));
    for (std::uint64_t begin = 0; begin < candidates.size(); begin += chunk) {
        const std::uint64_t count = std::min<std::uint64_t>(chunk, candidates.size() - begin);
        // The stream index moves on with the offset, so chunks continue one sequence: with
        // first_index 1000, a chunk beginning at 8388480 starts at index 8389480. An empty batch
        // never gets here.
        dispatch(owner, first_index + static_cast<std::uint32_t>(begin), candidates.subspan(begin, count));
    }
}

// Expects a non-empty span within the chunk limit, which generate_candidates ensures. It returns
// after the results have been copied to the host.
void TurbidSamplingPipeline::dispatch(const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first_index,
                                      std::span<turbid::TurbidCandidate> candidates) {
    const std::uint64_t n = candidates.size();
    const std::uint64_t vertices = owner.world_triangles.size();
    // The whole boundary is bound as one storage range.
    if (kVec4Bytes * vertices > context_->max_storage_buffer_range()) {
        throw std::runtime_error("Vulkan Turbid sampling boundary exceeds the device's storage-buffer range");
    }
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // These buffers last for this one dispatch. They are declared before the job, so the job and
    // its descriptors are destroyed first.
    Buffer boundary(context_, kVec4Bytes * vertices, usage, kHostMemory);
    Buffer positions(context_, kVec4Bytes * n, usage, kHostMemory);
    Buffer normals(context_, kVec4Bytes * n, usage, kHostMemory);
    Buffer indices(context_, 4 * n, usage, kHostMemory);
    Buffer status(context_, 4 * n, usage, kHostMemory);
    boundary.upload(owner.world_triangles.data(), kVec4Bytes * vertices);

    // Buffers are matched to bindings by the name used in the shader, so the order of this list
    // does not decide the slots.
    const ComputeJob job(*context_,
                         {set_layout_, layout_, pipeline_, static_cast<std::uint32_t>(names_->size()), names_},
                         JobLabels("vkCreateDescriptorPool", "vkAllocateDescriptorSets", check_call),
                         {bind(turbid_sampling_binding("Boundary"), boundary),
                          bind(turbid_sampling_binding("Positions"), positions),
                          bind(turbid_sampling_binding("Normals"), normals),
                          bind(turbid_sampling_binding("Indices"), indices),
                          bind(turbid_sampling_binding("Status"), status)});

    // Zeroed as a whole, so the reserved and padding members reach the shader with defined values.
    SamplingPush push{};
    // Three consecutive vertices form a triangle: 12 vertices give a count of 4.
    push.triangle_count = static_cast<std::uint32_t>(vertices / 3);
    push.stream_key = owner.stream_key;
    push.leaf_angle_distribution = owner.component.leaf_angle_distribution;
    push.closed_orientation = owner.component.closed_orientation;
    push.first_index = first_index;
    push.candidate_count = static_cast<std::uint32_t>(n);
    for (int a = 0; a < 3; ++a) {
        push.bounds_min[a] = owner.component.bounds_min[a];
        push.bounds_max[a] = owner.component.bounds_max[a];
    }
    // Groups are whole, so 300 candidates take three groups, or 384 invocations, while
    // candidate_count carries the true 300. The barrier makes the shader's writes visible to the
    // host before the downloads below.
    job.dispatch({static_cast<std::uint32_t>(workgroups(n, kWorkgroup)), 1}, push_bytes(push),
                 BarrierKind::compute_to_host);

    std::vector<float> position_words(4 * n);
    std::vector<float> normal_words(4 * n);
    std::vector<std::uint32_t> index_words(n);
    std::vector<std::uint32_t> status_words(n);
    positions.download(position_words.data(), kVec4Bytes * n);
    normals.download(normal_words.data(), kVec4Bytes * n);
    indices.download(index_words.data(), 4 * n);
    status.download(status_words.data(), 4 * n);
    // Vectors are read with a stride of four floats: candidate 2 takes words 8 to 10 and word 11
    // is skipped.
    for (std::uint64_t j = 0; j < n; ++j) {
        turbid::TurbidCandidate& c = candidates[j];
        for (int a = 0; a < 3; ++a) {
            c.position[a] = position_words[4 * j + a];
            c.normal[a] = normal_words[4 * j + a];
        }
        // The index is the one written by the shader, not one recomputed here from first_index.
        c.index = index_words[j];
        c.status = status_words[j];
    }
}

turbid::TurbidSampleSet run_native_sampling(VulkanContext& context, const std::string& shader_path,
                                            const turbid::TurbidDomainDescriptor& descriptor) {
    // Built before the plan starts, so a missing or refused shader ends the run before any
    // candidate is drawn.
    TurbidSamplingPipeline pipeline(context, shader_path);
    ExecutionIdentity identity;
    identity.backend = NativeBackend::vulkan;
    identity.executor = "vulkan.slang.turbid_sampling";
    identity.native = true;
    // The driver decides which owners and index ranges to draw and calls back for each batch. The
    // callback refers to the local pipeline, so it must not be kept beyond this call.
    return turbid::execute_sampling_plan(
        descriptor, identity,
        [&pipeline](const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first,
                    std::span<turbid::TurbidCandidate> candidates) {
            pipeline.generate_candidates(owner, first, candidates);
        });
}

}  // namespace vorn::vulkan
