// GLSL twins of resident/turbid_resident_math.h (resident Turbid workflows) against their C++ functions.
#include "twin_fixture.h"
#include "resident/turbid_resident_math.h"

TEST_F(GlslTwins, TurbidRadiationFacesAndPar) {
    // Faces: optics summing past 1 (no absorption), no sun, a direct part larger than the mean (the
    // diffuse part clamps at 0), p at 0 and 1, and random cases. The device runs double-float, so the
    // rounded values agree to the float; the low words agree to the double-float's own precision
    // relative to the terms that cancel (at most 3000).
    std::mt19937 gen(131);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    auto add = [&](float r, float rb, float t, float top, float bottom, float dt, float db, float p) {
        inputs.push_back(Words().f(r).f(rb).f(t).f(top).f(bottom).f(dt).f(db).f(p).f(0.0f).row);
    };
    add(0.1f, 0.1f, 0.1f, 500, 80, 400, 0, 1);
    add(0.6f, 0.2f, 0.5f, 500, 80, 400, 10, 0.5f);
    add(0.1f, 0.7f, 0.4f, 500, 80, 400, 10, 0.5f);
    add(0.1f, 0.1f, 0.1f, 100, 80, 400, 300, 1);
    add(0.1f, 0.1f, 0.1f, 100, 80, 0, 0, 0.3f);
    add(0.0f, 0.0f, 0.0f, 0, 0, 0, 0, 0);
    for (int k = 0; k < 120; ++k) {
        add(0.7f * u(gen), 0.7f * u(gen), 0.5f * u(gen), 1500 * u(gen), 400 * u(gen), 1200 * u(gen), 100 * u(gen),
            k % 5 == 0 ? 1.0f : u(gen));
    }
    const auto cpu = [](Reader in) {
        const float r = in.f(), rb = in.f(), t = in.f(), top = in.f(), bottom = in.f(), dt = in.f(), db = in.f();
        const vorn::turbid::TurbidRadiationFaces faces =
            vorn::turbid::turbid_radiation_faces(r, rb, t, top, bottom, dt, db, in.f());
        Words w;
        put_double(w, faces.sunlit_top);
        put_double(w, faces.sunlit_bottom);
        put_double(w, faces.shaded_top);
        return put_double(w, faces.shaded_bottom).row;
    };
    check(TWIN_TURBID_RADIATION_FACES, inputs, cpu, "f-f-f-f-", {1, 0});
    check(TWIN_TURBID_RADIATION_FACES, inputs, cpu, "-f-f-f-f", {0, 0, 3000 * 0x1p-44});

    std::vector<Row> bands;
    for (float wavelength : {0.0f, 380.0f, 399.9f, 400.0f, 550.0f, 655.5f, 700.0f, 700.1f, 1650.0f}) {
        bands.push_back(Words().f(wavelength).row);
    }
    check(TWIN_TURBID_PAR, bands,
          [](Reader in) {
              const float wavelength = in.f();
              Words w;
              return Words().b(vorn::turbid::turbid_par_band(wavelength)).row;
          },
          "x", {0, 0});
}

