// SPIR-V files, the trace shader's interface check, workflow pipelines from the shader directory, the
// table of built programs, and the scene manager's arithmetic that Python cannot reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spirv-tools/libspirv.h>

#include "module/built_programs.h"
#include "module/sha256.h"
#include "resident/joint_thermo_physiology_bindings.h"
#include "resident/turbid_energy_balance_assemble_bindings.h"
#include "resident/turbid_field_assemble_bindings.h"
#include "resident/turbid_field_lookup_bindings.h"
#include "resident/turbid_observation_source_bindings.h"
#include "resident/turbid_physiology_assemble_bindings.h"
#include "resident/turbid_sampling_bindings.h"
#include "resident/turbid_state_kernel_bindings.h"
#include "vulkan/acceleration_structure.h"
#include "vulkan/backward_optical_bindings.h"
#include "vulkan/energy_balance_bindings.h"
#include "vulkan/energy_balance_process_bindings.h"
#include "vulkan/forward_flux_bindings.h"
#include "vulkan/microwave_wavefront_bindings.h"
#include "vulkan/photosynthesis_process_bindings.h"
#include "vulkan/physiology_bindings.h"
#include "vulkan/sif_process_bindings.h"
#include "vulkan/sif_source_assembly_bindings.h"
#include "vulkan/trace_closest_bindings.h"
#include "vulkan/turbid_leaf_rrt_bindings.h"
#include "vulkan/turbid_radiation_assemble_bindings.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_lidar_bindings.h"
#include "vulkan/pipelines.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/spirv_interface.h"

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;

namespace {

// Returns the message of an E, or of a type derived from it, thrown by f. An exception of another
// type passes through and fails the test, so comparing the text also checks the type. The marker
// text at the end stands for a call that threw nothing.
template <typename E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

struct TempDir {
    // The process id keeps test processes running side by side apart, and the object's address
    // does the same for two directories alive in one process.
    fs::path path = fs::temp_directory_path() / ("vorn_vk_programs_" + std::to_string(getpid()) + "_" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        // The overload with an error code does not throw, so a failed removal cannot end the
        // process from inside a destructor.
        std::error_code error;
        fs::remove_all(path, error);
    }
};

// Replaces any earlier file. The temporary stream closes at the end of the statement, so the bytes
// are in the file before the caller's next line reads it. An empty vector leaves an empty file.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The directories of this build's programs: <build>/vorn_gpu_shaders and <build>/vorn_gpu_ptx beside
// <build>/tests/cpp.
fs::path build_dir() { return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path(); }
// Found from the running executable and not from the working directory, so the tests can be
// started from anywhere.
fs::path built_shader(const char* name) { return build_dir() / "vorn_gpu_shaders" / name; }

// Reads raw bytes without skipping whitespace. A file that cannot be opened gives an empty vector,
// not an error.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A minimal trace program in SPIR-V assembly: binding 0 the scene, 1 and 2 storage buffers, a 4-byte
// push block, 64 x 1 x 1 invocations.
const std::string kTraceProgram = R"(
               OpCapability Shader
               OpCapability RayQueryKHR
               OpExtension "SPV_KHR_ray_query"
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main" %push %rays %hits %scene
               OpExecutionMode %main LocalSize 64 1 1
               OpDecorate %Push Block
               OpMemberDecorate %Push 0 Offset 0
               OpDecorate %Buffer Block
               OpMemberDecorate %Buffer 0 Offset 0
               OpDecorate %words ArrayStride 4
               OpDecorate %scene DescriptorSet 0
               OpDecorate %scene Binding 0
               OpDecorate %rays DescriptorSet 0
               OpDecorate %rays Binding 1
               OpDecorate %hits DescriptorSet 0
               OpDecorate %hits Binding 2
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
       %uint = OpTypeInt 32 0
      %words = OpTypeRuntimeArray %uint
     %Buffer = OpTypeStruct %words
   %p_buffer = OpTypePointer StorageBuffer %Buffer
       %rays = OpVariable %p_buffer StorageBuffer
       %hits = OpVariable %p_buffer StorageBuffer
       %Push = OpTypeStruct %uint
     %p_push = OpTypePointer PushConstant %Push
       %push = OpVariable %p_push PushConstant
        %tlas = OpTypeAccelerationStructureKHR
     %p_tlas = OpTypePointer UniformConstant %tlas
      %scene = OpVariable %p_tlas UniformConstant
       %main = OpFunction %void None %fn
      %entry = OpLabel
               OpReturn
               OpFunctionEnd
)";

