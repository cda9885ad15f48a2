// The coupled plant-process drivers over a fake operations type: scripted leaf solves and transports
// whose results the tests choose, so the loop's rules can be checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process_coupled.h"
#include "test_process_fixtures.h"

namespace {

namespace be = vorn::backend;
using vorn::ProcessView;

struct Traced {
    std::vector<float> top;
    std::vector<float> bottom;
};

// Records every call; leaf solves return the scripted temperature vectors in order (the last one
// repeats), transports a fixed irradiance per face.
struct FakeOperations {
    std::vector<std::string> calls;
    std::vector<std::vector<float>> pushed;
    std::deque<std::vector<float>> solutions;
    std::vector<std::uint8_t> converged;
    float irradiance_top = 300;
    float irradiance_bottom = 100;
    std::size_t traced_length = 0;  // 0: the element count
    std::vector<be::EnergyBalanceTransportPass> passes;
    std::vector<vorn::PhysiologyRequest> physiology;
    std::vector<std::vector<float>> physiology_temperatures;  // copies: a request's views may outlive their data

    std::size_t n() const { return converged.size(); }
    std::vector<float> next_solution() {
        std::vector<float> t = solutions.front();
        if (solutions.size() > 1) solutions.pop_front();
        return t;
    }

    void push_temperatures(const std::vector<float>& t) {
        calls.push_back("push");
        pushed.push_back(t);
    }
    Traced trace_energy_balance(const be::EnergyBalanceTransportPass& pass) {
        calls.push_back("trace" + std::to_string(pass.band_type));
        passes.push_back(pass);
        const std::size_t length = traced_length ? traced_length : n();
        return {std::vector<float>(length, irradiance_top), std::vector<float>(length, irradiance_bottom)};
    }
    be::EnergyBalanceStep solve_energy_balance_step(const std::vector<float>& temperature,
                                                    const std::vector<float>& absorbed_shortwave,
                                                    const std::vector<float>& absorbed_longwave, bool iterating) {
        calls.push_back(iterating ? "solve" : "report");
        be::EnergyBalanceStep s;
        s.temperature = iterating ? next_solution() : temperature;
        s.converged = iterating ? converged : std::vector<std::uint8_t>(n(), 0);
        for (std::size_t i = 0; i < n(); ++i) {
            s.net_radiation.push_back(absorbed_shortwave[i] + absorbed_longwave[i]);
            s.sensible_heat.push_back(temperature[i]);
            s.latent_heat.push_back(1.0f);
            s.emitted_longwave.push_back(2.0f * temperature[i]);
        }
        return s;
    }
    vorn::PhysiologyResult run_physiology(const vorn::PhysiologyRequest& r) {
        physiology.push_back(r);
        physiology_temperatures.emplace_back(r.temperature.data, r.temperature.data + n());
        const bool temperature_pass = r.solve_leaf_temperature;
        calls.push_back(temperature_pass ? "phys_t" : "phys_f");
        vorn::PhysiologyResult p;
        p.converged = converged;
        if (temperature_pass) {
            p.temperature = next_solution();
            return p;
        }
        p.temperature.assign(r.temperature.data, r.temperature.data + n());
        for (std::size_t i = 0; i < n(); ++i) {
            const float apar = r.apar[i];  // marks which APAR the pass saw
            p.an.push_back(apar);
            p.gs.push_back(2 * apar);
            p.ci.push_back(3 * apar);
            p.phi_f.push_back(4 * apar);
            p.net_radiation.push_back(r.absorbed_shortwave[i]);
            p.sensible_heat.push_back(r.absorbed_longwave[i]);
            p.latent_heat.push_back(r.temperature[i]);
        }
        return p;
    }
};

vorn::EnergyBalanceProcessResult run_energy(FakeOperations& ops, const vorn::EnergyBalanceProcessRequest& r) {
    ops.converged.assign(static_cast<std::size_t>(r.n_elements), 1);
    vorn::EnergyBalanceProcessResult result;
    be::run_energy_balance_process_coupled(result, r, ops, vorn::NativeBackend::vulkan, "test.fake.energy");
    return result;
}

TEST(CoupledDrivers, StopsWhenTheConfirmedChangeReachesTheToleranceButReportsConvergedOnlyBelowIt) {
    process_test::EnergyElements q({1}, 300);
    FakeOperations ops;
    // First pass moves 0.25 (below 0.5), the confirming pass reports 0.5 = the tolerance: the loop stops
    // (change <= tolerance), and the final closure sees the same 0.5, which is not strictly below.
    ops.solutions = {{300.25f}, {300.75f}};
    const vorn::EnergyBalanceProcessResult at_tolerance = run_energy(ops, q.r);
    EXPECT_EQ(at_tolerance.iterations, 1);
    EXPECT_EQ(at_tolerance.max_dt_history, (std::vector<float>{0.5f}));
    EXPECT_FLOAT_EQ(at_tolerance.final_max_temperature_change, 0.5f);
    // The element's own solve converged, but it still moves by the tolerance: neither it nor the loop has.
    EXPECT_FALSE(at_tolerance.converged);
    EXPECT_EQ(at_tolerance.element_converged, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"push",                                     // start
                                                   "push", "trace1", "solve", "push",          // step
                                                   "push", "trace1", "solve",                  // confirmation
                                                   "push", "trace1", "solve", "report"}));     // final closure

    FakeOperations below;
    below.solutions = {{300.25f}, {300.75f}, {300.5f}};  // final change 0.25: converged
    const vorn::EnergyBalanceProcessResult converged = run_energy(below, q.r);
    EXPECT_EQ(converged.max_dt_history, (std::vector<float>{0.25f}));  // the final change replaces the last entry
    EXPECT_TRUE(converged.converged);
    EXPECT_EQ(converged.element_converged, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(converged.temperature, (std::vector<float>{300.25f}));  // the final closure does not relax
}

