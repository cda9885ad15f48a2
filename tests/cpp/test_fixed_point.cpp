// The damped fixed-point loop, its temperature convergence metric and the coupled physiology request
// builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/process_contracts.h"
#include "module/process_fixed_point.h"
#include "test_process_fixtures.h"

namespace {

using process_test::DynamicFixture;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The metric takes this test-local type directly, so it is generic over the result and works from
// the temperature and converged members alone. Both vectors hold one entry per element.
struct StepResult {
    std::vector<float> temperature;
    std::vector<std::uint8_t> converged;
};

// Three elements with the middle one inactive. The metric works through pointers into the two
// vectors, so it has to be declared after them, and a copied fixture would still point into the
// original's buffers.
struct MetricFixture {
    std::vector<std::uint8_t> active{1, 0, 1};
    std::vector<float> previous{300, 300, 300};
    vorn::closure_convergence_metric metric{3, active.data(), 0.5f, previous.data()};
};

TEST(ConvergenceMetric, WeightsTheLargestChangeOfActiveElements) {
    MetricFixture f;
    // The inactive element's 50 K jump and unconverged flag count for nothing.
    vorn::FixedPointStep s = f.metric(StepResult{{301, 350, 299}, {1, 0, 1}});
    // Elements 0 and 2 both move by 1 K, in opposite directions, and the 0.5 weight makes each
    // 0.5. Counting element 1 would have given 25.
    EXPECT_FLOAT_EQ(s.temperature_change, 0.5f);
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.energy_residual, 0.0f);
    EXPECT_EQ(s.physiology_change, 0.0f);
    // Elements 0 and 2 tie at 0.5, so this also pins that the first of equal changes is the one
    // reported.
    EXPECT_EQ(s.temperature_change_element, 0u);

    // Same temperatures, but now active element 2 carries a zero flag, which alone is enough to
    // clear the step's converged state.
    s = f.metric(StepResult{{301, 350, 299}, {1, 0, 0}});
    EXPECT_FALSE(s.converged);

    // The metric reads the loop's temperatures when it is called, not when it was built.
    f.previous[0] = 305;
    // Element 0 now differs by |301 - 305| = 4 K, weighted to 2.0, and overtakes element 2, which
    // stays at 0.5.
    EXPECT_FLOAT_EQ(f.metric(StepResult{{301, 350, 299}, {1, 1, 1}}).temperature_change, 2.0f);
}

TEST(ConvergenceMetric, NonFiniteTemperatureOfAnActiveElementIsNotConverged) {
    MetricFixture f;
    // All flags are set, so only the NaN can clear converged. It stays out of the maximum, which
    // comes from element 2: 0.5 K times 0.5 is 0.25.
    vorn::FixedPointStep s = f.metric(StepResult{{nan, 300, 300.5f}, {1, 1, 1}});
    EXPECT_FALSE(s.converged);
    EXPECT_FLOAT_EQ(s.temperature_change, 0.25f);
    EXPECT_FALSE(f.metric(StepResult{{300, 300, inf}, {1, 1, 1}}).converged);
    // An inactive element's NaN is ignored like the rest of its values.
    EXPECT_TRUE(f.metric(StepResult{{300, nan, 300}, {1, 1, 1}}).converged);
}

