#pragma once
// The six plant-process functions of the Vulkan backend (solve_physiology_vulkan, ...) over the shared
// request converters of module/python/process_requests.h.
#include <pybind11/pybind11.h>

namespace vorn::vulkan {

void bind_solve_physiology_vulkan(pybind11::module_& m);
void bind_execute_photosynthesis_process_static_vulkan(pybind11::module_& m);
void bind_execute_photosynthesis_process_dynamic_vulkan(pybind11::module_& m);
void bind_execute_energy_balance_process_vulkan(pybind11::module_& m);
void bind_finalize_sif_process_vulkan(pybind11::module_& m);
void bind_assemble_sif_source_vulkan(pybind11::module_& m);

}  // namespace vorn::vulkan
