// GLSL twins of core/photon_source.h (photon streams and the photon source) against their C++ functions.
#include "twin_fixture.h"
#include "core/photon_source.h"

// Runs the C++ photon streams, the tile wrap, the sources' switches, the entry points on a box and
// the whole photon emission on rows of words, for comparison with their GLSL twins. The first
// tests cover the pieces one by one; the last builds a complete PhotonSource and emits a photon
// from it. Generator states are part of the output where a stream is used, so a differing number
// of draws shows up even if the photon looks alike. The lambdas must read words in the order they
// were packed.
TEST_F(GlslTwins, PhotonStreamAndSourceRules) {
    std::vector<Row> indices;
    // 4294967295 and 4294967296 lie on either side of the 32-bit limit, where the index moves from
    // the low word into the high one; ~0 sets all bits of both.
    for (std::uint64_t i : {0ull, 1ull, 4294967295ull, 4294967296ull, 123456789012345ull, ~0ull})
        indices.push_back(Words().u64(i).row);
    check(TWIN_PHOTON_STREAM, indices,
          [](Reader in) {
              phys::Pcg32 rng = phys::photon_stream(in.u64());
              Words out;
              // Drawn before state is packed, so the row holds the state after four draws. Four
              // draws and two 64-bit values make the eight letters below.
              for (int k = 0; k < 4; ++k) out.u(rng.next_u32());
              return out.u64(rng.state).u64(rng.inc).row;
          },
          "xxxxxxxx", {0, 0});

    // Tile wraps of values inside, on the walls, whole tiles out and not finite; the sources' switches.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Row> rules;
    // Floats just below 4 are 2.4e-7 apart, so -1e-7 + 4 rounds to 4 itself, the far wall rather
    // than a point inside. 4.0000005 is the next float above 4, and 30.25 is seven tiles of 4 plus
    // 2.25.
    const float values[] = {-5.5f, -4.0f, -1e-7f, 0.0f, 2.0f, 4.0f, 4.0000005f, 9.9f, 30.25f, inf, -inf, std::nanf("")};
    const std::int32_t skies[][3] = {{-1, -1, -1}, {5, -1, -1}, {-1, 7, -1}, {-1, -1, 0}};
    const float dzs[] = {-0.5f, 0.0f, 0.005f, 0.01f, 0.8f};
    const float probs[] = {0.0f, 0.5f, 1.0f};
    std::size_t k = 0;
    for (float v : values) {
        for (float size : {4.0f, 0.1f}) {
            // One counter steps through the skies, heights and probabilities with periods 4, 5 and
            // 3. As 5 and 3 share no factor, the 24 rows include all 15 pairs of height and
            // probability; fewer than 15 rows would lose some.
            const auto& sky = skies[k % 4];
            rules.push_back(Words().f(v).f(size).i(sky[0]).i(sky[1]).i(sky[2]).f(dzs[k % 5]).f(probs[k % 3]).row);
            ++k;
        }
    }
    check(TWIN_PHOTON_SOURCE_RULES, rules,
          [](Reader in) {
              const float v = in.f();
              const float size = in.f();
              phys::PhotonSource source;
              source.sky.sky_spectral_offset = in.i();
              source.sky.directional_sky_offset = in.i();
              source.sky.hw_sky_offset = in.i();
              // Only z varies, and the vector is not normalized.
              source.sun_direction = {0.0f, 0.0f, in.f()};
              return Words()
                  .f(phys::wrap_into_tile(v, size))
                  .b(phys::has_sky(source.sky))
                  .b(phys::sun_can_emit(source, in.f()))
                  .row;
          },
          "fxx", {4, 4});
}

TEST_F(GlslTwins, BoxEntriesOfTheSunAndTheSky) {
    std::vector<Row> sun, sky;
    // Both lists draw from this one generator, three numbers per sun row and five per sky row, so
    // a row added in the loop changes the uniforms of all later ones.
    std::mt19937 gen(10);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const std::vector<Vec3> ws = directions(12, 11);
    // The second box has no extent in x and the third no height, so some of their faces have zero
    // area.
    const Vec3 boxes[][2] = {{{-1, -2, 0}, {3, 1, 2.5f}}, {{0, 0, 0}, {0, 1, 1}}, {{0, 0, 0}, {2, 2, 0}}};
    for (const auto& box : boxes) {
        for (const Vec3& w : ws) {
            sun.push_back(Words().v(box[0]).v(box[1]).v(w).f(u(gen)).f(u(gen)).f(u(gen)).row);
            sky.push_back(Words().v(box[0]).v(box[1]).f(u(gen)).f(u(gen)).f(u(gen)).f(u(gen)).f(u(gen)).row);
        }
        // Uniforms at exactly 0 and 1, which random draws would hardly reach, put the samples at
        // the ends of their ranges.
        sun.push_back(Words().v(box[0]).v(box[1]).v({0, 0, -1}).f(1.0f).f(0.0f).f(1.0f).row);
        sky.push_back(Words().v(box[0]).v(box[1]).f(0.0f).f(1.0f).f(0.0f).f(1.0f).f(1.0f).row);
    }
    // Three words of position, three of direction and the area factor: the seven letters of both
    // checks.
    const auto entry = [](const phys::BoxEntrySample& s) { return Words().v(s.position).v(s.direction).f(s.area_factor).row; };
    // positions relative to the box size; sines and cosines of the sky direction to 2 ulp
    check(TWIN_BOX_SUN_ENTRY, sun,
          [&](Reader in) {
              const Vec3 lo = in.v(), hi = in.v(), w = in.v();
              const float a = in.f(), b = in.f();
              return entry(phys::sample_box_sun_entry(lo, hi, w, a, b, in.f()));
          },
          "fffffff", {8, 4});
    check(TWIN_BOX_SKY_ENTRY, sky,
          [&](Reader in) {
              const Vec3 lo = in.v(), hi = in.v();
              const float a = in.f(), b = in.f(), c = in.f(), d = in.f();
              return entry(phys::sample_box_sky_entry(lo, hi, a, b, c, d, in.f()));
          },
          "fffffff", {16, 4});
}

