// The resident Turbid process kernels' thread bodies run on the host: the static physiology equals the
// CPU executor's state, the energy-balance solve writes the documented blocks and closes the leaf
// balance, and the owner emission is the leaf-area-weighted mean of T^4.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "resident/cuda/turbid_process_kernels.h"
#include "resident/embree_turbid_physiology.h"
#include "resident/turbid_process_device.h"
#include "test_turbid_state_fixtures.h"

namespace {

namespace tb = vorn::turbid;
namespace be = vorn::backend;
using F = tb::TurbidStateField;
using turbid_state_test::message_of;

// Column of a field in the packed state, to be multiplied by n and added to the sample index.
// Column 0 is the sunlit probability, so the sunlit fields start at 1.
std::uint32_t sunlit(F f) { return 1 + static_cast<std::uint32_t>(f); }
// The shaded block follows the 14 sunlit fields, hence the start at 15; it ends at 28 and leaves
// column 29 for the leaf area.
std::uint32_t shaded(F f) { return 15 + static_cast<std::uint32_t>(f); }

tb::StaticPhysiologyOwner physiology_owner(bool active) {
    tb::StaticPhysiologyOwner owner;
    owner.vcmax25 = 60;
    owner.jmax25 = 120;
    owner.rd25 = 1.2f;
    owner.ball_berry_slope = 9;
    owner.ball_berry_intercept = 0.02f;
    owner.quantum_yield = 0.03f;
    owner.active = active ? 1 : 0;
    owner.fluorescent = 1;
    // The two halves get different temperatures, so a swap shows. The shaded one is looked up
    // again in the output, where it must appear for inactive owners too.
    owner.temperature_sunlit = 303.15f;
    owner.temperature_shaded = 298.15f;
    return owner;
}

// A radiation-stage state of two owners whose apar varies per sample.
struct RadiationScene : turbid_state_test::CubeScene {
    // The store owns the published state, so it has to live as long as any reference obtained
    // through state().
    tb::TurbidStateStore states;
    tb::TurbidStateToken token;
    RadiationScene() : CubeScene(8, true) {
        tb::TurbidStateData data = turbid_state_test::uniform_state(n(), 0.5f, 0, 0);
        data.stage = tb::TurbidWorkflowStage::radiation;
        // A single band, so each absorbed spectrum below needs n * 1 entries.
        data.spectrum.wavelengths = {550};
        data.spectrum.band_widths = {10};
        data.spectrum.absorbed_sw_direct.assign(n(), 1.0f);
        data.spectrum.absorbed_sw_diffuse.assign(n(), 1.0f);
        for (std::size_t s = 0; s < n(); ++s) {
            // The probability cycles through 0, 0.1 up to 0.9, so samples 0 and 10 are wholly
            // shaded and none is wholly sunlit.
            data.p_sun[s] = 0.1f * static_cast<float>(s % 10);
            // The light rises with the sample index, from 150 for sample 0 to 2400 for sample 15
            // on the sunlit side. Neighbours differ, so output written for the wrong sample cannot
            // match.
            data.sunlit.column(F::apar)[s] = 150.0f * static_cast<float>(s + 1);
            data.shaded.column(F::apar)[s] = 40.0f * static_cast<float>(s + 1);
            data.sunlit.column(F::absorbed_sw_direct)[s] = 300.0f + static_cast<float>(s);
            data.shaded.column(F::absorbed_sw_direct)[s] = 80.0f;
        }
        // Publishing comes last, because it moves the data away and later changes would not reach
        // the state.
        token = states.publish(entry(), std::move(data));
    }
    const tb::TurbidState& state() { return states.resolve(token, store); }
};

TEST(OptixTurbidStaticPhysiology, ThreadBodyWritesTheCpuExecutorsState) {
    // The first owner is active in both rounds and the second only in the first, so the same
    // arrays are tested with solved and skipped samples side by side.
    for (const bool second_active : {true, false}) {
        RadiationScene scene;
        const std::uint64_t n = scene.n();
        tb::StaticPhysiologyContract contract;
        contract.owner_values = {physiology_owner(true), physiology_owner(second_active)};
        contract.owner_count = 2;
        // One value per owner, different for each, so a sample that reads the wrong owner's air
        // gives a different result.
        contract.co2_values = {400, 380};
        contract.relative_humidity_values = {0.7f, 0.5f};
        contract.max_iterations = 100;
        contract.tolerance = 1e-4f;
        contract.refresh_spans();
        // The CPU executor gets the same domain, contract and input state, and its result is the
        // reference for each column below.
        const tb::TurbidStateData cpu = vorn::embree::assemble_turbid_static_physiology_cpu(scene.entry(), contract,
                                                                                            scene.state());

        const std::vector<float> input = scene.state().pack_host();
        std::vector<float> output(30 * n, 0.0f);
        // Filled with all bits set, which no valid word from 0 to 3 equals, so a sample whose
        // status is never written fails the comparison.
        std::vector<std::uint32_t> status(n, 0xFFFFFFFFu);
        const std::vector<std::uint64_t>& offsets = scene.entry().samples.owner_offsets;
        // The request borrows the vectors by pointer. Its 100 and 1e-4f repeat the contract's
        // iteration limit and tolerance and must change with them, or the two solvers would stop
        // at different points.
        const be::DeviceStaticPhysiologyRequest request{
            static_cast<std::uint32_t>(n), 2, input.data(), offsets.data(), contract.owner_values.data(),
            contract.co2_values.data(), contract.relative_humidity_values.data(), 100, 1e-4f, output.data(),
            status.data()};
        for (std::uint32_t i = 0; i < n; ++i) be::static_physiology_sample(request, i);

        for (std::uint64_t s = 0; s < n; ++s) {
            // Results are compared without a tolerance, so the thread body and the CPU executor
            // have to carry out the same single-precision steps. A reordered sum in one of them
            // could already fail the test.
            EXPECT_EQ(output[s], cpu.p_sun[s]);
            // Column 29, the leaf area, has to be carried over from the input, since later
            // reductions over this state weight by it.
            EXPECT_EQ(output[29 * n + s], input[29 * n + s]);
            for (std::size_t f = 0; f < tb::turbid_state_field_count; ++f) {
                EXPECT_EQ(output[sunlit(F(f)) * n + s], cpu.sunlit.columns[f][s]) << "sunlit field " << f << " " << s;
                EXPECT_EQ(output[shaded(F(f)) * n + s], cpu.shaded.columns[f][s]) << "shaded field " << f << " " << s;
            }
            // The two flags are folded into one word as the kernel does it: 1 for the sunlit half,
            // 2 for the shaded half, 3 for both.
            const std::uint32_t word = (cpu.sunlit.converged[s] != 0 ? 1u : 0u) | (cpu.shaded.converged[s] != 0 ? 2u : 0u);
            EXPECT_EQ(status[s], word) << s;
        }
        // Both owners' samples are solved or, inactive, keep zeros; the last sample is the last owner's.
        EXPECT_GT(output[sunlit(F::an) * n + 0], 0.0f);
        // Sample n - 1 belongs to the second owner, so its value is positive exactly in the round
        // where that owner is active.
        EXPECT_EQ(output[sunlit(F::an) * n + (n - 1)] > 0.0f, second_active);
        EXPECT_EQ(output[shaded(F::temperature) * n + (n - 1)], 298.15f);
        if (!second_active) {
            // An inactive sample has nothing left to iterate and reports both halves converged, so
            // it does not count as a failure.
            EXPECT_EQ(status[n - 1], 3u);
        }
    }
}

TEST(OptixTurbidStaticPhysiology, LauncherRefusesMissingInputsBeforeAnyDeviceWork) {
    const tb::StaticPhysiologyOwner owner = physiology_owner(true);
    const float co2 = 400, rh = 0.7f;
    float state[30] = {};
    std::uint32_t status = 0;
    const std::uint64_t offsets[2] = {0, 1};
    // The remaining arguments form a valid request for one sample and one owner, so each refusal
    // below comes from the one argument that is varied.
    const auto run = [&](const float* input, std::uint32_t n_samples, std::uint32_t n_owners) {
        be::assemble_turbid_static_physiology_device(input, offsets, n_samples, n_owners, &owner, &co2, &rh, 10, 1e-4f,
                                                     state, &status, {7});
    };
    // The cases are a null input, no samples and no owners. The casts give the three tuples one
    // common type, which the braced list needs: a bare nullptr or the array itself would be
    // deduced as something else.
    for (const auto& [input, samples, owners] :
         {std::make_tuple(static_cast<const float*>(nullptr), 1u, 1u), std::make_tuple(static_cast<const float*>(state), 0u, 1u),
          std::make_tuple(static_cast<const float*>(state), 1u, 0u)}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { run(input, samples, owners); }),
                  "invalid OptiX resident Turbid static physiology inputs");
    }
}

