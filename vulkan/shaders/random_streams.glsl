// GLSL twin of the named random streams of core/random_streams.h that the Vulkan programs draw from,
// same names, under the rules stated in sampling.glsl (uint64_t is uvec2).
#ifndef VORN_RANDOM_STREAMS_GLSL
#define VORN_RANDOM_STREAMS_GLSL

#include "sampling.glsl"

// One forward photon.
Pcg32 photon_stream(uvec2 photon_index) {
    Pcg32 rng;
    seed(rng, pcg32_add64(photon_index, uvec2(1000003u, 0u)),
         pcg32_add64(pcg32_mul64(photon_index, uvec2(7919u, 0u)), uvec2(1u, 0u)));
    return rng;
}

#endif
