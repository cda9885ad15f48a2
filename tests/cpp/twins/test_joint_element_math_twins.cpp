// GLSL twins of resident/joint_element_math.h (joint thermo-physiology) against their C++ functions.
#include "twin_fixture.h"
#include "resident/joint_element_math.h"

TEST_F(GlslTwins, JointPublishedTemperature) {
    // Equal halves (the temperature itself), the halves' ends p = 0 and 1, unequal halves, 0 K, and random
    // ones. The mean is the device's double-float: its high word is the rounded double, its low word agrees
    // to the double-float's precision relative to the mean (at most 2.6e10 K^4 here).
    std::mt19937 gen(165);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    const float cases[][3] = {{0.5f, 295.0f, 295.0f}, {0.0f, 330.0f, 270.0f}, {1.0f, 330.0f, 270.0f},
                              {0.5f, 330.0f, 270.0f}, {0.3f, 0.0f, 0.0f},    {0.7f, 250.0f, 0.0f}};
    for (const auto& c : cases) inputs.push_back(Words().f(c[0]).f(c[1]).f(c[2]).row);
    for (int k = 0; k < 96; ++k) inputs.push_back(Words().f(u(gen)).f(200 + 200 * u(gen)).f(200 + 200 * u(gen)).row);
    const auto cpu = [](Reader in) {
        const float p = in.f(), sunlit = in.f(), shaded = in.f();
        Words w;
        put_double(w, vorn::joint_fourth_power_mean(p, sunlit, shaded));
        return w.f(vorn::joint_published_temperature(p, sunlit, shaded)).row;
    };
    check(TWIN_JOINT_PUBLISHED_TEMPERATURE, inputs, cpu, "f", {1, 0});
    check(TWIN_JOINT_PUBLISHED_TEMPERATURE, inputs, cpu, "-f", {0, 0, 2.6e10 * 0x1p-44});
    check(TWIN_JOINT_PUBLISHED_TEMPERATURE, inputs, cpu, "--f", {2, 0});  // K
}

TEST_F(GlslTwins, JointHalfSolve) {
    // Farquhar and fixed-coefficient halves: bright and dark, starts at 0 K (the fixed balance's any
    // start), partial damping, previous physiology equal to and far from the new one.
    std::mt19937 gen(134);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    for (int k = 0; k < 96; ++k) {
        const bool farquhar = k % 2 == 0;
        Words w;
        w.u(farquhar ? 1u : 0u).f(0.85f + 0.15f * u(gen)).f(u(gen) < 0.5f ? 1.0f : 2.0f).f(40 * u(gen))
            .f(0.05f * u(gen)).f(60 * u(gen) - 20).f(0.01f + 0.1f * u(gen)).f(u(gen) < 0.5f ? 1.0f : 2.0f)
            .f(20 + 100 * u(gen)).f(40 + 150 * u(gen)).f(2 * u(gen)).f(4 + 8 * u(gen)).f(0.04f * u(gen)).f(u(gen));
        w.f(280 + 30 * u(gen)).f(200 + 600 * u(gen)).f(u(gen)).f(300 + 2000 * u(gen)).f(95 + 10 * u(gen))
            .f(0.2f + 3 * u(gen)).f(k % 3 == 0 ? 1.0f : 0.1f + 0.9f * u(gen));
        const float start = k % 7 == 1 ? 0.0f : 270 + 50 * u(gen);
        w.f(250 + 250 * u(gen)).f(start).f(700 * u(gen)).f(k % 5 == 0 ? 0.0f : 1800 * u(gen));
        w.f(k % 4 == 0 ? 0.0f : 30 * u(gen)).f(k % 4 == 0 ? 0.0f : 0.5f * u(gen));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        vorn::JointLeafParameters leaf{};
        leaf.farquhar = in.u();
        leaf.emissivity = in.f();
        leaf.sidedness = in.f();
        leaf.sensible_derivative = in.f();
        leaf.latent_coefficient = in.f();
        leaf.ground_heat = in.f();
        leaf.leaf_width = in.f();
        leaf.stomata_sides = in.f();
        leaf.vcmax25 = in.f();
        leaf.jmax25 = in.f();
        leaf.rd25 = in.f();
        leaf.ball_berry_slope = in.f();
        leaf.ball_berry_intercept = in.f();
        leaf.quantum_yield = in.f();
        vorn::JointMicroclimate air{};
        air.air_temperature = in.f();
        air.co2 = in.f();
        air.relative_humidity = in.f();
        air.vapor_pressure = in.f();
        air.pressure = in.f();
        air.wind_speed = in.f();
        air.damping = in.f();
        const float longwave = in.f(), t0 = in.f(), shortwave = in.f(), apar = in.f(), an = in.f(), gs = in.f();
        const vorn::JointHalfResult h = vorn::solve_joint_half(leaf, air, longwave, t0, shortwave, apar, an, gs);
        return Words()
            .f(h.temperature).f(h.an).f(h.gs).f(h.net_radiation).f(h.sensible_heat).f(h.latent_heat)
            .f(h.temperature_change).f(h.energy_residual).f(h.physiology_change).u(h.converged).row;
    };
    check(TWIN_JOINT_HALF, inputs, cpu, "---------x", {0, 0});
    check(TWIN_JOINT_HALF, inputs, cpu, "f-----f", {48, 300});  // K
    check(TWIN_JOINT_HALF, inputs, cpu, "-f", {48, 10});
    check(TWIN_JOINT_HALF, inputs, cpu, "--f", {48, 0.1});
    check(TWIN_JOINT_HALF, inputs, cpu, "---fff-f", {48, 100});  // W m-2
    check(TWIN_JOINT_HALF, inputs, cpu, "--------f", {48, 1});
}
