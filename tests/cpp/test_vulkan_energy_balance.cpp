// The energy-balance transport core as its device-side callers use it (Python reaches only the two
// wrappers): band limit, resident temperature and emissivity buffers, results left on the device, and the
// scene values bound when nothing else is.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;

namespace {

// The Stefan-Boltzmann constant in W m^-2 K^-4.
constexpr float kSigma = 5.6703744e-8f;

// Resolves the running executable through /proc, so the working directory does not matter. The
// first parent_path() drops the file name and the next two climb two directories: /b/x/y/test
// gives /b/vorn_gpu_shaders/trace_closest.spv.
fs::path built_trace_shader() {
    const fs::path exe = fs::canonical("/proc/self/exe");
    return exe.parent_path().parent_path().parent_path() / "vorn_gpu_shaders" / "trace_closest.spv";
}

// A leaf triangle inside a closed box: every face inside sees only surfaces of the scene.
class EnergyBalanceCore : public testing::Test {
protected:
    void SetUp() override {
        scene_.description().add_material(0, 0);
        // The leaf is added first, so it is primitive 0, the one whose top[0] and bottom[0] the
        // tests read.
        scene_.description().add_mesh({{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}}, {}, {{0, 1, 2}}, 0);
        std::vector<vk::Float3> corners;
        // x varies fastest, then y, then z, so a corner's index is x + 2y + 4z with 0 for -2 and 1
        // for +2; corner 5 is (2, -2, 2). The triangles below rely on this order.
        for (float z : {-2.0f, 2.0f})
            for (float y : {-2.0f, 2.0f})
                for (float x : {-2.0f, 2.0f}) corners.push_back({x, y, z});
        scene_.description().add_mesh(corners, {},
                        {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3},
                         {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}},
                        0);
        scene_.build();
        // One leaf triangle and twelve box triangles make 13 primitives.
        p_ = static_cast<std::size_t>(scene_.description().n_primitives());
    }

    // Longwave, one band, two-sided, as the joint transport calls it.
    std::pair<std::vector<float>, std::vector<float>> longwave(bool upload_scene_thermal,
                                                               vk::EnergyBalanceDeviceOutputs* outputs = nullptr,
                                                               const vk::Buffer* temperatures = nullptr,
                                                               const vk::Buffer* emissivities = nullptr) {
        // Without outputs the pair holds the top and bottom values of the primitives; with outputs
        // it comes back empty and the values stay in device buffers.
        return scene_.run_energy_balance_transport(1, 16, 1, 1, {0.0f}, {0.0f}, {}, 0, 0, 1, true, {}, {}, {}, {},
                                                   nullptr, outputs, upload_scene_thermal, temperatures, emissivities);
    }

    // Makes a host-visible buffer of count equal floats, 4 bytes each. The caller owns it and must
    // keep it alive while a transport uses it.
    vk::Buffer resident(float value, std::size_t count) {
        vk::Buffer buffer(&context_, 4 * count, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        const std::vector<float> values(count, value);
        buffer.upload(values.data(), 4 * values.size());
        return buffer;
    }

    // Declared before scene_, which is constructed from it; members are destroyed in reverse
    // order, so the context outlives the scene.
    vk::VulkanContext context_{0};
    vk::VulkanSceneManager scene_{context_, built_trace_shader().string()};
    std::size_t p_ = 0;
};

}  // namespace

TEST_F(EnergyBalanceCore, OneTransportHoldsAtMostThirtyTwoBands) {
    // Both band lists hold 33 values to match the count, so the limit is the only thing broken.
    const std::vector<float> bands(33, 1.0f);
    try {
        scene_.run_energy_balance_transport(0, 4, 33, 1, bands, bands, {}, 0, 0, 1, true, {}, {}, {}, {}, nullptr,
                                            nullptr, true, nullptr, nullptr);
        FAIL() << "33 bands were accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Vulkan fused energy balance supports 1 to 32 bands");
    }
}