// Changes only the first match. If the pattern is absent the test fails, so an edit that no longer
// matches the assembly text cannot pass unnoticed; keep the patterns in step with kTraceProgram.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Turns assembly into SPIR-V words. The assembler checks syntax but not the validation rules,
// which is what lets the tests build programs that break them.
std::vector<std::uint32_t> assembled(const std::string& text) {
    const spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
    // This and the diagnostic may stay null, and the library's destroy calls below accept that, so
    // success and failure share one clean-up path.
    spv_binary binary = nullptr;
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result = spvTextToBinary(context, text.data(), text.size(), &binary, &diagnostic);
    EXPECT_EQ(result, SPV_SUCCESS) << (diagnostic != nullptr ? diagnostic->error : "");
    std::vector<std::uint32_t> words;
    // The words are copied out because the library's buffer is freed just below.
    if (result == SPV_SUCCESS) words.assign(binary->code, binary->code + binary->wordCount);
    spvBinaryDestroy(binary);
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
    return words;
}

// Describes what kTraceProgram offers: entry point main, three bindings of which the first is the
// acceleration structure, and 4 push-constant bytes. There is no file name, since the words are
// handed over directly.
const vk::PipelineShape kTraceShape{nullptr, "main", 3, true, 4, ""};

// Returns the checker's message for these words, or the marker for no exception. The name t.spv is
// only a label that shows up in the messages.
std::string interface_error(const std::vector<std::uint32_t>& words) {
    return message_of<std::runtime_error>(
        [&] { vk::check_program_interface(words, kTraceShape, vk::kTraceWorkgroupSize, "t.spv"); });
}

}  // namespace

TEST(VulkanSpirv, FilesAreCheckedBeforeVulkanSeesThem) {
    TempDir dir;
    const auto p = [&](const char* name) { return (dir.path / name).string(); };
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::read_spirv(p("missing.spv")); }),
              "Vulkan shader not found: " + p("missing.spv"));
    // Four ways to be unusable, each giving the same message: no content, a length that is not
    // whole words, a wrong first word, and a folder in place of a file.
    write_bytes(p("empty.spv"), {});
    // The first four bytes are the SPIR-V magic number in little-endian order, so only the length
    // of six bytes is wrong.
    write_bytes(p("six.spv"), {0x03, 0x02, 0x23, 0x07, 0, 0});
    // Eight bytes make two whole words, so only the magic number is wrong.
    write_bytes(p("magic.spv"), {1, 2, 3, 4, 5, 6, 7, 8});
    fs::create_directories(p("folder.spv"));
    for (const char* name : {"empty.spv", "six.spv", "magic.spv", "folder.spv"}) {
        EXPECT_EQ(message_of<std::runtime_error>([&] { vk::read_spirv(p(name)); }), "Invalid SPIR-V shader: " + p(name))
            << name;
    }
    {
        // Seeking to the limit and writing one word there makes a file four bytes over it without
        // writing out everything between. The inner scope closes the stream before the file is
        // read.
        std::ofstream big(p("big.spv"), std::ios::binary);
        const std::uint32_t magic = vk::kSpirvMagic;
        big.write(reinterpret_cast<const char*>(&magic), 4);
        big.seekp(static_cast<std::streamoff>(vk::kMaxSpirvBytes));
        big.write(reinterpret_cast<const char*>(&magic), 4);
    }
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::read_spirv(p("big.spv")); }), "Invalid SPIR-V shader: " + p("big.spv"));
    // Two words are too few for a real SPIR-V header, yet the reader accepts them: it checks size
    // and magic number and leaves the contents to the interface check.
    write_bytes(p("good.spv"), {0x03, 0x02, 0x23, 0x07, 9, 0, 0, 0});
    EXPECT_EQ(vk::read_spirv(p("good.spv")), (std::vector<std::uint32_t>{vk::kSpirvMagic, 9}));
}

TEST(VulkanSpirv, ShaderDirectoryIsResolvedOnce) {
    TempDir dir;
    const fs::path before = fs::current_path();
    // The relative path is resolved while this directory is current. The old directory is restored
    // before the comparison, so the result must be absolute to match, and later tests run where
    // they expect to.
    fs::current_path(dir.path);
    const fs::path resolved = vk::shader_directory_of("programs/trace.spv");
    fs::current_path(before);
    EXPECT_EQ(resolved, dir.path / "programs");
}

