// GLSL twins of core/lidar.h (LiDAR) against their C++ functions.
#include "twin_fixture.h"
#include "core/lidar.h"

TEST_F(GlslTwins, LidarBeamDirection) {
    // A frame, a sum and a normalisation of vectors of length ~1: relative to 1.
    std::vector<Row> inputs;
    const std::vector<Vec3> pulses = directions(20, 11);
    const float offsets[] = {-1.0f, -0.6f, 0.0f, 0.2f, 1.0f};
    // Spreads are tangents of angles in radians, from none over 0.0005 and 0.05 to a wide 0.5,
    // whose tangent is about 0.546.
    const float spreads[] = {0.0f, std::tan(0.0005f), std::tan(0.05f), std::tan(0.5f)};
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        for (float spread : spreads) {
            // u changes with each pulse and v after five, so the pairs do not repeat within 25
            // pulses: k = 0 gives (-1, 0), k = 5 gives (-1, 0.2).
            const float u = offsets[k % 5];
            const float v = offsets[(k / 5 + 2) % 5];
            inputs.push_back(Words().v(pulses[k]).f(u).f(v).f(spread).row);
        }
    }
    inputs.push_back(Words().v({0.0f, 0.0f, -3.0f}).f(0.5f).f(-0.5f).f(0.1f).row);  // not of unit length
    check(TWIN_LIDAR_BEAM_DIRECTION, inputs,
          [](Reader in) {
              // The vector and two offsets get statements of their own because the order of reads
              // among a call's arguments is not fixed; the spread is the one read left inside the
              // call.
              const Vec3 d = in.v();
              const float u = in.f();
              const float v = in.f();
              return Words().v(vorn::core::lidar_beam_direction(d, u, v, in.f())).row;
          },
          "fff", {16, 1});
}

TEST_F(GlslTwins, LidarRangeBins) {
    // Windows with their bin counts; ranges and path intervals at and around the window's ends, on
    // bin edges and centres, and outside it. Bins must match exactly.
    struct Window {
        float min_range, max_range, resolution;
    };
    const Window windows[] = {{0.0f, 100.0f, 0.15f}, {9.8f, 10.05f, 0.15f}, {2.0f, 3.0f, 1.0f}, {50.0f, 80.0f, 0.1f}};
    std::vector<Row> inputs;
    for (const Window& w : windows) {
        // Truncates and adds one: 100 / 0.15 = 666.7 gives 667 bins. The window from 2 to 3 with
        // bins of 1 gets 2, so the index 1 of its far end is still valid.
        const auto n_bins = static_cast<std::int32_t>((w.max_range - w.min_range) / w.resolution) + 1;
        const float span = w.max_range - w.min_range;
        // Both ends, a millimetre-sized step outside each, points inside, the centres of bins 0
        // and 3, NaN and a negative range. In the two short windows the centre of bin 3 falls past
        // the far end: 2 + 3.5 = 5.5 lies beyond 3.
        const float ranges[] = {w.min_range,         w.max_range,          w.min_range - 1e-3f,
                                w.max_range + 1e-3f, w.min_range + 0.37f * span, w.min_range + 0.5f * w.resolution,
                                w.min_range + 3.5f * w.resolution, std::nanf(""), -5.0f};
        for (std::size_t k = 0; k < std::size(ranges); ++k) {
            const float a = ranges[k];
            // The pairing also gives awkward intervals: k = 2, 5 and 8 pair a range with itself, k
            // = 6 runs backwards to the near end, and k = 1 and 7 have NaN at one end.
            const float b = ranges[(k * 4 + 3) % std::size(ranges)];
            // The remainder keeps the bin inside the window: k = 8 gives 56 of 667 bins, but 0 of
            // 2.
            const std::int32_t bin = static_cast<std::int32_t>(k) * 7 % n_bins;
            inputs.push_back(
                Words().f(ranges[k]).f(a).f(b).f(w.min_range).f(w.max_range).f(w.resolution).i(n_bins).i(bin).row);
            // A second row for the same range, with an interval that starts 2 before the window
            // and ends 30 percent into it, and with the last bin.
            inputs.push_back(Words()
                                 .f(ranges[k])
                                 .f(w.min_range - 2.0f)
                                 .f(w.min_range + 0.3f * span)
                                 .f(w.min_range)
                                 .f(w.max_range)
                                 .f(w.resolution)
                                 .i(n_bins)
                                 .i(n_bins - 1)
                                 .row);
        }
    }
    // The bin and both ends of the span are integers and must be equal; the return range and the
    // bin centre may differ by rounding.
    check(TWIN_LIDAR_BINS, inputs,
          [](Reader in) {
              const float range = in.f();
              const float a = in.f();
              const float b = in.f();
              const float lo = in.f();
              const float hi = in.f();
              const float resolution = in.f();
              const std::int32_t n_bins = in.i();
              const std::int32_t bin = in.i();
              const vorn::core::LidarBinSpan span = vorn::core::lidar_bin_span(a, b, lo, hi, resolution, n_bins);
              return Words()
                  .i(vorn::core::lidar_range_bin(range, lo, hi, resolution, n_bins))
                  .i(static_cast<std::int32_t>(span.first))
                  .i(static_cast<std::int32_t>(span.last))
                  .f(vorn::core::lidar_return_range(bin, resolution, lo))
                  .f(vorn::core::lidar_bin_centre<float>(bin, resolution, lo))
                  .row;
          },
          "xxxff", {2, 1});
}

