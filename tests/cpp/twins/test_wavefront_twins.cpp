// GLSL twins of microwave/wavefront.h (the microwave wavefront's steps) against their C++ functions.
#include "twin_fixture.h"
#include "microwave/wavefront.h"

namespace {

// Emits three words, so each sample takes "xff" in a mask: the bin exact, probability and
// remainder within tolerance.
Words& put_sample(Words& out, const mw::TabulatedSample& t) { return out.i(t.bin).f(t.probability).f(t.remainder); }

// The polarization functions take mw::Vec3f, while the fixture's rows and directions use Vec3.
mw::Vec3f vec3f(Vec3 a) { return {a.x, a.y, a.z}; }
Words& put_vec3f(Words& out, mw::Vec3f a) { return out.f(a.x).f(a.y).f(a.z); }

}  // namespace

TEST_F(GlslTwins, FresnelReflectivities) {
    // Soil, wood and water permittivities, conjugated as the callers pass them, lossless and barely
    // denser than air; the reflectivities (<= 1) come from a complex square root and quotients of
    // squared magnitudes, relative to 1.
    const float eps[][2] = {{5.0f, 0.5f},  {25.0f, -3.0f}, {80.0f, -20.0f}, {1.5f, 0.0f},
                            {3.0f, 1e-4f}, {1.01f, -0.02f}, {12.0f, -12.0f}};
    // Seven permittivities times eight cosines give 56 rows. The cosine -0.5 is passed on
    // unclamped, so both functions must treat a negative cosine as the shader does.
    std::vector<Row> inputs;
    for (const auto& e : eps) {
        for (float mu : {0.0f, 0.001f, 0.1f, 0.5f, 0.8f, 0.99f, 1.0f, -0.5f}) inputs.push_back(Words().f(mu).f(e[0]).f(e[1]).row);
    }
    check(TWIN_FRESNEL_REFLECTIVITIES, inputs,
          [](Reader in) {
              const float mu = in.f();
              const float re = in.f();
              // The real part goes through a local first; the imaginary part is the row's last
              // word.
              const mw::Reflectivities g = mw::fresnel_reflectivities(mu, mw::ComplexF{re, in.f()});
              return Words().f(g.h).f(g.v).f(mw::incidence_cosine(mu)).row;
          },
          "fff", {16, 1});
}

TEST_F(GlslTwins, ResponseTables) {
    std::vector<Row> inputs;
    // Values below 0, above 1 and not a number test how the cell lookup bounds its input; 1e-7 and
    // 0.999 lie just inside the ends.
    const float mus[] = {-0.1f, 0.0f, 1e-7f, 0.3f, 0.5f, 0.6666667f, 0.999f, 1.0f, 1.2f, std::nanf("")};
    const std::int32_t rows[] = {2, 3, 17, 1025};
    // A running counter instead of the loop indices, so that the blend values change with both mu
    // and the row count.
    std::size_t k = 0;
    for (float mu : mus) {
        for (std::int32_t r : rows) {
            // The periods 7 and 5 share no factor, so the 40 rows reach all 35 combinations. Lower
            // stays within 0.01 to 0.31 and upper within 0.5 to 0.9, so the two never cross. For k
            // = 6 they are 0.31 and 0.8, with a weight of 0.25.
            const float lower = 0.05f * static_cast<float>(k % 7) + 0.01f;
            const float upper = 0.9f - 0.1f * static_cast<float>(k % 5);
            inputs.push_back(Words().f(mu).i(r).f(lower).f(upper).f(0.25f * static_cast<float>(k % 5)).row);
            ++k;
        }
    }
    // The row index is exact because a neighbouring row would select other table entries, which no
    // rounding tolerance should hide.
    check(TWIN_RESPONSE_TABLE, inputs,
          [](Reader in) {
              const float mu = in.f();
              const mw::ResponseCell cell = mw::response_table_cell(mu, in.i());
              const float lower = in.f();
              const float upper = in.f();
              return Words()
                  .i(cell.row)
                  .f(cell.weight)
                  .f(mw::interpolate_response(lower, upper, in.f()))
                  .f(mw::coherent_reflectivity(lower, upper))
                  .row;
          },
          "xfff", {2, 1});

    std::vector<Row> dihedral;
    // Both signed zeros, half and whole turns, negative angles and several turns exercise the
    // wrapping. At 1e30 neighbouring floats lie far more than a turn apart, so the wrapped angle
    // means little, yet both sides must still pick the same columns.
    const float azimuths[] = {0.0f, -0.0f, 0.3f, 3.1415927f, 6.2831855f, -1.0f, 9.5f, -20.0f, 1e30f, std::nanf("")};
    for (float mu : mus) {
        for (float a : azimuths) dihedral.push_back(Words().f(mu).f(a).row);
    }
    check(TWIN_DIHEDRAL_TABLE_CELL, dihedral,
          [](Reader in) {
              const float mu = in.f();
              const mw::DihedralCell c = mw::dihedral_table_cell(mu, in.f());
              // Both column indices are reported, since the second one need not be the first plus
              // one where the azimuth wraps round.
              return Words().i(c.row).f(c.row_weight).i(c.column).i(c.next_column).f(c.column_weight).row;
          },
          "xfxxf", {8, 1});
}

