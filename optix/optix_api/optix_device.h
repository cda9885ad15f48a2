#pragma once
// Device-side OptiX for the PTX programs in optix/programs/: each function is one call of a
// `_optix_*` intrinsic that the driver's compiler resolves when it builds a module from the PTX text.
// Only for device code compiled by nvcc, or as host C++ for the host-emulated device of the test builds.
#if !defined(__CUDACC__) && defined(VORN_OPTIX_EMULATION)
#include "optix/optix_api/optix_device_host.h"
#else
#if !defined(__CUDACC__)
#error "optix_device.h is for device programs compiled by nvcc"
#endif

#include <type_traits>

#include "optix/optix_api/optix_types.h"

// Declares the launch variable "params": the launch record of type `Type` as bytes (a record with default
// member initialisers cannot be a __constant__ variable); programs read it as `Type`.
#define VORN_OPTIX_LAUNCH_PARAMS(Type) \
    extern "C" {                       \
    __constant__ __align__(8) unsigned char params[sizeof(Type)];   \
    }

// Traces one ray through `handle`. Up to 32 payload words travel with it; the pipeline compile options
// fix how many the programs may use. The words are read back after the trace returns.
template <typename... Payload>
static __forceinline__ __device__ void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction,
                                                  float tmin, float tmax, float ray_time, OptixVisibilityMask mask,
                                                  unsigned int ray_flags, unsigned int sbt_offset,
                                                  unsigned int sbt_stride, unsigned int miss_index,
                                                  Payload&... payload) {
    static_assert(sizeof...(Payload) <= 32, "at most 32 payload words");
    static_assert((std::is_same_v<Payload, unsigned int> && ...), "payload words are unsigned int");
    unsigned int p[32] = {payload...};
    const unsigned int type = OPTIX_PAYLOAD_TYPE_DEFAULT;
    const unsigned int count = sizeof...(Payload);
    asm volatile(
        "call (%0,%1,%2,%3,%4,%5,%6,%7,%8,%9,%10,%11,%12,%13,%14,%15,%16,%17,%18,%19,%20,%21,%22,%23,%24,%25,"
        "%26,%27,%28,%29,%30,%31), _optix_trace_typed_32, (%32,%33,%34,%35,%36,%37,%38,%39,%40,%41,%42,%43,%44,"
        "%45,%46,%47,%48,%49,%50,%51,%52,%53,%54,%55,%56,%57,%58,%59,%60,%61,%62,%63,%64,%65,%66,%67,%68,%69,"
        "%70,%71,%72,%73,%74,%75,%76,%77,%78,%79,%80);"
        : "=r"(p[0]), "=r"(p[1]), "=r"(p[2]), "=r"(p[3]), "=r"(p[4]), "=r"(p[5]), "=r"(p[6]), "=r"(p[7]),
          "=r"(p[8]), "=r"(p[9]), "=r"(p[10]), "=r"(p[11]), "=r"(p[12]), "=r"(p[13]), "=r"(p[14]), "=r"(p[15]),
          "=r"(p[16]), "=r"(p[17]), "=r"(p[18]), "=r"(p[19]), "=r"(p[20]), "=r"(p[21]), "=r"(p[22]), "=r"(p[23]),
          "=r"(p[24]), "=r"(p[25]), "=r"(p[26]), "=r"(p[27]), "=r"(p[28]), "=r"(p[29]), "=r"(p[30]), "=r"(p[31])
        : "r"(type), "l"(handle), "f"(origin.x), "f"(origin.y), "f"(origin.z), "f"(direction.x), "f"(direction.y),
          "f"(direction.z), "f"(tmin), "f"(tmax), "f"(ray_time), "r"(mask), "r"(ray_flags), "r"(sbt_offset),
          "r"(sbt_stride), "r"(miss_index), "r"(count), "r"(p[0]), "r"(p[1]), "r"(p[2]), "r"(p[3]), "r"(p[4]),
          "r"(p[5]), "r"(p[6]), "r"(p[7]), "r"(p[8]), "r"(p[9]), "r"(p[10]), "r"(p[11]), "r"(p[12]), "r"(p[13]),
          "r"(p[14]), "r"(p[15]), "r"(p[16]), "r"(p[17]), "r"(p[18]), "r"(p[19]), "r"(p[20]), "r"(p[21]),
          "r"(p[22]), "r"(p[23]), "r"(p[24]), "r"(p[25]), "r"(p[26]), "r"(p[27]), "r"(p[28]), "r"(p[29]),
          "r"(p[30]), "r"(p[31])
        :);
    unsigned int index = 0;
    ((payload = p[index++]), ...);
}

