// GLSL twins of core/leaf_physiology.h (the leaf model) against their C++ functions.
#include "twin_fixture.h"
#include "core/leaf_physiology.h"

//
// Budgets. The closed-form terms carry exp's 3 + 2|x| ulp (|x| < 8 for leaf temperatures) and a few
// divisions: 24 ulp. The iterative solves end at a fixed point (of ci, or of the leaf temperature)
// that the rates shift by their own error; the iterations damp rather than amplify it (the ci map
// contracts, Newton converges quadratically), so the outputs get 48 ulp of the size of their quantity
// (the scale: 10 umol, 0.1 mol m-2 s-1, 300 K, 100 W m-2); lavapipe stays within 11. Flags must agree
// exactly; the tables keep their tolerances above the float resolution of ci and T, where a stopping
// test near an exact tie could otherwise go either way.

namespace {

// Takes twelve words in the order in which write() below lays them down. The reader is passed by
// reference and moves on with each call, so the next reader starts where this one stops; a field
// added, dropped or moved here must change in write() too, or the words after it shift.
leaf::LeafPhotosynthesisInput read_photosynthesis(Reader& in) {
    leaf::LeafPhotosynthesisInput p{};
    p.apar = in.f();
    p.temperature = in.f();
    p.co2 = in.f();
    p.relative_humidity = in.f();
    p.vcmax25 = in.f();
    p.jmax25 = in.f();
    p.rd25 = in.f();
    p.ball_berry_slope = in.f();
    p.ball_berry_intercept = in.f();
    p.quantum_yield = in.f();
    // Read as an integer: the word holds the bits of an int, which would give a quite different
    // number as a float.
    p.max_iterations = in.i();
    p.tolerance = in.f();
    return p;
}

// Takes ten words from wherever the caller's reader stands: after seven scalars in LeafModelTerms,
// after the twelve photosynthesis words in the coupled test.
leaf::LeafMicroclimate read_microclimate(Reader& in) {
    leaf::LeafMicroclimate m{};
    m.absorbed_shortwave = in.f();
    m.absorbed_longwave = in.f();
    m.air_temperature = in.f();
    m.vapor_pressure = in.f();
    m.pressure = in.f();
    m.wind = in.f();
    m.emissivity = in.f();
    m.sidedness = in.f();
    m.leaf_width = in.f();
    m.stomata_sides = in.f();
    return m;
}

// Appends to the caller's row and returns the same Words, so callers can chain further words or
// take .row at once. The order is the contract with read_photosynthesis().
Words& write(Words& w, const leaf::LeafPhotosynthesisInput& p) {
    return w.f(p.apar).f(p.temperature).f(p.co2).f(p.relative_humidity).f(p.vcmax25).f(p.jmax25).f(p.rd25)
        .f(p.ball_berry_slope).f(p.ball_berry_intercept).f(p.quantum_yield).i(p.max_iterations).f(p.tolerance);
}

// Ten words in the order of read_microclimate(); the callers add their own words behind them, the
// conductance or the flags and mode.
Words& write(Words& w, const leaf::LeafMicroclimate& m) {
    return w.f(m.absorbed_shortwave).f(m.absorbed_longwave).f(m.air_temperature).f(m.vapor_pressure).f(m.pressure)
        .f(m.wind).f(m.emissivity).f(m.sidedness).f(m.leaf_width).f(m.stomata_sides);
}

// Packs ten output words whose positions the patterns of the coupled test count on: 0 to 3 an, gs,
// ci and phi_f, 4 the flag, 5 the temperature, 6 to 8 the fluxes, 9 the input temperature as it
// stands after the call. The last one shows whether the twin writes back the same value.
Row write(const leaf::LeafPhysiologyOutput& o, float written_back) {
    return Words()
        .f(o.an).f(o.gs).f(o.ci).f(o.phi_f).u(o.converged).f(o.temperature).f(o.net_radiation).f(o.sensible_heat)
        .f(o.latent_heat).f(written_back).row;
}

// Leaves across the model's range: dark and bright, cold and hot, low and high CO2 (ca below 10 pins
// ci), no fluorescence (q <= 0), iteration limits 0, 1 and plenty.
std::vector<leaf::LeafPhotosynthesisInput> leaves(std::size_t random_count, std::uint32_t seed) {
    std::vector<leaf::LeafPhotosynthesisInput> out;
    // The values are positional and follow the struct's member order. This leaf goes in first, so
    // leaves(0, 0).front() returns it to the coupled test.
    const leaf::LeafPhotosynthesisInput base{1200, 298.15f, 400, 0.7f, 60, 120, 1.2f, 9, 0.01f, 0.5f, 100, 1e-3f};
    out.push_back(base);
    // Changes a fresh copy of the base, so each case differs from it in one field and the changes
    // do not add up.
    auto with = [&](auto change) {
        leaf::LeafPhotosynthesisInput p = base;
        change(p);
        out.push_back(p);
    };
    with([](auto& p) { p.apar = 0; });
    with([](auto& p) { p.apar = 1e-7f; });
    with([](auto& p) { p.temperature = 268; });
    with([](auto& p) { p.temperature = 318; });
    with([](auto& p) { p.co2 = 5; });
    with([](auto& p) { p.co2 = 1500; });
    with([](auto& p) { p.quantum_yield = 0; });
    with([](auto& p) { p.quantum_yield = -1; });
    with([](auto& p) { p.max_iterations = 0; });
    with([](auto& p) { p.max_iterations = 1; });
    with([](auto& p) { p.vcmax25 = 0; });
    with([](auto& p) { p.ball_berry_slope = 0; });
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Each leaf takes twelve draws in this order. A draw added or moved changes the leaves after
    // it, and with them what the tests cover.
    for (std::size_t k = 0; k < random_count; ++k) {
        leaf::LeafPhotosynthesisInput p{};
        p.apar = 2000 * u(gen);
        p.temperature = 275 + 45 * u(gen);
        p.co2 = 150 + 900 * u(gen);
        p.relative_humidity = u(gen);
        p.vcmax25 = 5 + 150 * u(gen);
        p.jmax25 = 10 + 250 * u(gen);
        p.rd25 = 2 * u(gen);
        p.ball_berry_slope = 2 + 12 * u(gen);
        p.ball_berry_intercept = 0.05f * u(gen);
        p.quantum_yield = u(gen);
        // The cast truncates: u = 0.5 gives 1 + 40 = 41. The limit starts at 1 here; the limit 0
        // comes from the fixed case above.
        p.max_iterations = 1 + static_cast<std::int32_t>(80 * u(gen));
        // Near ci = 400 neighbouring floats lie about 3e-5 apart, so the smallest tolerance, 1e-3,
        // still spans some 30 of them and the stopping test seldom hangs on the last bit.
        p.tolerance = 1e-3f + 0.05f * u(gen);
        out.push_back(p);
    }
    return out;
}

// Draws from the caller's generator, so successive calls give different surroundings and the order
// of the calls decides which leaf gets which.
leaf::LeafMicroclimate random_microclimate(std::mt19937& gen) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    leaf::LeafMicroclimate m{};
    m.absorbed_shortwave = 800 * u(gen);
    m.absorbed_longwave = 250 + 200 * u(gen);
    m.air_temperature = 280 + 30 * u(gen);
    m.vapor_pressure = 200 + 2000 * u(gen);
    m.pressure = 85 + 17 * u(gen);
    m.wind = 4 * u(gen);
    m.emissivity = 0.8f + 0.2f * u(gen);
    m.sidedness = u(gen) < 0.5f ? 1.0f : 2.0f;
    m.leaf_width = 0.01f + 0.2f * u(gen);
    // A draw of its own, apart from sidedness, so the two also occur with different values, such
    // as 1 and 2.
    m.stomata_sides = u(gen) < 0.5f ? 1.0f : 2.0f;
    return m;
}

}  // namespace

