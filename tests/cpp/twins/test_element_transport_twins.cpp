// GLSL twins of core/element_transport.h (element transport steps, with the grey body's emission they use)
// against their C++ functions.
#include "twin_fixture.h"
#include "core/element_transport.h"

TEST_F(GlslTwins, ElementSurfaceSampling) {
    // Uniform pairs on both sides of the fold u1 + u2 = 1, on triangles near the origin and far from it
    // (coordinates up to 1e3: a few roundings of that size).
    const Vec3 triangles[][3] = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                 {{-2.5f, 0.3f, 1.0f}, {0.7f, -1.2f, 3.0f}, {4.0f, 2.0f, -0.5f}},
                                 {{1000.0f, 1000.0f, 10.0f}, {1000.5f, 1000.0f, 10.0f}, {1000.0f, 1000.25f, 10.5f}}};
    const float pairs[][2] = {{0.0f, 0.0f}, {0.25f, 0.5f}, {0.5f, 0.5f},       {0.75f, 0.5f},
                              {1.0f, 1.0f}, {0.9f, 0.3f},  {0.99999994f, 0.0f}, {1e-7f, 0.99999994f}};
    std::vector<Row> points;
    for (const auto& t : triangles) {
        for (const auto& u : pairs) points.push_back(Words().v(t[0]).v(t[1]).v(t[2]).f(u[0]).f(u[1]).row);
    }
    check(TWIN_TRIANGLE_POINT, points,
          [](Reader in) {
              const Vec3 a = in.v(), b = in.v(), c = in.v();
              const float u1 = in.f();
              return Words().v(core::triangle_point(a, b, c, u1, in.f())).row;
          },
          "fff", {8, 1000});

    // The frame of make_onb (a division and a square root) and sin and cos of up to 2 pi, relative to 1.
    std::vector<Row> rays;
    const float uniforms[][2] = {{0.0f, 0.0f}, {0.3f, 0.6f}, {0.99999994f, 1.0f}, {0.5f, 1e-7f}, {0.8f, 0.25f}};
    for (const Vec3& n : directions(6, 11)) {
        for (const auto& u : uniforms) rays.push_back(Words().v(n).f(u[0]).f(u[1]).row);
    }
    check(TWIN_COSINE_DIRECTION_ABOUT, rays,
          [](Reader in) {
              const Vec3 n = in.v();
              const float u_phi = in.f();
              return Words().v(core::cosine_direction_about(n, u_phi, in.f())).row;
          },
          "fff", {16, 1});
}

TEST_F(GlslTwins, ElementEmissionOpticsAndScatter) {
    std::vector<Row> emission;
    for (float e : {1.0f, 0.97f, 0.5f, 0.0f}) {
        for (float t : {300.0f, 273.15f, 1.0f, 5778.0f, 0.0f, -10.0f, std::nanf("")}) {
            emission.push_back(Words().f(e).f(t).row);
        }
    }
    check(TWIN_GREY_BODY_RADIANCE, emission,
          [](Reader in) {
              const float e = in.f();
              return Words().f(core::grey_body_radiance(e, in.f())).row;
          },
          "f", {8, 0});

    // Clamps are comparisons and one subtraction: bit for bit, NaN included.
    const float nan = std::nanf("");
    const float values[] = {-0.5f, 0.0f, 0.3f, 0.7f, 1.0f, 1.5f, nan};
    std::vector<Row> optics;
    for (float r : values) {
        for (float t : values) {
            for (float cosine : {0.5f, 0.0f, -0.0f, -0.2f}) optics.push_back(Words().f(r).f(t).f(cosine).f(t).f(0.1f).f(0.6f).row);
        }
    }
    check(TWIN_SURFACE_OPTICS, optics,
          [](Reader in) {
              const float r = in.f(), t = in.f(), cosine = in.f();
              const core::SurfaceOptics o = core::clamp_surface_optics(r, t);
              const float v = in.f(), lo = in.f();
              return Words()
                  .f(o.reflectance)
                  .f(o.transmittance)
                  .f(o.absorptance)
                  .f(core::sun_scatter_coefficient(cosine, o))
                  .f(core::clamp_to(v, lo, in.f()))
                  .row;
          },
          "xxxxx", {0, 0});

    // Reflection only, transmission only, both (one draw: the next draw must agree), and at 1e-8.
    std::vector<Row> scatter;
    const float maxima[][2] = {{0.5f, 0.0f}, {0.5f, 1e-8f}, {0.0f, 0.4f}, {1e-8f, 0.4f},
                               {0.3f, 0.6f}, {0.9f, 0.05f}, {2e-8f, 2e-8f}, {1.0f, 1.0f}};
    for (const auto& m : maxima) {
        for (std::uint64_t s = 0; s < 6; ++s) scatter.push_back(Words().f(m[0]).f(m[1]).u64(s * 31 + 3).u64(s + 1).row);
    }
    check(TWIN_CHOOSE_ELEMENT_SCATTER, scatter,
          [](Reader in) {
              const float r_max = in.f(), t_max = in.f();
              phys::Pcg32 rng = seeded(in);
              const core::ElementScatter e = core::choose_element_scatter(r_max, t_max, rng);
              return Words().b(e.reflect).f(e.probability).u(rng.next_u32()).row;
          },
          "xfx", {4, 0});
}