TEST(CoupledDrivers, DampingOneTakesTheSolutionAndReportsTheRawChange) {
    for (const float damping : {1.0f, 0.5f}) {
        process_test::EnergyElements q({1}, 300);
        q.r.damping = damping;
        q.r.max_iterations = 1;
        FakeOperations ops;
        ops.solutions = {{303.0f}};
        const vorn::EnergyBalanceProcessResult result = run_energy(ops, q.r);
        // The loop step moves damping x 3 K; the final closure's metric is damping x |303 - T|.
        EXPECT_FLOAT_EQ(ops.pushed.at(2)[0], 300.0f + 3.0f * damping);  // start, transport, relaxed
        EXPECT_FLOAT_EQ(result.max_dt_history.at(0), damping * (303.0f - (300.0f + 3.0f * damping)));
        EXPECT_EQ(result.iterations, 1);
    }
    process_test::EnergyElements raw({1}, 300);
    raw.r.max_iterations = 1;
    FakeOperations ops;
    ops.solutions = {{303.0f}, {304.5f}};
    EXPECT_FLOAT_EQ(run_energy(ops, raw.r).final_max_temperature_change, 1.5f);
}

TEST(CoupledDrivers, WithoutIterationsOnlyTheFinalClosureRuns) {
    process_test::EnergyElements q({1, 0}, 290);
    q.r.max_iterations = 0;  // the validators refuse this; the loop itself accepts it
    FakeOperations ops;
    ops.converged = {1, 1};
    ops.solutions = {{290.1f, 999.0f}};
    const be::EnergyBalanceProcessState s =
        be::iterate_energy_balance_process(ops, q.r, std::vector<float>{440.0f, 440.0f});
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"push", "push", "trace1", "solve", "report"}));
    EXPECT_EQ(s.iterations, 0);
    EXPECT_TRUE(s.max_dt_history.empty());
    EXPECT_NEAR(s.final_max_temperature_change, 0.1f, 1e-4f);  // the inactive element does not count
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.temperature, (std::vector<float>{290.0f, 290.0f}));
}

TEST(CoupledDrivers, DampsActiveElementsOnlyAndNeverStopsOnANonFiniteMove) {
    process_test::EnergyElements q({1, 0}, 300);
    q.r.damping = 0.5f;
    q.r.max_iterations = 1;
    FakeOperations ops;
    ops.solutions = {{310.0f, std::numeric_limits<float>::quiet_NaN()}};
    vorn::EnergyBalanceProcessResult result = run_energy(ops, q.r);
    EXPECT_EQ(ops.pushed.at(2), (std::vector<float>{305.0f, 300.0f}));  // the inactive element stays
    EXPECT_FLOAT_EQ(result.max_dt_history.at(0), 2.5f);

    FakeOperations nan;
    nan.solutions = {{std::numeric_limits<float>::quiet_NaN(), 300.0f}};
    result = run_energy(nan, q.r);
    EXPECT_FALSE(result.converged);
    // The non-finite step is not confirmed by a second transport and pass.
    EXPECT_EQ(nan.calls, (std::vector<std::string>{"push", "push", "trace1", "solve", "push", "push", "trace1",
                                                   "solve", "report"}));
}

