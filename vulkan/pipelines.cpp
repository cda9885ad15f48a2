/*
 * Loads SPIR-V programs and builds Vulkan compute pipelines from them. A file is read whole,
 * checked for form and, for programs belonging to this build, compared with the built copy before
 * its words are handed out. A pipeline shape then yields the descriptor set and pipeline layouts,
 * and a short-lived shader module yields the pipeline itself. Each stage cleans up what it made
 * when a later step throws, so callers receive either a complete object or an exception.
 */
#include "vulkan/pipelines.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "module/address_space.h"
#include "module/built_programs.h"
#include "module/program_files.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

namespace {

// Address space lavapipe's compiler takes for one of the largest programs here, with room to spare: the forward
// and flux programs, the first a process compiles, grow it by 70 MiB (and it fails there in ways it cannot
// report, down to a SIGSEGV).
constexpr std::uint64_t kCompilerRoom = std::uint64_t{96} << 20;

std::runtime_error invalid_spirv(const std::string& path) {
    return std::runtime_error("Invalid SPIR-V shader: " + path);
}

}  // namespace

const PipelineShape& workflow_pipeline_shape(WorkflowPipeline workflow) {
    // The bounds-checked access makes the count enumerator, or a value beyond it, throw
    // std::out_of_range instead of reading past the table.
    return kWorkflowShapes.at(static_cast<std::size_t>(workflow));
}

// The file is null because the name depends on the variant. The binding and push-constant counts
// are 0, and the layout code takes counts as given, so this shape used unchanged would give an
// empty set and no push range.
const PipelineShape& optical_pipeline_shape() {
    static const PipelineShape shape{nullptr, "backwardOptical", 0, true, 0, "optical"};
    return shape;
}

const PipelineShape& flux_pipeline_shape() {
    static const PipelineShape shape{"forward_flux.spv", "main", 0, true, 0, "flux"};
    return shape;
}

std::string optical_pipeline_file(std::uint64_t variant) {
    // Checked before the shift. Index 0 gives 4 and index 5 gives 4 << 5 = 128, hence
    // backward_optical_128.spv.
    if (variant >= kOpticalVariants) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    return "backward_optical_" + std::to_string(4u << variant) + ".spv";
}

namespace {

// The file's bytes under read_spirv's checks.
std::vector<std::uint8_t> read_spirv_bytes(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    switch (read_program_file(path, kMaxSpirvBytes, bytes)) {
        case ProgramFileRead::ok:
            break;
        case ProgramFileRead::cannot_open:
            throw std::runtime_error("Vulkan shader not found: " + path);
        case ProgramFileRead::failed:
            throw std::runtime_error("Failed to read SPIR-V shader: " + path);
        default:  // not a regular file (directories, devices and pipes are never read), or too large
            throw invalid_spirv(path);
    }
    // Beyond refusing a truncated file, this guarantees at least four bytes for the magic number
    // test below.
    if (bytes.empty() || bytes.size() % 4 != 0) throw invalid_spirv(path);
    // These are the bytes of 0x07230203 in little-endian order; a module stored in the opposite
    // byte order is refused.
    if (bytes[0] != 0x03 || bytes[1] != 0x02 || bytes[2] != 0x23 || bytes[3] != 0x07) throw invalid_spirv(path);
    return bytes;
}

// Copying gives properly aligned words. The size must be a multiple of four: 6 bytes would make
// one word, yet the copy would still write 6.
std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

}  // namespace

// Checks the form of the file only and does not compare it with the built programs.
std::vector<std::uint32_t> read_spirv(const std::string& path) { return words_of(read_spirv_bytes(path)); }

std::vector<std::uint32_t> read_built_spirv(const std::filesystem::path& directory, const std::string& file) {
    const std::string path = (directory / file).string();
    const std::vector<std::uint8_t> bytes = read_spirv_bytes(path);
    // The comparison and the returned words use the same bytes in memory, so a file replaced on
    // disk after the read cannot change the outcome.
    if (!is_built_program(file, bytes)) {
        throw std::runtime_error("Vulkan shader differs from the program built with this module: " + path);
    }
    return words_of(bytes);
}

std::filesystem::path shader_directory_of(const std::string& trace_shader) {
    const std::filesystem::path path(trace_shader);
    std::error_code error;
    // The error_code overload reports failure without throwing; the path is then used as given.
    // From /work, shaders/trace.spv gives /work/shaders.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).parent_path();
}

// Adapts the general overload: each failure is reported under the call's name followed by the
// suffix.
ComputePipeline make_pipeline_layout(VkDevice device, const PipelineShape& shape, const std::string& label_suffix) {
    return make_pipeline_layout(device, shape, [&](VkResult result, const char* call) {
        vk_check(result, (std::string(call) + label_suffix).c_str());
    });
}

