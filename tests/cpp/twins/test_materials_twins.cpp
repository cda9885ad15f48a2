// GLSL twins of core/materials.h (surface materials and the frame of a surface hit) against their C++ functions.
#include "twin_fixture.h"
#include "core/materials.h"
#include "core/world_geometry.h"

// Runs the C++ functions for the spectral extent of a material, RPV and material evaluation,
// material sampling and the surface frame on rows of inputs, for comparison with their GLSL twins.
// The tests pack each input row with Words; a lambda reads the words back from a Reader in the
// same order and packs the C++ answer the same way. The string given to check has one letter per
// output word, f for floats and x for the two halves of a 64-bit value. Packing order, reading
// order and that string therefore have to change together.
TEST_F(GlslTwins, MaterialSpectralExtent) {
    std::vector<Row> inputs;
    for (std::int32_t type : {0, 1, 13, 2, -1}) {
        for (std::int32_t n : {0, -5, 1, 7, std::numeric_limits<std::int32_t>::max()})
            inputs.push_back(Words().i(type).i(n).row);
    }
    check(TWIN_MATERIAL_SPECTRAL_EXTENT, inputs,
          [](Reader in) {
              // The type gets its own statement because C++ leaves the order of evaluating
              // arguments open: two reads inside one call could take the words in the wrong order.
              // A single read can stay in the call, as below.
              const std::int32_t type = in.i();
              return Words().u64(static_cast<std::uint64_t>(phys::material_spectral_extent(type, in.i()))).row;
          },
          "xx", {0, 0});
}

TEST_F(GlslTwins, MaterialEvaluation) {
    // Pairs of directions: normal, grazing (z = 1e-4), the zenith, coincident (the hotspot), opposite
    // azimuths, and below the surface on either side.
    std::vector<std::pair<Vec3, Vec3>> pairs = {{unit(0.3f, 0.1f, 0.9f), unit(-0.4f, 0.2f, 0.7f)},
                                                {{0, 0, 1}, unit(0.5f, 0.5f, 0.7f)},
                                                {unit(1, 0, 1e-4f), unit(0, 1, 0.5f)},
                                                {unit(0.2f, 0.2f, 0.9f), unit(0.2f, 0.2f, 0.9f)},
                                                {unit(0.6f, 0, 0.8f), unit(-0.6f, 0, 0.8f)},
                                                {unit(0.3f, 0.1f, 0.9f), unit(0.1f, 0.3f, -0.9f)},
                                                {unit(0.3f, 0.1f, -0.9f), unit(0.1f, 0.3f, 0.9f)},
                                                {{1, 0, 0}, {0, 0, 1}},
                                                {{0, 0, 1}, {0, 0, 1}}};
    // Neighbouring directions form a pair, and the bound k + 1 < size leaves out a last one
    // without a partner.
    const std::vector<Vec3> more = directions(12, 4);
    for (std::size_t k = 0; k + 1 < more.size(); k += 2) pairs.push_back({more[k], more[k + 1]});

    // pow(mu, k - 1) of cosines down to 1e-4: exp2 of |k - 1| log2(mu) <= 6 inherits 3 + 2 * 6 ulp,
    // twice, on a few more operations.
    std::vector<Row> rpv;
    // Columns are rho0, k, theta and rho_c. The k furthest from 1 is 0.6: at mu = 1e-4 it gives
    // 0.4 * 13.3 = 5.3, within the bound of 6 that the tolerance rests on. With k = 1 the exponent
    // k - 1 vanishes.
    const float params[][4] = {
        {0.12f, 0.6f, -0.2f, 0.5f}, {0.3f, 1.3f, 0.1f, 1.0f}, {0.05f, 0.8f, 0.35f, 0.0f}, {0.2f, 1.0f, 0.0f, 0.2f}};
    for (const auto& p : params) {
        for (const auto& [wo, wi] : pairs) rpv.push_back(Words().f(p[0]).f(p[1]).f(p[2]).f(p[3]).v(wo).v(wi).row);
    }
    check(TWIN_EVAL_RPV, rpv,
          [](Reader in) {
              const float rho0 = in.f(), k = in.f(), theta = in.f(), rho_c = in.f();
              const Vec3 wo = in.v();
              return Words().f(phys::eval_rpv(rho0, k, theta, rho_c, wo, in.v())).row;
          },
          "f", {48, 0});

    const Tables tables = material_tables();
    std::vector<Row> eval;
    const std::int32_t materials[][2] = {{0, 0}, {1, 3}, {13, 15}, {5, 0}};
    for (const auto& m : materials) {
        for (std::int32_t band = 0; band < kBands; ++band) {
            // Bit 0 becomes back_face and bit 1 the last argument of eval_material, so 0 to 3
            // cover both switches in all combinations.
            for (int flags = 0; flags < 4; ++flags) {
                // The step of 2 takes even indices only, so a pair inserted into the list above
                // shifts which directions are used here.
                for (std::size_t k = 0; k < pairs.size(); k += 2) {
                    eval.push_back(Words()
                                       .i(m[0])
                                       .i(m[1])
                                       .i(band)
                                       .v(pairs[k].first)
                                       .v(pairs[k].second)
                                       .i(kBands)
                                       .b(flags & 1)
                                       .b(flags & 2)
                                       .row);
                }
            }
        }
    }
    check(
        TWIN_EVAL_MATERIAL, eval,
        [&tables](Reader in) {
            const std::int32_t type = in.i(), offset = in.i(), band = in.i();
            const Vec3 wo = in.v();
            const Vec3 wi = in.v();
            const std::int32_t n_bands = in.i();
            const bool back_face = in.b();
            return Words()
                .f(phys::eval_material(type, offset, band, wo, wi, tables.spectral.data(), n_bands, back_face, in.b()))
                .row;
        },
        "f", {48, 0}, tables);
}

