// GLSL twins of core/forward_tallies.h (forward tallies and their fixed-point sums) against their C++
// functions.
#include "twin_fixture.h"
#include "core/forward_tallies.h"

namespace {

// The tally store of the C++ flux twins: the adds in the order they are made.
struct RecordedTallies {
    std::vector<std::array<double, 3>> adds;  // row, index, value
};

void add_tally(RecordedTallies& tallies, std::int32_t row, std::int64_t index, double value) {
    tallies.adds.push_back({static_cast<double>(row), static_cast<double>(index), value});
}

}  // namespace

TEST_F(GlslTwins, FluxRecordAndEscape) {
    // inputs: bands, max_bounces, column, previous column, recorded, from_sun, first band, -, power,
    // weight, depth, escape
    std::vector<Row> inputs;
    const float weights[] = {0.0f, -0.5f, 0.37f, 2.5f};
    for (bool escape : {false, true}) {
        for (std::int32_t max_bounces : {0, 1, 3}) {
            for (std::int32_t column : {-1, 0, 5}) {
                for (std::int32_t previous : {-1, 0, 5, 7}) {
                    for (std::int32_t recorded : {0, 1, 3}) {
                        for (float weight : weights) {
                            const bool sun = (column + previous + recorded) % 2 == 0;
                            const std::int32_t depth = recorded % 2 == 0 ? 0 : 2;
                            inputs.push_back(Words()
                                                 .i(3)
                                                 .i(max_bounces)
                                                 .i(column)
                                                 .i(previous)
                                                 .i(recorded)
                                                 .b(sun)
                                                 .i(recorded % 3)
                                                 .skip(1)
                                                 .f(0.8125f)
                                                 .f(weight)
                                                 .i(depth)
                                                 .b(escape)
                                                 .row);
                        }
                    }
                }
            }
        }
    }
    check(TWIN_FLUX_TALLY, inputs,
          [](Reader in) {
              phys::FluxTallyRun run;
              run.n_bands = in.i();
              run.max_bounces = in.i();
              const std::int32_t column = in.i();
              phys::FluxColumns columns;
              columns.previous_column = in.i();
              columns.recorded = in.i();
              phys::ForwardPhoton photon;
              photon.from_sun = in.b() ? 1 : 0;
              photon.first_band = in.i();
              photon.band_count = 1;
              in.u();
              photon.power = in.f();
              double weight = in.f();
              photon.band_weights = &weight;
              const std::int32_t depth = in.i();
              RecordedTallies tallies;
              if (in.b()) {
                  phys::flux_escape(tallies, run, photon, depth, columns);
              } else {
                  phys::flux_record(tallies, run, photon, column, columns);
              }
              Words out;
              out.i(static_cast<std::int32_t>(tallies.adds.size()));
              for (const auto& add : tallies.adds) {
                  out.i(static_cast<std::int32_t>(add[0])).i(static_cast<std::int32_t>(add[1]));
                  out.f(static_cast<float>(add[2]));
              }
              out.at = 13;
              return out.i(static_cast<std::int32_t>(columns.previous_column)).i(columns.recorded).row;
          },
          "xxxfxxfxxfxxfxx", {0, 0});
}

TEST_F(GlslTwins, LeafAbsorption) {
    // A leaf collision on either side of each material of forward_tables() in each band, from the sun or
    // the sky, with weights that absorb, absorb nothing and are negative: the grid cell, its split and the
    // medium's row, each add bit for bit in row and index.
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    for (std::int32_t material = 0; material < 4; ++material) {
        for (std::int32_t band = 0; band < kForwardBands; ++band) {
            for (float weight : {0.0f, -0.5f, 0.37f, 2.5f}) {
                const bool back = (material + band) % 2 == 1;
                inputs.push_back(Words().i(kForwardBands).i(material).b(back).b(band != 1).i(band).f(0.8125f)
                                     .f(weight).i(3 + band).i(material % 3).row);
            }
        }
    }
    check(
        TWIN_LEAF_ABSORPTION, inputs,
        [&tables](Reader in) {
            const std::int32_t n_bands = in.i();
            const media::SurfaceMaterial& material = tables.materials[static_cast<std::size_t>(in.i())];
            phys::LeafCollision leaf;
            leaf.back_face = in.b();
            phys::ForwardPhoton photon;
            photon.from_sun = in.b() ? 1 : 0;
            photon.first_band = in.i();
            photon.band_count = 1;
            photon.power = in.f();
            double weight = in.f();
            photon.band_weights = &weight;
            const std::int64_t cell = in.i();
            RecordedTallies tallies;
            phys::add_leaf_absorption(tallies, tables.spectral.data(), n_bands, material, leaf, photon, cell, in.i());
            Words out;
            out.i(static_cast<std::int32_t>(tallies.adds.size()));
            for (const auto& add : tallies.adds) {
                out.i(static_cast<std::int32_t>(add[0])).i(static_cast<std::int32_t>(add[1])).f(static_cast<float>(add[2]));
            }
            return out.row;
        },
        "xxxfxxfxxf", {4, 1e-6}, tables);
}

TEST_F(GlslTwins, FixedPointTalliesRoundAddAndSaturate) {
    // value * 2^32 rounded to the nearest integer, ties to even; nothing for values that are not positive
    const auto words_of = [](float v) -> std::uint64_t {
        if (!(v > 0.0f)) return 0;
        if (v >= 4294967296.0f) return ~0ull;
        return static_cast<std::uint64_t>(std::nearbyint(std::ldexp(static_cast<double>(v), 32)));
    };
    const float small[] = {0.0f,         -1.0f,         std::nanf(""),      0x1p-34f, 0x1p-33f, 0x3p-34f,
                           0x5p-34f,     1e-10f,        0.75f,              1.0f,     1.7500001f, 123.456f,
                           65535.99f,    0.99999994f,   3.0f * 0x1p-33f,    7e-3f};
    std::vector<Row> inputs;
    std::uint64_t total = 0;
    for (int repeat = 0; repeat < 40; ++repeat) {
        for (float v : small) {
            inputs.push_back(Words().f(v).b(inputs.empty()).row);
            total += words_of(v);
        }
    }
    const auto cpu = [&](std::uint64_t sum) {
        return [&words_of, sum](Reader in) {
            const float v = in.f();
            Words out;
            out.u64(words_of(v));
            if (in.b()) out.u64(sum);  // record 0 holds the tally of every record
            return out.row;
        };
    };
    check(TWIN_FIXED_POINT, inputs, cpu(total), "xxxx", {0, 0});

    // past 2^32 in total the tally saturates rather than wraps: its high word stays all ones
    std::vector<Row> large;
    for (float v : {4294967040.0f, 3e9f, 4294967296.0f, std::numeric_limits<float>::infinity(), 1.5f})
        large.push_back(Words().f(v).b(large.empty()).row);
    check(TWIN_FIXED_POINT, large, cpu(~0ull), "xx-x", {0, 0});
}