TEST_F(GlslTwins, Atmosphere) {
    // exp of arguments up to 30 (3 + 2|x| ulp), relative to the brightness scale.
    std::vector<Row> inputs;
    // The ratio tau / mu reaches 3 / 0.1 = 30 and, at mu = 0.001, 3000, where exp of the negated
    // ratio is zero in float. Zero and negative cosines check that both sides handle them alike.
    for (float tau : {0.0f, 0.01f, 0.5f, 3.0f}) {
        for (float mu : {0.0f, 0.001f, 0.1f, 0.3f, 1.0f, -0.7f}) {
            inputs.push_back(Words().f(tau).f(mu).f(293.0f).f(250.0f).f(0.8f).row);
        }
    }
    check(TWIN_ATMOSPHERE, inputs,
          [](Reader in) {
              // The row holds tau, mu, the air temperature 293, the scene temperature 250 and the
              // factor 0.8, which is read last, inside the call to through_atmosphere.
              const float tau = in.f();
              const float mu = in.f();
              const float air = in.f();
              const float scene = in.f();
              return Words()
                  .f(mw::slab_transmissivity(tau, mu))
                  .f(mw::sky_brightness(air, tau, mu))
                  .f(mw::through_atmosphere(scene, air, in.f()))
                  .row;
          },
          "fff", {64, 1});
}

TEST_F(GlslTwins, TabulatedDistributions) {
    // Normalised, unnormalised with empty bins, all empty, a single bin.
    Tables tables;
    // The entries are running sums, laid end to end. The second range holds 0, 0, 2, 2, 5: its
    // bins 0, 1 and 3 add nothing and its total is 5 instead of 1.
    tables.cosine_cdf = {0.1f, 0.3f, 0.6f, 1.0f, 0.0f, 0.0f, 2.0f, 2.0f, 5.0f, 0.0f, 0.0f, 0.0f, 0.7f};
    // One table serves both samplers, so the same range and draw test each of them.
    tables.azimuth_cdf = tables.cosine_cdf;
    // Each pair is a first entry and a count. The last one has no bins at all, unlike {9, 3},
    // whose three bins exist but hold zero.
    const std::int32_t ranges[][2] = {{0, 4}, {4, 5}, {9, 3}, {12, 1}, {0, 0}};
    std::vector<Row> inputs;
    for (const auto& range : ranges) {
        // 0.99999994 is the largest float below 1. The draws of 1, 2, -1 and not a number lie
        // outside the half-open unit interval, so they test the samplers' end handling.
        for (float u : {0.0f, 1e-7f, 0.1f, 0.3f, 0.30000001f, 0.4f, 0.5f, 0.99999994f, 1.0f, std::nanf(""), -1.0f, 2.0f})
            inputs.push_back(Words().i(range[0]).i(range[1]).f(u).row);
    }
    const std::vector<float> table = tables.cosine_cdf;
    check(
        TWIN_TABULATED_CDF, inputs,
        [&table](Reader in) {
            const std::int32_t first = in.i();
            const std::int32_t count = in.i();
            const float u = in.f();
            Words out;
            // Both samples come from the same u; the mask repeats "xff" for the cosine and then
            // the azimuth.
            put_sample(out, mw::sample_cosine_cdf(table.data(), first, count, u));
            put_sample(out, mw::sample_azimuth_cdf(table.data(), first, count, u));
            return out.row;
        },
        "xffxff", {8, 1}, tables);

    std::vector<Row> bins;
    for (std::int32_t count : {1, 4, 18, 90}) {
        for (float c : {-1.5f, -1.0f, -0.5f, 0.0f, 0.3f, 0.99999994f, 1.0f, std::nanf("")}) {
            for (float a : {0.0f, 1.0f, 6.2831855f, -0.5f, 13.0f}) {
                // The remainder keeps the bin within 0 to count - 1 while it varies from row to
                // row. The first row with 18 bins is number 80 and gets 80 % 18 = 8; the rows with
                // 90 bins run from bin 30 to 69.
                const std::int32_t bin = static_cast<std::int32_t>(bins.size()) % count;
                bins.push_back(Words().f(c).f(a).i(count).i(bin).f(0.37f).row);
            }
        }
    }
    check(TWIN_LUT_BINS, bins,
          [](Reader in) {
              const float c = in.f();
              const float a = in.f();
              const std::int32_t count = in.i();
              const std::int32_t bin = in.i();
              const float remainder = in.f();
              // The first two words map a value to its bin and are exact. The last two map a bin
              // and a remainder back to a value and allow rounding; they use the row's own bin, so
              // they do not depend on the first two.
              return Words()
                  .i(mw::lut_cosine_bin(c, count))
                  .i(mw::lut_azimuth_bin(a, count))
                  .f(mw::lut_cosine_of(bin, remainder, count))
                  .f(mw::lut_azimuth_of(bin, remainder, count))
                  .row;
          },
          "xxff", {4, 1});
}