tb::TurbidEnergyBalanceOwnerParameters energy_owner(bool active) {
    tb::TurbidEnergyBalanceOwnerParameters owner;
    owner.active = active ? 1 : 0;
    owner.emissivity = 0.97f;
    owner.sidedness = 2;
    owner.sensible_derivative = 25;
    owner.latent_coefficient = 0.02f;
    // Zero ground heat lets the balance check further down leave this term out.
    owner.ground_heat = 0;
    return owner;
}

// The solve over a two-owner radiation state with a given damping; temperatures start at 300 and 295 K.
struct EnergyRun {
    // Members are initialised in the order they are declared, and those below read scene and n, so
    // these two must stay in front.
    RadiationScene scene;
    std::uint64_t n = scene.n();
    std::vector<float> input = scene.state().pack_host();
    std::vector<float> output = std::vector<float>(30 * n, 0.0f);
    std::vector<float> longwave = std::vector<float>(n, 420.0f);
    // The starting temperatures, which the solve overwrites in place with its result. A second
    // solve on the same run would therefore start from the first one's answer.
    std::vector<float> t_sunlit = std::vector<float>(n, 300.0f);
    std::vector<float> t_shaded = std::vector<float>(n, 295.0f);
    // Neither 7 nor the -1 of the change can be a result, as a status uses two bits and a change
    // is an absolute value. Samples that are skipped by mistake stand out.
    std::vector<std::uint32_t> status = std::vector<std::uint32_t>(n, 7);
    std::vector<float> change = std::vector<float>(n, -1.0f);
    std::vector<tb::TurbidEnergyBalanceOwnerParameters> owners = {energy_owner(true), energy_owner(false)};

