#pragma once
// What the host forms of the OptiX device functions (optix/optix_api/optix_device_host.h) ask the
// emulated device: the state of the launch index, trace and hit the calling thread is running. A call
// that the running program's kind may not make is a device fault, as OptiX's validation would report it.
#include <vector_types.h>

#include "optix/optix_api/optix_types.h"

namespace vorn::emulation::optix_device {

// The calling thread's copy of the running launch's record.
extern thread_local const unsigned char* params;

uint3 launch_index();
uint3 launch_dimensions();
void trace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin, float tmax, float ray_time,
           unsigned int mask, unsigned int ray_flags, unsigned int sbt_offset, unsigned int sbt_stride,
           unsigned int miss_index, unsigned int payload_count, unsigned int* payload);
unsigned int payload(unsigned int index);
void set_payload(unsigned int index, unsigned int value);
float3 world_ray_origin();
float3 world_ray_direction();
float3 object_ray_origin();
float3 object_ray_direction();
float ray_tmin();
float ray_tmax();
unsigned int ray_flags();
float2 triangle_barycentrics();
unsigned int primitive_index();
unsigned int instance_id();
unsigned int instance_index();
unsigned int hit_kind();
CUdeviceptr sbt_data_pointer();
unsigned int transform_list_size();
OptixTraversableHandle transform_list_handle(unsigned int index);
int transform_type(OptixTraversableHandle handle);
const float4* instance_transform(OptixTraversableHandle handle);
// The pipelines have no any-hit programs, so these are always a fault.
[[noreturn]] void any_hit_only(const char* function);

}  // namespace vorn::emulation::optix_device
