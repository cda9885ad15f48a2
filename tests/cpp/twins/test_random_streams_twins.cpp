// GLSL twins of core/random_streams.h (named random streams and camera samples) against their C++ functions.
#include "twin_fixture.h"
#include "core/random_streams.h"

TEST_F(GlslTwins, NamedRandomStreams) {
    // Indices of every sign and size, seeds that carry into the high word: the generator state after
    // seeding must match bit for bit.
    const std::int64_t indices[][3] = {{0, 0, 0}, {7, 3, 0}, {-1, 5, 2}, {1, -9, 7}, {123456789, 4242, 31},
                                       {0x7fffffffffffLL, -0x1234567890LL, 1}};
    const std::uint64_t seeds[] = {0, 17, 0xdeadbeefcafef00dull};
    std::vector<Row> inputs;
    for (const auto& i : indices) {
        for (std::uint64_t seed : seeds) {
            inputs.push_back(Words()
                                 .u64(static_cast<std::uint64_t>(i[0]))
                                 .u64(static_cast<std::uint64_t>(i[1]))
                                 .u64(static_cast<std::uint64_t>(i[2]))
                                 .u64(seed)
                                 .row);
        }
    }
    check(TWIN_RANDOM_STREAMS, inputs,
          [](Reader in) {
              const auto a = static_cast<std::int64_t>(in.u64());
              const auto b = static_cast<std::int64_t>(in.u64());
              const auto c = static_cast<std::int64_t>(in.u64());
              const std::uint64_t seed = in.u64();
              const phys::Pcg32 element = core::element_stream(a, b);
              const phys::Pcg32 leaf = core::leaf_sample_stream(a, b, c, seed);
              return Words().u64(element.state).u64(element.inc).u64(leaf.state).u64(leaf.inc).row;
          },
          "xxxxxxxx", {0, 0});
}

TEST_F(GlslTwins, PixelStream) {
    // pixel indices that wrapped to negative values, passes past the first batches, 32-bit extremes
    std::vector<Row> inputs;
    for (std::int32_t pixel : {0, 1, 77, 1048575, -5, std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min()}) {
        for (std::int32_t pass : {0, 1, 16, 4095, 123457, std::numeric_limits<std::int32_t>::max()}) {
            inputs.push_back(Words().i(pixel).u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(pass))).row);
        }
    }
    check(
        TWIN_PIXEL_STREAM, inputs,
        [](Reader in) {
            const std::int32_t pixel = in.i();
            phys::Pcg32 rng = phys::pixel_stream(pixel, static_cast<std::int64_t>(in.u64()));
            Words out;
            out.u64(rng.state).u64(rng.inc);
            return out.u(rng.next_u32()).row;
        },
        "xxxxx", {0, 0});
}
