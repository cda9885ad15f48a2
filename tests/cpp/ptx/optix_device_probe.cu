// Calls every device function of optix/optix_api/optix_device.h once, so that the PTX test can see each
// reach its driver intrinsic. Compiled to PTX only; never run.
#include "optix/optix_api/optix_device.h"

struct ProbeParams {
    OptixTraversableHandle handle;
    float* out;
};

extern "C" {
__constant__ ProbeParams params;
}

extern "C" __global__ void __raygen__probe() {
    const uint3 index = optixGetLaunchIndex();
    const uint3 size = optixGetLaunchDimensions();
    unsigned int p0 = index.x;
    unsigned int p1 = size.y;
    optixTrace(params.handle, make_float3(0.0f, 0.0f, 0.0f), make_float3(0.0f, 0.0f, 1.0f), 0.0f, 1e30f, 0.0f,
               255u, OPTIX_RAY_FLAG_NONE, 0u, 2u, 0u, p0, p1);
    optixTrace(params.handle, make_float3(0.0f, 0.0f, 0.0f), make_float3(0.0f, 0.0f, 1.0f), 0.0f, 1e30f, 0.0f,
               255u, OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, 1u, 2u, 1u);
    params.out[index.x] = __uint_as_float(p0) + __uint_as_float(p1);
}

extern "C" __global__ void __closesthit__probe() {
    const float2 b = optixGetTriangleBarycentrics();
    const float3 wo = optixGetWorldRayOrigin();
    const float3 wd = optixGetWorldRayDirection();
    const float3 oo = optixGetObjectRayOrigin();
    const float3 od = optixGetObjectRayDirection();
    const float* data = reinterpret_cast<const float*>(optixGetSbtDataPointer());
    const OptixTraversableHandle transform = optixGetTransformListHandle(optixGetTransformListSize() - 1);
    const float4 row = optixGetInstanceTransformFromHandle(transform)[optixGetTransformTypeFromHandle(transform) & 1];
    const float sum = b.x + b.y + wo.x + wd.y + oo.z + od.x + optixGetRayTmax() + optixGetRayTmin() + data[0] + row.w;
    unsigned int ids = optixGetPrimitiveIndex() + optixGetInstanceId() + optixGetInstanceIndex() + optixGetRayFlags();
    if (optixIsFrontFaceHit(optixGetHitKind())) ids += 1;
    optixSetPayload_0(__float_as_uint(sum));
    optixSetPayload_1(ids + optixGetPayload_1());
}

extern "C" __global__ void __anyhit__probe() {
    if (optixGetPayload_0() == 0)
        optixIgnoreIntersection();
    else
        optixTerminateRay();
}
