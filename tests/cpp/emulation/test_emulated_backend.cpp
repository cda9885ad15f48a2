// The OptiX backend's own objects on the host-emulated device (emulation builds only): what a pipeline
// asks of the stacks, which device each context's work lands on, what a LiDAR run keeps allocated, what
// a refused compile, group, link or stack call leaves behind, and launches cut at the device's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "optix/optix_context.h"
#include "optix/emulation/emulated_device.h"
#include "optix/optix_lidar.h"
#include "optix/microwave.h"
#include "optix/optix_scene_manager.h"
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

// The ground square (material 0) and leaf triangle (material 1) of two_level_scene in two bands, a cube
// of optical turbid medium beside the leaf (instance 2, material 2), the sun (offset 4) and a 4 x 4
// orthographic nadir camera.
void medium_scene(vorn::SceneManager& scene) {
    vorn::backend::SceneDescription& d = scene.description();
    d.set_num_bands(2);
    d.upload_spectral_params({0.2f, 0.3f, 0.4f, 0.5f, 1.0f, 1.5f});
    const std::int32_t ground = d.add_material(0, 0);
    const std::int32_t leaf = d.add_material(0, 2);
    const std::int32_t boundary = d.add_material(0, 0);
    d.add_instance(d.add_mesh({{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, ground), 0,
                   0, 0, 1);
    d.add_instance(d.add_mesh({{0, 0, 1}, {0.5f, 0, 1}, {0, 0.5f, 1}}, {}, {{0, 1, 2}}, leaf), 0, 0, 0, 1);
    std::vector<std::array<float, 3>> corners;
    for (int i = 0; i < 8; ++i) {
        corners.push_back({-1.5f + float(i & 1), -1.5f + float((i >> 1) & 1), 0.5f + float((i >> 2) & 1)});
    }
    d.add_instance(d.add_mesh(corners, {},
                              {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3},
                               {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}},
                              boundary),
                   0, 0, 0, 1);
    d.set_optical_turbid_media({2.0f}, {0}, {1}, {0.05f}, {-1, -1, 0});
    const float sun[3] = {0.3f, 0.2f, 0.93f};
    d.set_emitter(0, sun, 4);
    vorn::backend::SensorConfig sensor{};
    sensor.width = sensor.height = 4;
    sensor.ortho_width = sensor.ortho_height = 4.0f;
    const float camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 20, 0, 0, 0, 1};
    std::copy(camera, camera + 16, sensor.camera_to_world);
    d.set_sensor(sensor);
    scene.set_populate_primitive_soa(true);
    scene.build();
}

// A longwave element run of `samples` samples per primitive under a uniform sky.
vorn::EbRrtRequest longwave_request(std::int32_t samples) {
    vorn::EbRrtRequest request;
    request.band_type = 1;
    request.n_samples = samples;
    request.sky_lw_radiance = 100.0f;
    return request;
}

std::vector<float> render(vorn::Simulator& simulator, vorn::SceneManager& scene) {
    return simulator.simulate(scene, 4, 3, {}, vorn::OpticalOutputSelection{}).payload;
}

// `pulses` nadir pulses along a line over the ground and the leaf, traced as waveforms.
vorn::SimulatorLidarRequest lidar_request(std::int32_t pulses, std::int32_t samples_per_dim) {
    vorn::SimulatorLidarRequest request;
    request.num_pulses = pulses;
    request.beam_samples_per_dim = samples_per_dim;
    request.beam_half_angle_rad = 0.02f;
    request.max_range = 10.0f;
    for (std::int32_t p = 0; p < pulses; ++p) {
        request.pulse_origins.insert(request.pulse_origins.end(), {0.1f * static_cast<float>(p), 0.1f, 5.0f});
        request.pulse_directions.insert(request.pulse_directions.end(), {0.0f, 0.0f, -1.0f});
    }
    return request;
}

// Test settings of the emulated device, restored when the scope ends.
struct OneWorker {
    OneWorker() { vorn::emulation::set_worker_count(1); }
    ~OneWorker() { vorn::emulation::set_worker_count(0); }
};
struct LaunchLimit {
    explicit LaunchLimit(std::uint64_t indices) { vorn::emulation::set_launch_index_limit(indices); }
    ~LaunchLimit() { vorn::emulation::set_launch_index_limit(0); }
};
struct InjectedFailure {
    InjectedFailure(vorn::emulation::OptixCall call, std::int64_t successes) : call(call) {
        vorn::emulation::fail_optix_call_after(call, successes);
    }
    ~InjectedFailure() { vorn::emulation::fail_optix_call_after(call, -1); }
    vorn::emulation::OptixCall call;
};