// The callback must throw on failure; if it returned, the code would carry on with a handle that
// was never created.
ComputePipeline make_pipeline_layout(VkDevice device, const PipelineShape& shape, const LayoutCheck& check) {
    ComputePipeline made;
    made.bindings = shape.bindings;
    try {
        std::vector<VkDescriptorSetLayoutBinding> bindings(shape.bindings);
        for (std::uint32_t i = 0; i < shape.bindings; ++i) {
            bindings[i].binding = i;
            // With three bindings, a ray-tracing shape gets the structure at 0 and buffers at 1
            // and 2; any other shape gets three buffers.
            bindings[i].descriptorType = (i == kStructureBinding && shape.traces_rays)
                                             ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR
                                             : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            bindings[i].descriptorCount = 1;
            bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo set_info{};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        set_info.bindingCount = shape.bindings;
        set_info.pBindings = bindings.data();
        check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &made.set_layout), "vkCreateDescriptorSetLayout");

        VkPushConstantRange push{};
        push.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        push.size = shape.push_constant_bytes;
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &made.set_layout;
        // Vulkan does not allow a push-constant range of size zero, so a program without push
        // constants declares none.
        layout_info.pushConstantRangeCount = shape.push_constant_bytes > 0 ? 1 : 0;
        layout_info.pPushConstantRanges = shape.push_constant_bytes > 0 ? &push : nullptr;
        check(vkCreatePipelineLayout(device, &layout_info, nullptr, &made.layout), "vkCreatePipelineLayout");
        return made;
    } catch (...) {
        // If the second creation fails, the set layout already exists and is released here;
        // handles still null are skipped.
        destroy_compute_pipeline(device, made);
        throw;
    }
}

void require_compiler_room(const std::string& step) {
    // The temporary string lives until this call returns, so its character pointer stays valid
    // throughout.
    require_address_space(kCompilerRoom, (step + " failed").c_str(), "the driver's shader compiler", nullptr);
}

VkPipeline make_pipeline(VkDevice device, VkPipelineLayout layout, std::span<const std::uint32_t> code,
                         const char* entry, const std::string& label_suffix,
                         std::optional<std::uint32_t> specialization) {
    const auto label = [&](const char* call) { return std::string(call) + label_suffix; };
    // Done before the shader module exists, so a throw here leaves nothing to destroy.
    require_compiler_room("Vulkan: " + label("vkCreateComputePipelines"));
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the code size in bytes, while the span counts words.
    module_info.codeSize = code.size() * sizeof(std::uint32_t);
    module_info.pCode = code.data();
    VkShaderModule module = VK_NULL_HANDLE;
    vk_check(vkCreateShaderModule(device, &module_info, nullptr, &module), label("vkCreateShaderModule").c_str());

    // The fallback 0 is never passed on: without a specialization the info pointer below stays
    // null and the program's own default applies. Passing 0 explicitly does override that default.
    const std::uint32_t constant = specialization.value_or(0);
    const VkSpecializationMapEntry map_entry{0, 0, sizeof(std::uint32_t)};
    const VkSpecializationInfo specialization_info{1, &map_entry, sizeof(std::uint32_t), &constant};
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = entry;
    pipeline_info.stage.pSpecializationInfo = specialization ? &specialization_info : nullptr;
    pipeline_info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The result is held rather than checked at once, so the module is destroyed even when
    // creation failed and the check throws.
    const VkResult created = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
    vkDestroyShaderModule(device, module, nullptr);  // transient: the pipeline no longer needs it
    vk_check(created, label("vkCreateComputePipelines").c_str());
    return pipeline;
}

ComputePipeline make_compute_pipeline(VkDevice device, const PipelineShape& shape, std::span<const std::uint32_t> code,
                                      const std::string& label_suffix, std::optional<std::uint32_t> specialization) {
    // Outside the try block because this call releases its own handles when it throws.
    ComputePipeline made = make_pipeline_layout(device, shape, label_suffix);
    try {
        made.pipeline = make_pipeline(device, made.layout, code, shape.entry, label_suffix, specialization);
        return made;
    } catch (...) {
        // Reached when the pipeline step throws; it frees the two layouts made above before
        // passing the error on.
        destroy_compute_pipeline(device, made);
        throw;
    }
}

// Accepts a partly built pipeline, which the failure paths above rely on. Resetting the struct
// makes a second call harmless. Vulkan requires that submitted work using the pipeline has
// finished first.
void destroy_compute_pipeline(VkDevice device, ComputePipeline& pipeline) noexcept {
    if (pipeline.pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline.pipeline, nullptr);
    if (pipeline.layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline.layout, nullptr);
    if (pipeline.set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, pipeline.set_layout, nullptr);
    pipeline = ComputePipeline{};
}

}  // namespace vorn::vulkan
