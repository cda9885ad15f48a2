// The binding table of a compute job: rows by name in binding order, buffers the job makes from host
// data, a pool that holds every binding of the set layout, and the refusals of a table it cannot bind.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "vulkan/buffer.h"
#include "vulkan/compute_job.h"
#include "vulkan/pipelines.h"

namespace vk = vorn::vulkan;
using vorn_test::message_of;

namespace {

class ComputeJobTable : public vorn_test::VulkanSceneTest {
protected:
    vk::Buffer buffer(std::uint64_t bytes) {
        return vk::Buffer(context_.get(), bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
    }
    // 16 storage bindings, of which the resident energy balance writes the first 15.
    const vk::ComputePipeline& sixteen() {
        return scene_->workflow_pipeline(vk::WorkflowPipeline::turbid_energy_balance_assemble);
    }
};

TEST_F(ComputeJobTable, RowsAreFoundByNameAndMadeBuffersHoldTheirData) {
    vk::Buffer caller = buffer(64);
    const std::vector<float> values{1.0f, 2.0f, 3.0f};
    // 15 rows for a layout of 16 bindings: the last binding stays unwritten
    std::vector<std::string> names;
    for (int k = 3; k < 15; ++k) names.push_back("row " + std::to_string(k));
    std::vector<vk::JobBinding> table{vk::bind("caller", caller), vk::upload("values", values),
                                      vk::zeros("zeros", 8)};
    for (const std::string& name : names) table.push_back(vk::bind(name, caller, 16));
    vk::ComputeJob job(*context_, sixteen(), "test", table);
    EXPECT_EQ(&job.buffer("caller"), &caller);
    EXPECT_EQ(job.read<float>("values", 3), values);
    EXPECT_EQ(job.read<std::uint32_t>("zeros", 2), (std::vector<std::uint32_t>{0, 0}));
    const float four = 4.0f;
    job.owned("values").upload(&four, 4);
    EXPECT_EQ(job.read<float>("values", 1)[0], 4.0f);
    EXPECT_EQ(message_of<std::logic_error>([&] { job.owned("caller"); }),
              "Vulkan compute job binding caller is the caller's buffer");
    EXPECT_EQ(message_of<std::logic_error>([&] { job.buffer("none"); }), "Vulkan compute job has no binding named none");

    // a name stands for one binding only
    table.back() = vk::bind("caller", caller);
    EXPECT_EQ(message_of<std::logic_error>([&] { vk::ComputeJob(*context_, sixteen(), "test", table); }),
              "Vulkan compute job binds one name twice");
}

TEST_F(ComputeJobTable, AMadeBufferBeyondOneBindingIsRefusedBeforeItIsMade) {
    const std::uint64_t beyond = context_->max_storage_buffer_range() + 4;
    vk::JobLabels labels("test");
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  vk::ComputeJob(*context_, sixteen(), labels, {vk::zeros("big", beyond)});
              }),
              "Vulkan compute job buffer exceeds the device's storage-buffer range");
    labels.oversized = "Vulkan test buffers exceed the device's storage-buffer range";
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  vk::ComputeJob(*context_, sixteen(), labels, {vk::zeros("big", beyond)});
              }),
              labels.oversized);
}

}  // namespace
