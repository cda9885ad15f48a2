/*
 * Answers the optix* device calls on the host by forwarding them to functions in
 * vorn::emulation::optix_device. A program starts a ray with optixTrace, which copies its payload
 * words into an array, hands that to the emulator and copies the words back into the caller's
 * variables. The getters pass on at most an index or a handle, so their results depend on what the
 * emulator holds for the calling thread. Only the two facing tests work out their answer here.
 */
#pragma once
// Device-side OptiX for the programs of optix/programs/ compiled as host C++ for the host-emulated device
// of the test builds (VORN_OPTIX_EMULATION): the same names as optix_device.h, each answered by the
// emulated device from the state of the launch index, trace and hit the calling thread is running.
#include <type_traits>

#include "optix/emulation/host_device_code.h"
#include "optix/emulation/optix_device_state.h"
#include "optix/optix_api/optix_types.h"

// The launch variable "params": here the calling thread's copy of the launch record, as bytes.
#define VORN_OPTIX_LAUNCH_PARAMS(Type)                                                          \
    [[maybe_unused]] static constexpr std::size_t vorn_optix_launch_params_bytes = sizeof(Type); \
    using ::vorn::emulation::optix_device::params;

// Payload arguments are non-const references because each is both input and output of the trace; a
// literal or a temporary does not bind.
template <typename... Payload>
inline void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin, float tmax,
                       float ray_time, OptixVisibilityMask mask, unsigned int ray_flags, unsigned int sbt_offset,
                       unsigned int sbt_stride, unsigned int miss_index, Payload&... payload) {
    static_assert(sizeof...(Payload) <= 32, "at most 32 payload words");
    // A const variable deduces as const unsigned int and is rejected here too, as the write-back
    // below has to assign to it. Other types must be packed into unsigned int words by the caller.
    static_assert((std::is_same_v<Payload, unsigned int> && ...), "payload words are unsigned int");
    // Unused slots are zeroed by the initialiser: a call with the words 5 and 9 gives p = 5, 9, 0,
    // ..., 0 and passes a count of 2.
    unsigned int p[32] = {payload...};
    vorn::emulation::optix_device::trace(handle, origin, direction, tmin, tmax, ray_time, mask, ray_flags, sbt_offset,
                                         sbt_stride, miss_index, sizeof...(Payload), p);
    // The comma fold runs left to right, so p[0] goes back to the first argument, p[1] to the
    // second. With no payload it expands to nothing.
    unsigned int index = 0;
    ((payload = p[index++]), ...);
}

// The slot number is pasted into the name and also passed as the argument, so it must be a plain
// literal: 3 makes optixGetPayload_3, which calls payload(3).
#define VORN_OPTIX_PAYLOAD_ACCESSORS(i)                                                                     \
    inline unsigned int optixGetPayload_##i() { return vorn::emulation::optix_device::payload(i); }         \
    inline void optixSetPayload_##i(unsigned int value) { vorn::emulation::optix_device::set_payload(i, value); }
VORN_OPTIX_PAYLOAD_ACCESSORS(0)
VORN_OPTIX_PAYLOAD_ACCESSORS(1)
VORN_OPTIX_PAYLOAD_ACCESSORS(2)
VORN_OPTIX_PAYLOAD_ACCESSORS(3)
VORN_OPTIX_PAYLOAD_ACCESSORS(4)
VORN_OPTIX_PAYLOAD_ACCESSORS(5)
VORN_OPTIX_PAYLOAD_ACCESSORS(6)
VORN_OPTIX_PAYLOAD_ACCESSORS(7)
#undef VORN_OPTIX_PAYLOAD_ACCESSORS

inline uint3 optixGetLaunchIndex() { return vorn::emulation::optix_device::launch_index(); }
inline uint3 optixGetLaunchDimensions() { return vorn::emulation::optix_device::launch_dimensions(); }
inline float3 optixGetWorldRayOrigin() { return vorn::emulation::optix_device::world_ray_origin(); }
inline float3 optixGetWorldRayDirection() { return vorn::emulation::optix_device::world_ray_direction(); }
inline float3 optixGetObjectRayOrigin() { return vorn::emulation::optix_device::object_ray_origin(); }
inline float3 optixGetObjectRayDirection() { return vorn::emulation::optix_device::object_ray_direction(); }
inline float optixGetRayTmin() { return vorn::emulation::optix_device::ray_tmin(); }
inline float optixGetRayTmax() { return vorn::emulation::optix_device::ray_tmax(); }
inline unsigned int optixGetRayFlags() { return vorn::emulation::optix_device::ray_flags(); }
inline float2 optixGetTriangleBarycentrics() { return vorn::emulation::optix_device::triangle_barycentrics(); }
inline unsigned int optixGetPrimitiveIndex() { return vorn::emulation::optix_device::primitive_index(); }
inline unsigned int optixGetInstanceId() { return vorn::emulation::optix_device::instance_id(); }
inline unsigned int optixGetInstanceIndex() { return vorn::emulation::optix_device::instance_index(); }
inline unsigned int optixGetHitKind() { return vorn::emulation::optix_device::hit_kind(); }
// Depends only on its argument: 0xFF is a back face, while 0xFE and any other value count as front
// in the negated test below.
inline bool optixIsBackFaceHit(unsigned int hit_kind) { return hit_kind == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE; }
inline bool optixIsFrontFaceHit(unsigned int hit_kind) { return !optixIsBackFaceHit(hit_kind); }
inline CUdeviceptr optixGetSbtDataPointer() { return vorn::emulation::optix_device::sbt_data_pointer(); }
inline unsigned int optixGetTransformListSize() { return vorn::emulation::optix_device::transform_list_size(); }
inline OptixTraversableHandle optixGetTransformListHandle(unsigned int index) {
    return vorn::emulation::optix_device::transform_list_handle(index);
}
inline int optixGetTransformTypeFromHandle(OptixTraversableHandle handle) {
    return vorn::emulation::optix_device::transform_type(handle);
}
inline const float4* optixGetInstanceTransformFromHandle(OptixTraversableHandle handle) {
    return vorn::emulation::optix_device::instance_transform(handle);
}
inline void optixTerminateRay() { vorn::emulation::optix_device::any_hit_only("optixTerminateRay"); }
inline void optixIgnoreIntersection() { vorn::emulation::optix_device::any_hit_only("optixIgnoreIntersection"); }