TEST_F(GlslTwins, MaterialSampling) {
    std::vector<Row> inputs;
    // The sums p0 + p1 are 1, 0.75, 0 and 9e-9: a ratio such as p0 / (p0 + p1) is undefined for
    // the third and rests on tiny numbers for the last.
    const float weights[][2] = {{0.5f, 0.5f}, {0.45f, 0.3f}, {0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {5e-9f, 4e-9f}};
    // Both ends, 0 and 1, occur as exact values, next to 0.99999994, the largest float below 1.
    const Vec3 uniforms[] = {{0.0f, 0.0f, 0.0f}, {0.3f, 0.7f, 0.2f},        {0.6f, 0.25f, 0.9f},
                             {1.0f, 1.0f, 0.5f}, {0.99999994f, 0.5f, 1.0f}, {0.6f, 1e-7f, 0.75f}};
    for (std::int32_t type : {0, 1, 13, 7}) {
        for (const auto& w : weights) {
            for (const Vec3& u : uniforms) inputs.push_back(Words().i(type).f(w[0]).f(w[1]).v(u).row);
        }
    }
    check(TWIN_SAMPLE_MATERIAL, inputs,
          [](Reader in) {
              const std::int32_t type = in.i();
              const float p0 = in.f(), p1 = in.f();
              Vec3 wi;
              // Declared without a value, so the output row is defined only if sample_material
              // writes pdf for all these inputs, zero weights included.
              float pdf;
              phys::sample_material(type, p0, p1, in.v(), wi, pdf);
              return Words().v(wi).f(pdf).row;
          },
          "ffff", {8, 1});
}

TEST_F(GlslTwins, SurfaceFrame) {
    // Hits whose interpolated normal leans off the face (a box corner's mean of three faces, one past
    // grazing, one opposite the face) or has no length, met from either side.
    std::vector<Row> inputs;
    // The last two faces are not of unit length: (0.3, -0.4, 1.2) has length 1.3, for example.
    const std::vector<Vec3> faces = {{0, 0, 1}, {1, 0, 0}, {0.3f, -0.4f, 1.2f}, {-1, 2, -0.5f}};
    // The side depends on the face: (0, 0, -3) has the dot product -3 with (0, 0, 1), 0 with (1,
    // 0, 0) and +1.5 with (-1, 2, -0.5).
    const std::vector<Vec3> shading = {{0.577f, 0.577f, 0.577f}, {0.9f, 0.1f, 0.05f}, {0, 0, -3}, {0, 0, 0}};
    for (const Vec3 g : faces) {
        for (const Vec3 s : shading) {
            for (const Vec3 d : directions(4, 11)) inputs.push_back(Words().v(g).v(s).v(d).row);
        }
    }
    check(TWIN_SURFACE_FRAME, inputs,
          [](Reader in) {
              const Vec3 g = in.v();
              const Vec3 s = in.v();
              const Vec3 d = in.v();
              const float geometric[3] = {g.x, g.y, g.z};
              const float interpolated[3] = {s.x, s.y, s.z};
              const float direction[3] = {d.x, d.y, d.z};
              vorn::backend::HitRecord hit;
              // This has to come before surface_frame and surface_normal, which take their normals
              // from the hit.
              vorn::backend::set_hit_normals(hit, geometric, interpolated, direction);
              const phys::OrthonormalFrame frame = phys::surface_frame(hit);
              return Words()
                  .v(phys::surface_normal(hit))
                  .v(frame.tangent)
                  .v(frame.bitangent)
                  .v(frame.normal)
                  .v(phys::to_local(frame, -d))
                  .row;
          },
          "fffffffffffffff", {8, 1});
}
