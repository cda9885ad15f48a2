// The host side of the Vulkan LiDAR and microwave wavefront without a device: the request checks in
// their order, the LiDAR footprint, pulse kernel and dispatch, the returns made of what the program
// wrote, the microwave dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "vulkan/vulkan_lidar.h"
#include "vulkan/microwave_wavefront.h"
#include "vulkan/pipelines.h"
#include "vulkan/spirv_interface.h"
#include "vulkan/microwave_wavefront_bindings.h"

namespace vk = vorn::vulkan;

namespace {

constexpr std::uint64_t kRange = std::uint64_t{128} << 20;  // lavapipe's storage-buffer range

// Owns the pulse arrays and a valid request that views them. The request holds no copies, so a
// Request must outlive every LidarRequest copied from it, and a copied Request would still view
// the arrays of the first.
struct Request {
    std::vector<float> origins;
    std::vector<float> directions;
    vk::LidarRequest r;
    // directions starts as a copy of origins, which works because origins is declared first and so
    // is already built. Two pulses give six floats in each array.
    explicit Request(std::int32_t pulses) : origins(3 * static_cast<std::size_t>(pulses), 0.0f), directions(origins) {
        // Steps through the z components only (indices 2, 5, 8 and so on), which makes each
        // direction the unit vector (0, 0, -1).
        for (std::size_t k = 2; k < directions.size(); k += 3) directions[k] = -1.0f;  // straight down
        r.pulse_origins = origins;
        r.pulse_directions = directions;
        r.num_pulses = pulses;
        r.beam_half_angle_rad = 0.0005f;
        r.beam_samples_per_dim = 10;
        r.pulse_energy = 1.0f;
        r.sensor_area = 0.1f;
        r.range_resolution = 0.15f;
        r.min_range = 0.0f;
        r.max_range = 100.0f;
        r.num_wavelengths = 1;
        r.pulse_fwhm_ns = 4.0f;
        r.peak_threshold = 1e-8f;
        r.max_returns_per_pulse = 5;
    }
};

// Returns the refusal's text, or an empty string when the plan is accepted. Only
// std::invalid_argument is caught, so another kind of exception fails the test instead of passing
// for a refusal.
std::string refusal(const vk::LidarRequest& r) {
    try {
        vk::plan_lidar(r, kRange);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The request starts with several faults, which are repaired one at a time from the first check to
// the last. The message after each repair names the next rule in line, so moving a check in
// plan_lidar breaks this test.
TEST(VulkanLidarPlan, ChecksComeInTheirOrder) {
    Request q(2);
    q.r.num_wavelengths = 0;
    q.r.range_resolution = 0.0f;
    q.r.min_range = 5.0f;
    q.r.max_range = 5.0f;
    q.r.pulse_fwhm_ns = 0.0f;
    vk::LidarRequest short_arrays = q.r;
    // Narrows the copied view to five floats where two pulses need six. The vector behind it is
    // untouched, so q.r still sees the full array.
    short_arrays.pulse_directions = short_arrays.pulse_directions.first(5);
    EXPECT_EQ(refusal(short_arrays), "Vulkan LiDAR pulse origin/direction arrays must have [num_pulses * 3]");
    vk::LidarRequest none = q.r;
    // The arrays still hold six floats, which do not fit zero pulses, yet the pulse count is what
    // must be reported.
    none.num_pulses = 0;
    EXPECT_EQ(refusal(none), "Vulkan LiDAR num_pulses must be positive");
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR num_wavelengths must be positive");
    q.r.num_wavelengths = 1;
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR range_resolution must be positive");
    // Infinity is greater than zero, so a plain sign test would let it through. It must be refused
    // with the same message as zero.
    q.r.range_resolution = INFINITY;
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR range_resolution must be positive");
    q.r.range_resolution = 0.15f;
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR max_range must exceed min_range");
    // Every ordered comparison with NaN is false, so a check written as "max <= min" would accept
    // it. The rule has to hold as "max > min" or not at all.
    q.r.max_range = NAN;
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR max_range must exceed min_range");
    q.r.max_range = 100.0f;
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR pulse_fwhm_ns must be positive");
    q.r.pulse_fwhm_ns = INFINITY;
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR pulse_fwhm_ns must be finite");
    q.r.pulse_fwhm_ns = 4.0f;
    // An infinite max_range does exceed min_range, so it passes the window check and is stopped
    // only when the bins are counted, after the pulse width has been checked.
    q.r.max_range = INFINITY;
    EXPECT_EQ(refusal(q.r), "Vulkan LiDAR range window holds more bins than a 32-bit index allows");
    q.r.max_range = 100.0f;
    EXPECT_EQ(refusal(q.r), "");
}

TEST(VulkanLidarPlan, DefaultFootprintKernelAndBins) {
    // Ten samples per dimension give eleven grid lines, from -5 to 5 steps about the axis. The
    // points with i² + j² <= 25 number 81, which is the footprint size expected below.
    Request q(70);
    const vk::LidarPlan plan = vk::plan_lidar(q.r, kRange);
    EXPECT_EQ(plan.num_bins, 667);  // trunc(666.67) + 1
    // the 11 x 11 grid points inside the unit disc, weights summing to 1, the centre heaviest
    ASSERT_EQ(plan.beam_weight.size(), 81u);
    EXPECT_NEAR(std::accumulate(plan.beam_weight.begin(), plan.beam_weight.end(), 0.0), 1.0, 1e-6);
    const auto centre = static_cast<std::size_t>(std::max_element(plan.beam_weight.begin(), plan.beam_weight.end()) -
                                                 plan.beam_weight.begin());
    EXPECT_EQ(plan.beam_u[centre], 0.0f);
    EXPECT_EQ(plan.beam_v[centre], 0.0f);
    // sigma ~ 0.2546 m: half width 6, 13 taps summing to 1
    EXPECT_EQ(plan.kernel_half_width, 6);
    ASSERT_EQ(plan.kernel.size(), 13u);
    EXPECT_NEAR(std::accumulate(plan.kernel.begin(), plan.kernel.end(), 0.0), 1.0, 1e-6);
    // 70 pulses x 81 samples = 5,670 invocations in 89 workgroups of 64
    EXPECT_EQ(plan.invocations, 5670u);
    EXPECT_EQ(plan.groups_x, 89u);
    EXPECT_EQ(plan.groups_y, 1u);
    // One value is kept per pulse and bin, not per beam sample: 70 * 667 = 46,690. The samples of
    // a pulse share its row of bins.
    EXPECT_EQ(plan.waveform_values, 70u * 667u);
}

TEST(VulkanLidarPlan, DirectModeAndDispatchSplit) {
    // One pulse more than 65535 full workgroups of 64 can hold. 65535 is the group count per
    // dimension that every Vulkan device must support, so the extra group has to open a second
    // row.
    Request q(65535 * 64 + 1);
    q.r.direct_mode = true;
    // trunc(0.67) + 1 is a single bin, so even one float per pulse and bin comes to about 16.8 MB,
    // below kRange. The default window of 667 bins would come to more than 11 GB.
    q.r.max_range = 0.1f;  // one bin
    const vk::LidarPlan plan = vk::plan_lidar(q.r, kRange);
    EXPECT_EQ(plan.beam_weight, std::vector<float>{1.0f});
    // The invocation count stays the exact number of rays, although two full rows of groups would
    // cover far more than that.
    EXPECT_EQ(plan.invocations, 65535u * 64u + 1u);
    EXPECT_EQ(plan.groups_x, 65535u);
    EXPECT_EQ(plan.groups_y, 2u);

    Request small(64);
    small.r.direct_mode = true;
    const vk::LidarPlan one = vk::plan_lidar(small.r, kRange);
    EXPECT_EQ(one.groups_x, 1u);
    EXPECT_EQ(one.groups_y, 1u);
}

// One pulse's spike in the raw bins: the kernel spreads it without losing energy and its peak is the one
// return, placed at its bin's range along that pulse (not another's); direct records become return 1 of 1.
TEST(VulkanLidarPlan, ReturnsComeFromTheProgramsOutput) {
    Request q(2);
    q.origins = {0.0f, 0.0f, 10.0f, 5.0f, 6.0f, 10.0f};
    q.directions = {0.0f, 0.0f, -1.0f, 1.0f, 0.0f, 0.0f};
    // Assigning to a vector may replace its storage, so the views are taken again after the new
    // origins and directions are in place.
    q.r.pulse_origins = q.origins;
    q.r.pulse_directions = q.directions;
    q.r.max_range = 15.0f;
    const vk::LidarPlan plan = vk::plan_lidar(q.r, kRange);
    std::vector<float> raw(2 * static_cast<std::size_t>(plan.num_bins), 0.0f);
    const std::int32_t bin = 40;
    // The raw bins lie pulse after pulse, so num_bins + 40 is bin 40 of the second pulse. The
    // first pulse's row stays zero and must give no return.
    raw[static_cast<std::size_t>(plan.num_bins + bin)] = 2.0f;
    const auto waveform = vk::lidar_waveform_points(q.r, plan, std::vector<float>(raw));
    EXPECT_NEAR(std::accumulate(waveform.waveform.begin(), waveform.waveform.end(), 0.0), 2.0, 1e-5);
    ASSERT_EQ(waveform.num_returns, 1);
    // (40 + 0.5) * 0.15 = 6.075 m. The second pulse starts at (5, 6, 10) and points along +x, so
    // its return lies at x = 11.075 with y and z unchanged.
    const float range = (static_cast<float>(bin) + 0.5f) * q.r.range_resolution;  // the bin's centre
    const std::vector<float>& p = waveform.points;
    EXPECT_NEAR(p[0], 5.0f + range, 1e-4f);
    EXPECT_EQ(p[1], 6.0f);
    EXPECT_EQ(p[2], 10.0f);
    EXPECT_EQ(p[3], waveform.waveform[static_cast<std::size_t>(plan.num_bins + bin)]);  // the peak bin's sum
    // Floats 4 and 5 say return 1 of 1, and float 7 is the zero-based index of the pulse, which is
    // 1 for the second.
    EXPECT_EQ((std::vector<float>{p[4], p[5], p[7]}), (std::vector<float>{1.0f, 1.0f, 1.0f}));
    EXPECT_NEAR(p[6], range, 1e-4f);

    // A record holds six floats: x, y, z, energy, pulse, range. A point holds eight, with the
    // return number and count put in after the energy and the range placed before the pulse. The
    // records of pulses 7 and 2 come in that order and must leave as 2, then 7.
    const std::vector<float> records{1, 2, 3, 0.5f, 7, 9.5f, 4, 5, 6, 0.25f, 2, 1.5f};
    const auto direct = vk::lidar_direct_points(records, plan.num_bins);
    EXPECT_EQ(direct.num_returns, 2);
    // in pulse order, whatever order the device appended them in
    EXPECT_EQ(direct.points,
              (std::vector<float>{4, 5, 6, 0.25f, 1, 1, 1.5f, 2, 1, 2, 3, 0.5f, 1, 1, 9.5f, 7}));
}

TEST(VulkanLidarPlan, DegenerateFootprints) {
    // Zero, negative and single sample counts all fall back to one ray along the pulse axis with
    // the full weight, so no pulse is left without a ray.
    for (const std::int32_t per_dim : {0, -5, 1}) {
        Request q(1);
        q.r.beam_samples_per_dim = per_dim;
        const vk::LidarPlan plan = vk::plan_lidar(q.r, kRange);
        EXPECT_EQ(plan.beam_weight, std::vector<float>{1.0f}) << per_dim;
        EXPECT_EQ(plan.beam_u, std::vector<float>{0.0f}) << per_dim;
    }
    Request q(1);
    // Two samples per dimension make a 3 x 3 grid whose corners lie at distance 1.41, outside the
    // unit disc, which leaves five points.
    q.r.beam_samples_per_dim = 2;  // the centre and the four axis points
    EXPECT_EQ(vk::plan_lidar(q.r, kRange).beam_weight.size(), 5u);
}

namespace {

// Owns the arrays of the smallest consistent microwave request: two soils, one vegetation record,
// one trunk and response tables of three entries. The four-component soil tables thus hold 4 * 3 *
// 2 = 24 floats and the two-component ones 12. The request only views them, so the object must
// outlive every request copied from it.
struct MicrowaveArrays {
    std::vector<float> rays = std::vector<float>(8, 0.0f);  // two rays
    std::vector<float> soil4 = std::vector<float>(4 * 3 * 2, 0.0f);
    std::vector<float> soil2 = std::vector<float>(2 * 3 * 2, 0.0f);
    std::vector<float> records = std::vector<float>(8, 0.0f);
    std::vector<float> trunk4 = std::vector<float>(4 * 3, 0.0f);
    std::vector<float> dihedral = std::vector<float>(131584, 0.0f);
    std::vector<std::uint32_t> info = std::vector<std::uint32_t>(16, 0u);
    vk::MicrowaveWavefrontRequest r;
    MicrowaveArrays() {
        r.max_depth = 1;
        r.soil_count = 2;
        r.vegetation_count = 1;
        r.trunk_count = 1;
        r.response_table_size = 3;
        r.origins = rays;
        r.directions = rays;
        r.passive_soil_table = soil4;
        r.active_soil_table = soil4;
        r.smooth_soil_table = soil2;
        r.vegetation_parameters = records;
        r.trunk_parameters = records;
        r.trunk_response_table = trunk4;
        r.trunk_dihedral_scattering = dihedral;
        r.dihedral_ground_table = soil2;
        r.lut_info = info;
    }
};

std::string refusal(const vk::MicrowaveWavefrontRequest& r) {
    try {
        vk::check_microwave_wavefront(r);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(VulkanMicrowaveWavefront, ChecksComeInTheirOrder) {
    MicrowaveArrays a;
    // The check returns the number of rays, here 8 floats / 4 = 2, and throws only when the
    // request is refused.
    EXPECT_EQ(vk::check_microwave_wavefront(a.r), 2u);
    const std::string dimensions = "Vulkan microwave wavefront received invalid dimensions";
    const std::string rays = "Vulkan microwave origins and directions must have shape (N, 4)";
    vk::MicrowaveWavefrontRequest r = a.r;
    // This request has two faults: seven direction floats against eight origins, and a table size
    // of 1. Repairing the table size alone must bring the ray message forward.
    r.directions = r.directions.first(7);  // and a table size below 2: the dimensions come first
    r.response_table_size = 1;
    EXPECT_EQ(refusal(r), dimensions);
    r.response_table_size = 3;
    EXPECT_EQ(refusal(r), rays);
    r = a.r;
    // Both arrays shrink to six floats, so their lengths agree and only the rule of four floats
    // per ray can refuse them.
    r.origins = r.directions = r.origins.first(6);  // not a multiple of 4
    EXPECT_EQ(refusal(r), rays);
    // The unary plus turns each lambda into a plain function pointer. The three closures have
    // different types, and a braced list in a range-for needs one common type.
    for (const auto change : {+[](vk::MicrowaveWavefrontRequest& q) { q.max_depth = 0; },
                              +[](vk::MicrowaveWavefrontRequest& q) { q.soil_count = -1; },
                              +[](vk::MicrowaveWavefrontRequest& q) { q.vegetation_count = -1; }}) {
        r = a.r;
        change(r);
        EXPECT_EQ(refusal(r), dimensions);
    }
    // Without rays the tables are not examined.
    r = a.r;
    r.origins = r.directions = {};
    r.passive_soil_table = {};
    r.lut_info = {};
    EXPECT_EQ(vk::check_microwave_wavefront(r), 0u);
    // Tables: soil first, then vegetation and trunks.
    r = a.r;
    // The smooth table needs 2 * 3 * 2 = 12 values and gets 11. The emptied trunk table is a
    // second fault, which must not be reported first.
    r.smooth_soil_table = r.smooth_soil_table.first(11);
    r.trunk_dihedral_scattering = {};
    EXPECT_EQ(refusal(r), "Vulkan microwave soil response tables have invalid sizes");
    r = a.r;
    // One value short of 131584, so the size must match to the last element.
    r.trunk_dihedral_scattering = r.trunk_dihedral_scattering.first(131583);
    EXPECT_EQ(refusal(r), "Vulkan microwave vegetation/trunk data has invalid sizes");
    r = a.r;
    r.lut_info = r.lut_info.first(8);
    EXPECT_EQ(refusal(r), "Vulkan microwave vegetation/trunk data has invalid sizes");
}

TEST(VulkanMicrowaveWavefront, RaysSplitIntoRowsOfWorkgroups) {
    const auto groups = [](std::uint64_t rays) {
        const vk::SplitDispatch d = vk::microwave_dispatch(rays);
        return std::pair<std::uint32_t, std::uint32_t>{d.x, d.y};
    };
    EXPECT_EQ(groups(64), std::make_pair(1u, 1u));
    EXPECT_EQ(groups(65), std::make_pair(2u, 1u));
    // 65535 * 64 = 4,194,240 rays is the most that fits in one row; a single ray more opens a
    // second row.
    EXPECT_EQ(groups(65535ull * 64), std::make_pair(65535u, 1u));
    EXPECT_EQ(groups(65535ull * 64 + 1), std::make_pair(65535u, 2u));
}

// Every binding after the structure is one slot, under the program's name, in a table whose empty caller
// tables are placeholders; a mesh material the map does not cover is refused.
TEST(VulkanMicrowaveWavefront, SlotsFillTheProgramsBindings) {
    const std::filesystem::path program =
        std::filesystem::path(vorn_test::built_trace_shader()).parent_path() / "microwave_wavefront.spv";
    const auto names = vk::listed_binding_names(vk::read_spirv(program.string()), "microwave_wavefront.spv",
                                                vk::kMicrowaveWavefrontBindings, true);
    MicrowaveArrays a;
    vk::MicrowaveWavefrontRequest r = a.r;
    r.mueller_lut = {};
    vk::DeviceSceneTables tables;
    tables.vertices = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
    tables.triangles = {{0, 1, 2, 0}};
    tables.meshes = {{0, 0, 0, 1}, {3, 0, 1, -1}};
    tables.instances = {{0, 0, {0, 0}}};
    // The placement is a 3 x 4 matrix stored by rows, here the identity without translation.
    tables.placements = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}};
    const std::vector<std::int32_t> map{3, 4};
    const std::vector<vk::MicrowaveInstanceRecord> instances = vk::microwave_instances(tables, map);
    ASSERT_EQ(instances.size(), 1u);
    // Built with an empty mueller_lut, so the size check in the loop below also covers a
    // placeholder, which must be larger than zero bytes.
    const std::vector<vk::MicrowaveSlot> slots = vk::microwave_slots(r, tables, instances, 2);
    ASSERT_EQ(slots.size() + 1, names->size());
    for (const vk::MicrowaveSlot& slot : slots) {
        EXPECT_NE(std::find(names->begin(), names->end(), slot.name), names->end()) << slot.name;
        EXPECT_GT(slot.bytes, 0u) << slot.name;
    }
    // For the two rays the last slot takes 32 bytes, 16 per ray, and its null data pointer shows
    // that no host array stands behind it.
    EXPECT_EQ(slots.back().bytes, 32u);
    EXPECT_EQ(slots.back().data, nullptr);
    const std::vector<std::int32_t> short_map{3};
    EXPECT_THROW(vk::microwave_instances(tables, short_map), std::invalid_argument);
    vorn::backend::RepetitiveConfig tiling;
    // A repetition count below zero must reach the push block as 0, as it does for the energy
    // balance.
    tiling.num_repetitions = -2;
    EXPECT_EQ(vk::microwave_push(r, tiling, 2, vk::microwave_dispatch(2)).repetitions, 0);
}
