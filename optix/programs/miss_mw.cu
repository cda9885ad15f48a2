// A microwave ray that meets nothing leaves its hit record empty; the path adds the sky.
#include "optix/programs/microwave_scene.h"

extern "C" __global__ void __miss__mw_radiance() {}