TEST(VulkanSpirv, TraceProgramInterfaceIsCheckedBeforeTheDriver) {
    // The unedited program must pass first; otherwise the failures below could not be put down to
    // their edits.
    EXPECT_EQ(interface_error(assembled(kTraceProgram)), "<no exception>");
    const std::string misfit = "Vulkan shader does not fit its pipeline: t.spv (";
    using Edits = std::vector<std::pair<std::string, std::string>>;
    // Each case pairs edits with the end of the expected message. The 32 x 2 x 1 group also holds
    // 64 invocations, so the check has to compare the shape and not the product. Moving hits onto
    // binding 1 leaves binding 2 undeclared. The push-block case needs two edits, because the
    // added member needs an offset of its own.
    const std::vector<std::pair<Edits, std::string>> cases = {
        {{{"LocalSize 64 1 1", "LocalSize 32 2 1"}}, "workgroup size is not 64 x 1 x 1)"},
        {{{"\"main\" %push", "\"trace\" %push"}}, "no GLCompute entry point \"main\")"},
        {{{"OpCapability RayQueryKHR", "OpCapability RayQueryKHR\nOpCapability Int64"}},
         "capability 11 is not enabled on the device)"},
        {{{"%hits Binding 2", "%hits Binding 3"}}, "set 0 binding 3 is not among the pipeline's bindings (set 0, 0 to 2))"},
        {{{"%hits DescriptorSet 0", "%hits DescriptorSet 1"}},
         "set 1 binding 2 is not among the pipeline's bindings (set 0, 0 to 2))"},
        {{{"%scene Binding 0", "%scene Binding 1"}}, "binding 1 is not a storage buffer)"},
        {{{"%rays Binding 1", "%rays Binding 0"}}, "binding 0 is not an acceleration structure)"},
        {{{"%hits Binding 2", "%hits Binding 1"}}, "binding 2 of the pipeline is not declared)"},
        {{{"%Push = OpTypeStruct %uint", "%Push = OpTypeStruct %uint %uint"},
          {"OpMemberDecorate %Push 0 Offset 0", "OpMemberDecorate %Push 0 Offset 0\nOpMemberDecorate %Push 1 Offset 4"}},
         "push-constant block of 8 bytes, the pipeline has 4)"},
    };
    for (const auto& [edits, expected] : cases) {
        std::string text = kTraceProgram;
        // Later edits work on the text left by earlier ones, so their order matters when two touch
        // the same place.
        for (const auto& [from, to] : edits) text = replaced(text, from, to);
        EXPECT_EQ(interface_error(assembled(text)), misfit + expected) << edits[0].second;
    }

    // Not valid SPIR-V for the device: the validator's verdict, or a header no validator should parse.
    const std::string invalid = "Invalid SPIR-V shader: t.spv";
    // Without its offset the text still assembles, but Vulkan requires one on the members of a
    // push block. The message then carries no reason in brackets, unlike a valid program that does
    // not fit.
    EXPECT_EQ(interface_error(assembled(replaced(kTraceProgram, "OpMemberDecorate %Push 0 Offset 0\n", ""))), invalid);
    std::vector<std::uint32_t> words = assembled(kTraceProgram);
    std::vector<std::uint32_t> garbage = words;
    // The five header words stay intact and only the body is scrambled, so the refusal comes from
    // the contents and not from the header.
    for (std::size_t i = 5; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint32_t>(i * 2654435761u);
    EXPECT_EQ(interface_error(garbage), invalid);
    // Pairs of header word and value. Word 1 is the version, here 1.6 and 2.0, both above the 1.5
    // that Vulkan 1.2 takes; word 3 is the id bound, once too large and once zero; word 4 is
    // reserved and must be zero.
    for (const auto& [index, value] : std::vector<std::pair<std::size_t, std::uint32_t>>{
             {1, 0x00010600u}, {1, 0x00020000u}, {3, 0x00400000u}, {3, 0u}, {4, 1u}}) {
        std::vector<std::uint32_t> header = words;
        header[index] = value;
        EXPECT_EQ(interface_error(header), invalid) << index << " " << value;
    }
    // Four words, one short of the header, so a check that read the fifth word without looking at
    // the length would run past the end.
    EXPECT_EQ(interface_error({vk::kSpirvMagic, 0x00010500u, 0, 10}), invalid);
}

TEST(VulkanSpirv, OnlyTheBuiltTraceProgramOfTheInstalledOnesFitsTheTracePipeline) {
    for (const auto& entry : fs::directory_iterator(build_dir() / "vorn_gpu_shaders")) {
        if (entry.path().extension() != ".spv") continue;
        const std::string name = entry.path().filename().string();
        // The programs all go through the same trace shape under the label t.spv; the real name
        // appears only in the test's own output.
        const std::string error = interface_error(vk::read_spirv(entry.path().string()));
        if (name == "trace_closest.spv") {
            EXPECT_EQ(error, "<no exception>");
        } else {
            // A search that may match only at position 0 is a prefix test. The reason is left
            // open, as programs misfit in different ways, but the prefix shows that the program
            // was valid and merely the wrong one.
            EXPECT_EQ(error.rfind("Vulkan shader does not fit its pipeline: t.spv (", 0), 0u) << name << ": " << error;
        }
    }
}

TEST(VulkanPrograms, BuiltProgramTableHoldsEveryInstalledProgramWithItsDigest) {
    std::size_t files = 0;
    for (const char* folder : {"vorn_gpu_shaders", "vorn_gpu_ptx"}) {
        // A build may lack one of the folders, and it then adds nothing to the count.
        if (!fs::is_directory(build_dir() / folder)) continue;
        for (const auto& entry : fs::directory_iterator(build_dir() / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".spv" && extension != ".ptx") continue;
            ++files;
            const std::string name = entry.path().filename().string();
            // The digest compiled into the module is compared with one taken from the file now on
            // disk.
            EXPECT_EQ(vorn::built_program_digest(name), vorn::sha256_hex(file_bytes(entry.path()))) << name;
        }
    }
    // The loop shows that each file has its entry. Equal counts then rule out the reverse, an
    // entry left in the table without a file.
    EXPECT_EQ(vorn::built_programs().size(), files);
    // An unknown name gives an empty digest, and asking about it with empty contents must still
    // say no.
    EXPECT_TRUE(vorn::built_program_digest("no_such_program.spv").empty());
    EXPECT_FALSE(vorn::is_built_program("no_such_program.spv", {}));
}

TEST(VulkanPrograms, WorkflowPipelineNeedsItsBuiltFileAndIsMadeOnce) {
    TempDir dir;
    vk::VulkanContext context(0);
    // The trace program named here does not exist, and construction does not mind. Its folder is
    // where the workflow programs are looked up.
    vk::VulkanSceneManager scene(context, (dir.path / "trace_closest.spv").string());
    const std::string file = (dir.path / "energy_balance.spv").string();
    // Asks for the same pipeline on every call. A refusal is not remembered, so each new state of
    // the file is examined afresh.
    const auto error = [&] {
        return message_of<std::runtime_error>([&] { scene.workflow_pipeline(vk::WorkflowPipeline::energy_balance, vk::kEnergyBalanceBindings); });
    };
    EXPECT_EQ(error(), "Vulkan shader not found: " + file);
    write_bytes(file, {0x03, 0x02, 0x23});
    EXPECT_EQ(error(), "Invalid SPIR-V shader: " + file);

    // Another program, even one whose interface would fit, is not the program the workflow expects.
    fs::copy_file(built_shader("trace_closest.spv"), file, fs::copy_options::overwrite_existing);
    EXPECT_EQ(error(), "Vulkan shader differs from the program built with this module: " + file);
    std::vector<std::uint8_t> edited = file_bytes(built_shader("energy_balance.spv"));
    // One flipped bit keeps the size and most likely the header as they were, so it takes the
    // digest to tell this file from the built one.
    edited[edited.size() / 2] ^= 1;
    write_bytes(file, edited);
    EXPECT_EQ(error(), "Vulkan shader differs from the program built with this module: " + file);

    fs::copy_file(built_shader("energy_balance.spv"), file, fs::copy_options::overwrite_existing);
    // After the refusals above, the genuine file is accepted by the same scene manager.
    const VkPipeline made = scene.workflow_pipeline(vk::WorkflowPipeline::energy_balance, vk::kEnergyBalanceBindings).pipeline;
    EXPECT_NE(made, VK_NULL_HANDLE);
    // With the file gone, a second request can succeed only from the pipeline already made, and
    // the equal handle confirms it.
    fs::remove(file);
    EXPECT_EQ(scene.workflow_pipeline(vk::WorkflowPipeline::energy_balance, vk::kEnergyBalanceBindings).pipeline, made);
}

TEST(VulkanPrograms, WorkflowShapesFollowTheProgramTable) {
    const auto& lidar = vk::workflow_pipeline_shape(vk::WorkflowPipeline::lidar);
    EXPECT_STREQ(lidar.file, "lidar.spv");
    EXPECT_TRUE(lidar.traces_rays);
    EXPECT_EQ(lidar.push_constant_bytes, 84u);
    const auto& joint = vk::workflow_pipeline_shape(vk::WorkflowPipeline::joint_thermo_physiology);
    EXPECT_FALSE(joint.traces_rays);
}

// The push-constant size of a workflow is written once, in its shape: the C++ blocks are held to it at
// compile time and each built program's GLSL block must be exactly that size (a larger one would read
// past the range, a smaller one means the two blocks differ); the flux and backward programs push none.
TEST(VulkanPrograms, EveryProgramPushBlockIsItsShapeSize) {
    // The last enumerator is the number of workflows, so a workflow added before it is covered
    // without a change here.
    for (std::uint32_t w = 0; w < static_cast<std::uint32_t>(vk::WorkflowPipeline::count); ++w) {
        const auto& shape = vk::workflow_pipeline_shape(static_cast<vk::WorkflowPipeline>(w));
        const auto bytes = vk::push_constant_bytes(vk::read_spirv(built_shader(shape.file).string()));
        // Stops the test when the block size cannot be read, since the next line dereferences the
        // optional.
        ASSERT_TRUE(bytes.has_value()) << shape.file;
        EXPECT_EQ(*bytes, shape.push_constant_bytes) << shape.file;
    }
    for (const char* file : {"forward_flux.spv", "backward_optical_4.spv"}) {
        // This compares with an optional that holds zero: a program without a push block reports 0
        // bytes, while an empty optional would fail here.
        EXPECT_EQ(vk::push_constant_bytes(vk::read_spirv(built_shader(file).string())), 0u) << file;
    }
}

// The bindings a program of the build declares are read from the program: their count, and the names a
// job binds its rows by (the structure's own, a buffer's block name), with gaps left unnamed.
TEST(VulkanPrograms, ProgramBindingsAreReadFromTheProgram) {
    const vk::ProgramBindings lidar = vk::program_bindings(vk::read_spirv(built_shader("lidar.spv").string()));
    EXPECT_EQ(lidar.count, 18u);
    // A fatal check, because the lines below index into the names.
    ASSERT_EQ(lidar.names.size(), 18u);
    EXPECT_EQ(lidar.names[0], "scene");
    EXPECT_EQ(lidar.names[6], "Placements");
    EXPECT_EQ(lidar.names[8], "VornSpectralTable");
    EXPECT_EQ(lidar.names[13], "Waveform");
    const auto joint = vk::program_bindings(vk::read_spirv(built_shader("joint_thermo_physiology.spv").string()));
    EXPECT_EQ(joint.count, 38u);
    // Linking the two entry points merged blocks of one layout: the bindings are known by number only.
    const auto optical = vk::program_bindings(vk::read_spirv(built_shader("backward_optical_4.spv").string()));
    // The count is still right although the names are empty, so code that looks up bindings by
    // name must first check that there are any.
    EXPECT_EQ(optical.count, 32u);
    EXPECT_TRUE(optical.names.empty());
}

namespace {

// The programs of the build with a C++ list of their bindings: the jobs take their binding numbers from it.
struct Listed {
    const char* file;
    // A view of a list defined in a bindings header; nothing is copied.
    std::span<const std::string_view> list;
    // True when binding 0 is the acceleration structure, which the list leaves out; list entry i
    // is then binding i + 1.
    bool traced;
};
// A new program in the build needs a row here, or EveryInstalledProgramFollowsAList fails on its
// name and on the count.
const Listed kListedPrograms[] = {
    {"turbid_leaf_rrt.spv", vk::kTurbidLeafRrtBindings, true},
    {"sif_source_assembly.spv", vk::kSifSourceAssemblyBindings, false},
    {"microwave_wavefront.spv", vk::kMicrowaveWavefrontBindings, true},
    {"lidar.spv", vk::kLidarBindings, true},
    {"trace_closest.spv", vk::kTraceClosestBindings, true},
    {"energy_balance.spv", vk::kEnergyBalanceBindings, true},
    {"energy_balance_process.spv", vk::kEnergyBalanceProcessBindings, false},
    {"forward_flux.spv", vk::kForwardFluxBindings, true},
    {"photosynthesis_process.spv", vk::kPhotosynthesisProcessBindings, false},
    {"physiology.spv", vk::kPhysiologyBindings, false},
    {"sif_process.spv", vk::kSifProcessBindings, false},
    {"turbid_radiation_assemble.spv", vk::kTurbidRadiationAssembleBindings, false},
    {"joint_thermo_physiology.spv", vk::kJointThermoPhysiologyBindings, false},
    {"turbid_energy_balance_assemble.spv", vk::kTurbidEnergyBalanceAssembleBindings, false},
    {"turbid_field_assemble.spv", vk::kTurbidFieldAssembleBindings, false},
    {"turbid_field_lookup.spv", vk::kTurbidFieldLookupBindings, false},
    {"turbid_observation_source.spv", vk::kTurbidObservationSourceBindings, false},
    {"turbid_physiology_assemble.spv", vk::kTurbidPhysiologyAssembleBindings, false},
    {"turbid_sampling.spv", vk::kTurbidSamplingBindings, false},
    {"turbid_state.spv", vk::kTurbidStateBindings, false}};

}  // namespace

// Every listed program declares the list's blocks at the list's numbers and nothing else: after the
// structure when it traces rays, from 0 otherwise; so the names a job binds by are the list's. The trace
// shader writes its numbers in its own source, which a caller compiles on its own; the others take them
// from the list.
TEST(VulkanPrograms, ListedProgramsDeclareTheirListAtItsNumbers) {
    for (const Listed& program : kListedPrograms) {
        const std::vector<std::uint32_t> words = vk::read_spirv(built_shader(program.file).string());
        const vk::ProgramBindings declared = vk::program_bindings(words);
        const std::size_t first = program.traced ? 1 : 0;
        // For lidar.spv the 18 declared bindings are the structure plus 17 list entries. Both size
        // checks are fatal because the slice below starts at first and must stay inside the names.
        ASSERT_EQ(declared.count, program.list.size() + first) << program.file;
        ASSERT_EQ(declared.names.size(), declared.count) << program.file;
        EXPECT_EQ(std::vector<std::string>(declared.names.begin() + first, declared.names.end()),
                  std::vector<std::string>(program.list.begin(), program.list.end()))
            << program.file;
        // The function used by the jobs must agree with the direct reading above; for a tracing
        // program its names include the structure at the front.
        const auto names = vk::listed_binding_names(words, program.file, program.list, program.traced);
        EXPECT_EQ(names->size(), declared.count) << program.file;
        if (program.traced) {
            EXPECT_EQ(names->front(), "scene") << program.file;
        }
    }
    // a program held to a list it does not declare is refused by name
    EXPECT_EQ(message_of<std::logic_error>([] {
                  // The file and the tracing flag are right and only the list belongs to another
                  // program. The type is logic_error, unlike the runtime_error for unusable shader
                  // files.
                  vk::listed_binding_names(vk::read_spirv(built_shader("lidar.spv").string()), "lidar.spv",
                                           vk::kMicrowaveWavefrontBindings, true);
              }),
              "Vulkan program lidar.spv declares bindings other than its list");
}

// Every program of the build is held to a list: a listed one to its own; the backward-optical programs,
// whose linking merges their blocks' names, to the backward list, past which they may declare no binding.
TEST(VulkanPrograms, EveryInstalledProgramFollowsAList) {
    int listed = 0;
    int optical = 0;
    for (const auto& entry : fs::directory_iterator(build_dir() / "vorn_gpu_shaders")) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".spv") continue;
        if (file.rfind("backward_optical_", 0) == 0) {
            const std::vector<std::uint32_t> words = vk::read_spirv(entry.path().string());
            // An upper bound and not an equality: a variant may declare fewer bindings than the
            // backward list, but none beyond its end.
            EXPECT_LE(vk::program_bindings(words).count, vk::backward_binding_names().size()) << file;
            ++optical;
            continue;
        }
        const bool has_list = std::any_of(std::begin(kListedPrograms), std::end(kListedPrograms),
                                          [&](const Listed& p) { return file == p.file; });
        EXPECT_TRUE(has_list) << file;
        ++listed;
    }
    // One program for each index from 0 to 5 that optical_pipeline_file accepts.
    EXPECT_EQ(optical, 6);
    // File names are unique within the folder and each was found in the table, so equal counts
    // mean that no row lacks its file.
    EXPECT_EQ(listed, static_cast<int>(std::size(kListedPrograms)));
}