TEST_F(GlslTwins, PolarizationBases) {
    // Unit vectors and rotation matrices of their dot products: relative to 1.
    std::vector<Row> inputs;
    const std::vector<Vec3> ks = directions(24, 17);
    const std::vector<Vec3> ns = directions(24, 18);
    for (std::size_t k = 0; k < ks.size(); ++k) {
        // The stride pairs directions from two differently seeded sets in a scrambled order.
        inputs.push_back(Words().v(ks[k]).v(ns[(k * 5 + 1) % ns.size()]).f(0.3f).f(0.7f).row);
    }
    inputs.push_back(Words().v({0, 0, -1}).v({0, 0, 1}).f(0.5f).f(0.0f).row);  // normal incidence
    inputs.push_back(Words().v(unit(1, 0, -1)).v({1, 0, 0}).f(1.0f).f(0.2f).row);
    check(TWIN_POLARIZATION, inputs,
          [](Reader in) {
              const mw::Vec3f k = vec3f(in.v());
              const mw::Vec3f n = vec3f(in.v());
              const float a_h = in.f();
              const float a_v = in.f();
              // The order matters: v is built from h and k, and the rotation below needs h, v and
              // the surface's own h_local.
              const mw::Vec3f h = mw::polarization_h(k);
              const mw::Vec3f v = mw::polarization_v(h, k);
              const mw::Vec3f h_local = mw::local_polarization_h(n, k);
              Words out;
              put_vec3f(out, h);
              put_vec3f(out, v);
              put_vec3f(out, h_local);
              // The row has nine words for the three vectors, sixteen for the rotation and four
              // for the diagonal, which makes the 29 of the mask.
              const mw::StokesMatrix m = mw::stokes_rotation(h, v, h_local);
              for (float x : m.m) out.f(x);
              float d[4];
              mw::coherent_stokes_diagonal(a_h, a_v, d);
              for (float x : d) out.f(x);
              return out.row;
          },
          std::string(29, 'f'), {16, 1});
}

TEST_F(GlslTwins, MicrowaveRaySeeds) {
    std::vector<Row> inputs;
    // Two neighbouring large indices, the top bit alone and the largest 32-bit value are where
    // integer arithmetic would differ if widths or signs did.
    for (std::uint32_t ray : {0u, 1u, 63u, 252645135u, 252645136u, 0x80000000u, 0xffffffffu}) inputs.push_back(Words().u(ray).row);
    // Each 64-bit value takes two words, hence four in the mask. They are exact because a single
    // different bit gives another random stream.
    check(TWIN_MICROWAVE_RAY_SEED, inputs,
          [](Reader in) {
              const mw::StreamSeed seed = mw::microwave_ray_seed(in.u());
              return Words().u64(seed.state).u64(seed.sequence).row;
          },
          "xxxx", {0, 0});
}

