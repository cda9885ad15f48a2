// Active microwave image: per pixel the backscatter coefficients of microwave/microwave_path.h.
#include "optix/programs/microwave_scene.h"

extern "C" __global__ void __raygen__active_mw() { vorn::optix::device::microwave_pixel(true); }