TEST(VulkanInstances, NormalMatrixIsTheInverseTranspose) {
    // Three rows of four, with the translation 5, 6, 7 in the last column. The linear part maps x
    // to x + y; its inverse has -1 in row 0, column 1, and transposing moves that to row 1, column
    // 0, which is entry 4. The translation drops out, as normals are directions.
    const float shear[12] = {1, 1, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7};
    const auto m = vk::instance_normal_matrix(shear);
    const std::array<float, 12> expected{1, 0, 0, 0, -1, 1, 0, 0, 0, 0, 1, 0};
    for (std::size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(m[i], expected[i]) << i;

    const std::string singular = "Vulkan: instance transform has a singular linear component";
    // The middle row is zero, so the linear part flattens y and has no inverse.
    const float zero_row[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::instance_normal_matrix(zero_row); }), singular);
    // Here the linear part has determinant 2^-23, the float epsilon, and is still refused; the
    // matrix below with twice that is accepted, so the limit itself counts as singular.
    const float tiny = std::ldexp(1.0f, -23);
    const float at_limit[12] = {tiny, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::instance_normal_matrix(at_limit); }), singular);
    const float above[12] = {2 * tiny, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_NO_THROW(vk::instance_normal_matrix(above));
}

TEST(VulkanInstances, TopLevelIdsHold24Bits) {
    // 2^24 instances use the ids 0 to 16777215, which just fit 24 bits. One more would need the id
    // 2^24 and could not be told apart from a smaller one.
    EXPECT_NO_THROW(vk::check_traced_instance_count(16777216));
    EXPECT_THROW(vk::check_traced_instance_count(16777217), std::overflow_error);
}