TEST_F(GlslTwins, LidarReturnedEnergy) {
    // Products and quotients of a few values (8 ulp) and exp of arguments up to 12 (3 + 2|x| ulp),
    // relative to each value itself.
    std::vector<Row> inputs;
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> unit01(0.0f, 1.0f);
    for (int k = 0; k < 64; ++k) {
        // The ten words are read back below in this order. The depth runs from -1 to 10, so about
        // one row in eleven has a negative one.
        inputs.push_back(Words()
                             .f(unit01(gen) * 0.05f)          // beam weight
                             .f(0.5f + unit01(gen))           // pulse energy
                             .f(0.01f + unit01(gen) * 0.2f)   // sensor area
                             .f(0.5f + unit01(gen) * 99.0f)   // range
                             .f(unit01(gen))                  // cosine
                             .f(-1.0f + unit01(gen) * 11.0f)  // optical depth (negative: none)
                             .f(unit01(gen) * 40.0f)          // extinction of the bins before
                             .f(0.05f + unit01(gen) * 0.5f)   // resolution
                             .f(unit01(gen) * 4.0f)           // extinction of the bin
                             .f(unit01(gen))                  // reflectance
                             .row);
    }
    // Zero weight, cosine, depth and extinction meet a range of 1e-6, which compares the quotients
    // where their numerators vanish and the divisor is tiny.
    inputs.push_back(Words().f(0.0f).f(1.0f).f(0.1f).f(1e-6f).f(0.0f).f(0.0f).f(0.0f).f(0.15f).f(0.0f).f(0.0f).row);
    // For the largest depth, 10, exp may be off by 3 + 2 * 10 = 23 ulp; with 8 for the products
    // that makes 31, just under the 32 allowed.
    check(TWIN_LIDAR_RETURNS, inputs,
          [](Reader in) {
              namespace lc = vorn::core;
              const float weight = in.f();
              const float energy = in.f();
              const float area = in.f();
              const float range = in.f();
              const float cosine = in.f();
              const float depth = in.f();
              const float before = in.f();
              const float resolution = in.f();
              const float extinction = in.f();
              const float reflectance = in.f();
              // The weighted energy feeds both return scales, so an error in this product shows up
              // there again. The direct intensity takes the full pulse energy instead.
              const float weighted = lc::lidar_weighted_energy<float>(weight, energy);
              return Words()
                  .f(weighted)
                  .f(lc::lidar_surface_return_scale(area, range, weighted, cosine))
                  .f(lc::lidar_transmittance(depth))
                  .f(lc::lidar_surface_optical_depth(before, resolution, extinction))
                  .f(lc::lidar_medium_return_scale(extinction, depth, weighted, area, resolution, range))
                  .f(lc::lidar_direct_intensity(cosine, reflectance, energy, area, range))
                  .row;
          },
          "ffffff", {32, 0});
}

TEST_F(GlslTwins, LidarLeafBackscatter) {
    std::vector<Row> inputs;
    // Eight type numbers, a negative one among them, with five cosines each give 40 rows, so the
    // twin must also choose the same branch for each number.
    for (int type = -1; type <= 6; ++type) {
        for (float mu : {0.0f, 0.1f, 0.5f, 0.8660254f, 1.0f}) {
            // The density 0.3 + mu stays above zero even at mu = 0. The last two values differ for
            // type 1 alone, 0.45 against 0.1, so those rows are the ones that would show the two
            // being swapped.
            inputs.push_back(Words().i(type).f(mu).f(0.3f + mu).f(0.45f).f(type == 1 ? 0.1f : 0.45f).row);
        }
    }
    check(TWIN_LIDAR_LEAF_BACKSCATTER, inputs,
          [](Reader in) {
              const std::int32_t type = in.i();
              const float mu = in.f();
              const float density = in.f();
              const float front = in.f();
              return Words()
                  .f(vorn::core::lidar_backscatter_projection(type, mu))
                  .f(vorn::core::lidar_leaf_backscatter(type, mu, density, front, in.f()))
                  .row;
          },
          "ff", {8, 0});
}
