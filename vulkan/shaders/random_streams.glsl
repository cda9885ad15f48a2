// GLSL twin of the pixel, photon, element and Turbid leaf streams of core/random_streams.h: a PCG32 generator seeded
// from the indices of the work item it serves, so a device program draws the numbers a CPU worker draws
// for the same item. Same names and argument order as the C++, under the rules
// stated in sampling.glsl; int64_t arguments are uvec2 as well, holding the two's complement.
#ifndef VORN_RANDOM_STREAMS_GLSL
#define VORN_RANDOM_STREAMS_GLSL

#include "sampling.glsl"

// A 32-bit signed value widened to the two words of an int64_t.
uvec2 int64_words(int value) { return uvec2(uint(value), value < 0 ? 0xFFFFFFFFu : 0u); }

// One camera sample: pixel index (row-major, wrapping like the 32-bit integer it is) and pass.
Pcg32 pixel_stream(int pixel, uvec2 pass) {
    Pcg32 rng;
    seed(rng, pcg32_add64(int64_words(pixel), pcg32_mul64(pass, uvec2(1000003u, 0u))),
         pcg32_add64(pcg32_mul64(pass, uvec2(7919u, 0u)), uvec2(1u, 0u)));
    return rng;
}

// One forward photon.
Pcg32 photon_stream(uvec2 photon_index) {
    Pcg32 rng;
    seed(rng, pcg32_add64(photon_index, uvec2(1000003u, 0u)),
         pcg32_add64(pcg32_mul64(photon_index, uvec2(7919u, 0u)), uvec2(1u, 0u)));
    return rng;
}

Pcg32 element_stream(uvec2 sample_index, uvec2 element) {
    Pcg32 rng;
    seed(rng, pcg32_add64(sample_index, pcg32_mul64(element, uvec2(1000003u, 0u))), uvec2(1u, 0u));
    return rng;
}

Pcg32 leaf_sample_stream(uvec2 band, uvec2 sample_index, uvec2 ray, uvec2 seed_value) {
    const uvec2 state = pcg32_add64(pcg32_add64(pcg32_mul64(band, uvec2(9176u, 0u)),
                                                pcg32_mul64(sample_index, uvec2(1000003u, 0u))),
                                    ray) ^ seed_value;
    Pcg32 rng;
    seed(rng, state, uvec2(17u, 0u));
    return rng;
}

#endif
