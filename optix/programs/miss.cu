// Miss programs of the main pipeline: a radiance ray keeps its empty hit record, a shadow ray is
// unoccluded.
#include "optix/programs/device_scene.h"

using namespace vorn::optix::device;

extern "C" __global__ void __miss__radiance() {}

extern "C" __global__ void __miss__shadow() { optixSetPayload_0(0u); }
