// The launch record of an OptiX LiDAR run as the host fills it for __raygen__lidar, and the check that
// every spectral value the program reads lies inside the scene's table.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/materials.h"
#include "core/scene_description.h"
#include "core/scene_checks.h"
#include "optix/optix_lidar.h"
#include "optix/optix_scene_manager.h"
#include "test_helpers.h"

namespace {

namespace ox = vorn::optix;
using vorn_test::message_of;

// Turns a made-up address into a typed pointer. The tests compare these pointers for equality and
// do not dereference them, so no device memory has to exist.
template <typename T>
T* fake(std::uintptr_t address) {
    return reinterpret_cast<T*>(address);
}

// Builds the request shared by both launch tests, differing only in direct_mode. Fields not set
// here keep their defaults, which the waveform test reads back from the request instead of
// repeating as literals.
vorn::SimulatorLidarRequest two_pulses(bool direct) {
    vorn::SimulatorLidarRequest r;
    r.num_pulses = 2;
    // Origins and directions are flat xyz triples, so two pulses need six floats each. Both pulses
    // point along -z.
    r.pulse_origins.assign(6, 0.0f);
    r.pulse_directions = {0.0f, 0.0f, -1.0f, 0.0f, 0.0f, -1.0f};
    r.beam_samples_per_dim = 2;  // the centre and the four axis points
    r.max_returns_per_pulse = 3;
    r.num_wavelengths = 2;
    r.direct_mode = direct;
    return r;
}

// Gives each buffer its own address, so a record that swaps two pointers of the same type fails a
// comparison. Buffers for both modes are filled, which means a null in the record comes from the
// mode and not from a missing input.
ox::LidarDeviceBuffers fake_buffers() {
    ox::LidarDeviceBuffers b;
    b.origins = fake<const float>(0x1000);
    b.directions = fake<const float>(0x2000);
    b.beam_xy = fake<const float>(0x3000);
    b.beam_weights = fake<const float>(0x4000);
    b.raw_waveform = fake<float>(0x6000);
    b.convolved_waveform = fake<float>(0x7000);
    b.return_slots = fake<vorn::LidarReturnSlot>(0x8000);
    b.kernel = fake<const float>(0x9000);
    b.direct_points = fake<float>(0xA000);
    b.direct_count = fake<std::uint32_t>(0xB000);
    return b;
}

TEST(OptixLidarLaunch, WaveformRecordCarriesTheBeamKernelAndSlots) {
    const vorn::SimulatorLidarRequest r = two_pulses(false);
    const ox::LidarPlan plan = ox::plan_lidar(r);
    ox::SceneBlock scene{};
    // Four bands against the request's two wavelengths keeps the two counts distinguishable in the
    // record.
    scene.n_bands = 4;
    scene.num_materials = 3;
    const ox::LidarDeviceBuffers b = fake_buffers();
    const ox::LaunchParams p = ox::make_lidar_launch_params(scene, r, plan, b);
    EXPECT_EQ(p.scene.num_materials, 3);
    EXPECT_EQ(p.n_bands, 4);
    EXPECT_EQ(p.hits, nullptr);  // no per-path scratch
    EXPECT_EQ(p.rngs, nullptr);
    EXPECT_EQ(p.n_paths, 10);  // 2 pulses x 5 beam samples
    EXPECT_EQ(p.lidar_beam_samples, 5);
    EXPECT_EQ(p.max_depth, 1);
    EXPECT_EQ(p.rr_depth, 999);
    EXPECT_EQ(p.seed, 1u);
    EXPECT_EQ(p.lidar_reserved_one, 1);
    EXPECT_EQ(p.direct_mode, 0);
    EXPECT_EQ(p.lidar_num_pulses, 2);
    // Compared with the plan rather than a literal, so the record and the plan must agree on the
    // bin count whatever the default range settings are.
    EXPECT_EQ(p.n_bins, plan.num_bins);
    EXPECT_EQ(p.num_wavelengths, 2);
    EXPECT_EQ(p.lidar_origins, b.origins);
    EXPECT_EQ(p.lidar_directions, b.directions);
    EXPECT_EQ(p.lidar_beam_offsets, b.beam_xy);
    EXPECT_EQ(p.lidar_beam_weights, b.beam_weights);
    EXPECT_EQ(p.beam_half_angle, r.beam_half_angle_rad);
    EXPECT_EQ(p.pulse_energy, r.pulse_energy);
    EXPECT_EQ(p.sensor_area, r.sensor_area);
    EXPECT_EQ(p.range_resolution, r.range_resolution);
    EXPECT_EQ(p.min_range, r.min_range);
    EXPECT_EQ(p.max_range, r.max_range);
    EXPECT_EQ(p.lidar_raw_waveform, b.raw_waveform);
    EXPECT_EQ(p.lidar_convolved_waveform, b.convolved_waveform);
    EXPECT_EQ(p.lidar_return_slots, static_cast<void*>(b.return_slots));
    // 2 pulses x 3 returns per pulse.
    EXPECT_EQ(p.lidar_return_slot_count, 6);
    EXPECT_EQ(p.lidar_kernel, b.kernel);
    EXPECT_EQ(p.lidar_kernel_half_width, 6);  // 4 ns at 0.15 m bins
    // The half width on both sides plus the centre tap: 2 x 6 + 1.
    EXPECT_EQ(p.lidar_kernel_taps, 13);
    EXPECT_EQ(p.peak_threshold, r.peak_threshold);
    EXPECT_EQ(p.max_returns_per_pulse, 3);
    // The direct outputs stay null in waveform mode although the buffers supply addresses for
    // them.
    EXPECT_EQ(p.lidar_direct_points, nullptr);
    EXPECT_EQ(p.lidar_direct_count, nullptr);
    EXPECT_EQ(p.lidar_direct_capacity, 0);
    EXPECT_EQ(p.film, nullptr);
}

TEST(OptixLidarLaunch, DirectRecordTracesOneRayPerPulse) {
    const vorn::SimulatorLidarRequest r = two_pulses(true);
    const ox::LidarPlan plan = ox::plan_lidar(r);
    const ox::LidarDeviceBuffers b = fake_buffers();
    const ox::LaunchParams p = ox::make_lidar_launch_params(ox::SceneBlock{}, r, plan, b);
    // The request still asks for 2 beam samples per dimension, but direct mode uses one ray per
    // pulse, giving 2 paths instead of 10.
    EXPECT_EQ(p.n_paths, 2);
    EXPECT_EQ(p.lidar_beam_samples, 1);
    EXPECT_EQ(p.direct_mode, 1);
    EXPECT_EQ(p.lidar_direct_points, b.direct_points);
    EXPECT_EQ(p.lidar_direct_count, b.direct_count);
    // One point per pulse; max_returns_per_pulse, which is 3, does not enlarge it.
    EXPECT_EQ(p.lidar_direct_capacity, 2);
    EXPECT_EQ(p.lidar_reserved_one, 1);
    EXPECT_EQ(p.lidar_raw_waveform, nullptr);
    EXPECT_EQ(p.lidar_return_slots, nullptr);
    EXPECT_EQ(p.lidar_kernel, nullptr);
    EXPECT_EQ(p.lidar_kernel_taps, 0);
    EXPECT_EQ(p.lidar_return_slot_count, 0);
}

// A two-band scene with a six-value table and one triangle per material in `used`.
std::unique_ptr<vorn::backend::SceneDescription> spectral_scene(const std::vector<std::array<std::int32_t, 2>>& materials,
                                                                const std::vector<std::int32_t>& used) {
    auto scene = std::make_unique<vorn::backend::SceneDescription>(vorn::kOptixSceneRules);
    // A material's position in the list is the id that `used` and the expected messages refer to.
    for (const auto& [type, offset] : materials) scene->add_material(type, offset);
    scene->set_num_bands(2);
    // Valid table indices are 0 to 5, so a read starting at offset 4 may cover two values but not
    // three.
    scene->upload_spectral_params(std::vector<float>(6, 0.5f));
    for (const std::int32_t id : used) {
        // The id goes on the mesh's only triangle and may name a material that was never added, as
        // the case with id 7 needs.
        const std::int32_t mesh = scene->add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, id);
        scene->add_instance(mesh, 0, 0, 0, 1);
    }
    return scene;
}