TEST_F(GlslTwins, EmitPhotonFromTheSunAndEachSky) {
    const Tables& tables = shared_forward();
    // sky: none, isotropic, parametric, directional (which wins over the others)
    const std::int32_t skies[][3] = {{-1, -1, -1}, {kIsoSkyOffset, -1, -1}, {kIsoSkyOffset, -1, kHwSkyOffset},
                                     {-1, kDirectionalSkyOffset, kHwSkyOffset}};
    const Vec3 suns[] = {unit(0.4f, -0.3f, 0.85f), unit(0.9f, 0.2f, 0.05f), {0.0f, 0.0f, 0.005f}, unit(0.1f, 0, -1)};
    // 2.0 lies outside the range of a probability, so the behaviour beyond 1 is compared too.
    const float probs[] = {0.0f, 0.3f, 1.0f, 2.0f};
    std::vector<Row> inputs;
    std::uint64_t index = 0;
    for (int periodic = 0; periodic < 2; ++periodic) {
        for (const auto& sky : skies) {
            for (const Vec3& sun : suns) {
                for (float prob : probs) {
                    for (int band = 0; band < 3; ++band) {
                        Words w;
                        w.v(sun).i(kSunOffset).i(sky[0]).i(sky[1]).i(sky[2]).v(unit(0.3f, 0.2f, 0.93f));
                        if (periodic) {
                            w.i(3).f(4.0f).f(3.0f);
                        } else {
                            // Zeros stand in for the tiling so that the later words keep their
                            // places in the row.
                            w.i(0).f(0.0f).f(0.0f);
                        }
                        // The box reaches past the 4 by 3 tile, from -1 to 4.5 in x, and the plane
                        // at 2.5 lies above its top at 2.2. The photon index differs in each row
                        // (3, 7922, 15841 and so on).
                        w.v({-1.0f, -0.5f, 0.0f}).v({4.5f, 3.0f, 2.2f}).f(2.5f).u64(index * 7919 + 3);
                        // The last two words are the first band and the band count: (0, 1), (1, 1)
                        // and (2, 0), the last asking for no band at all.
                        w.f(4.0f).f(3.0f).f(0.25f).f(prob).i(band).i(band == 2 ? 0 : 1);
                        inputs.push_back(w.row);
                        ++index;
                    }
                }
            }
        }
    }
    check(TWIN_EMIT_PHOTON, inputs,
          [&](Reader in) {
              phys::PhotonSource s;
              s.sun_direction = in.v();
              s.sun_spectral_offset = in.i();
              s.sky.sky_spectral_offset = in.i();
              s.sky.directional_sky_offset = in.i();
              s.sky.hw_sky_offset = in.i();
              phys::store_vec3(in.v(), s.sky.hw_sun_direction);
              s.tiling.num_repetitions = in.i();
              s.tiling.scene_x_size = in.f();
              s.tiling.scene_y_size = in.f();
              s.box_min = in.v();
              s.box_max = in.v();
              s.measurement_plane_height = in.f();
              const std::uint64_t photon_index = in.u64();
              const float ex = in.f(), ey = in.f(), area = in.f(), prob = in.f();
              const std::int32_t first = in.i(), count = in.i();
              // Room for a single band, so the count packed above must not exceed 1. The zero
              // gives the row a defined weight when emit_photon writes none.
              double weight = 0.0;
              phys::ForwardPhoton p;
              p.band_weights = &weight;
              phys::Pcg32 rng;
              const bool ok =
                  phys::emit_photon(s, tables.spectral.data(), photon_index, ex, ey, area, prob, first, count, rng, p);
              // The fields of p are packed whether or not a photon was emitted, so what a failed
              // emission leaves in them has to agree as well.
              return Words()
                  .b(ok)
                  .f(static_cast<float>(weight))
                  .v(p.position)
                  .v(p.direction)
                  .f(static_cast<float>(p.power))
                  .b(p.from_sun)
                  .b(p.periodic)
                  .i(p.num_repetitions)
                  .i(p.first_band)
                  .i(p.band_count)
                  .u64(rng.state)
                  .row;
          },
          // weights: the interpolated sky in float rather than double, relative to the table's values;
          // positions relative to the tile, a lift over |w.z| near the horizon magnifying the sun's
          // rounding
          "xffffffffxxxxxxx", {64, 4}, tables);
}