TEST_F(GlslTwins, LeafModelTerms) {
    std::mt19937 gen(21);
    std::vector<Row> inputs;
    for (float t : {200.0f, 250.0f, 273.15f, 298.15f, 310.0f, 350.0f}) {
        // Zero, barely above zero and an ordinary conductance, each at six temperatures: 18 rows.
        for (float gs : {0.0f, 1e-13f, 0.2f}) {
            leaf::LeafMicroclimate m = random_microclimate(gen);
            if (gs == 0.0f) m.wind = 0;  // the boundary layer's lower wind bound
            Words w;
            // Seven scalars, then the ten microclimate words, then gs: 18 words, read back in this
            // order by the lambda below.
            w.f(t).f(0.95f).f(2.0f).f(60.0f).f(65330.0f).f(150000.0f).f(490.0f);
            write(w, m).f(gs);
            inputs.push_back(w.row);
        }
    }
    // The scale 0 holds each of the seven floats to 24 ulp of its own size. That suits closed
    // forms; the iterative solves below need a fixed scale instead.
    check(TWIN_LEAF_TERMS, inputs,
          [](Reader in) {
              const float t = in.f();
              const float emissivity = in.f();
              const float sidedness = in.f();
              const float value25 = in.f();
              const float activation = in.f();
              const float deactivation = in.f();
              const float entropy = in.f();
              const leaf::LeafMicroclimate m = read_microclimate(in);
              // The conductance is the one word read inside the call. With two reads among the
              // arguments their order would not be fixed, which is why the words before it have
              // statements of their own.
              const leaf::LeafExchange x = leaf::leaf_exchange(m, t, in.f());
              return Words()
                  .f(leaf::saturation_vapor_pressure(t))
                  .f(leaf::saturation_vapor_pressure_slope(t))
                  .f(leaf::emitted_longwave(emissivity, sidedness, t))
                  .f(leaf::peaked_arrhenius(value25, activation, deactivation, entropy, t))
                  .f(x.boundary_resistance)
                  .f(x.sensible_conductance)
                  .f(x.latent_conductance)
                  .row;
          },
          "fffffff", {24, 0});
}

