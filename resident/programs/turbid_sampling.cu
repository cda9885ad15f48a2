// The OptiX backend's native Turbid sampler, loaded at run time through the CUDA driver API: thread g
// writes candidate first_index + g of the owner's stream, computed by the very function the CPU
// generator runs (vorn::turbid::turbid_candidate). Compiled with host single-precision semantics, so
// positions and normals are the CPU generator's bits.
#include "resident/turbid_candidate_math.h"

extern "C" __global__ void turbidSamplingCandidates(const float4* triangles, unsigned int triangle_count,
                                                    float min_x, float min_y, float min_z, float max_x,
                                                    float max_y, float max_z, unsigned int stream_key,
                                                    unsigned int leaf_angle_distribution, int closed_orientation,
                                                    unsigned int first_index, unsigned int candidate_count,
                                                    float4* positions, float4* normals, unsigned int* indices,
                                                    unsigned int* status) {
    const unsigned int g = blockIdx.x * 128u + threadIdx.x;
    if (g >= candidate_count) return;
    const unsigned int index = first_index + g;
    const float lo[3] = {min_x, min_y, min_z};
    const float hi[3] = {max_x, max_y, max_z};
    float position[3];
    float normal[3];
    const unsigned int state = vorn::turbid::turbid_candidate(
        reinterpret_cast<const float*>(triangles), triangle_count, lo, hi, stream_key,
        static_cast<unsigned char>(leaf_angle_distribution), closed_orientation, index, position, normal);
    positions[g] = make_float4(position[0], position[1], position[2], 0.0f);
    normals[g] = make_float4(normal[0], normal[1], normal[2], 0.0f);
    indices[g] = index;
    status[g] = state;
}