// Checks that the limit is the table's end, not the band count: offset 0 with 3 wavelengths passes
// in a two-band scene because it reads 0 to 2. Only materials carried by a triangle count, so
// offset 5 is rejected once material 1 is used, since two wavelengths would read 5 and 6.
TEST(OptixLidarLaunch, SpectralReadsMustStayInsideTheTable) {
    using vorn::core::kMaterialDiffuse;
    using vorn::core::kMaterialDiffuseTransmitting;
    // The offending material's id is appended, so a case also fails if the check blames the wrong
    // material.
    const std::string past = "LiDAR num_wavelengths reads past the spectral table for material ";
    const struct {
        std::vector<std::array<std::int32_t, 2>> materials;
        std::vector<std::int32_t> used;
        std::int32_t wavelengths;
        std::string message;
    } cases[] = {
        {{{kMaterialDiffuse, 4}}, {0}, 2, "<no exception>"},           // reads 4, 5
        {{{kMaterialDiffuse, 4}}, {0}, 3, past + "0"},                  // would read 6
        {{{kMaterialDiffuseTransmitting, 2}}, {0}, 2, "<no exception>"},  // front 2, 3; back 4, 5
        {{{kMaterialDiffuseTransmitting, 3}}, {0}, 2, past + "0"},      // back would read 6
        {{{kMaterialDiffuse, 0}, {kMaterialDiffuse, 5}}, {0}, 3, "<no exception>"},  // material 1 unused
        {{{kMaterialDiffuse, 0}, {kMaterialDiffuse, 5}}, {0, 1}, 2, past + "1"},
        {{{kMaterialDiffuse, -1}}, {0}, 9, "<no exception>"},           // reads zeros, as on the CPU
        {{{kMaterialDiffuse, 0}}, {7}, 9, "<no exception>"},            // no such material: no return
    };
    for (const auto& c : cases) {
        const auto scene = spectral_scene(c.materials, c.used);
        // Comparing text covers both outcomes in one assertion: message_of yields "<no exception>"
        // when the call returns normally, and the exception's message when it throws.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { vorn::backend::require_lidar_spectra(*scene, c.wavelengths); }),
                  c.message);
    }
}

}  // namespace
