#pragma once
#include <pybind11/pybind11.h>

namespace vorn::embree {

// simulate_cpu(scene, spp=16, max_depth=16, progress=None, outputs=("radiance",), max_output_order=0)
void bind_simulate_cpu(pybind11::module_& m);
// simulate_brf_cpu(scene, directions, num_photons, max_depth=16, progress=None)
void bind_simulate_brf_cpu(pybind11::module_& m);

}  // namespace vorn::embree