TEST_F(GlslTwins, Photosynthesis) {
    std::vector<Row> inputs;
    // 96 random leaves and the 13 fixed ones give 109 rows.
    for (const leaf::LeafPhotosynthesisInput& p : leaves(96, 5)) {
        Words w;
        inputs.push_back(write(w, p).row);
    }
    // The reader comes by value, so each of the three checks below starts again at the first word
    // of the row.
    const auto cpu = [](Reader in) {
        const leaf::LeafPhotosynthesisOutput o = leaf::solve_photosynthesis(read_photosynthesis(in));
        return Words().f(o.an).f(o.gs).f(o.ci).f(o.phi_f).u(o.converged).row;
    };
    // The same rows are checked once per budget. In a pattern x asks for equal bits, f for a value
    // within the budget, and - leaves the word to another check; together the three patterns cover
    // the five words once.
    check(TWIN_SOLVE_PHOTOSYNTHESIS, inputs, cpu, "----x", {0, 0});
    // A net rate can pass through zero, where a budget relative to the value itself would shrink
    // to nothing; the scale of 10 keeps it usable there.
    check(TWIN_SOLVE_PHOTOSYNTHESIS, inputs, cpu, "f-f--", {48, 10});  // umol m-2 s-1 and umol mol-1
    check(TWIN_SOLVE_PHOTOSYNTHESIS, inputs, cpu, "-f-f-", {48, 0.1});  // mol m-2 s-1 and the yield
}

