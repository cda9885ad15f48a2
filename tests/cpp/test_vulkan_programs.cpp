// SPIR-V files, workflow pipelines from the shader directory, and the scene manager's arithmetic that
// Python cannot reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/acceleration_structure.h"
#include "vulkan/context.h"
#include "vulkan/pipelines.h"
#include "vulkan/scene_manager.h"

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;

namespace {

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
    fs::path path = fs::temp_directory_path() / ("vorn_vk_programs_" + std::to_string(getpid()) + "_" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The compiled trace shader of this build: <build>/vorn_gpu_shaders beside <build>/tests/cpp.
fs::path built_trace_shader() {
    const fs::path exe = fs::canonical("/proc/self/exe");
    return exe.parent_path().parent_path().parent_path() / "vorn_gpu_shaders" / "trace_closest.spv";
}

}  // namespace

TEST(VulkanSpirv, FilesAreCheckedBeforeVulkanSeesThem) {
    TempDir dir;
    const auto p = [&](const char* name) { return (dir.path / name).string(); };
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::read_spirv(p("missing.spv")); }),
              "Vulkan shader not found: " + p("missing.spv"));
    write_bytes(p("empty.spv"), {});
    write_bytes(p("six.spv"), {0x03, 0x02, 0x23, 0x07, 0, 0});
    write_bytes(p("magic.spv"), {1, 2, 3, 4, 5, 6, 7, 8});
    fs::create_directories(p("folder.spv"));
    for (const char* name : {"empty.spv", "six.spv", "magic.spv", "folder.spv"}) {
        EXPECT_EQ(message_of<std::runtime_error>([&] { vk::read_spirv(p(name)); }), "Invalid SPIR-V shader: " + p(name))
            << name;
    }
    {
        std::ofstream big(p("big.spv"), std::ios::binary);
        const std::uint32_t magic = vk::kSpirvMagic;
        big.write(reinterpret_cast<const char*>(&magic), 4);
        big.seekp(static_cast<std::streamoff>(vk::kMaxSpirvBytes));
        big.write(reinterpret_cast<const char*>(&magic), 4);
    }
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::read_spirv(p("big.spv")); }), "Invalid SPIR-V shader: " + p("big.spv"));
    write_bytes(p("good.spv"), {0x03, 0x02, 0x23, 0x07, 9, 0, 0, 0});
    EXPECT_EQ(vk::read_spirv(p("good.spv")), (std::vector<std::uint32_t>{vk::kSpirvMagic, 9}));
}

TEST(VulkanSpirv, ShaderDirectoryIsResolvedOnce) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    const fs::path resolved = vk::shader_directory_of("programs/trace.spv");
    fs::current_path(before);
    EXPECT_EQ(resolved, dir.path / "programs");
}

TEST(VulkanPrograms, WorkflowPipelineNeedsItsFileAndIsMadeOnce) {
    TempDir dir;
    vk::VulkanContext context(0);
    vk::VulkanSceneManager scene(context, (dir.path / "trace_closest.spv").string());
    const std::string file = (dir.path / "energy_balance.spv").string();
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene.workflow_pipeline(vk::WorkflowPipeline::energy_balance); }),
              "Vulkan shader not found: " + file);
    write_bytes(file, {0x03, 0x02, 0x23});
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene.workflow_pipeline(vk::WorkflowPipeline::energy_balance); }),
              "Invalid SPIR-V shader: " + file);

    // Any program whose interface fits the workflow's layout is accepted, once the file is there.
    const fs::path trace = built_trace_shader();
    ASSERT_TRUE(fs::is_regular_file(trace)) << trace;
    fs::copy_file(trace, file, fs::copy_options::overwrite_existing);
    const VkPipeline made = scene.workflow_pipeline(vk::WorkflowPipeline::energy_balance).pipeline;
    EXPECT_NE(made, VK_NULL_HANDLE);
    fs::remove(file);
    EXPECT_EQ(scene.workflow_pipeline(vk::WorkflowPipeline::energy_balance).pipeline, made);
}

TEST(VulkanPrograms, WorkflowShapesFollowTheProgramTable) {
    const auto& lidar = vk::workflow_pipeline_shape(vk::WorkflowPipeline::lidar);
    EXPECT_STREQ(lidar.file, "lidar.spv");
    EXPECT_EQ(lidar.bindings, 17u);
    EXPECT_TRUE(lidar.traces_rays);
    EXPECT_EQ(lidar.push_constant_bytes, 60u);
    const auto& joint = vk::workflow_pipeline_shape(vk::WorkflowPipeline::joint_thermo_physiology);
    EXPECT_EQ(joint.bindings, 38u);
    EXPECT_FALSE(joint.traces_rays);
}

TEST(VulkanInstances, NormalMatrixIsTheInverseTranspose) {
    const float shear[12] = {1, 1, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7};
    const auto m = vk::instance_normal_matrix(shear);
    const std::array<float, 12> expected{1, 0, 0, 0, -1, 1, 0, 0, 0, 0, 1, 0};
    for (std::size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(m[i], expected[i]) << i;

    const std::string singular = "Vulkan: instance transform has a singular linear component";
    const float zero_row[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::instance_normal_matrix(zero_row); }), singular);
    const float tiny = std::ldexp(1.0f, -23);
    const float at_limit[12] = {tiny, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::instance_normal_matrix(at_limit); }), singular);
    const float above[12] = {2 * tiny, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_NO_THROW(vk::instance_normal_matrix(above));
}

TEST(VulkanInstances, TopLevelIdsHold24Bits) {
    EXPECT_NO_THROW(vk::check_traced_instance_count(16777216));
    EXPECT_THROW(vk::check_traced_instance_count(16777217), std::overflow_error);
}

TEST(VulkanTrace, BatchesStayInsideDispatchAndRangeLimits) {
    // lavapipe: 128 MiB per storage range, 65535 workgroups of 64 rays
    EXPECT_EQ(vk::trace_batch_rays(134217728, 65535), 65535u * 64u);
    EXPECT_EQ(vk::trace_batch_rays(1u << 20, 65535), (1u << 20) / 32);
    EXPECT_THROW(vk::trace_batch_rays(16, 65535), std::runtime_error);
}

TEST(VulkanPrograms, OpticalAndFluxFamiliesReadTheirFiles) {
    TempDir dir;
    vk::VulkanContext context(0);
    vk::VulkanSceneManager scene(context, (dir.path / "trace_closest.spv").string());
    EXPECT_EQ(vk::optical_pipeline_file(0), "backward_optical_4.spv");
    EXPECT_EQ(vk::optical_pipeline_file(5), "backward_optical_128.spv");
    EXPECT_EQ(message_of<std::out_of_range>([&] { scene.optical_pipeline(6, false); }),
              "Vulkan optical pipeline index is invalid");
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene.optical_pipeline(3, true); }),
              "Vulkan shader not found: " + (dir.path / "backward_optical_32.spv").string());
    EXPECT_NE(scene.optical_pipeline_layout(), VK_NULL_HANDLE);  // the shared layout is made once
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene.flux_pipelines(); }),
              "Vulkan shader not found: " + (dir.path / "forward_flux.spv").string());
}
