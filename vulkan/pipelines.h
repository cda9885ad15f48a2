#pragma once
// Compute pipelines made from SPIR-V files. Programs other than the caller's trace shader are found
// by fixed file names in the trace shader's directory and are used only when they are the programs this
// module was built with; the trace shader's interface is checked instead (vulkan/spirv_interface.h).
// No program reaches the driver before its check.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::vulkan {

// Larger files are not shader programs of this backend.
constexpr std::uint64_t kMaxSpirvBytes = std::uint64_t{64} << 20;
constexpr std::uint32_t kSpirvMagic = 0x07230203u;

// The whole file as SPIR-V words. Missing: "Vulkan shader not found: <path>"; not a regular file,
// empty, not a multiple of 4 bytes, larger than kMaxSpirvBytes or without the SPIR-V magic number:
// "Invalid SPIR-V shader: <path>"; a failed read: "Failed to read SPIR-V shader: <path>".
std::vector<std::uint32_t> read_spirv(const std::string& path);

// The program `file` of `directory`, read as read_spirv reads it and returned only when it is byte-equal
// to the program of that name this module was built with; otherwise runtime error "Vulkan shader
// differs from the program built with this module: <path>".
std::vector<std::uint32_t> read_built_spirv(const std::filesystem::path& directory, const std::string& file);

struct ComputePipeline {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::uint32_t bindings = 0;  // of the set layout, a structure at binding 0 included
    // The name of each binding, as the program declares it (vulkan/spirv_interface.h) or as the program's
    // binding numbers were made from (vulkan/backward_optical_bindings.h): a compute job binds its rows to
    // them by name; "" for a binding of the layout the program does not declare.
    std::shared_ptr<const std::vector<std::string>> names;
};

// The binding of the scene's acceleration structure in a program that traces rays; its storage buffers
// follow it. The programs read it from the generated structure_binding.glsl (VORN_STRUCTURE_BINDING).
inline constexpr std::uint32_t kStructureBinding = 0;

// Descriptor bindings 0..bindings-1 (kStructureBinding an acceleration structure when `traces_rays`,
// every other one a storage buffer) and an optional push-constant range at offset 0.
struct PipelineShape {
    const char* file;  // name inside the shader directory
    const char* entry;
    std::uint32_t bindings;  // 0 for a program of this build: its own declarations count them
    bool traces_rays;
    std::uint32_t push_constant_bytes;  // 0: no range
    const char* label;                  // the word in parentheses of every failure label
};

// The trace shader's workgroup: trace_closest dispatches one invocation per ray, 64 rays a group.
constexpr std::array<std::uint32_t, 3> kTraceWorkgroupSize{64, 1, 1};

// The workflow programs read from the trace shader's directory, each made once on first use.
enum class WorkflowPipeline : std::uint32_t {
    energy_balance,
    physiology,
    energy_balance_process,
    photosynthesis_process,
    sif_process,
    sif_source_assembly,
    microwave,
    turbid_leaf_rrt,
    turbid_radiation_assemble,
    turbid_physiology_assemble,
    turbid_energy_balance_assemble,
    joint_thermo_physiology,
    lidar,
    count,
};
// The shape of each workflow program, by WorkflowPipeline. Its push-constant size is the one figure the
// C++ block of a workflow is held to (static_assert against workflow_push_constant_bytes) and the
// program's GLSL block is checked against (the built programs' test reflects each one).
inline constexpr std::array<PipelineShape, static_cast<std::size_t>(WorkflowPipeline::count)> kWorkflowShapes{{
    {"energy_balance.spv", "main", 0, true, 72, "energy balance"},
    {"physiology.spv", "main", 0, false, 24, "physiology"},
    {"energy_balance_process.spv", "main", 0, false, 20, "energy balance process"},
    {"photosynthesis_process.spv", "main", 0, false, 24, "photosynthesis process"},
    {"sif_process.spv", "main", 0, false, 16, "SIF process"},
    {"sif_source_assembly.spv", "main", 0, false, 28, "SIF assembly"},
    {"microwave_wavefront.spv", "main", 0, true, 64, "microwave"},
    {"turbid_leaf_rrt.spv", "main", 0, true, 76, "turbid leaf rrt"},
    {"turbid_radiation_assemble.spv", "main", 0, false, 16, "turbid radiation assemble"},
    {"turbid_physiology_assemble.spv", "main", 0, false, 16, "turbid physiology assemble"},
    {"turbid_energy_balance_assemble.spv", "main", 0, false, 36, "turbid energy balance assemble"},
    {"joint_thermo_physiology.spv", "main", 0, false, 64, "joint thermo physiology"},
    {"lidar.spv", "main", 0, true, 84, "lidar"},
}};

const PipelineShape& workflow_pipeline_shape(WorkflowPipeline workflow);
constexpr std::uint32_t workflow_push_constant_bytes(WorkflowPipeline workflow) {
    return kWorkflowShapes[static_cast<std::size_t>(workflow)].push_constant_bytes;
}

// The backward-optical family: one layout, six band-capacity variants (4, 8, ..., 128 bands) of a
// plain and a Turbid entry point. The flux file: one layout, two pipelines (constant 0 = 0 and 1).
constexpr std::size_t kOpticalVariants = 6;
const PipelineShape& optical_pipeline_shape();
const PipelineShape& flux_pipeline_shape();
// "backward_optical_<C>.spv" of variant index 0..5; a larger index is an std::out_of_range.
std::string optical_pipeline_file(std::uint64_t variant);

// The directory of the trace shader, made absolute once so that later changes of the working
// directory do not move the workflow programs.
std::filesystem::path shader_directory_of(const std::string& trace_shader);

// Set layout and pipeline layout of `shape` (the pipeline handle stays null); a failed call is
// vk_check's error with `label_suffix` after the call's name.
ComputePipeline make_pipeline_layout(VkDevice device, const PipelineShape& shape, const std::string& label_suffix);
// The same with each call's result and name ("vkCreateDescriptorSetLayout", "vkCreatePipelineLayout")
// given to `check`, which throws the caller's error for a failure; on a throw nothing is left behind.
using LayoutCheck = std::function<void(VkResult, const char*)>;
ComputePipeline make_pipeline_layout(VkDevice device, const PipelineShape& shape, const LayoutCheck& check);
// Throws vorn::OutOfMemory (MemoryError) "<step> failed: out of memory (...)" when the address space left
// under RLIMIT_AS has less room than the driver's shader compiler may take: a compiler short of memory
// (lavapipe's) may use an allocation that failed. Every pipeline creation calls it first.
void require_compiler_room(const std::string& step);
// A transient shader module of `code` (a checked program) and one compute pipeline with `layout`;
// when `specialization` is given, constant 0 (four bytes) takes its value.
VkPipeline make_pipeline(VkDevice device, VkPipelineLayout layout, std::span<const std::uint32_t> code,
                         const char* entry, const std::string& label_suffix,
                         std::optional<std::uint32_t> specialization = std::nullopt);
// Set layout, pipeline layout, shader module (destroyed again) and pipeline. `label_suffix` is
// appended to every failure label. On failure nothing is left behind and the handles stay null.
ComputePipeline make_compute_pipeline(VkDevice device, const PipelineShape& shape, std::span<const std::uint32_t> code,
                                      const std::string& label_suffix,
                                      std::optional<std::uint32_t> specialization = std::nullopt);
void destroy_compute_pipeline(VkDevice device, ComputePipeline& pipeline) noexcept;

}  // namespace vorn::vulkan