    // The request points into this object's vectors, so the run has to outlive it and the vectors
    // must not be resized. Values written to them after this call are still seen by the solve.
    be::DeviceEnergyBalanceRequest request(float damping, float tolerance) {
        return {static_cast<std::uint32_t>(n), 2, input.data(), scene.entry().samples.owner_offsets.data(),
                longwave.data(), owners.data(), 293.15f, 1200.0f, 50, 1e-4f, damping, tolerance, t_sunlit.data(),
                t_shaded.data(), output.data(), status.data(), change.data()};
    }
};

TEST(OptixTurbidEnergyBalance, SolveClosesTheLeafBalanceAndKeepsInactiveSamples) {
    EnergyRun run;
    // A damping of 1 takes the solved temperature in full, which the balance check needs: a
    // blended temperature would not be a root.
    const be::DeviceEnergyBalanceRequest request = run.request(1.0f, 1e-3f);
    const std::uint64_t n = run.n;
    const std::uint64_t first_of_second = run.scene.entry().samples.owner_offsets[1];
    for (std::uint32_t s = 0; s < n; ++s) be::energy_balance_sample(request, s);
    for (std::uint64_t s = 0; s < n; ++s) {
        EXPECT_EQ(run.output[s], run.input[s]);
        // The combined longwave is written whole into the absorbed_lw_top column, so the balance
        // below adds 420 once.
        EXPECT_EQ(run.output[sunlit(F::absorbed_lw_top) * n + s], 420.0f);
        EXPECT_EQ(run.output[shaded(F::absorbed_sw_direct) * n + s], run.input[shaded(F::absorbed_sw_direct) * n + s]);
        EXPECT_EQ(run.output[sunlit(F::an) * n + s], 0.0f);
        if (s >= first_of_second) {  // inactive: temperatures kept, zero fluxes, converged
            EXPECT_EQ(run.output[sunlit(F::temperature) * n + s], 300.0f);
            EXPECT_EQ(run.output[shaded(F::emitted_longwave) * n + s], 0.0f);
            EXPECT_EQ(run.status[s], 3u);
            EXPECT_EQ(run.change[s], 0.0f);
            continue;
        }
        // Undamped, the written temperature is the root of sw + lw - emitted - sensible - latent - G.
        for (const auto table : {sunlit, shaded}) {
            // table is one of the two column functions, so the same balance is tested for the
            // sunlit and the shaded half, each with its own shortwave.
            const double sw = run.input[table(F::absorbed_sw_direct) * n + s];
            const double balance = sw + 420.0 - run.output[table(F::emitted_longwave) * n + s] -
                                   run.output[table(F::sensible_heat) * n + s] -
                                   run.output[table(F::latent_heat) * n + s];
            // The bound is absolute, on fluxes of hundreds: the root is found by iteration in
            // single precision, so a small remainder is expected.
            EXPECT_NEAR(balance, 0.0, 0.05) << s;
        }
        EXPECT_EQ(run.t_sunlit[s], run.output[sunlit(F::temperature) * n + s]);
        EXPECT_EQ(run.status[s], 0u);  // a change of kelvins is above the tolerance
        // One change is kept per sample, the larger of the two halves' moves from their starting
        // points of 300 and 295. A half that has settled cannot hide one that still moves.
        EXPECT_EQ(run.change[s], std::max(std::fabs(run.t_sunlit[s] - 300.0f), std::fabs(run.t_shaded[s] - 295.0f)));
    }
}