TEST(ConvergenceMetric, LengthMismatchAndEmptySet) {
    MetricFixture f;
    // Caught by hand because EXPECT_THROW checks the type but not the message text.
    try {
        f.metric(StepResult{{301, 350}, {1, 0, 1}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native closure result length does not match elements");
    }
    EXPECT_THROW(f.metric(StepResult{{301, 350, 299}, {1, 1}}), std::runtime_error);

    // With zero elements the null pointers are never read, and the empty vectors match the
    // expected length. Nothing is left unconverged, so the result is a zero change that counts as
    // converged.
    const vorn::closure_convergence_metric none{0, nullptr, 1.0f, nullptr};
    const vorn::FixedPointStep s = none(StepResult{});
    EXPECT_EQ(s.temperature_change, 0.0f);
    EXPECT_TRUE(s.converged);
}

// A scripted step sequence; the loop must run transport before each step and the diagnostic once.
struct Script {
    std::vector<vorn::FixedPointStep> steps;
    std::string calls;

    vorn::FixedPointReport run(std::int32_t max_iterations, float tolerance) {
        // Local to each run, so a second run replays the script from its first step, while calls
        // keeps accumulating.
        std::size_t next = 0;
        // The two infinite arguments keep those limits from holding back convergence, leaving the
        // temperature tolerance and the step's own flag to decide.
        return vorn::backend::run_damped_fixed_point(
            max_iterations, tolerance, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
            [&] { calls += 't'; },
            [&] {
                calls += 's';
                // The bounds-checked access throws if the loop asks for more steps than were
                // scripted, so an overrun fails the test instead of reading past the end.
                return steps.at(next++);
            },
            [&] { calls += 'd'; });
    }
};

// The residual is ten times the change, so swapped histories would show up. The physiology change
// keeps its default, which the tests expect to be zero.
vorn::FixedPointStep step(float change, bool converged, std::uint64_t element = 0) {
    vorn::FixedPointStep s;
    s.temperature_change = change;
    s.converged = converged;
    s.energy_residual = change * 10;
    s.temperature_change_element = element;
    return s;
}

TEST(DampedFixedPoint, StopsWhenTheChangeReachesTheTolerance) {
    // The fourth step would also converge, but it must stay unused because the loop stops at the
    // third.
    Script script{{step(4, true, 7), step(0.5f, false, 8), step(0.1f, true, 9), step(0, true)}};
    const vorn::FixedPointReport report = script.run(10, 0.1f);
    EXPECT_EQ(script.calls, "tststsd");
    EXPECT_TRUE(report.converged);  // 0.1 <= 0.1
    EXPECT_EQ(report.iterations, 3);
    EXPECT_EQ(report.temperature_change_history, (std::vector<float>{4, 0.5f, 0.1f}));
    EXPECT_EQ(report.energy_residual_history, (std::vector<float>{40, 5, 1}));
    EXPECT_EQ(report.physiology_change_history, (std::vector<float>{0, 0, 0}));
    EXPECT_FLOAT_EQ(report.max_temperature_change, 0.1f);  // the last step's, not the largest
    EXPECT_FLOAT_EQ(report.max_energy_residual, 1.0f);
    EXPECT_EQ(report.temperature_change_element, 9u);
    EXPECT_TRUE(report.element_converged.empty());
}

TEST(DampedFixedPoint, HistoriesGrowWithTheStepsNotTheCap) {
    Script script{{step(1, true), step(0.01f, true)}};
    // Reserving for this cap would need about 8 GB for each float history. The bound of 64 leaves
    // room for ordinary vector growth.
    const vorn::FixedPointReport report = script.run(std::numeric_limits<std::int32_t>::max(), 0.1f);
    EXPECT_EQ(report.iterations, 2);
    // Iterates over pointers because a copied vector has its own capacity, which would say nothing
    // about the report's.
    for (const auto* history : {&report.temperature_change_history, &report.energy_residual_history,
                                &report.physiology_change_history}) {
        EXPECT_LT(history->capacity(), 64u);
    }
}

TEST(DampedFixedPoint, LimitReachedAndNeverStarted) {
    // Each step fails for its own reason: 1 is above the tolerance, NaN compares false, and 0.01
    // is small enough but its flag is false.
    Script script{{step(1, true), step(nan, true), step(0.01f, false)}};
    const vorn::FixedPointReport report = script.run(3, 0.1f);
    EXPECT_EQ(script.calls, "tststsd");
    EXPECT_FALSE(report.converged);  // a NaN change never converges, nor does an unconverged step
    EXPECT_EQ(report.iterations, 3);
    EXPECT_EQ(report.temperature_change_history.size(), 3u);

    Script idle;
    const vorn::FixedPointReport none = idle.run(0, 0.1f);
    // A cap of zero skips both transport and step, yet the diagnostic still runs once.
    EXPECT_EQ(idle.calls, "d");
    EXPECT_EQ(none.iterations, 0);
    EXPECT_FALSE(none.converged);
    EXPECT_TRUE(none.temperature_change_history.empty());
}


TEST(CoupledPhysiologyRequest, BroadcastsScalarsAndMasksTheQuantumYield) {
    DynamicFixture f;
    const vorn::CoupledPhysiologyArrays a = vorn::make_coupled_physiology_arrays(f.r);
    EXPECT_EQ(a.co2, (std::vector<float>{410, 410, 410}));
    EXPECT_EQ(a.vpd, (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(a.pressure, (std::vector<float>{99.5f, 99.5f, 99.5f}));
    EXPECT_EQ(a.air_temperature, (std::vector<float>{297, 297, 297}));
    EXPECT_EQ(a.vapor_pressure, (std::vector<float>{1400, 1400, 1400}));
    // Only the element that is both active and fluorescent keeps its yield.
    EXPECT_EQ(a.quantum_yield, (std::vector<float>{0.5f, 0, 0}));
}

TEST(CoupledPhysiologyRequest, BuildsValidOneBandRequestsWithoutCopies) {
    DynamicFixture f;
    const vorn::CoupledPhysiologyArrays arrays = vorn::make_coupled_physiology_arrays(f.r);
    // The requests built here point into arrays and the caller's vectors, so those must outlive
    // every request.
    const vorn::build_coupled_physiology_request build{f.r, 3, arrays};
    const std::vector<float> temperature{301, 296, 290};
    const std::vector<float> longwave{400, 380, 360};

    const vorn::PhysiologyRequest solve =
        build(f.apar.data(), f.sw.data(), temperature.data(), longwave.data(), true, true, false);
    EXPECT_EQ(solve.n_elements, 3);
    EXPECT_EQ(solve.n_bands, 1);
    EXPECT_EQ(solve.apar.data, f.apar.data());
    EXPECT_EQ(solve.apar.count, 3u);
    EXPECT_EQ(solve.temperature.data, temperature.data());
    EXPECT_EQ(solve.vcmax25.data, f.vcmax.data());
    EXPECT_EQ(solve.quantum_yield.data, arrays.quantum_yield.data());
    EXPECT_EQ(solve.absorbed_longwave.data, longwave.data());
    EXPECT_EQ(solve.air_temperature.data, arrays.air_temperature.data());
    EXPECT_EQ(solve.stomata_sides.data, f.stomata.data());
    EXPECT_TRUE(solve.dynamic_energy_balance);
    EXPECT_TRUE(solve.solve_leaf_temperature);
    EXPECT_FALSE(solve.download_photosynthesis);
    EXPECT_EQ(solve.max_iterations, 40);
    EXPECT_FLOAT_EQ(solve.tolerance, 1e-3f);
    EXPECT_NO_THROW(vorn::validate_physiology_request(solve));

    // Same inputs with the energy balance off: the shortwave pointer passed in is dropped and
    // emissivity is left empty, and the validator accepts the request without them.
    const vorn::PhysiologyRequest plain =
        build(f.apar.data(), f.sw.data(), temperature.data(), longwave.data(), false, false, true);
    EXPECT_FALSE(plain.dynamic_energy_balance);
    EXPECT_EQ(plain.absorbed_shortwave.data, nullptr);
    EXPECT_EQ(plain.emissivity.count, 0u);
    EXPECT_NO_THROW(vorn::validate_physiology_request(plain));

    // Emissivity 0 is a valid dynamic-photosynthesis element but not a valid coupled leaf: the
    // physiology executor's validator refuses what the builder hands it.
    f.emissivity[1] = 0;
    // The arguments match the solve request accepted above, so element 1's emissivity is the only
    // difference that can cause the throw.
    EXPECT_THROW(vorn::validate_physiology_request(
                     build(f.apar.data(), f.sw.data(), temperature.data(), longwave.data(), true, true, false)),
                 std::invalid_argument);
}

}  // namespace