TEST_F(GlslTwins, TurbidLeafClassUpdate) {
    // The damped update and the any-start solve: starts at 0 K and below (a radiation-stage source),
    // no Newton step (limit 0; a start at 0 K with limit 1 only lands on the bound), damping 1 and
    // partial damping, and random leaves.
    std::mt19937 gen(133);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    auto add = [&](const leaf::LeafEnergyBalanceInput& e, float damping) {
        inputs.push_back(Words()
                             .f(e.initial_temperature).f(e.absorbed_shortwave).f(e.absorbed_longwave)
                             .f(e.air_temperature).f(e.vapor_pressure).f(e.emissivity).f(e.sidedness)
                             .f(e.sensible_derivative).f(e.latent_coefficient).f(e.ground_heat).i(e.max_iterations)
                             .f(e.tolerance).f(damping).row);
    };
    leaf::LeafEnergyBalanceInput e{293.15f, 400, 350, 293.15f, 1200, 0.95f, 2, 20, 0.01f, 5, 30, 1e-4f};
    for (float start : {293.15f, 0.0f, -5.0f}) {
        for (std::int32_t limit : {0, 1, 30}) {
            e.initial_temperature = start;
            e.max_iterations = limit;
            add(e, 1.0f);
            add(e, 0.5f);
        }
    }
    for (int k = 0; k < 64; ++k) {
        leaf::LeafEnergyBalanceInput r{};
        r.initial_temperature = k % 6 == 0 ? 0.0f : 260 + 60 * u(gen);
        r.absorbed_shortwave = 900 * u(gen);
        r.absorbed_longwave = 250 + 250 * u(gen);
        r.air_temperature = 275 + 35 * u(gen);
        r.vapor_pressure = 2500 * u(gen);
        r.emissivity = 0.5f + 0.5f * u(gen);
        r.sidedness = u(gen) < 0.5f ? 1.0f : 2.0f;
        r.sensible_derivative = 40 * u(gen);
        r.latent_coefficient = 0.1f * u(gen);
        r.ground_heat = 200 * u(gen) - 100;
        r.max_iterations = static_cast<std::int32_t>(40 * u(gen));
        r.tolerance = 1e-3f + 1e-2f * u(gen);
        add(r, 0.05f + 0.95f * u(gen));
    }
    const auto cpu = [](Reader in) {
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
        const vorn::turbid::TurbidLeafClassUpdate c = vorn::turbid::update_turbid_leaf_class(e, in.f());
        const leaf::LeafEnergyBalanceOutput o = leaf::solve_leaf_energy_balance_from_any_start(e);
        return Words()
            .f(c.temperature).f(c.fluxes.emitted_longwave).f(c.fluxes.sensible_heat).f(c.fluxes.latent_heat)
            .u(c.converged).f(o.temperature).f(o.net_radiation).f(o.sensible_heat).f(o.latent_heat)
            .f(o.emitted_longwave).u(o.converged).row;
    };
    check(TWIN_TURBID_LEAF_CLASS, inputs, cpu, "----x-----x", {0, 0});
    check(TWIN_TURBID_LEAF_CLASS, inputs, cpu, "f----f", {48, 300});    // K
    check(TWIN_TURBID_LEAF_CLASS, inputs, cpu, "-fff---ffff", {48, 100});  // W m-2
}

TEST_F(GlslTwins, OwnerEmission) {
    // Owners of 0 to 3 samples (weights, sunlit fractions at 0 and 1, 0 K halves, a zero total weight) and
    // one element alone. The sums are the device's double-float, their high words the rounded doubles;
    // the radiance divides and scales once more (2 ulp).
    std::mt19937 gen(166);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    inputs.push_back(Words().f(0.98f).u(0).row);
    inputs.push_back(Words().f(0.97f).u(1).f(1.0f).f(0.0f).f(300.0f).f(280.0f).row);
    inputs.push_back(Words().f(0.95f).u(2).f(0.25f).f(1.0f).f(310.0f).f(0.0f).f(0.0f).f(0.5f).f(290.0f).f(290.0f).row);
    inputs.push_back(Words().f(0.9f).u(1).f(0.0f).f(0.5f).f(300.0f).f(280.0f).row);
    for (int k = 0; k < 96; ++k) {
        Words w;
        const std::uint32_t n = 1 + static_cast<std::uint32_t>(k % 3);
        w.f(0.9f + 0.1f * u(gen)).u(n);
        for (std::uint32_t s = 0; s < n; ++s) w.f(0.01f + u(gen)).f(u(gen)).f(250 + 80 * u(gen)).f(250 + 80 * u(gen));
        inputs.push_back(w.row);
    }
    check(TWIN_OWNER_EMISSION, inputs,
          [](Reader in) {
              const float emissivity = in.f();
              const std::uint32_t n = in.u();
              vorn::turbid::OwnerEmission e;
              float first[3] = {0, 0, 0};
              for (std::uint32_t k = 0; k < n; ++k) {
                  const float weight = in.f(), p = in.f(), sunlit = in.f(), shaded = in.f();
                  if (k == 0) first[0] = p, first[1] = sunlit, first[2] = shaded;
                  vorn::turbid::add_owner_emission(e, emissivity, weight, p, sunlit, shaded);
              }
              return Words()
                  .f(static_cast<float>(e.emitted))
                  .f(static_cast<float>(e.weight))
                  .f(vorn::turbid::owner_emitted_radiance(e))
                  .f(vorn::turbid::element_emitted_radiance(emissivity, first[0], first[1], first[2]))
                  .row;
          },
          "ffff", {2, 0});
}