TEST_F(GlslTwins, LeafPhysiologyAndCoupledTemperature) {
    // Every entry: the element solver under its three flag settings, the fluxes at a fixed temperature
    // and the coupled temperature solve with its written-back temperature. Extra cases: no Newton step
    // (limit 0), a start outside [200, 350] K, a balance beyond 350 K, and a leaf whose balance does not
    // depend on its temperature (vanishing derivative).
    std::mt19937 gen(34);
    std::vector<Row> inputs;
    // Adds six rows per leaf: mode 0 with flags 0 to 3, modes 1 and 2 with flags 0. The 53 leaves
    // of the loop below and the four extra cases make 57 * 6 = 342 rows.
    auto add = [&](const leaf::LeafPhotosynthesisInput& p, const leaf::LeafMicroclimate& m) {
        for (int mode = 0; mode < 3; ++mode) {
            for (int flags = 0; flags < (mode == 0 ? 4 : 1); ++flags) {
                Words w;
                write(w, p);
                // Bit 0 is the dynamic flag and bit 1 the solve flag, so flags = 2 means not
                // dynamic but solving. The mode comes last, as the lambda reads it.
                write(w, m).b(flags & 1).b(flags & 2).i(mode);
                inputs.push_back(w.row);
            }
        }
    };
    for (leaf::LeafPhotosynthesisInput p : leaves(40, 13)) {
        // leaves() already stays at or above 1e-3; the floor states what this test needs. Near 300
        // K floats lie about 3e-5 apart, so a much smaller tolerance could let the two sides stop
        // at different steps.
        p.tolerance = std::max(p.tolerance, 1e-3f);
        add(p, random_microclimate(gen));
    }
    leaf::LeafPhotosynthesisInput p = leaves(0, 0).front();
    // From here on p and m are changed in place and each case inherits the changes before it.
    leaf::LeafMicroclimate m = random_microclimate(gen);
    p.temperature = 150;
    add(p, m);
    p.temperature = 420;
    add(p, m);
    m.absorbed_shortwave = 3000;  // the balance lies above 350 K
    add(p, m);
    // This case still starts at 420 K with 3000 W m-2 absorbed; the three zeros take away what
    // ties the balance to the leaf temperature.
    m.emissivity = 0;
    m.sidedness = 0;
    m.stomata_sides = 0;
    add(p, m);
    const auto cpu = [](Reader in) {
        // Not const, since the coupled solve writes the leaf temperature back into it.
        leaf::LeafPhotosynthesisInput p = read_photosynthesis(in);
        const leaf::LeafMicroclimate m = read_microclimate(in);
        // Both flags are read in each mode, also where they are not used, because the mode stands
        // behind them.
        const bool dynamic = in.b();
        const bool solve = in.b();
        switch (in.i()) {
            case 0: return write(leaf::solve_physiology_element(p, m, dynamic, solve), p.temperature);
            case 1: return write(leaf::evaluate_leaf_fluxes(p, m), p.temperature);
            default: {
                // The solve must end before p.temperature is read. The order in which a call's
                // arguments are evaluated is not fixed, so the result gets a name first.
                const leaf::LeafPhysiologyOutput o = leaf::solve_coupled_leaf_physiology(p, m);
                return write(o, p.temperature);
            }
        }
    };
    // The first three patterns stop after the fifth word; the last two skip those five and take
    // the temperatures and the fluxes.
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "----x", {0, 0});
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "f-f--", {48, 10});
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "-f-f-", {48, 0.1});
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "-----f---f", {48, 300});  // K
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "------fff", {48, 100});   // W m-2
}