TEST_F(GlslTwins, MicrowaveTileWalk) {
    // Origins inside, on and outside a 10 x 7.5 m tile, a degenerate tile; directions along an axis,
    // diagonal through a corner (the x wall wins the tie), within 1e-8 of an axis, of no length, not a
    // number, infinite and beyond the largest traceable coordinate.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // From (5, 3.75) the direction (-1, -0.75) reaches x = 0 after 5 / 1 = 5 and y = 0 after 3.75
    // / 0.75 = 5, which is the tie at the corner. This origin's z of 2e18 also tests the
    // coordinate limit.
    const Vec3 origins[] = {{3.0f, 2.0f, 1.0f}, {0.0f, 7.5f, 0.0f}, {10.0f, 0.0f, 5.0f}, {-4.0f, 12.0f, 0.0f},
                            {5.0f, 3.75f, 2e18f}};
    const Vec3 dirs[] = {{1, 0, 0},  {-1, 0, 0},      {0, 1, -1},      {0.6f, 0.8f, 0.0f},   {-1, -0.75f, -1},
                         {5e-9f, 1e-9f, -1}, {0, 0, 0}, {nan, 0, -1}, {inf, 0, 0}, {3e18f, 0, 1}, {2.0f, -3.0f, 0.5f}};
    // The second tile has no extent in x, so a wall search cannot rely on a positive size.
    const float sizes[][2] = {{10.0f, 7.5f}, {0.0f, 7.5f}};
    std::vector<Row> inputs;
    for (const auto& size : sizes) {
        for (const Vec3& o : origins) {
            for (const Vec3& d : dirs) inputs.push_back(Words().i(2).f(size[0]).f(size[1]).v(o).v(d).row);
        }
    }
    check(TWIN_MICROWAVE_TILE_WALK, inputs,
          [](Reader in) {
              vorn::backend::RepetitiveConfig tiling;
              tiling.num_repetitions = in.i();
              tiling.scene_x_size = in.f();
              tiling.scene_y_size = in.f();
              const Vec3 origin = in.v();
              const Vec3 d = in.v();
              int32_t axis;
              // The call returns the distance to the wall and writes the axis through its last
              // argument, so it must come before the row is built.
              const float wall = mw::microwave_tile_wall(tiling, origin, d, axis);
              Vec3 direction;
              // The direction is compared even when valid is false, so both sides must leave the
              // same value there for a refused input.
              const bool valid = mw::microwave_ray_direction(origin, d, direction);
              return Words().f(wall).i(axis).b(valid).v(direction).b(mw::microwave_traceable(origin, d)).row;
          },
          "fxxfffx", {2, 1});
}

namespace {

// Row-major 4 x 4 matrices of a spread of values in [-2, 2], zeros, and a Stokes rotation.
std::vector<mw::StokesMatrix> stokes_matrices() {
    // The list has 14 matrices: twelve random ones, then zeros at index 12 and the rotation at
    // index 13. Other tests index the first entries directly, so new cases belong at the end.
    std::vector<mw::StokesMatrix> out;
    std::mt19937 gen(23);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int k = 0; k < 12; ++k) {
        mw::StokesMatrix m;
        for (float& x : m.m) x = value(gen);
        out.push_back(m);
    }
    out.push_back(mw::StokesMatrix{});
    out.push_back(mw::stokes_rotation(vec3f(unit(0, 1, 0)), vec3f(unit(1, 0, 0.3f)), vec3f(unit(0.6f, 0.8f, 0))));
    return out;
}

// Writes sixteen words in storage order and returns the row, so that callers can chain further
// words; read_stokes must use the same order.
Words& put_stokes(Words& out, const mw::StokesMatrix& m) {
    for (float x : m.m) out.f(x);
    return out;
}

// The Reader is taken by reference so that the caller's position moves on by sixteen words; with a
// copy, the next read would start at the matrix again.
mw::StokesMatrix read_stokes(Reader& in) {
    mw::StokesMatrix m;
    for (float& x : m.m) x = in.f();
    return m;
}

}  // namespace

TEST_F(GlslTwins, StokesMatrixAlgebra) {
    // Products of sums with cancellation, relative to the largest term; a product with the identity is
    // the matrix itself, bit for bit.
    const std::vector<mw::StokesMatrix> ms = stokes_matrices();
    std::vector<Row> products;
    // Stride 5 and 14 matrices share no factor, so each matrix appears once on the right, and
    // never beside itself. The zero matrix is the left factor at k = 12 and the right one at k =
    // 13, after the rotation.
    for (std::size_t k = 0; k < ms.size(); ++k) {
        Words w;
        put_stokes(w, ms[k]);
        products.push_back(put_stokes(w, ms[(k * 5 + 3) % ms.size()]).row);
    }
    check(TWIN_STOKES_PRODUCT, products,
          [](Reader in) {
              // Two statements fix which matrix is read first; as two arguments of one call their
              // order would be unspecified.
              const mw::StokesMatrix a = read_stokes(in);
              const mw::StokesMatrix b = read_stokes(in);
              Words out;
              put_stokes(out, mw::stokes_product(a, b));
              // Multiplying by the identity gives an exact reference, hence the second mask half
              // of sixteen x. The first half allows rounding on a scale of 16, the bound of four
              // terms of at most 2 * 2.
              return put_stokes(out, mw::stokes_product(mw::stokes_identity(), a)).row;
          },
          std::string(16, 'f') + std::string(16, 'x'), {8, 16});

    // Column scales of a path's steps: a coherent diagonal over a choice probability near 0, 1 and
    // between, a diffuse one with zero cross terms; the emission added in kelvin.
    const float diagonals[][4] = {{0.9f, 0.8f, 0.8485281f, 0.8485281f}, {0.3f, 0.1f, 0.0f, 0.0f},
                                  {1.0f, 1.0f, 1.0f, 1.0f},              {2e-3f, 5e-4f, 1e-3f, 1e-3f}};
    // In the coherent diagonals the last two entries are the root of the product of the first two:
    // sqrt(0.9 * 0.8) = 0.8485281 and sqrt(2e-3 * 5e-4) = 1e-3.
    std::vector<Row> columns;
    for (std::size_t k = 0; k < ms.size(); ++k) {
        for (const auto& d : diagonals) {
            for (float scale : {1.0f, 0.85f, 1e-3f, 0.5f}) {
                Words w;
                put_stokes(w, ms[k]);
                // The four sums start away from zero so that a function that overwrites them
                // instead of adding gives a visibly different result.
                columns.push_back(w.f(d[0]).f(d[1]).f(d[2]).f(d[3]).f(scale).f(41.5f).f(-3.0f).f(0.25f).f(1.0f)
                                      .f(273.15f).f(2.725f).row);
            }
        }
    }
    check(TWIN_STOKES_COLUMNS, columns,
          [](Reader in) {
              const mw::StokesMatrix a = read_stokes(in);
              float d[4];
              for (float& x : d) x = in.f();
              const float scale = in.f();
              float sum[4];
              for (float& x : sum) x = in.f();
              const float e_h = in.f();
              Words out;
              put_stokes(out, mw::stokes_scale_columns(a, d, scale));
              // The emission uses the unscaled matrix a, so its four words do not depend on the
              // column scaling reported before them.
              mw::add_unpolarised(sum, a, e_h, in.f());
              for (float x : sum) out.f(x);
              return out.row;
          },
          std::string(20, 'f'), {4, 1024});
}

