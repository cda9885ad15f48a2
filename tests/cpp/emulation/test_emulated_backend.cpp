// The OptiX backend's own objects on the host-emulated device (emulation builds only): what a pipeline
// asks of the stacks, which device each context's work lands on, and what a LiDAR run keeps allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "optix/context.h"
#include "optix/emulation/emulated_device.h"
#include "optix/lidar.h"
#include "optix/scene_manager.h"
#include "optix/simulator.h"

namespace {

// A ground square of two triangles and a leaf triangle above it, with its per-primitive tables.
void two_level_scene(vorn::SceneManager& scene) {
    vorn::backend::SceneDescription& d = scene.description();
    d.upload_spectral_params({0.2f, 0.5f});
    const std::int32_t ground = d.add_material(0, 0);
    const std::int32_t leaf = d.add_material(0, 1);
    d.add_instance(d.add_mesh({{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, ground), 0,
                   0, 0, 1);
    d.add_instance(d.add_mesh({{0, 0, 1}, {0.5f, 0, 1}, {0, 0.5f, 1}}, {}, {{0, 1, 2}}, leaf), 0, 0, 0, 1);
    scene.set_populate_primitive_soa(true);
    scene.build();
}

TEST(EmulatedOptixBackend, PipelineStacksAreSizedFromTheirProgramGroups) {
    vorn::OptiXContext context(0);
    vorn::Simulator simulator(context, VORN_TEST_PTX_DIR);
    simulator.init();
    std::vector<vorn::emulation::PipelineStackRecord> records = vorn::emulation::pipeline_stack_records();
    ASSERT_FALSE(records.empty());
    // the stand-in's programs report 1,024 bytes each: the ray-generation frame and one closest-hit or miss
    // frame per nested trace of the main pipeline's depth 2, over the instance-over-geometry graph
    EXPECT_EQ(records.back().max_trace_depth, 2u);
    EXPECT_EQ(records.back().continuation, 1024u + 2u * 1024u);
    EXPECT_EQ(records.back().max_traversable_graph_depth, 2u);
    EXPECT_TRUE(records.back().stack_size_set);

    vorn::SceneManager scene(context);
    two_level_scene(scene);
    vorn::EbRrtRequest request;
    request.band_type = 1;
    request.n_samples = 4;
    request.sky_lw_radiance = 100.0f;
    simulator.run_energy_balance(scene, request);
    records = vorn::emulation::pipeline_stack_records();
    EXPECT_EQ(records.back().max_trace_depth, 1u);
    EXPECT_EQ(records.back().continuation, 2u * 1024u);
    EXPECT_EQ(records.back().max_traversable_graph_depth, 2u);
}

TEST(EmulatedOptixBackend, EveryContextWorksOnItsOwnDevice) {
    vorn::OptiXContext first(0);
    vorn::SceneManager scene(first);
    vorn::Simulator simulator(first, VORN_TEST_PTX_DIR);
    vorn::OptiXContext second(1);  // device 1 is now the thread's current device
    two_level_scene(scene);
    for (const vorn::optix::HitGroupData& mesh : scene.hit_group_data()) {
        EXPECT_EQ(vorn::emulation::allocation_device(mesh.vertices), 0);
        EXPECT_EQ(vorn::emulation::allocation_device(mesh.indices), 0);
    }
    { vorn::OptiXContext probe(1); }  // what device_info(1) does
    vorn::EbRrtRequest request;
    request.band_type = 1;
    request.n_samples = 4;
    request.sky_lw_radiance = 100.0f;
    const vorn::EbRrtDeviceResult result = simulator.run_energy_balance(scene, request);
    EXPECT_EQ(vorn::emulation::allocation_device(result.top), 0);

    vorn::SceneManager other(second);
    two_level_scene(other);
    EXPECT_EQ(vorn::emulation::allocation_device(other.hit_group_data().front().vertices), 1);
    // the first scene's next edit and launch return to device 0
    scene.description().upload_spectral_params({0.3f, 0.6f});
    EXPECT_EQ(vorn::emulation::allocation_device(simulator.run_energy_balance(scene, request).top), 0);
}

TEST(EmulatedOptixBackend, LidarKeepsNoPerPathScratch) {
    vorn::OptiXContext context(0);
    vorn::SceneManager scene(context);
    two_level_scene(scene);
    vorn::Simulator simulator(context, VORN_TEST_PTX_DIR);
    simulator.init();
    vorn::SimulatorLidarRequest request;
    request.num_pulses = 2000;
    request.beam_samples_per_dim = 10;  // 100 beam samples per pulse: 200,000 paths
    request.max_range = 10.0f;
    for (std::int32_t p = 0; p < request.num_pulses; ++p) {
        request.pulse_origins.insert(request.pulse_origins.end(), {0.001f * static_cast<float>(p), 0.0f, 5.0f});
        request.pulse_directions.insert(request.pulse_directions.end(), {0.0f, 0.0f, -1.0f});
    }
    const std::uint64_t before = vorn::emulation::memory_statistics().live_bytes;
    const vorn::LidarResult result = simulator.simulate_lidar(scene, request);
    EXPECT_FALSE(result.waveform.empty());
    const std::uint64_t kept = vorn::emulation::memory_statistics().live_bytes - before;
    // the waveforms and returns of 2,000 pulses of 67 bins, the beam and the launch record: far below the
    // 64 + 16 + 4 + 4 bytes per path the path scratch took
    const std::uint64_t waveforms = 2ull * 2000 * 67 * sizeof(float);
    EXPECT_LT(kept, 2 * waveforms);
    EXPECT_LT(kept, 200000ull * 64);
}

}  // namespace