TEST_F(GlslTwins, FixedCoefficientEnergyBalance) {
    std::mt19937 gen(55);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    // Takes e by value and writes thirteen words, the active flag first, in the order in which the
    // lambda of the check reads them.
    auto add = [&](bool active, leaf::LeafEnergyBalanceInput e) {
        inputs.push_back(Words()
                             .b(active)
                             .f(e.initial_temperature)
                             .f(e.absorbed_shortwave)
                             .f(e.absorbed_longwave)
                             .f(e.air_temperature)
                             .f(e.vapor_pressure)
                             .f(e.emissivity)
                             .f(e.sidedness)
                             .f(e.sensible_derivative)
                             .f(e.latent_coefficient)
                             .f(e.ground_heat)
                             .i(e.max_iterations)
                             .f(e.tolerance)
                             .row);
    };
    for (int k = 0; k < 64; ++k) {
        leaf::LeafEnergyBalanceInput e{};
        // Between 260 and 320 K, inside the solver's range; a start that has to be clamped comes
        // from the hand-made cases below.
        e.initial_temperature = 260 + 60 * u(gen);
        e.absorbed_shortwave = 900 * u(gen);
        e.absorbed_longwave = 250 + 250 * u(gen);
        e.air_temperature = 275 + 35 * u(gen);
        e.vapor_pressure = 2500 * u(gen);
        e.emissivity = u(gen);
        e.sidedness = u(gen) < 0.5f ? 1.0f : 2.0f;
        e.sensible_derivative = 40 * u(gen);
        e.latent_coefficient = 0.1f * u(gen);
        // From -100 to 100, so the ground term both adds and removes heat.
        e.ground_heat = 200 * u(gen) - 100;
        // Truncates to 0 and up, unlike in leaves(): u = 0.01 gives 0.4 and so a limit of 0.
        e.max_iterations = static_cast<std::int32_t>(40 * u(gen));
        e.tolerance = 1e-3f + 1e-2f * u(gen);
        // Elements 0, 8, 16 and so on are inactive, 8 of the 64.
        add(k % 8 != 0, e);
    }
    // Positional again, in member order. The cases below reuse e and keep the changes made before
    // them.
    leaf::LeafEnergyBalanceInput e{293.15f, 400, 350, 293.15f, 0, 1, 1, 10, 0, 0, 50, 1e-3f};
    add(true, e);
    e.initial_temperature = 150;  // clamped into [200, 350]
    e.absorbed_shortwave = 3000;  // the balance lies above 350 K
    add(true, e);
    e.absorbed_shortwave = 0;  // and below 200 K
    e.absorbed_longwave = 0;
    e.air_temperature = 180;
    add(true, e);
    // latent_coefficient is still 0 from the initialiser, so with these two zeros no coefficient
    // is left that responds to the temperature.
    e.emissivity = 0;  // nothing depends on the temperature
    e.sensible_derivative = 0;
    add(true, e);
    // One pattern serves the five floats: the fluxes share the temperature's scale of 300, where
    // the coupled test gives its fluxes 100.
    check(TWIN_FIXED_ENERGY, inputs,
          [](Reader in) {
              const bool active = in.b();
              leaf::LeafEnergyBalanceInput e{};
              e.initial_temperature = in.f();
              e.absorbed_shortwave = in.f();
              e.absorbed_longwave = in.f();
              e.air_temperature = in.f();
              e.vapor_pressure = in.f();
              e.emissivity = in.f();
              e.sidedness = in.f();
              e.sensible_derivative = in.f();
              e.latent_coefficient = in.f();
              e.ground_heat = in.f();
              e.max_iterations = in.i();
              e.tolerance = in.f();
              const leaf::LeafEnergyBalanceOutput o = leaf::solve_fixed_energy_element(active, e);
              return Words()
                  .f(o.temperature)
                  .f(o.net_radiation)
                  .f(o.sensible_heat)
                  .f(o.latent_heat)
                  .f(o.emitted_longwave)
                  .u(o.converged)
                  .row;
          },
          "fffffx", {48, 300});
}