// Payload words of the current trace, read and written by the hit and miss programs.
#define VORN_OPTIX_PAYLOAD_ACCESSORS(i)                                                              \
    static __forceinline__ __device__ unsigned int optixGetPayload_##i() {                           \
        unsigned int value;                                                                          \
        asm volatile("call (%0), _optix_get_payload, (%1);" : "=r"(value) : "r"(i) :);               \
        return value;                                                                                \
    }                                                                                                \
    static __forceinline__ __device__ void optixSetPayload_##i(unsigned int value) {                 \
        asm volatile("call _optix_set_payload, (%0, %1);" : : "r"(i), "r"(value) :);                 \
    }
VORN_OPTIX_PAYLOAD_ACCESSORS(0)
VORN_OPTIX_PAYLOAD_ACCESSORS(1)
VORN_OPTIX_PAYLOAD_ACCESSORS(2)
VORN_OPTIX_PAYLOAD_ACCESSORS(3)
VORN_OPTIX_PAYLOAD_ACCESSORS(4)
VORN_OPTIX_PAYLOAD_ACCESSORS(5)
VORN_OPTIX_PAYLOAD_ACCESSORS(6)
VORN_OPTIX_PAYLOAD_ACCESSORS(7)
#undef VORN_OPTIX_PAYLOAD_ACCESSORS

static __forceinline__ __device__ uint3 optixGetLaunchIndex() {
    unsigned int x, y, z;
    asm("call (%0), _optix_get_launch_index_x, ();" : "=r"(x) :);
    asm("call (%0), _optix_get_launch_index_y, ();" : "=r"(y) :);
    asm("call (%0), _optix_get_launch_index_z, ();" : "=r"(z) :);
    return make_uint3(x, y, z);
}

static __forceinline__ __device__ uint3 optixGetLaunchDimensions() {
    unsigned int x, y, z;
    asm("call (%0), _optix_get_launch_dimension_x, ();" : "=r"(x) :);
    asm("call (%0), _optix_get_launch_dimension_y, ();" : "=r"(y) :);
    asm("call (%0), _optix_get_launch_dimension_z, ();" : "=r"(z) :);
    return make_uint3(x, y, z);
}

static __forceinline__ __device__ float3 optixGetWorldRayOrigin() {
    float x, y, z;
    asm("call (%0), _optix_get_world_ray_origin_x, ();" : "=f"(x) :);
    asm("call (%0), _optix_get_world_ray_origin_y, ();" : "=f"(y) :);
    asm("call (%0), _optix_get_world_ray_origin_z, ();" : "=f"(z) :);
    return make_float3(x, y, z);
}

static __forceinline__ __device__ float3 optixGetWorldRayDirection() {
    float x, y, z;
    asm("call (%0), _optix_get_world_ray_direction_x, ();" : "=f"(x) :);
    asm("call (%0), _optix_get_world_ray_direction_y, ();" : "=f"(y) :);
    asm("call (%0), _optix_get_world_ray_direction_z, ();" : "=f"(z) :);
    return make_float3(x, y, z);
}

// The ray in the hit instance's object space (hit programs only).
static __forceinline__ __device__ float3 optixGetObjectRayOrigin() {
    float x, y, z;
    asm("call (%0), _optix_get_object_ray_origin_x, ();" : "=f"(x) :);
    asm("call (%0), _optix_get_object_ray_origin_y, ();" : "=f"(y) :);
    asm("call (%0), _optix_get_object_ray_origin_z, ();" : "=f"(z) :);
    return make_float3(x, y, z);
}

static __forceinline__ __device__ float3 optixGetObjectRayDirection() {
    float x, y, z;
    asm("call (%0), _optix_get_object_ray_direction_x, ();" : "=f"(x) :);
    asm("call (%0), _optix_get_object_ray_direction_y, ();" : "=f"(y) :);
    asm("call (%0), _optix_get_object_ray_direction_z, ();" : "=f"(z) :);
    return make_float3(x, y, z);
}

static __forceinline__ __device__ float optixGetRayTmin() {
    float t;
    asm("call (%0), _optix_get_ray_tmin, ();" : "=f"(t) :);
    return t;
}

