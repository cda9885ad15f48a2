#pragma once
// Acceleration structures of the emulated OptiX: a GAS is an Embree scene of its triangle build inputs
// (Embree user geometry intersected by the watertight test of core/watertight_triangle.h, as a device's
// hardware test lets no ray through a closed mesh), an IAS an Embree scene of instances of those scenes with the
// records' 3x4 transforms. A structure lives
// at its output buffer, whose address is its traversable handle; freeing that buffer ends it.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "optix/optix_api/optix_types.h"

struct RTCSceneTy;

namespace vorn::emulation {

struct TriangleInput {
    std::vector<float> vertices;        // 3 per vertex, after the pre-transform
    std::vector<std::uint32_t> indices;  // 3 per triangle
    unsigned int primitive_index_offset = 0;
    unsigned int first_sbt_record = 0;           // of this input among the GAS's SBT records
    std::vector<std::uint32_t> sbt_index;        // per triangle, empty for one record
    std::vector<unsigned int> flags;             // OptixGeometryFlags per SBT record
    std::vector<float> corners;                  // the three corners of each triangle in a row (9 floats)
};

struct InstanceRecord {
    alignas(16) float transform[12];  // object to world, row-major 3x4
    float inverse[12];               // world to object
    unsigned int instance_id = 0;
    unsigned int sbt_offset = 0;
    unsigned int visibility_mask = 0;
    unsigned int flags = 0;
    OptixTraversableHandle child = 0;
    std::uint64_t child_generation = 0;
};

struct Acceleration {
    bool instances = false;  // IAS, else GAS
    bool allow_update = false;
    std::uint64_t generation = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t primitive_count = 0;  // triangles, or instances
    RTCSceneTy* scene = nullptr;
    std::vector<TriangleInput> triangles;
    std::vector<InstanceRecord> records;
    std::vector<std::shared_ptr<const Acceleration>> children;  // per record, null for an empty instance
    ~Acceleration();
};

using AccelerationTable = std::map<OptixTraversableHandle, std::shared_ptr<const Acceleration>>;

// The live structures now (a launch traces against this snapshot).
AccelerationTable acceleration_snapshot();

OptixResult accel_compute_memory_usage(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs,
                                       unsigned int count, OptixAccelBufferSizes* sizes);
OptixResult accel_build(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs, unsigned int count,
                        CUdeviceptr temp, std::size_t temp_bytes, CUdeviceptr output, std::size_t output_bytes,
                        OptixTraversableHandle* handle, const OptixAccelEmitDesc* emitted, unsigned int emitted_count);
OptixResult accel_compact(OptixTraversableHandle input, CUdeviceptr output, std::size_t output_bytes,
                          OptixTraversableHandle* handle);
OptixResult accel_emit_property(OptixTraversableHandle handle, const OptixAccelEmitDesc* property);

// One closest-hit or any-hit query and its answer.
struct TraceQuery {
    float origin[3];
    float direction[3];
    float tmin;
    float tmax;
    unsigned int mask;
    unsigned int ray_flags;
    bool any_hit;  // stop at the first accepted hit
};

struct TraceHit {
    bool hit = false;
    float t = 0.0f;
    float u = 0.0f;
    float v = 0.0f;
    unsigned int primitive = 0;  // within the build input, before its primitive index offset
    unsigned int input = 0;      // build input of the GAS
    unsigned int instance = 0;   // index in the IAS, 0 for a GAS traced alone
    bool back_face = false;      // as the hit kind reports it
};

TraceHit intersect(const Acceleration& structure, const TraceQuery& query);

// A GAS triangle's geometric normal (B - A) x (C - A) in object space.
void object_normal(const TriangleInput& input, unsigned int primitive, float normal[3]);

}  // namespace vorn::emulation