TEST(CoupledDrivers, EnergyBalanceResultAssembly) {
    process_test::EnergyElements q({1, 0}, 300);
    q.sidedness[1] = 1.0f;
    FakeOperations ops;
    ops.solutions = {{300.0f, 300.0f}};
    const vorn::EnergyBalanceProcessResult result = run_energy(ops, q.r);
    // Precomputed shortwave: the single-sided element reports no bottom shortwave.
    EXPECT_EQ(result.absorbed_shortwave_bottom, (std::vector<float>{40.0f, 0.0f}));
    EXPECT_EQ(result.absorbed_shortwave, (std::vector<float>{440.0f, 400.0f}));
    // Longwave: emissivity x irradiance, the bottom only with two sides.
    EXPECT_EQ(result.absorbed_longwave_top, (std::vector<float>{150.0f, 150.0f}));
    EXPECT_EQ(result.absorbed_longwave_bottom, (std::vector<float>{50.0f, 0.0f}));
    EXPECT_EQ(result.absorbed_longwave, (std::vector<float>{200.0f, 150.0f}));
    // Fluxes come from the last (reporting) pass; an inactive element reports zeros and unconverged,
    // but keeps its emitted longwave.
    EXPECT_EQ(result.net_radiation, (std::vector<float>{640.0f, 0.0f}));
    EXPECT_EQ(result.emitted_longwave, (std::vector<float>{600.0f, 600.0f}));
    EXPECT_EQ(result.ground_heat, (std::vector<float>{5.0f, 0.0f}));
    EXPECT_EQ(result.element_converged, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(result.active_mask, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_TRUE(result.converged);
    EXPECT_EQ(result.identity.backend, vorn::NativeBackend::vulkan);
    EXPECT_EQ(result.identity.workflow, vorn::NativeWorkflow::energy_balance_process);
    EXPECT_EQ(result.identity.executor, "test.fake.energy");
    EXPECT_TRUE(result.identity.native);
    // The longwave pass: band 1, the request's samples and sky, sun straight up, two-sided, no albedo.
    const be::EnergyBalanceTransportPass& lw = ops.passes.at(0);
    EXPECT_EQ(lw.band_type, 1);
    EXPECT_EQ(lw.n_samples, 4);
    EXPECT_EQ(lw.sky_lw_radiance, 100.0f);
    EXPECT_EQ(lw.sun_irradiance, 0.0f);
    EXPECT_EQ(lw.sun_dir_z, 1.0f);
    EXPECT_TRUE(lw.two_sided);
    EXPECT_EQ(lw.albedo.data, nullptr);
}

TEST(CoupledDrivers, TracedShortwaveIsScaledByTheAbsorptanceOnce) {
    process_test::EnergyElements q({1, 1}, 300);
    q.sidedness[1] = 1.0f;
    q.r.precomputed_shortwave = false;
    q.r.sw_direct = 800;
    q.r.sw_diffuse_radiance = 30;
    q.r.sun_dir_x = 0.5f;
    FakeOperations ops;
    ops.solutions = {{300.0f, 300.0f}};
    const vorn::EnergyBalanceProcessResult result = run_energy(ops, q.r);
    EXPECT_EQ(ops.calls.at(0), "trace0");
    EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "trace0"), 1);
    const be::EnergyBalanceTransportPass& sw = ops.passes.at(0);
    EXPECT_EQ(sw.sun_irradiance, 800.0f);
    EXPECT_EQ(sw.sky_diffuse_radiance, 30.0f);
    EXPECT_EQ(sw.sky_lw_radiance, 0.0f);
    EXPECT_EQ(sw.sun_dir_x, 0.5f);
    EXPECT_EQ(sw.albedo.data, q.albedo.data());
    EXPECT_EQ(result.absorbed_shortwave_top, (std::vector<float>{225.0f, 225.0f}));  // (1 - 0.25) x 300
    EXPECT_EQ(result.absorbed_shortwave_bottom, (std::vector<float>{75.0f, 0.0f}));
}

TEST(CoupledDrivers, NativeLengthMismatchesAreRuntimeErrors) {
    process_test::EnergyElements q({1}, 300);
    FakeOperations lw;
    lw.solutions = {{300.0f}};
    lw.traced_length = 2;
    EXPECT_THROW(
        try { run_energy(lw, q.r); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "native longwave result length does not match elements");
            throw;
        },
        std::runtime_error);

    q.r.precomputed_shortwave = false;
    FakeOperations sw;
    sw.solutions = {{300.0f}};
    sw.traced_length = 3;
    EXPECT_THROW(
        try { run_energy(sw, q.r); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "native shortwave result length does not match elements");
            throw;
        },
        std::runtime_error);

    q.r.precomputed_shortwave = true;
    FakeOperations step;
    step.solutions = {{300.0f, 301.0f}};
    EXPECT_THROW(
        try { run_energy(step, q.r); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "native closure result length does not match elements");
            throw;
        },
        std::runtime_error);
}

