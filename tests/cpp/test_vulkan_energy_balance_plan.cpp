// The device-free steps of the Vulkan element energy balance: the request checks in their order, the
// optics' defaults, the primitive records and the push block the program reads.
#include "core/element_transport.h"
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "vulkan/energy_balance_plan.h"

namespace vk = vorn::vulkan;
using vorn_test::message_of;

namespace {

// Each refused call leaves the faults of later rules in place, so the message that comes back
// shows which rule ran first. The first call breaks nearly everything at once (samples 0, bands 0,
// an empty sun), yet only band_type is reported; each following call repairs one more argument.
TEST(VulkanEnergyBalancePlan, RequestChecksComeInTheirOrder) {
    const std::vector<float> one{1.0f};
    const std::vector<float> none;
    // Runs the check and returns the text of the exception it throws. The sky is fixed at one
    // value, so a run of one band can fail only on the arguments passed in here.
    const auto refusal = [&](std::int32_t band_type, std::int32_t samples, std::int32_t bands, std::int32_t depth,
                             const std::vector<float>& sun, const std::vector<float>& directional) {
        return message_of<std::invalid_argument>(
            [&] { vk::check_energy_balance_transport(band_type, samples, bands, depth, sun, one, directional); });
    };
    // the shared run arguments by their rules, as on every backend
    EXPECT_EQ(refusal(2, 0, 0, 0, none, one), "energy balance: band_type = 2 lies outside [0, 1]; give 0 (shortwave) or 1 (longwave)");
    EXPECT_EQ(refusal(0, 0, 0, 0, none, one),
              "energy balance: n_samples = 0 lies outside [1, 2147483647]; give the rays each element traces, at least 1");
    // rfind with position 0 matches at the very start or not at all, so this pins the message's
    // opening and leaves the advice after "give" free to change.
    EXPECT_EQ(refusal(0, 1, 0, -1, none, one).rfind("run: max_depth = -1 lies outside [0, 2147483647]; give", 0), 0u);
    EXPECT_EQ(refusal(0, 1, 33, 1, none, one), "Vulkan fused energy balance supports 1 to 32 bands");
    EXPECT_EQ(refusal(0, 1, 1, 1, none, one), "Vulkan energy balance sun and sky arrays must match n_bands");
    // For one band the directional sky needs 1 * 16 * 32 = 512 values. A table of one value is
    // refused here, and the next line passes with exactly 512.
    EXPECT_EQ(refusal(0, 1, 1, 1, one, one), "Vulkan directional sky must have n_bands * 16 * 32 values");
    EXPECT_NO_THROW(vk::check_energy_balance_transport(1, 1, 1, 1, one, one, std::vector<float>(16 * 32)));
}

// Reflectance defaults to the albedos, the back to the front, transmittance to zero; a table of another
// size is refused.
TEST(VulkanEnergyBalancePlan, OpticsDefaultInTheirChain) {
    const std::vector<float> albedos{0.1f, 0.2f};
    const std::vector<float> front{0.3f, 0.4f};
    const vk::EnergyBalanceOptics fallback = vk::energy_balance_optics(2, albedos, {}, {}, {});
    EXPECT_EQ(fallback.front, albedos);
    EXPECT_EQ(fallback.back, albedos);
    EXPECT_EQ(fallback.transmit, (std::vector<float>{0.0f, 0.0f}));
    // Without albedos the albedo table is filled with zeros, one per band, but the back still
    // copies the front that was given, not those zeros.
    const vk::EnergyBalanceOptics split = vk::energy_balance_optics(2, {}, front, {}, {});
    EXPECT_EQ(split.albedos, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(split.back, front);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::energy_balance_optics(3, albedos, {}, {}, {}); }),
              "Vulkan split optics have invalid dimensions");
}

TEST(VulkanEnergyBalancePlan, PrimitiveRecordsCarryTheMaterialsTemperatureAndTheirRole) {
    vorn::backend::PrimitiveRecord record{};
    for (int k = 0; k < 3; ++k) {
        // The loop gives every coordinate its own value: vertices (1, 2, 3), (4, 5, 6) and (7, 8,
        // 9) with normal (0, 0, 1). A swapped or shifted field then shows up in the comparison
        // below.
        record.vertex0[k] = 1.0f + k;
        record.vertex1[k] = 4.0f + k;
        record.vertex2[k] = 7.0f + k;
        record.normal[k] = k == 2 ? 1.0f : 0.0f;
    }
    record.material_id = 1;
    vorn::backend::PrimitiveRecord unmaterialed = record;
    // Only materials 0 and 1 exist, so index 5 must give temperature 0 instead of reading past the
    // table.
    unmaterialed.material_id = 5;  // no such material: no temperature
    std::vector<vorn::backend::SurfaceMaterial> materials(2);
    materials[1].params[2] = 300.0f;
    // Each primitive becomes 16 floats. The values 7 and 9 go into float 3 as raw integer bits,
    // the role into float 7 (0 for the first, 1.0 for the coincident one), and the temperature
    // into float 15. The second record starts at 16, which gives the indices 19, 23 and 31 checked
    // below.
    const std::vector<float> records =
        vk::energy_balance_primitive_records({record, unmaterialed}, materials, {7, 9},
                                             {0, vorn::core::kElementCoincident});
    ASSERT_EQ(records.size(), 32u);
    EXPECT_EQ(std::vector<float>(records.begin(), records.begin() + 16),
              (std::vector<float>{1, 2, 3, std::bit_cast<float>(7u), 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 1, 300.0f}));
    EXPECT_EQ(records[19], std::bit_cast<float>(9u));
    EXPECT_EQ(records[23], 1.0f);
    EXPECT_EQ(records[31], 0.0f);
}

TEST(VulkanEnergyBalancePlan, PushBlockNormalisesTheSunAndKeepsTheTiling) {
    // The sun is given as (3, 0, 4), of length 5, so the block must hold 0.6 and 0.8. The y
    // component is left at its default.
    vk::EnergyBalanceCall call;
    call.primitives = 70000;
    call.n_samples = 8;
    call.n_bands = 3;
    call.max_depth = 4;
    call.two_sided = true;
    call.sun_dir[0] = 3.0f;
    call.sun_dir[2] = 4.0f;
    call.sun_present = true;
    call.primitive_overrides = vk::kPrimitiveEmissivities;
    vorn::backend::RepetitiveConfig tiling;
    // A negative repetition count must reach the program as 0, while the rest of the tiling, such
    // as the scene size, is kept.
    tiling.num_repetitions = -1;  // none
    tiling.scene_x_size = 10.0f;
    const vk::EnergyBalancePushConstants push = vk::energy_balance_push(call, tiling, {2, 1});
    EXPECT_EQ(push.primitive_count, 70000u);
    EXPECT_EQ(push.groups_x, 2u);
    EXPECT_EQ(push.two_sided, 1u);
    EXPECT_EQ(push.repetitions, 0);
    EXPECT_EQ(push.scene_x_size, 10.0f);
    EXPECT_FLOAT_EQ(push.sun[0], 0.6f);
    EXPECT_FLOAT_EQ(push.sun[2], 0.8f);
    EXPECT_EQ(push.sun_present, 1.0f);
    // No directional sky was set on the call, so its flag stays 0. This flag, the sun's flag and
    // max_depth are compared as floats, unlike two_sided, which is an integer.
    EXPECT_EQ(push.directional_sky, 0.0f);
    EXPECT_EQ(push.max_depth, 4.0f);
    EXPECT_EQ(push.primitive_overrides, vk::kPrimitiveEmissivities);
}

}  // namespace
