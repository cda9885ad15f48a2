// Passive microwave image: per pixel the brightness temperatures of microwave/microwave_path.h.
#include "optix/programs/microwave_scene.h"

extern "C" __global__ void __raygen__passive_mw() { vorn::optix::device::microwave_pixel(false); }