TEST_F(GlslTwins, ElementOneReflection) {
    // The rule's gates (no albedo, NaN albedo, no sun, a surface edge-on to the sun, in shade) and random
    // surfaces; the shadow origin on both sides of a normal, the sun edge-on (the normal's side), and far
    // from the origin (coordinates up to 1e3: a few roundings of that size).
    std::mt19937 gen(35);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const Vec3 triangles[][3] = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                 {{1000.0f, 1000.0f, 10.0f}, {1000.5f, 1000.0f, 10.0f}, {1000.0f, 1000.25f, 10.5f}}};
    const Vec3 normals[] = {unit(0, 0, 1), unit(0, 0, -1), unit(0.3f, -0.4f, 0.8f)};
    const Vec3 suns[] = {unit(0, 0, 1), unit(1, 0, 0), unit(0.2f, 0.5f, -0.7f)};
    std::vector<Row> inputs;
    const float nan = std::nanf("");
    const float gates[][5] = {{0.3f, 30, 700, 0.8f, 1}, {0.0f, 30, 700, 0.8f, 1}, {nan, 30, 700, 0.8f, 1},
                              {-0.2f, 30, 700, 0.8f, 1}, {0.3f, 30, 0, 0.8f, 1},  {0.3f, 30, 700, 0.0f, 1},
                              {0.3f, 30, 700, 0.8f, 0}, {1.0f, 0, 1000, 1.0f, 1}};
    std::size_t k = 0;
    for (const auto& t : triangles) {
        for (const Vec3& n : normals) {
            for (const Vec3& s : suns) {
                const float* g = gates[k++ % std::size(gates)];
                inputs.push_back(Words().f(g[0]).f(g[1]).f(g[2]).f(g[3]).b(g[4] != 0).v(t[0]).v(t[1]).v(t[2]).v(n).v(s).row);
                inputs.push_back(Words()
                                     .f(u(gen)).f(100 * u(gen)).f(1200 * u(gen)).f(u(gen)).b(u(gen) < 0.7f)
                                     .v(t[0]).v(t[1]).v(t[2]).v(n).v(s).row);
            }
        }
    }
    const auto cpu = [](Reader in) {
        const float albedo = in.f(), sky = in.f(), sun_e = in.f(), cosine = in.f();
        const bool sunlit = in.b();
        const Vec3 a = in.v(), b = in.v(), c = in.v(), n = in.v();
        return Words()
            .b(core::one_reflection_needs_sun(albedo, sun_e, cosine))
            .f(core::one_reflection_radiance(albedo, sky, sun_e, cosine, sunlit))
            .v(core::one_reflection_sun_origin(a, b, c, n, in.v()))
            .row;
    };
    check(TWIN_ONE_REFLECTION, inputs, cpu, "x", {0, 0});
    check(TWIN_ONE_REFLECTION, inputs, cpu, "-f", {8, 0});        // two products, a sum and a division
    check(TWIN_ONE_REFLECTION, inputs, cpu, "--fff", {8, 1000});  // a sum of corners, a division, an offset
}

TEST_F(GlslTwins, ElementFaceLit) {
    // Every role (a copy, a tiled ground's triangle, both, neither, unknown bits beside them) against faces that
    // look up, down, on edge (either zero) and NaN, met by rays from either side, grazing, and a NaN one.
    std::vector<Row> inputs;
    const float nan = std::nanf("");
    const Vec3 faces[] = {unit(0, 0, 1), unit(0.6f, 0, -0.8f), Vec3{1, 0, 0}, Vec3{0, 1, -0.0f},
                          unit(0.3f, 0.4f, 0.2f), Vec3{0, 0, -1e-30f}, Vec3{0, 0, nan}};
    const Vec3 directions[] = {unit(0, 0, -1), unit(0.2f, -0.1f, 0.9f), Vec3{0, 1, 0}, Vec3{nan, 0, 0}};
    for (std::uint32_t role : {0u, 1u, 2u, 3u, 4u, 6u, 0xFFFFFFFFu}) {
        for (const Vec3& n : faces) {
            for (const Vec3& d : directions) inputs.push_back(Words().u(role).v(n).v(d).row);
        }
    }
    check(TWIN_ELEMENT_FACE_LIT, inputs,
          [](Reader in) {
              const std::uint32_t role = in.u();
              const Vec3 n = in.v();
              return Words()
                  .b(core::element_face_lit(role, n))
                  .b(core::face_under_ground(role, n))
                  .v(core::met_face_normal(n, in.v()))
                  .row;
          },
          "xxxxx", {0, 0});
}