TEST_F(GlslTwins, StokesBasesAndMuellerTables) {
    // Normals and wave directions at random, at normal incidence (no plane of incidence) and grazing.
    std::vector<Row> bases;
    const std::vector<Vec3> ks = directions(20, 31);
    const std::vector<Vec3> ns = directions(20, 32);
    for (std::size_t k = 0; k < ks.size(); ++k) bases.push_back(Words().v(ns[(k * 3 + 2) % ns.size()]).v(ks[k]).row);
    // Here the normal and the direction are antiparallel, and in the next row they are equal: in
    // both, their cross product vanishes and gives no axis. The third row has a cosine of only
    // about 1e-6.
    bases.push_back(Words().v({0, 0, 1}).v({0, 0, -1}).row);
    bases.push_back(Words().v(unit(0.2f, 0.1f, 1)).v(unit(0.2f, 0.1f, 1)).row);
    bases.push_back(Words().v({0, 0, 1}).v(unit(1, 0, 1e-6f)).row);
    check(TWIN_STOKES_BASES, bases,
          [](Reader in) {
              const Vec3 n = in.v();
              const Vec3 k = in.v();
              Words out;
              // Both matrices come from the same normal and direction, so a swapped or transposed
              // pair shows up in one half of the row or the other.
              put_stokes(out, mw::local_to_global(n, k));
              return put_stokes(out, mw::global_to_local(n, k)).row;
          },
          std::string(32, 'f'), {16, 1});

    // A 3 x 4 x 5 table after one matrix of padding, each value its own position, so a wrong bin or
    // row order shows as a different number; directions up, down, level, and azimuths either side of
    // the incidence.
    Tables tables;
    constexpr std::int32_t kCti = 3, kCts = 4, kDphi = 5, kFirst = 16;
    // The table holds 16 + 3 * 4 * 5 * 16 = 976 values, small enough for float to store each index
    // exactly, which lets the mask demand equality.
    tables.mueller.resize(kFirst + kCti * kCts * kDphi * 16);
    // A returned matrix names its source: if its first value is 96, it is matrix (96 - 16) / 16 =
    // 5 of the table.
    for (std::size_t k = 0; k < tables.mueller.size(); ++k) tables.mueller[k] = static_cast<float>(k);
    std::vector<Row> lookups;
    const std::vector<Vec3> dirs = directions(14, 33);
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        lookups.push_back(Words().i(kCti).i(kCts).i(kDphi).i(kFirst).v(dirs[k]).v(dirs[(k * 7 + 5) % dirs.size()]).row);
    }
    const std::vector<float> mueller = tables.mueller;
    check(
        TWIN_LUT_MUELLER, lookups,
        [&mueller](Reader in) {
            mw::MicrowaveLut lut;
            lut.present = true;
            lut.n_cti = in.i();
            lut.n_cts = in.i();
            lut.n_dphi = in.i();
            // The row carries the table's start as an offset. The C++ function takes a pointer
            // instead, so the offset is added here; ignoring it would return the padding.
            lut.mueller = mueller.data() + in.i();
            const Vec3 k_i = in.v();
            const Vec3 k_s = in.v();
            Words out;
            // The lookup only copies table entries, so its sixteen words are exact; the reflected
            // vector is computed and allows rounding.
            put_stokes(out, mw::lut_mueller(lut, k_i, k_s));
            return out.v(mw::microwave_reflect(k_i, k_s)).row;
        },
        std::string(16, 'x') + "fff", {4, 1}, tables);
}