void expect_same_objects(const vorn::emulation::OptixObjectCounts& got,
                         const vorn::emulation::OptixObjectCounts& expected) {
    EXPECT_EQ(got.contexts, expected.contexts);
    EXPECT_EQ(got.modules, expected.modules);
    EXPECT_EQ(got.program_groups, expected.program_groups);
    EXPECT_EQ(got.pipelines, expected.pipelines);
}

using vorn::emulation::OptixCall;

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
    simulator.run_energy_balance(scene, longwave_request(4));
    records = vorn::emulation::pipeline_stack_records();
    EXPECT_EQ(records.back().max_trace_depth, 1u);
    EXPECT_EQ(records.back().continuation, 2u * 1024u);
    EXPECT_EQ(records.back().max_traversable_graph_depth, 2u);
}

// Every pipeline states the size of the launch record its programs read (pipelineLaunchParamsSizeInBytes),
// which OptiX checks against each module's launch variable: the main family's LaunchParams, the microwave
// programs' MicrowaveLaunchParams.
TEST(EmulatedOptixBackend, EveryPipelineStatesItsLaunchRecordSize) {
    vorn::OptiXContext context(0);
    vorn::Simulator simulator(context, VORN_TEST_PTX_DIR);
    simulator.init();
    simulator.create_eb_multiband_pipeline();
    simulator.create_turbid_leaf_pipeline();
    simulator.create_active_microwave_pipeline();
    std::size_t main_family = 0;
    std::size_t microwave = 0;
    for (const vorn::emulation::PipelineStackRecord& record : vorn::emulation::pipeline_stack_records()) {
        main_family += record.launch_params_size_in_bytes == sizeof(vorn::optix::LaunchParams) ? 1 : 0;
        microwave += record.launch_params_size_in_bytes == sizeof(vorn::MicrowaveLaunchParams) ? 1 : 0;
        EXPECT_NE(record.launch_params_size_in_bytes, 0u);
    }
    EXPECT_EQ(main_family, 4u);  // main, energy balance, its multiband twin, Turbid leaf
    EXPECT_EQ(microwave, 2u);    // passive and active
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
    const vorn::EbRrtRequest request = longwave_request(4);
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

// Each call a driver can refuse while the LiDAR program joins the main pipeline: the run fails with the
// call's error (a refused compile or link with the driver's log on standard error), the main pipeline the
// simulator had still renders the same image, nothing of the failed attempt stays alive, and the next
// LiDAR run makes its program again and succeeds.
TEST(EmulatedOptixBackend, AFailedLidarLinkLeavesTheMainPipelineWorking) {
    const OneWorker one;  // the images of repeated renders are then equal to the bit
    vorn::OptiXContext context(0);
    vorn::SceneManager scene(context);
    medium_scene(scene);
    const vorn::SimulatorLidarRequest pulses = lidar_request(4, 2);
    struct Refusal {
        OptixCall call;
        const char* error;
        const char* log;
    };
    const Refusal refusals[] = {
        {OptixCall::module_create, "Module create failed: raygen_lidar", "[Module raygen_lidar] injected compile failure"},
        {OptixCall::program_group_create, "OptiX: pg_lidar (", ""},
        {OptixCall::pipeline_create, "OptiX: pipeline+lidar (", "[Pipeline pipeline+lidar] injected link failure"},
        {OptixCall::pipeline_set_stack_size, "OptiX: stack (", ""}};
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.error);
        vorn::Simulator simulator(context, VORN_TEST_PTX_DIR);
        const std::vector<float> image = render(simulator, scene);
        ASSERT_GT(image[0], 0.0f);
        const vorn::emulation::OptixObjectCounts before = vorn::emulation::optix_object_counts();
        {
            const InjectedFailure refused(refusal.call, 0);
            testing::internal::CaptureStderr();
            std::string error = "<no exception>";
            try {
                simulator.simulate_lidar(scene, pulses);
            } catch (const std::exception& e) {  // an injected out-of-memory code is an OutOfMemory
                error = e.what();
            }
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(error.rfind(refusal.error, 0), 0u) << error;
            EXPECT_NE(log.find(refusal.log), std::string::npos) << log;
        }
        EXPECT_TRUE(simulator.initialized());
        expect_same_objects(vorn::emulation::optix_object_counts(), before);
        EXPECT_EQ(render(simulator, scene), image);

        const vorn::LidarResult lidar = simulator.simulate_lidar(scene, pulses);
        EXPECT_GT(lidar.num_returns, 0);
        EXPECT_EQ(render(simulator, scene), image);  // the main pipeline linked with the LiDAR program
    }
}

