// The binding table of a compute job: rows bound to the program's bindings by name, buffers the job
// makes from host data, and the refusals of a table it cannot bind.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "vulkan/buffer.h"
#include "vulkan/compute_job.h"
#include "vulkan/pipelines.h"
#include "resident/turbid_physiology_assemble_bindings.h"

namespace vk = vorn::vulkan;
using vorn_test::message_of;

namespace {

class ComputeJobTable : public vorn_test::VulkanSceneTest {
protected:
    vk::Buffer buffer(std::uint64_t bytes) {
        return vk::Buffer(context_.get(), bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
    }
    // Seven storage bindings, named by the program.
    const vk::ComputePipeline& program() {
        return scene_->workflow_pipeline(vk::WorkflowPipeline::turbid_physiology_assemble,
                                         vk::kTurbidPhysiologyAssembleBindings);
    }
    // The program's rows, in an order of their own: the job finds each binding by its name.
    std::vector<vk::JobBinding> table(const vk::Buffer& caller, const std::vector<float>& values) {
        return {vk::bind("State", caller, 16),   vk::upload("Source", values), vk::zeros("Convergence", 8),
                vk::bind("Owners", caller, 16),  vk::bind("Co2", caller, 16),  vk::bind("Humidity", caller, 16),
                vk::bind("VornOwnerOffsets", caller)};
    }
};

TEST_F(ComputeJobTable, RowsAreFoundByNameAndMadeBuffersHoldTheirData) {
    vk::Buffer caller = buffer(64);
    const std::vector<float> values{1.0f, 2.0f, 3.0f};
    std::vector<vk::JobBinding> rows = table(caller, values);
    vk::ComputeJob job(*context_, program(), "test", rows);
    EXPECT_EQ(&job.buffer("VornOwnerOffsets"), &caller);
    EXPECT_EQ(job.read<float>("Source", 3), values);
    EXPECT_EQ(job.read<std::uint32_t>("Convergence", 2), (std::vector<std::uint32_t>{0, 0}));
    const float four = 4.0f;
    job.owned("Source").upload(&four, 4);
    EXPECT_EQ(job.read<float>("Source", 1)[0], 4.0f);
    EXPECT_EQ(message_of<std::logic_error>([&] { job.owned("State"); }),
              "Vulkan compute job binding State is the caller's buffer");
    EXPECT_EQ(message_of<std::logic_error>([&] { job.buffer("none"); }), "Vulkan compute job has no binding named none");

    // a name stands for one binding only
    rows.push_back(vk::bind("State", caller));
    EXPECT_EQ(message_of<std::logic_error>([&] { vk::ComputeJob(*context_, program(), "test", rows); }),
              "Vulkan compute job binds one name twice");
}

TEST_F(ComputeJobTable, ANameTheProgramDoesNotDeclareOrABindingLeftOutIsRefused) {
    vk::Buffer caller = buffer(64);
    const std::vector<float> values{1.0f};
    std::vector<vk::JobBinding> misnamed = table(caller, values);
    misnamed[4] = vk::bind("CO2", caller, 16);  // the program's block is Co2
    EXPECT_EQ(message_of<std::logic_error>([&] { vk::ComputeJob(*context_, program(), "test", misnamed); }),
              "Vulkan compute job binds \"CO2\", which its program does not declare");
    // a pipeline that does not name its bindings has nothing to bind rows to
    vk::ComputePipeline unnamed = program();
    unnamed.names.reset();
    EXPECT_EQ(message_of<std::logic_error>([&] { vk::ComputeJob(*context_, unnamed, "test", table(caller, values)); }),
              "Vulkan compute job pipeline does not name its bindings");
    std::vector<vk::JobBinding> short_table = table(caller, values);
    short_table.erase(short_table.begin() + 5);
    EXPECT_EQ(message_of<std::logic_error>([&] { vk::ComputeJob(*context_, program(), "test", short_table); }),
              "Vulkan compute job leaves binding 4 \"Humidity\" of its program unbound");
}

TEST_F(ComputeJobTable, AMadeBufferBeyondOneBindingIsRefusedBeforeItIsMade) {
    vk::Buffer caller = buffer(64);
    const std::vector<float> values{1.0f};
    std::vector<vk::JobBinding> rows = table(caller, values);
    rows[2] = vk::zeros("Convergence", context_->max_storage_buffer_range() + 4);
    vk::JobLabels labels("test");
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::ComputeJob(*context_, program(), labels, rows); }),
              "Vulkan compute job buffer exceeds the device's storage-buffer range");
    labels.oversized = "Vulkan test buffers exceed the device's storage-buffer range";
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::ComputeJob(*context_, program(), labels, rows); }),
              labels.oversized);
}

}  // namespace