TEST_F(EnergyBalanceCore, ResidentBuffersReplaceTheSceneValues) {
    // At 0 K the scene's own values would give no emission, so a correct result can only come from
    // the resident buffers.
    scene_.description().set_primitive_temperatures(std::vector<float>(p_, 0.0f));
    const vk::Buffer temperatures = resident(300.0f, p_);
    const vk::Buffer emissivities = resident(0.9f, p_);
    const auto [top, bottom] = longwave(false, nullptr, &temperatures, &emissivities);
    // 0.9 * sigma * 300^4 is about 413.4 W m^-2. The leaf sees only surfaces at this temperature
    // and emissivity, so both of its sides expect the same value.
    const float expected = 0.9f * kSigma * std::pow(300.0f, 4.0f);
    EXPECT_NEAR(top[0], expected, 1e-5f * expected);
    EXPECT_NEAR(bottom[0], expected, 1e-5f * expected);

    const vk::Buffer short_buffer = resident(300.0f, p_ - 1);
    // Each pass shortens one buffer and keeps the other at full length, so the message must name
    // the right one.
    for (bool temperature : {true, false}) {
        try {
            longwave(false, nullptr, temperature ? &short_buffer : &temperatures,
                     temperature ? &emissivities : &short_buffer);
            FAIL() << "a buffer of P - 1 values was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), temperature ? "Vulkan resident primitive temperature buffer is too small"
                                               : "Vulkan resident primitive emissivity buffer is too small");
        }
    }
}

TEST_F(EnergyBalanceCore, ResultsStayOnTheDeviceWhenAsked) {
    scene_.description().set_primitive_temperatures(std::vector<float>(p_, 280.0f));
    const auto host = longwave(true);
    // 0.97 is also the emissivity the scene itself traces with, as the last test expects, so both
    // runs have equal inputs.
    const vk::Buffer emissivities = resident(0.97f, p_);
    vk::EnergyBalanceDeviceOutputs outputs;
    const auto [top, bottom] = longwave(false, &outputs, nullptr, &emissivities);
    EXPECT_TRUE(top.empty() && bottom.empty());
    // These are assertions because the pointers are dereferenced below.
    ASSERT_NE(outputs.top, nullptr);
    ASSERT_NE(outputs.bottom, nullptr);
    // The address is compared: the outputs refer to the caller's own buffer, not to a copy.
    EXPECT_EQ(outputs.emissivities, &emissivities);
    ASSERT_NE(outputs.temperatures, nullptr);
    std::vector<float> device_top(p_), device_bottom(p_), bound_temperatures(p_);
    outputs.top->download(device_top.data(), 4 * p_);
    outputs.bottom->download(device_bottom.data(), 4 * p_);
    outputs.temperatures->download(bound_temperatures.data(), 4 * p_);
    // The comparison is exact, so equal inputs must give identical floats whichever way the
    // results are returned.
    EXPECT_EQ(device_top, host.first);
    EXPECT_EQ(device_bottom, host.second);
    // No resident temperatures were passed, so the bound buffer must hold the scene's 280 K.
    EXPECT_EQ(bound_temperatures, std::vector<float>(p_, 280.0f));
}

TEST_F(EnergyBalanceCore, SceneValuesAreBoundWhenNoResidentBufferTakesTheirPlace) {
    // A first call leaves 250 K in the temperature buffer; the second asks for no upload but brings no
    // resident buffer either: the scene's current 320 K are traced, not the left-over values.
    scene_.description().set_primitive_temperatures(std::vector<float>(p_, 250.0f));
    // The result is dropped; the call is made only to fill the buffer.
    longwave(true);
    scene_.description().set_primitive_temperatures(std::vector<float>(p_, 320.0f));
    const auto [top, bottom] = longwave(false);
    // About 576.7 W m^-2 at 320 K; left-over values of 250 K would give about 214.9, far outside
    // the tolerance.
    const float expected = 0.97f * kSigma * std::pow(320.0f, 4.0f);
    EXPECT_NEAR(top[0], expected, 1e-5f * expected);
    EXPECT_NEAR(bottom[0], expected, 1e-5f * expected);
}