TEST(CoupledDrivers, AllActiveConverged) {
    const std::vector<std::uint8_t> active{1, 0, 1};
    EXPECT_TRUE(be::coupled_detail::all_active_converged(vorn::make_process_view(active), {1, 0, 1}));
    EXPECT_FALSE(be::coupled_detail::all_active_converged(vorn::make_process_view(active), {1, 1, 0}));
}

TEST(CoupledDrivers, DynamicPhotosynthesisPassesAndResult) {
    process_test::DynamicElements q({1, 0});
    FakeOperations ops;
    ops.converged = {1, 1};
    ops.solutions = {{296.0f, 500.0f}, {296.25f, 500.0f}};
    vorn::PhotosynthesisDynamicResult result;
    be::run_dynamic_photosynthesis_coupled(result, q.r, ops, vorn::NativeBackend::vulkan, "test.fake.dynamic");
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"push",                                        // start
                                                   "push", "trace1", "phys_t", "push",            // moves 1 K
                                                   "push", "trace1", "phys_t", "push",            // moves 0.25 K
                                                   "push", "trace1", "phys_t",                    // confirms
                                                   "push", "trace1", "phys_t", "phys_f"}));       // final closure
    for (const vorn::PhysiologyRequest& p : ops.physiology) {
        EXPECT_EQ(p.n_bands, 1);
        EXPECT_TRUE(p.dynamic_energy_balance);
        EXPECT_NE(p.solve_leaf_temperature, p.download_photosynthesis);
        EXPECT_EQ(p.max_iterations, 60);
    }
    EXPECT_EQ(result.iterations, 2);
    EXPECT_EQ(result.temperature, (std::vector<float>{296.25f, 295.0f}));
    EXPECT_EQ(result.an, (std::vector<float>{1000.0f, 0.0f}));  // the inactive element reports zeros
    EXPECT_EQ(result.net_radiation, (std::vector<float>{300.0f, 0.0f}));
    EXPECT_EQ(result.absorbed_longwave, (std::vector<float>{200.0f, 200.0f}));
    EXPECT_EQ(result.element_converged, (std::vector<std::uint8_t>{1, 0}));
    // Emitted longwave from the final temperatures of every element, the inactive one included.
    const float t = 295.0f;
    EXPECT_FLOAT_EQ(result.emitted_longwave[1], 2 * 0.5f * 5.6703744e-8f * t * t * t * t);
    EXPECT_TRUE(result.sunlit_fraction.empty());
    EXPECT_TRUE(result.converged);
    EXPECT_EQ(result.identity.workflow, vorn::NativeWorkflow::photosynthesis_process_dynamic);
}

TEST(CoupledDrivers, ConditionalSplitMixesSunlitAndShadedPasses) {
    process_test::DynamicElements q({1, 0});
    q.r.conditional = true;
    FakeOperations ops;
    ops.converged = {1, 1};
    ops.solutions = {{296.0f, 296.0f}, {296.25f, 296.0f}};
    vorn::PhotosynthesisDynamicResult result;
    be::run_dynamic_photosynthesis_coupled(result, q.r, ops, vorn::NativeBackend::vulkan, "test.fake.dynamic");
    // each part: a temperature solve, then its fluxes at the temperature it solved for (the active element
    // only; the inactive one stays at the loop temperature)
    const std::vector<std::string> parts(ops.calls.end() - 4, ops.calls.end());
    EXPECT_EQ(parts, (std::vector<std::string>{"phys_t", "phys_f", "phys_t", "phys_f"}));
    EXPECT_EQ(ops.physiology_temperatures.back(), (std::vector<float>{296.25f, 295.0f}));
    // 0.25 x sunlit + 0.75 x shaded, the inactive element included; its converged flag stays 0.
    EXPECT_EQ(result.an, (std::vector<float>{650.0f, 650.0f}));
    EXPECT_EQ(result.net_radiation, (std::vector<float>{200.0f, 200.0f}));
    EXPECT_EQ(result.an_sunlit, (std::vector<float>{2000.0f, 2000.0f}));
    EXPECT_EQ(result.temperature_shaded, result.temperature);
    EXPECT_EQ(result.element_converged, (std::vector<std::uint8_t>{1, 0}));
}

}  // namespace
