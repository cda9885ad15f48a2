// The damped step of the coupled processes with per-element passes that Python cannot produce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "embree/process_energy_balance.h"

namespace {

using vorn::embree::EnergyBalanceLoopState;
using vorn::embree::FixedEnergyResult;
namespace loop = vorn::embree::coupled_loop;

struct TwoElements {
    vorn::embree::EmbreeSceneManager scene;
    std::vector<std::uint8_t> active{1, 0};
    std::vector<float> emissivity{1, 1}, sidedness{1, 1};
    loop::LoopElements e;
    EnergyBalanceLoopState state;

    TwoElements() {
        const std::int32_t mesh =
            scene.description().add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        scene.description().add_instance(mesh, 0, 0, 0, 1);
        e.n = 2;
        e.active = vorn::make_process_view(active);
        e.emissivity = vorn::make_process_view(emissivity);
        e.sidedness = vorn::make_process_view(sidedness);
        e.convergence_tolerance = 1e-3f;
        e.damping = 0.5f;
        state.temperature = {300, 280};
    }

    vorn::FixedPointStep step_to(float active_target, float inactive_target) {
        const vorn::closure_convergence_metric metric{e.n, active.data(), e.damping, state.temperature.data()};
        return loop::damped_step(scene, e, state, state.fluxes, metric, [&] {
            FixedEnergyResult f;
            f.temperature = {active_target, inactive_target};
            f.converged = {1, 1};
            return f;
        });
    }
};

TEST(CoupledLoopStep, DampsActiveElementsAndInstallsTheTemperatures) {
    TwoElements t;
    const vorn::FixedPointStep step = t.step_to(310, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(step.temperature_change, 5.0f);
    EXPECT_FALSE(step.converged);
    EXPECT_EQ(t.state.temperature, (std::vector<float>{305, 280}));  // the inactive element does not move
    EXPECT_EQ(t.scene.primitive_temperatures(), t.state.temperature);
}

TEST(CoupledLoopStep, NonFiniteSolutionIsNeverSmallEnoughToStop) {
    TwoElements t;
    const vorn::FixedPointStep step = t.step_to(std::numeric_limits<float>::quiet_NaN(), 280);
    EXPECT_TRUE(std::isinf(step.temperature_change));
    EXPECT_FALSE(step.converged);
}

TEST(CoupledLoopStep, ConvergedOnlyWhenEveryActiveElementIs) {
    const std::vector<std::uint8_t> active{1, 0, 1};
    EXPECT_TRUE(loop::all_active_converged(vorn::make_process_view(active), {1, 0, 1}));
    EXPECT_FALSE(loop::all_active_converged(vorn::make_process_view(active), {1, 1, 0}));
}

}  // namespace
