// The microwave ray's hit: distance, the mesh's scene material and the triangle's unit world normal.
#include "optix/programs/microwave_scene.h"

using namespace vorn::optix::device;

extern "C" __global__ void __closesthit__mw_radiance() {
    const vorn::optix::HitGroupData& mesh = *reinterpret_cast<const vorn::optix::HitGroupData*>(optixGetSbtDataPointer());
    float cofactor[9];
    float geometric[3];
    instanced_geometric_normal(mesh, optixGetPrimitiveIndex(), cofactor, geometric);
    const float l = sqrtf(geometric[0] * geometric[0] + geometric[1] * geometric[1] + geometric[2] * geometric[2]);
    MicrowaveHit& record = *payload_pointer<MicrowaveHit>();
    record.hit = 1;
    record.t = optixGetRayTmax();
    record.material_id = mesh.material_id;
    for (int c = 0; c < 3; ++c) record.normal[c] = l > 0.0f ? geometric[c] / l : (c == 2 ? 1.0f : 0.0f);
}
