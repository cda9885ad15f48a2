#pragma once
// The six plant-process functions of the CPU backend (solve_physiology_cpu, ...) over the shared
// request converters of module/python/process_requests.h.
#include <pybind11/pybind11.h>

namespace vorn::embree {

void bind_solve_physiology_cpu(pybind11::module_& m);
void bind_execute_photosynthesis_process_static_cpu(pybind11::module_& m);
void bind_execute_photosynthesis_process_dynamic_cpu(pybind11::module_& m);
void bind_execute_energy_balance_process_cpu(pybind11::module_& m);
void bind_finalize_sif_process_cpu(pybind11::module_& m);
void bind_assemble_sif_source_cpu(pybind11::module_& m);

}  // namespace vorn::embree