TEST(OptixTurbidEnergyBalance, DampingAndTheStrictChangeTest) {
    EnergyRun undamped;
    const be::DeviceEnergyBalanceRequest full = undamped.request(1.0f, 1e-3f);
    be::energy_balance_sample(full, 0);
    EnergyRun half;
    const be::DeviceEnergyBalanceRequest damped = half.request(0.5f, 1e-3f);
    be::energy_balance_sample(damped, 0);
    // The new temperature is (1 - damping) * old + damping * solved. From 300, a solved 304 would
    // give 302 at a damping of 0.5.
    EXPECT_EQ(half.t_sunlit[0], 0.5f * 300.0f + 0.5f * undamped.t_sunlit[0]);
    // At the fixed point the change is 0 < tolerance: converged; a tolerance equal to the change is not.
    EnergyRun settled;
    // Starting at the solved temperatures, the solve must return them unchanged. That holds only
    // if the root does not depend on the starting guess.
    settled.t_sunlit[0] = undamped.t_sunlit[0];
    settled.t_shaded[0] = undamped.t_shaded[0];
    const be::DeviceEnergyBalanceRequest again = settled.request(1.0f, 1e-3f);
    be::energy_balance_sample(again, 0);
    EXPECT_EQ(settled.status[0], 3u);
    EnergyRun strict;
    const be::DeviceEnergyBalanceRequest equal = strict.request(1.0f, 0.0f);
    // These are set after the request was made and still take effect, since it holds pointers to
    // the vectors. With a change of 0 and a tolerance of 0, the test 0 < 0 is false and the status
    // stays 0.
    strict.t_sunlit[0] = undamped.t_sunlit[0];
    strict.t_shaded[0] = undamped.t_shaded[0];
    be::energy_balance_sample(equal, 0);
    EXPECT_EQ(strict.change[0], 0.0f);
    EXPECT_EQ(strict.status[0], 0u);
}