// In a closest-hit program: the distance to the hit along the world ray, in ray-direction lengths.
static __forceinline__ __device__ float optixGetRayTmax() {
    float t;
    asm("call (%0), _optix_get_ray_tmax, ();" : "=f"(t) :);
    return t;
}

static __forceinline__ __device__ unsigned int optixGetRayFlags() {
    unsigned int flags;
    asm("call (%0), _optix_get_ray_flags, ();" : "=r"(flags) :);
    return flags;
}

// Barycentrics (u, v) of the hit on triangle (v0, v1, v2): hit = (1 - u - v) v0 + u v1 + v v2.
static __forceinline__ __device__ float2 optixGetTriangleBarycentrics() {
    float u, v;
    asm("call (%0, %1), _optix_get_triangle_barycentrics, ();" : "=f"(u), "=f"(v) :);
    return make_float2(u, v);
}

// Index of the hit triangle within its build input.
static __forceinline__ __device__ unsigned int optixGetPrimitiveIndex() {
    unsigned int index;
    asm("call (%0), _optix_read_primitive_idx, ();" : "=r"(index) :);
    return index;
}

// The `instanceId` the host wrote into the hit instance's record.
static __forceinline__ __device__ unsigned int optixGetInstanceId() {
    unsigned int id;
    asm("call (%0), _optix_read_instance_id, ();" : "=r"(id) :);
    return id;
}

// Position of the hit instance in the instance array of its acceleration structure.
static __forceinline__ __device__ unsigned int optixGetInstanceIndex() {
    unsigned int index;
    asm("call (%0), _optix_read_instance_idx, ();" : "=r"(index) :);
    return index;
}

static __forceinline__ __device__ unsigned int optixGetHitKind() {
    unsigned int kind;
    asm("call (%0), _optix_get_hit_kind, ();" : "=r"(kind) :);
    return kind;
}

static __forceinline__ __device__ bool optixIsBackFaceHit(unsigned int hit_kind) {
    unsigned int back;
    asm("call (%0), _optix_get_backface_from_hit_kind, (%1);" : "=r"(back) : "r"(hit_kind));
    return back == 1;
}

static __forceinline__ __device__ bool optixIsFrontFaceHit(unsigned int hit_kind) {
    return !optixIsBackFaceHit(hit_kind);
}

// Device address of the data that follows the 32-byte header of the current SBT record.
static __forceinline__ __device__ CUdeviceptr optixGetSbtDataPointer() {
    unsigned long long pointer;
    asm("call (%0), _optix_get_sbt_data_ptr_64, ();" : "=l"(pointer) :);
    return static_cast<CUdeviceptr>(pointer);
}

// The transforms between the hit geometry and the world: the list runs from the outermost traversable
// in; with one level of instancing it holds the hit instance alone.
static __forceinline__ __device__ unsigned int optixGetTransformListSize() {
    unsigned int size;
    asm("call (%0), _optix_get_transform_list_size, ();" : "=r"(size) :);
    return size;
}

static __forceinline__ __device__ OptixTraversableHandle optixGetTransformListHandle(unsigned int index) {
    unsigned long long handle;
    asm("call (%0), _optix_get_transform_list_handle, (%1);" : "=l"(handle) : "r"(index) :);
    return handle;
}

// 4 for an instance (OptixTransformType), the only kind the backend's structures hold.
static __forceinline__ __device__ int optixGetTransformTypeFromHandle(OptixTraversableHandle handle) {
    int type;
    asm("call (%0), _optix_get_transform_type_from_handle, (%1);" : "=r"(type) : "l"(handle) :);
    return type;
}

// The instance's object-to-world transform: three rows of a row-major 3x4 matrix.
static __forceinline__ __device__ const float4* optixGetInstanceTransformFromHandle(OptixTraversableHandle handle) {
    unsigned long long pointer;
    asm("call (%0), _optix_get_instance_transform_from_handle, (%1);" : "=l"(pointer) : "l"(handle) :);
    return reinterpret_cast<const float4*>(pointer);
}

static __forceinline__ __device__ void optixTerminateRay() { asm volatile("call _optix_terminate_ray, ();"); }

static __forceinline__ __device__ void optixIgnoreIntersection() {
    asm volatile("call _optix_ignore_intersection, ();");
}

#endif