TEST(VulkanTrace, BatchesStayInsideDispatchAndRangeLimits) {
    // lavapipe: 128 MiB per storage range, 65535 workgroups of 64 rays
    EXPECT_EQ(vk::trace_batch_rays(134217728, 65535), 65535u * 64u);
    // Now the range decides: 1 MiB holds 32768 rays, which need just 512 workgroups.
    EXPECT_EQ(vk::trace_batch_rays(1u << 20, 65535), (1u << 20) / 32);
    // Sixteen bytes cannot hold one ray. A batch size of zero would let a caller loop without
    // progress, so this throws instead.
    EXPECT_THROW(vk::trace_batch_rays(16, 65535), std::runtime_error);
}

TEST(VulkanPrograms, OpticalAndFluxFamiliesReadTheirFiles) {
    TempDir dir;
    vk::VulkanContext context(0);
    vk::VulkanSceneManager scene(context, (dir.path / "trace_closest.spv").string());
    // The index picks the program by its number, from 4 at index 0 through 32 at index 3 to 128 at
    // index 5.
    EXPECT_EQ(vk::optical_pipeline_file(0), "backward_optical_4.spv");
    EXPECT_EQ(vk::optical_pipeline_file(5), "backward_optical_128.spv");
    // The first index past the table. The exception type differs from that of a missing file, so
    // the range is checked before a path is opened.
    EXPECT_EQ(message_of<std::out_of_range>([&] { scene.optical_pipeline(6, false); }),
              "Vulkan optical pipeline index is invalid");
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene.optical_pipeline(3, true); }),
              "Vulkan shader not found: " + (dir.path / "backward_optical_32.spv").string());
    // A refused program leaves no Vulkan object behind: the shared layout waits for a program that passes.
    EXPECT_EQ(scene.optical_pipeline_layout(), VK_NULL_HANDLE);
    // Only this one variant is copied: a pipeline reads its own file and does not need the others
    // to be present.
    fs::copy_file(built_shader("backward_optical_32.spv"), dir.path / "backward_optical_32.spv");
    EXPECT_NE(scene.optical_pipeline(3, true).pipeline, VK_NULL_HANDLE);
    EXPECT_NE(scene.optical_pipeline_layout(), VK_NULL_HANDLE);
    // The flux program is looked up in the same folder, and having built an optical pipeline does
    // not stand in for its file.
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene.flux_pipeline(false); }),
              "Vulkan shader not found: " + (dir.path / "forward_flux.spv").string());
}