TEST(OptixTurbidEnergyBalance, OwnerEmissionIsTheWeightedMeanOfTheFourthPower) {
    // Two equal-weight samples at 310 K and 290 K (p_sun 1 and 0): T_eff = (0.5 310^4 + 0.5 290^4)^(1/4).
    const float sunlit_t[3] = {310, 0, 1000};
    // The zeros stand where the half has no share: sample 0 is all sunlit and sample 1 all shaded.
    // The third sample, at 1000 K, belongs to no owner, so a loop running one too far would raise
    // the mean sharply.
    const float shaded_t[3] = {0, 290, 1000};
    const float p_sun[3] = {1, 0, 0.5f};
    const float weights[3] = {2.5f, 2.5f, 1};
    const std::uint64_t offsets[3] = {0, 2, 2};  // the second owner has no samples
    const tb::TurbidEnergyBalanceOwnerParameters owner = energy_owner(true);
    const float radiance = be::energy_source_radiance(sunlit_t, shaded_t, p_sun, offsets, weights, owner, 0);
    // Undoes radiance = emissivity * sigma * T^4 / pi to get a temperature back. The mean of 310^4
    // and 290^4 is about 8.154e9, whose fourth root is 300.4988, while averaging the temperatures
    // themselves would give 300.
    const double effective = std::pow(radiance * M_PI / (owner.emissivity * 5.670374419e-8), 0.25);
    EXPECT_NEAR(effective, 300.4988, 5e-4);
    EXPECT_NEAR(effective, std::pow(0.5 * std::pow(310.0, 4) + 0.5 * std::pow(290.0, 4), 0.25), 1e-4);
    // An owner without samples has a total weight of 0 and must yield 0 rather than the NaN of a
    // division by it.
    EXPECT_EQ(be::energy_source_radiance(sunlit_t, shaded_t, p_sun, offsets, weights, owner, 1), 0.0f);

    // The longwave of a sample is its owner's emissivity times top + bottom.
    const float top[2] = {100, 200}, bottom[2] = {50, 0};
    const tb::TurbidEnergyBalanceOwnerParameters owners[2] = {owner, energy_owner(false)};
    // One sample per owner, the second owner being inactive.
    const std::uint64_t split[3] = {0, 1, 2};
    EXPECT_EQ(be::combined_longwave(top, bottom, split, owners, 2, 0), 150.0f * 0.97f);
    // The inactive owner's sample is still combined, 200 * 0.97 = 194: being inactive keeps a
    // sample out of the solve and the status count, not out of this step.
    EXPECT_EQ(be::combined_longwave(top, bottom, split, owners, 2, 1), 200.0f * 0.97f);
    // Inactive owners' samples are outside the status reduction.
    const std::uint32_t status[2] = {1, 0};
    EXPECT_FALSE(be::energy_status_item(status, owners, split, 2, 1).counted);
    // A status of 1 has only the sunlit bit, so the sample is counted but not converged; both bits
    // are needed.
    const be::EnergyStatusItem first = be::energy_status_item(status, owners, split, 2, 0);
    EXPECT_TRUE(first.counted);
    EXPECT_FALSE(first.converged);
}

// One float stands in for the float buffers and is far too small for real work, which is enough
// because each call has to be refused before anything is read or written.
TEST(OptixTurbidEnergyBalance, LaunchersRefuseMissingInputsBeforeAnyDeviceWork) {
    const tb::TurbidEnergyBalanceOwnerParameters owner = energy_owner(true);
    float value = 0;
    bool flag = false;
    const std::uint64_t offsets[2] = {0, 1};
    const std::int32_t instance = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // The sample count is 0 and the status pointer is null, and either makes the
                  // request unusable.
                  be::solve_turbid_energy_balance_device(&value, offsets, &value, &owner, 0, 1, 293, 1200, 10, 1e-4f,
                                                         1, 1e-3f, &value, &value, &value, nullptr, &value);
              }),
              "invalid OptiX resident Turbid energy-balance solve inputs");
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { be::reduce_energy_status_device(&value, nullptr, &owner, offsets, 1, 1, value, flag); }),
              "invalid OptiX resident Turbid energy-status reduction inputs");
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  be::reduce_energy_source_device(&value, &value, &value, offsets, &value, &owner, 0, 0, &instance,
                                                  &value);
              }),
              "invalid OptiX resident Turbid energy-source reduction inputs");
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { be::combine_turbid_longwave_device(&value, &value, offsets, &owner, 1, 0, &value); }),
              "invalid OptiX resident Turbid longwave combine inputs");
}

}  // namespace
