// The microwave ray's hit: the closest-hit record every program makes (the microwave launch has no
// per-primitive tables).
#include "optix/programs/microwave_scene.h"

using namespace vorn::optix::device;

extern "C" __global__ void __closesthit__mw_radiance() {
    fill_hit_record(*payload_pointer<vorn::backend::HitRecord>(), nullptr, 0u);
}
