#pragma once
// The six plant-process functions of the OptiX backend (solve_physiology_optix, ...) over the shared
// request converters of module/python/process_requests.h. Registered after the Simulator class.
#include <pybind11/pybind11.h>

#include "core/scene_description.h"
#include "optix/optix_coupled_processes.h"

namespace vorn::optix {

void bind_solve_physiology_optix(pybind11::module_& m);
void bind_execute_photosynthesis_process_static_optix(pybind11::module_& m);
void bind_execute_photosynthesis_process_dynamic_optix(pybind11::module_& m);
void bind_execute_energy_balance_process_optix(pybind11::module_& m);
void bind_finalize_sif_process_optix(pybind11::module_& m);
void bind_assemble_sif_source_optix(pybind11::module_& m);

// The bodies of the two coupled functions over a tracer of `scene` and whether it is built; the
// bindings pass the simulator's energy-balance tracing of the SceneManager.
pybind11::dict run_photosynthesis_dynamic_optix(const EnergyBalanceTracer& tracer, backend::SceneDescription& scene,
                                                bool scene_built, const pybind11::dict& request);
pybind11::dict run_energy_balance_process_optix(const EnergyBalanceTracer& tracer, backend::SceneDescription& scene,
                                                bool scene_built, const pybind11::dict& request);

}  // namespace vorn::optix