namespace {

// A unit normal facing back along a direction, as a path's step sees the surface it meets.
Vec3 facing(Vec3 n, Vec3 dir) { return phys::dot(n, dir) < 0.0f ? n : -1.0f * n; }

}  // namespace

TEST_F(GlslTwins, MicrowavePassiveSurfaceSteps) {
    // Every step draws the same numbers as the C++ (the next draw agrees) and takes the same branch.
    const std::vector<mw::StokesMatrix> ms = stokes_matrices();
    const std::uint64_t seeds[] = {7, 0x853c49e6748fea9bull, 123456789};

    // Slabs never, sometimes and always intercepting, seen steeply and at grazing incidence.
    const float taus[][2] = {{0.0f, 0.0f}, {0.1f, 0.3f}, {2.0f, 1.5f}, {200.0f, 200.0f}};
    std::vector<Row> crossings;
    // Only the first four random matrices are used; with four slabs, three cosines and three seeds
    // they make 144 rows.
    for (std::size_t k = 0; k < 4; ++k) {
        for (const auto& tau : taus) {
            for (float mu : {0.05f, 0.5f, 1.0f}) {
                for (std::uint64_t seed : seeds) {
                    Words w;
                    // The generator's state and sequence come first in the row, since seeded reads
                    // them before anything else. The sequence differs from the state, so swapping
                    // the two would show.
                    w.u64(seed).u64(seed * 3 + 1);
                    crossings.push_back(put_stokes(w, ms[k]).f(tau[0]).f(tau[1]).f(mu).row);
                }
            }
        }
    }
    check(TWIN_VEGETATION_CROSSING, crossings,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              mw::StokesMatrix p = read_stokes(in);
              const float tau_h = in.f();
              const float tau_v = in.f();
              // The matrix p is updated in place, so the crossing has to run before the row is
              // written.
              const bool crossed = mw::microwave_vegetation_crossing(rng, p, tau_h, tau_v, in.f());
              Words out;
              // The extra draw shows whether both sides used up the same number of random values,
              // even where the matrix and the flag agree.
              return put_stokes(out, p).b(crossed).u(rng.next_u32()).row;
          },
          std::string(16, 'f') + "xx", {64, 4});

    // Tables of 3 x 4 incidence and scattering cosines x 5 azimuths behind padding; the middle incidence
    // row is empty (no direction) and so is one azimuth row.
    Tables tables;
    constexpr std::int32_t kCti = 3, kCts = 4, kDphi = 5;
    std::mt19937 gen(43);
    std::uniform_real_distribution<float> weight(0.05f, 1.0f);
    // Two entries of padding here, one before the azimuths and sixteen before the matrices: three
    // different starts, so mixing up the offsets reads the wrong data.
    tables.cosine_cdf = {0.0f, 0.0f};
    for (std::int32_t i = 0; i < kCti; ++i) {
        float total = 0.0f;
        // Sums run within one incidence row and are not normalised. The middle row stays at zero,
        // so it fills entries 2 + 4 = 6 to 9 without drawing a weight.
        for (std::int32_t j = 0; j < kCts; ++j) tables.cosine_cdf.push_back(i == 1 ? 0.0f : (total += weight(gen)));
    }
    tables.azimuth_cdf = {0.0f};
    for (std::int32_t cell = 0; cell < kCti * kCts; ++cell) {
        float total = 0.0f;
        for (std::int32_t k = 0; k < kDphi; ++k) {
            // Cell 9 starts at entry 1 + 9 * 5 = 46 and leaves its five azimuth sums at zero,
            // although its cosine row 9 / 4 = 2 can be sampled.
            tables.azimuth_cdf.push_back(cell == 9 ? 0.0f : (total += weight(gen)));
        }
    }
    tables.mueller.assign(16, 0.0f);
    for (std::int32_t k = 0; k < kCti * kCts * kDphi * 16; ++k) tables.mueller.push_back(weight(gen));
    std::vector<Row> scatters;
    const std::vector<Vec3> dirs = directions(10, 41);
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        for (std::uint64_t seed : seeds) {
            Words w;
            // Three table sizes, then the starts of the matrices, cosines and azimuths, then the
            // seeds; adding k to the state gives each direction its own draws.
            w.i(kCti).i(kCts).i(kDphi).i(16).i(2).i(1).u64(seed + k).u64(seed);
            scatters.push_back(put_stokes(w, ms[k % ms.size()]).v(dirs[k]).row);
        }
    }
    const Tables& t = tables;
    check(
        TWIN_LUT_SCATTER, scatters,
        [&t](Reader in) {
            mw::MicrowaveLut lut;
            lut.present = true;
            lut.n_cti = in.i();
            lut.n_cts = in.i();
            lut.n_dphi = in.i();
            lut.mueller = t.mueller.data() + in.i();
            lut.cosine_cdf = t.cosine_cdf.data() + in.i();
            lut.azimuth_cdf = t.azimuth_cdf.data() + in.i();
            phys::Pcg32 rng = seeded(in);
            mw::StokesMatrix p = read_stokes(in);
            Vec3 dir = in.v();
            // Both p and dir are changed in place. They are compared even when no scattering
            // happened, so the two sides must also agree on what a failed attempt leaves behind.
            const bool scattered = mw::microwave_lut_scatter(lut, rng, p, dir);
            Words out;
            return put_stokes(out, p).v(dir).b(scattered).u(rng.next_u32()).row;
        },
        std::string(19, 'f') + "xx", {64, 16}, tables);

    // Sheets that reflect nothing (no draw), little and much, at steep and grazing incidence.
    const float eps[][2] = {{1.0f, 0.0f}, {5.0f, 1.0f}, {40.0f, 12.0f}};
    const std::vector<Vec3> ns = directions(4, 42);
    std::vector<Row> sheets;
    std::vector<Row> reflections;
    // Each row holds the total reflectivities h and v, then their specular parts. The first leaves
    // 0.3 - 0.1 = 0.4 - 0.2 = 0.2 outside the specular part, the second leaves nothing, the third
    // has no specular part and the fourth reflects nothing.
    const float rows[][4] = {{0.3f, 0.4f, 0.1f, 0.2f}, {0.3f, 0.4f, 0.3f, 0.4f}, {0.3f, 0.4f, 0.0f, 0.0f},
                             {0.0f, 0.0f, 0.0f, 0.0f}};
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        // The normal is turned against the direction, so their dot product is not positive and the
        // cosine below is its magnitude.
        const Vec3 n = facing(ns[(k * 3 + 1) % ns.size()], dirs[k]);
        const float mu = std::fabs(phys::dot(dirs[k], n));
        // Skips both kinds of row for directions almost within the surface. The negated comparison
        // also drops a cosine that is not a number.
        if (!(mu > 1e-3f)) continue;
        for (std::uint64_t seed : seeds) {
            for (const auto& e : eps) {
                Words w;
                w.u64(seed).u64(k);
                put_stokes(w, ms[(k + seed) % ms.size()]);
                sheets.push_back(w.v(dirs[k]).v(n).f(mu).f(0.6f).f(e[0]).f(e[1]).row);
            }
            for (const auto& r : rows) {
                Words w;
                // The sequence k + 5 differs from the sheets' k, so the two tests do not share a
                // random stream for the same direction.
                w.u64(seed).u64(k + 5);
                put_stokes(w, ms[(k + seed) % ms.size()]);
                reflections.push_back(w.f(r[0]).f(r[1]).f(r[2]).f(r[3]).v(n).v(dirs[k]).row);
            }
        }
    }
    check(TWIN_SHEET_SCATTER, sheets,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              mw::StokesMatrix p = read_stokes(in);
              Vec3 dir = in.v();
              const Vec3 n = in.v();
              const float mu = in.f();
              const float omega = in.f();
              const float eps_re = in.f();
              // The step returns nothing; its effect shows in p, dir and the next draw, which also
              // reveals a draw made for a sheet that reflects nothing.
              mw::microwave_sheet_scatter(rng, p, dir, n, mu, omega, eps_re, in.f());
              Words out;
              return put_stokes(out, p).v(dir).u(rng.next_u32()).row;
          },
          std::string(19, 'f') + "x", {64, 16});
    check(TWIN_SURFACE_REFLECTION, reflections,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              const mw::StokesMatrix p_local = read_stokes(in);
              const float r_h = in.f();
              const float r_v = in.f();
              const float specular_h = in.f();
              const float specular_v = in.f();
              const Vec3 n = in.v();
              const Vec3 dir = in.v();
              // The outputs start from known values, so a path that is not reflected gives a
              // defined result to compare.
              mw::StokesMatrix p = mw::stokes_identity();
              Vec3 next_dir{0.0f, 0.0f, 0.0f};
              const bool reflected =
                  mw::microwave_surface_reflection(rng, p_local, r_h, r_v, specular_h, specular_v, n, dir, p, next_dir);
              Words out;
              return put_stokes(out, p).v(next_dir).b(reflected).u(rng.next_u32()).row;
          },
          std::string(19, 'f') + "xx", {64, 16});
}

