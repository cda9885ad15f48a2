#pragma once
// What the hit programs of every pipeline share: the pointer to the tracing program's record, which
// travels as the two payload words, and the closest-hit record every backend makes.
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

// The closest-hit record of the current hit, as every backend makes it: world position along the ray,
// the geometric normal (B - A) x (C - A) of the instanced triangle and the interpolated vertex normals
// carried by the instance's cofactor matrix, the mesh's material, and the global primitive id from the
// first primitive of each instance (`instance_primitive_offsets`; -1 without them).
static __forceinline__ __device__ void fill_hit_record(backend::HitRecord& record,
                                                       const uint32_t* instance_primitive_offsets,
                                                       uint32_t num_instances) {
    const HitGroupData& mesh = *reinterpret_cast<const HitGroupData*>(optixGetSbtDataPointer());
    const float t = optixGetRayTmax();
    const float3 o = optixGetWorldRayOrigin();
    const float3 d = optixGetWorldRayDirection();
    const float direction[3] = {d.x, d.y, d.z};
    const unsigned int triangle = optixGetPrimitiveIndex();
    const unsigned int instance = optixGetInstanceId();
    record.hit = 1;
    record.t = t;
    record.position[0] = o.x + t * d.x;
    record.position[1] = o.y + t * d.y;
    record.position[2] = o.z + t * d.z;
    record.primitive_id = static_cast<int32_t>(triangle);
    record.instance_id = static_cast<int32_t>(instance);
    record.material_id = mesh.material_id;
    record.global_primitive_id = instance_primitive_offsets != nullptr && instance < num_instances
                                     ? static_cast<int32_t>(instance_primitive_offsets[instance] + triangle)
                                     : -1;

    const float4* rows = optixGetInstanceTransformFromHandle(optixGetTransformListHandle(0));
    const float transform[12] = {rows[0].x, rows[0].y, rows[0].z, rows[0].w, rows[1].x, rows[1].y,
                                 rows[1].z, rows[1].w, rows[2].x, rows[2].y, rows[2].z, rows[2].w};
    const uint32_t* index = mesh.indices + 3 * triangle;
    const float2 b = optixGetTriangleBarycentrics();
    const bool smooth = mesh.normals != nullptr;
    backend::set_instanced_hit_normals(record, transform, mesh.vertices + 3 * index[0], mesh.vertices + 3 * index[1],
                                       mesh.vertices + 3 * index[2], smooth ? mesh.normals + 3 * index[0] : nullptr,
                                       smooth ? mesh.normals + 3 * index[1] : nullptr,
                                       smooth ? mesh.normals + 3 * index[2] : nullptr, b.x, b.y, direction);
}

}  // namespace vorn::optix::device
