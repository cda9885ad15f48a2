// GLSL twins of resident/turbid_sample_steps.h (the static physiology and energy-balance steps of one
// Turbid sample) against their C++ functions.
#include "twin_fixture.h"
#include "resident/turbid_sample_steps.h"

// The first check covers the row that feeds the photosynthesis model. The second runs one lambda
// three times with different masks, because its output mixes words that must match exactly with
// temperatures in K and fluxes in W m-2, which need separate tolerances.
TEST_F(GlslTwins, TurbidSampleSteps) {
    // The leaf-model inputs of an owner (fluorescent or not) word for word, and the damped update of a
    // sample's two leaves for active and inactive owners, with convergence tolerances that every update
    // meets or none does, so that the flag follows the Newton solves alone.
    std::mt19937 gen(167);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> photosynthesis;
    // Bit 0 of k sets active and bit 1 sets fluorescent, so the eight rows cover the four
    // combinations twice: k = 2 is inactive and fluorescent, k = 3 is both.
    for (int k = 0; k < 8; ++k) {
        photosynthesis.push_back(Words()
                                     .f(30 + 60 * u(gen)).f(50 + 100 * u(gen)).f(2 * u(gen)).f(5 + 5 * u(gen))
                                     .f(0.05f * u(gen)).f(u(gen)).u(k % 2).u(k / 2 % 2).f(280 + 30 * u(gen))
                                     .f(280 + 30 * u(gen)).f(300 + 200 * u(gen)).f(u(gen)).i(1 + k).f(1e-3f * (1 + k))
                                     .row);
    }
    check(TWIN_TURBID_PHOTOSYNTHESIS_INPUT, photosynthesis,
          [](Reader in) {
              // Reader hands out words in sequence, so these assignments must keep the order in
              // which the row was packed.
              vorn::turbid::StaticPhysiologyOwner o{};
              o.vcmax25 = in.f();
              o.jmax25 = in.f();
              o.rd25 = in.f();
              o.ball_berry_slope = in.f();
              o.ball_berry_intercept = in.f();
              o.quantum_yield = in.f();
              o.active = static_cast<std::uint8_t>(in.u());
              o.fluorescent = static_cast<std::uint8_t>(in.u());
              o.temperature_sunlit = in.f();
              o.temperature_shaded = in.f();
              const float co2 = in.f(), humidity = in.f();
              const std::int32_t iterations = in.i();
              // The tolerance is the row's last word and is read inside the call. The other
              // arguments are already in locals, so the unspecified order of argument evaluation
              // cannot shift the reads.
              const leaf::LeafPhotosynthesisInput e =
                  vorn::turbid::turbid_photosynthesis_input(o, co2, humidity, iterations, in.f());
              return Words()
                  .f(e.apar).f(e.temperature).f(e.co2).f(e.relative_humidity).f(e.vcmax25).f(e.jmax25).f(e.rd25)
                  .f(e.ball_berry_slope).f(e.ball_berry_intercept).f(e.quantum_yield).i(e.max_iterations)
                  .f(e.tolerance).row;
          },
          "xxxxxxxxxxxx", {0, 0});

    std::vector<Row> updates;
    // Several moduli of k vary the cases independently of the random draws. Every fourth owner is
    // inactive, the convergence tolerance alternates between four rows of 0 and four of 1e9, and k
    // = 5, 21, 37 and 53 start the first leaf at 0 K. Those four rows are active owners with the
    // large tolerance.
    for (int k = 0; k < 64; ++k) {
        updates.push_back(Words()
                              .i(0).i(k % 3 - 1).u(k % 4 != 0).f(0.9f + 0.1f * u(gen)).f(k % 2 ? 1.0f : 2.0f)
                              .f(0.05f).f(1.0f).f(40 * u(gen)).f(0.1f * u(gen)).f(200 * u(gen) - 100)
                              .f(275 + 35 * u(gen)).f(2500 * u(gen)).i(10 + k % 30).f(1e-3f).f(0.2f + 0.8f * u(gen))
                              .f(k % 8 < 4 ? 0.0f : 1e9f).f(250 + 250 * u(gen)).f(k % 16 == 5 ? 0.0f : 260 + 60 * u(gen))
                              .f(260 + 60 * u(gen)).f(900 * u(gen)).f(300 * u(gen)).row);
    }
    const auto cpu = [](Reader in) {
        vorn::turbid::TurbidEnergyBalanceOwnerParameters o{};
        o.transport_medium_id = in.i();
        o.transport_instance_id = in.i();
        o.active = static_cast<std::uint8_t>(in.u());
        o.emissivity = in.f();
        o.sidedness = in.f();
        o.leaf_width = in.f();
        o.stomata_sides = in.f();
        o.sensible_derivative = in.f();
        o.latent_coefficient = in.f();
        o.ground_heat = in.f();
        vorn::turbid::TurbidEnergyBalanceSolve solve{};
        solve.air_temperature = in.f();
        solve.vapor_pressure = in.f();
        solve.newton_max_iterations = in.i();
        solve.newton_tolerance = in.f();
        solve.damping = in.f();
        solve.convergence_tolerance = in.f();
        const float longwave = in.f();
        // Braced initialisers are evaluated left to right, so element 0 takes the earlier word;
        // the shortwave pair below relies on the same rule.
        const float temperature[2] = {in.f(), in.f()};
        const float shortwave[2] = {in.f(), in.f()};
        // Only the first leaf's solver input is reported; the second leaf is covered through the
        // update below.
        const leaf::LeafEnergyBalanceInput e =
            vorn::turbid::turbid_energy_balance_input(o, solve, temperature[0], shortwave[0], longwave);
        Words w;
        w.f(e.initial_temperature).f(e.absorbed_shortwave).f(e.absorbed_longwave).f(e.air_temperature)
            .f(e.vapor_pressure).f(e.emissivity).f(e.sidedness).f(e.sensible_derivative).f(e.latent_coefficient)
            .f(e.ground_heat).i(e.max_iterations).f(e.tolerance);
        const vorn::turbid::TurbidEnergyBalanceUpdate up =
            vorn::turbid::turbid_energy_balance_update(o, solve, longwave, temperature, shortwave);
        // Each leaf adds four words after the twelve input words, so temperatures sit at words 12
        // and 16, the change at 20 and the flag at 21.
        for (int leaf_class = 0; leaf_class < 2; ++leaf_class) {
            w.f(up.temperature[leaf_class]).f(up.fluxes[leaf_class].emitted_longwave)
                .f(up.fluxes[leaf_class].sensible_heat).f(up.fluxes[leaf_class].latent_heat);
        }
        return w.f(up.change).b(up.converged).row;
    };
    // The solver input is only assembled, so it must match exactly, and so must the converged
    // flag.
    check(TWIN_TURBID_ENERGY_BALANCE_UPDATE, updates, cpu, "xxxxxxxxxxxx---------x", {0, 0});
    // Masks may stop before the row ends: this one leaves out the flag, which the previous check
    // compares.
    check(TWIN_TURBID_ENERGY_BALANCE_UPDATE, updates, cpu, "------------f---f---f", {48, 300});    // K
    check(TWIN_TURBID_ENERGY_BALANCE_UPDATE, updates, cpu, "-------------fff-fff", {48, 100});  // W m-2
}
