// GLSL twin of the named random streams of core/random_streams.h that the Vulkan programs draw from,
// same names, under the rules stated in sampling.glsl; signed 64-bit values are uvec2 in two's
// complement, and the pass of a camera sample is a 32-bit int (every tracer counts passes in int32).
#ifndef VORN_RANDOM_STREAMS_GLSL
#define VORN_RANDOM_STREAMS_GLSL

#include "sampling.glsl"

uvec2 random_streams_int64(int value) { return uvec2(uint(value), value < 0 ? 0xffffffffu : 0u); }

// One camera sample: pixel index (row-major, wrapping like the 32-bit integer it is) and pass.
Pcg32 pixel_stream(int pixel, int pass) {
    const uvec2 p = random_streams_int64(pass);
    Pcg32 rng;
    seed(rng, pcg32_add64(random_streams_int64(pixel), pcg32_mul64(p, uvec2(1000003u, 0u))),
         pcg32_add64(pcg32_mul64(p, uvec2(7919u, 0u)), uvec2(1u, 0u)));
    return rng;
}

#endif