// A start refused at any compile, group, link or stack call leaves no OptiX object of its own behind and
// the simulator uninitialised; the next start builds it whole.
TEST(EmulatedOptixBackend, AFailedStartLeavesNothingHalfBuilt) {
    vorn::OptiXContext context(0);
    vorn::SceneManager scene(context);
    medium_scene(scene);
    const vorn::emulation::OptixObjectCounts empty = vorn::emulation::optix_object_counts();
    // the main pipeline is 5 modules, 9 program groups and one pipeline whose stacks are set once: the
    // first and the last of each call
    const std::vector<std::pair<OptixCall, std::int64_t>> refusals = {
        {OptixCall::module_create, 0},   {OptixCall::module_create, 4},   {OptixCall::program_group_create, 0},
        {OptixCall::program_group_create, 8}, {OptixCall::pipeline_create, 0}, {OptixCall::pipeline_set_stack_size, 0}};
    for (const auto& [call, successes] : refusals) {
        SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " after " + std::to_string(successes));
        vorn::Simulator simulator(context, VORN_TEST_PTX_DIR);
        {
            const InjectedFailure refused(call, successes);
            EXPECT_THROW(simulator.init(), std::exception);  // a runtime error, or OutOfMemory
        }
        EXPECT_FALSE(simulator.initialized());
        expect_same_objects(vorn::emulation::optix_object_counts(), empty);
        EXPECT_GT(render(simulator, scene)[0], 0.0f);
        EXPECT_TRUE(simulator.initialized());
    }
    expect_same_objects(vorn::emulation::optix_object_counts(), empty);
}

// So does a later family: an element run refused at its module, its last group, its link or its stacks
// leaves only the main pipeline's objects, and the next run makes the element pipeline whole.
TEST(EmulatedOptixBackend, AFailedWorkflowPipelineLeavesNothingHalfBuilt) {
    vorn::OptiXContext context(0);
    vorn::SceneManager scene(context);
    medium_scene(scene);
    const vorn::EbRrtRequest element = longwave_request(2);
    std::vector<float> top;
    std::vector<float> bottom;
    const std::vector<std::pair<OptixCall, std::int64_t>> refusals = {{OptixCall::module_create, 0},
                                                                      {OptixCall::program_group_create, 2},
                                                                      {OptixCall::pipeline_create, 0},
                                                                      {OptixCall::pipeline_set_stack_size, 0}};
    for (const auto& [call, successes] : refusals) {
        SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " after " + std::to_string(successes));
        vorn::Simulator simulator(context, VORN_TEST_PTX_DIR);
        simulator.init();
        const vorn::emulation::OptixObjectCounts main = vorn::emulation::optix_object_counts();
        {
            const InjectedFailure refused(call, successes);
            EXPECT_THROW(simulator.run_energy_balance_to_host(scene, element, top, bottom), std::exception);
        }
        expect_same_objects(vorn::emulation::optix_object_counts(), main);
        simulator.run_energy_balance_to_host(scene, element, top, bottom);
        EXPECT_GT(*std::max_element(top.begin(), top.end()), 0.0f);
    }
}

