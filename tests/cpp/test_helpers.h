#pragma once
// What several C++ test files share: the message of an expected exception, and a Vulkan scene manager
// over this build's programs with the Khronos validation layer watching.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan_validation_log.h"

namespace vorn_test {

// The message of the first exception of type E, "<no exception>" when none was thrown; another type
// fails the test.
template <typename E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

// The compiled programs of this build: <build>/vorn_gpu_shaders beside <build>/tests/cpp.
inline std::string built_trace_shader() {
    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe");
    return (exe.parent_path().parent_path().parent_path() / "vorn_gpu_shaders" / "trace_closest.spv").string();
}

// A Vulkan scene manager that is never built (the plant processes need only its context and programs);
// a test fails when the validation layer reports anything.
class VulkanSceneTest : public testing::Test {
protected:
    void SetUp() override {
        validation_ = std::make_unique<ValidationLog>();
        context_ = std::make_unique<vorn::vulkan::VulkanContext>(0);
        scene_ = std::make_unique<vorn::vulkan::VulkanSceneManager>(*context_, built_trace_shader());
        ASSERT_TRUE(validation_->opened()) << "the Khronos validation layer did not load";
    }
    void TearDown() override {
        scene_.reset();
        context_.reset();
        EXPECT_EQ(validation_->text(), "") << "Vulkan validation layer reported messages";
        validation_.reset();
    }

    std::unique_ptr<ValidationLog> validation_;
    std::unique_ptr<vorn::vulkan::VulkanContext> context_;
    std::unique_ptr<vorn::vulkan::VulkanSceneManager> scene_;
};

}  // namespace vorn_test
