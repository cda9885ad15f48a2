#pragma once
#include <pybind11/pybind11.h>

namespace vorn::optix {
// class OptiXContext(device_id=0)
void bind_optix_context(pybind11::module_& m);
// device_info(device_id=0) -> {"name", "total_vram_mb", "free_vram_mb", "compute_capability"}
void bind_device_info(pybind11::module_& m);
}  // namespace vorn::optix