// The element, Turbid leaf and LiDAR grids above the device's launch limit (lowered here so that small
// grids are such) run as several launches whose results are bitwise those of one launch: each launch index
// keeps its element or sample, band, ray and pulse, and with one worker every atomic sum adds its terms in
// the same order. A grid the planner does not cut is refused before it reaches the device.
TEST(EmulatedOptixBackend, LaunchesCutAtTheDeviceLimitGiveTheResultsOfOneLaunch) {
    const OneWorker one;
    vorn::OptiXContext context(0);
    vorn::SceneManager scene(context);
    medium_scene(scene);
    vorn::Simulator simulator(context, VORN_TEST_PTX_DIR);

    // 15 primitives x 8 samples
    const vorn::EbRrtRequest element = longwave_request(8);
    const auto run_element = [&] {
        std::vector<float> top;
        std::vector<float> bottom;
        simulator.run_energy_balance_to_host(scene, element, top, bottom);
        return std::vector<std::vector<float>>{top, bottom};
    };

    // 3 samples x 2 bands x 8 rays in the cube, one facing down
    const std::vector<float> positions = {-1.0f, -1.0f, 1.0f, -0.8f, -1.2f, 0.8f, -1.2f, -0.9f, 1.3f};
    const std::vector<float> normals = {0, 0, 1, 0.3f, 0, 0.9f, 0, 0, -1};
    const std::vector<std::int32_t> media = {0, 0, 0};
    const std::vector<std::int32_t> instances = {2, 2, 2};
    const std::vector<std::int32_t> offsets = {0, 1, 2, 3};
    const std::vector<float> sun = {800.0f, 600.0f};
    const std::vector<float> sky = {40.0f, 30.0f};
    const std::vector<float> reflectance = {0.1f, 0.4f};
    const std::vector<float> transmittance = {0.05f, 0.4f};
    vorn::TurbidLeafRrtRequest leaves;
    leaves.positions = positions.data();
    leaves.normals = normals.data();
    leaves.medium_ids = media.data();
    leaves.instance_ids = instances.data();
    leaves.active_medium_offsets = offsets.data();
    leaves.active_medium_ids = media.data();
    leaves.active_instance_ids = instances.data();
    leaves.n_active = 3;
    leaves.n_samples = 3;
    leaves.n_bands = 2;
    leaves.rays_per_sample = 8;
    leaves.max_depth = 4;
    leaves.seed = 7;
    leaves.sun_dir_x = 0.3f;
    leaves.sun_dir_y = 0.2f;
    leaves.sun_dir_z = 0.93f;
    leaves.sun_irradiance = sun.data();
    leaves.sky_diffuse_radiance = sky.data();
    leaves.medium_reflectance = reflectance.data();
    leaves.medium_back_reflectance = reflectance.data();
    leaves.medium_transmittance = transmittance.data();
    const auto run_leaves = [&] {
        std::vector<std::vector<float>> out(5);
        simulator.run_turbid_leaf_rrt_to_host(scene, leaves, out[0], out[1], out[2], out[3], out[4]);
        return out;
    };

    // 6 pulses of a few beam samples each, as waveforms and their returns
    const vorn::SimulatorLidarRequest pulses = lidar_request(6, 2);
    const std::uint64_t beam = static_cast<std::uint64_t>(vorn::optix::plan_lidar(pulses).beam_samples);
    ASSERT_GT(beam, 1u);
    const auto run_lidar = [&] {
        const vorn::LidarResult r = simulator.simulate_lidar(scene, pulses);
        return std::vector<std::vector<float>>{r.waveform, r.points};
    };

    // each grid with limits that cut it into runs of whole columns and into pieces of columns
    struct Case {
        const char* name;
        std::function<std::vector<std::vector<float>>()> run;
        std::vector<std::uint64_t> limits;
    };
    const std::vector<Case> cases = {{"element", run_element, {20, 5}},
                                     {"Turbid leaf", run_leaves, {20, 6}},
                                     {"LiDAR", run_lidar, {2 * beam, beam}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<float>> whole = c.run();
        ASSERT_FALSE(whole[0].empty());
        EXPECT_GT(*std::max_element(whole[0].begin(), whole[0].end()), 0.0f);
        for (const std::uint64_t limit : c.limits) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            const LaunchLimit lowered(limit);
            EXPECT_EQ(c.run(), whole);
        }
    }

    // the image's 16 paths in one launch: above a limit of 6 indices, which the device would refuse
    const LaunchLimit lowered(6);
    try {
        render(simulator, scene);
        ADD_FAILURE() << "no overflow_error";
    } catch (const std::overflow_error& e) {
        EXPECT_NE(std::string(e.what()).find("exceeds the device limit of 6"), std::string::npos) << e.what();
    }
}

}  // namespace
