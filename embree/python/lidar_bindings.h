#pragma once
// Python function of the CPU LiDAR tracer: simulate_lidar_cpu.
#include <pybind11/pybind11.h>

namespace vorn::embree {

void bind_simulate_lidar_cpu(pybind11::module_& m);

}  // namespace vorn::embree
