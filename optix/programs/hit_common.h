#pragma once
// What the hit programs of every pipeline share: the pointer to the tracing program's record, which
// travels as the two payload words, and the geometric normal of the hit triangle of an instance.
#include "core/world_geometry.h"
#include "optix/launch_records.h"
#include "optix/optix_api/optix_device.h"

namespace vorn::optix::device {

// A pointer travels as the two payload words.
static __forceinline__ __device__ void split_pointer(void* pointer, unsigned int& high, unsigned int& low) {
    const unsigned long long bits = reinterpret_cast<unsigned long long>(pointer);
    high = static_cast<unsigned int>(bits >> 32);
    low = static_cast<unsigned int>(bits);
}

template <typename T>
static __forceinline__ __device__ T* payload_pointer() {
    const unsigned long long bits =
        (static_cast<unsigned long long>(optixGetPayload_0()) << 32) | static_cast<unsigned long long>(optixGetPayload_1());
    return reinterpret_cast<T*>(bits);
}

// The world geometric normal (B - A) x (C - A) of triangle `triangle` of the current hit's instance, not
// normalised, and the instance's cofactor matrix that carried it (for the vertex normals).
static __forceinline__ __device__ void instanced_geometric_normal(const HitGroupData& mesh, unsigned int triangle,
                                                                  float cofactor[9], float geometric[3]) {
    const float4* rows = optixGetInstanceTransformFromHandle(optixGetTransformListHandle(0));
    const float transform[12] = {rows[0].x, rows[0].y, rows[0].z, rows[0].w, rows[1].x, rows[1].y,
                                 rows[1].z, rows[1].w, rows[2].x, rows[2].y, rows[2].z, rows[2].w};
    backend::transform_cofactor(transform, cofactor);
    const uint32_t* index = mesh.indices + 3 * triangle;
    const float* p0 = mesh.vertices + 3 * index[0];
    const float* p1 = mesh.vertices + 3 * index[1];
    const float* p2 = mesh.vertices + 3 * index[2];
    const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const float object_ng[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
    backend::apply_matrix3(cofactor, object_ng, geometric);
}

}  // namespace vorn::optix::device