TEST_F(GlslTwins, MicrowaveActiveStepsAndAtmosphere) {
    // Clear, partly and wholly opaque vegetation in front; soil at grazing and steep incidence.
    const std::vector<mw::StokesMatrix> ms = stokes_matrices();
    const float ts[][2] = {{1.0f, 1.0f}, {0.7f, 0.4f}, {0.0f, 0.5f}};
    std::vector<Row> inputs;
    for (std::size_t k = 0; k < ms.size(); ++k) {
        for (const auto& t : ts) {
            for (float mu : {1e-3f, 0.6f}) {
                Words w;
                // The order is two transmissivities, four starting sums, four soil coefficients
                // and the soil's cosine. The ray's own cosine comes last in the row, after the
                // matrix, as a separate value of 0.75.
                w.f(t[0]).f(t[1]).f(0.5f).f(-0.25f).f(0.125f).f(2.0f).f(0.04f).f(0.003f).f(0.002f).f(0.05f).f(mu);
                put_stokes(w, ms[k]);
                inputs.push_back(w.f(0.3f).f(0.8f).f(0.6f).f(0.2f).f(0.75f).row);
            }
        }
    }
    check(TWIN_ACTIVE_BACKSCATTER, inputs,
          [](Reader in) {
              const float t_h = in.f();
              const float t_v = in.f();
              float start[4];
              for (float& x : start) x = in.f();
              float sigma[4];
              for (float& x : sigma) x = in.f();
              const float mu = in.f();
              const mw::StokesMatrix m = read_stokes(in);
              const float i_h = in.f();
              const float i_v = in.f();
              const float bounce_h = in.f();
              const float bounce_v = in.f();
              const float mu_ray = in.f();
              float two_way[4];
              // The two-way factors are computed once and feed the four contributions below, so an
              // error here appears in the later words too; look at the first four words first.
              mw::microwave_two_way(t_h, t_v, two_way);
              Words out;
              for (float x : two_way) out.f(x);
              float sum[4];
              // Each contribution starts again from the same sums. Without the reset, a difference
              // in one would carry over into those after it.
              std::copy(start, start + 4, sum);
              // The ray's cosine comes before the soil's here; both are floats, so the compiler
              // would not notice a swap.
              mw::add_soil_backscatter(sum, two_way, sigma, mu_ray, mu);
              for (float x : sum) out.f(x);
              std::copy(start, start + 4, sum);
              mw::add_vegetation_backscatter(sum, two_way, m, i_h, i_v, mu_ray);
              for (float x : sum) out.f(x);
              std::copy(start, start + 4, sum);
              mw::add_trunk_backscatter(sum, two_way, m, mu_ray);
              for (float x : sum) out.f(x);
              std::copy(start, start + 4, sum);
              mw::add_trunk_ground_backscatter(sum, two_way, mw::Reflectivities{bounce_h, bounce_v}, mu_ray);
              for (float x : sum) out.f(x);
              return out.row;
          },
          std::string(20, 'f'), {8, 32});

    // Paths that met the scene or not, looking down, level or up, through a clear to a thick atmosphere.
    std::vector<Row> paths;
    for (std::uint32_t seen : {0u, 1u}) {
        // The heights run from straight down through almost level to upwards; at z = -1e-4 even
        // the thin atmosphere of 0.05 gives a slant ratio of 500.
        for (float z : {-1.0f, -0.3f, -1e-4f, 0.0f, 0.5f}) {
            for (float tau : {0.0f, 0.05f, 2.0f}) {
                paths.push_back(Words().u(seen).f(z).f(280.0f).f(tau).f(250.0f).f(260.0f).f(3.0f).f(-2.0f).row);
            }
        }
    }
    check(TWIN_MICROWAVE_ATMOSPHERE, paths,
          [](Reader in) {
              const bool seen = in.b();
              const float z = in.f();
              const float air = in.f();
              const float tau = in.f();
              float start[4];
              for (float& x : start) x = in.f();
              float sum[4];
              std::copy(start, start + 4, sum);
              mw::microwave_passive_atmosphere(sum, seen, z, air, tau);
              Words out;
              for (float x : sum) out.f(x);
              // The active step also starts from the original sums. It takes no air temperature,
              // so only the passive words can depend on the 280 in the row.
              std::copy(start, start + 4, sum);
              mw::microwave_active_atmosphere(sum, seen, z, tau);
              for (float x : sum) out.f(x);
              return out.row;
          },
          std::string(8, 'f'), {64, 1});
}
