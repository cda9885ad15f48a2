// Closest-hit programs of the main pipeline: the radiance ray's hit record, and the shadow ray's
// occlusion (shadow queries normally run without closest-hit programs; this one covers a caller that
// asks for them).
#include "optix/programs/device_scene.h"

using namespace vorn::optix::device;

extern "C" __global__ void __closesthit__radiance() { fill_hit_record(*payload_pointer<HitRecord>()); }

extern "C" __global__ void __closesthit__shadow() { optixSetPayload_0(1u); }