TEST_F(GlslTwins, StaticPhotosynthesis) {
    // Up to four bands per element, with the PAR range's own edges (400 and 700 nm count, 399.9 and
    // 700.1 do not); inactive and non-fluorescent elements.
    std::mt19937 gen(89);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float wavelengths[] = {400.0f, 399.9f, 550.0f, 700.0f, 700.1f, 650.0f, 450.0f, 900.0f};
    std::vector<Row> inputs;
    for (int k = 0; k < 96; ++k) {
        Words w;
        // Runs through 0 to 4, so elements without a band occur too.
        const int bands = k % 5;
        // Four band rows are written even if fewer count, which keeps the words behind them at
        // fixed positions.
        for (int b = 0; b < 4; ++b) {
            // Steps of 3 through eight wavelengths never repeat within four bands: k = 0 takes
            // entries 0, 3, 6 and 1, that is 400, 700, 450 and 399.9 nm.
            w.f(wavelengths[(k + 3 * b) % 8]).f(150 * u(gen)).f(40 * u(gen)).f(80 * u(gen));
        }
        // The periods 7 and 3 mix the two flags: k = 7 is inactive but fluorescent, k = 3 active
        // but not fluorescent, k = 21 neither.
        w.i(bands).b(k % 7 != 0).b(k % 3 != 0).f(u(gen)).f(285 + 25 * u(gen));
        w.f(5 + 120 * u(gen)).f(10 + 200 * u(gen)).f(2 * u(gen)).f(4 + 8 * u(gen)).f(0.04f * u(gen)).f(u(gen));
        w.f(285 + 25 * u(gen)).f(200 + 600 * u(gen)).f(u(gen)).i(1 + static_cast<std::int32_t>(60 * u(gen)));
        w.f(1e-3f + 0.02f * u(gen));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        float rows[4][4];
        for (auto& row : rows) {
            for (float& v : row) v = in.f();
        }
        const std::int32_t bands = in.i();
        const bool active = in.b();
        const bool fluorescent = in.b();
        const float sunlit_fraction = in.f();
        const float temperature_sunlit = in.f();
        leaf::LeafParameters p{};
        p.vcmax25 = in.f();
        p.jmax25 = in.f();
        p.rd25 = in.f();
        p.ball_berry_slope = in.f();
        p.ball_berry_intercept = in.f();
        p.quantum_yield = in.f();
        const float temperature_shaded = in.f();
        const float co2 = in.f();
        const float relative_humidity = in.f();
        const std::int32_t max_iterations = in.i();
        const float tolerance = in.f();
        float wl[4], top[4], bottom[4], direct[4];
        // Turns the rows, one per band, into one array per quantity, as the function takes them.
        // Entries past bands are filled as well; the count passed along tells how many belong to
        // the element.
        for (int b = 0; b < 4; ++b) {
            wl[b] = rows[b][0];
            top[b] = rows[b][1];
            bottom[b] = rows[b][2];
            direct[b] = rows[b][3];
        }
        const leaf::PhotosynthesisElementOutputs o = leaf::evaluate_static_photosynthesis_element(
            bands, top, bottom, direct, wl, sunlit_fraction, temperature_sunlit, temperature_shaded, active,
            fluorescent, p, co2, relative_humidity, max_iterations, tolerance);
        return Words()
            .f(o.temperature).f(o.an).f(o.gs).f(o.phi_f).f(o.apar).f(o.temperature_sunlit).f(o.temperature_shaded)
            .f(o.sunlit_fraction).f(o.apar_sunlit).f(o.apar_shaded).f(o.an_sunlit).f(o.an_shaded).u(o.active)
            .u(o.converged).row;
    };
    // Words 5 to 7, the two temperatures and the sunlit fraction, must match bit for bit like the
    // flags, so no step that rounds differently may touch them. The five patterns together cover
    // each of the 14 words once.
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "-----xxx----xx", {0, 0});
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "f-------------", {2, 300});  // a blend of two inputs
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "----f---ff----", {8, 100});  // band sums
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "-f--------ff--", {48, 10});
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "--ff----------", {48, 0.1});
}
