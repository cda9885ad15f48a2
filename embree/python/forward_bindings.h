#pragma once
// The forward photon workflows of the CPU backend: simulate_forward_cpu (fPAR grid, leaf absorption,
// BRF and albedo) and simulate_flux_cpu (flux grids).
#include <pybind11/pybind11.h>

namespace vorn::embree {

void bind_simulate_forward_cpu(pybind11::module_& m);
void bind_simulate_flux_cpu(pybind11::module_& m);

}  // namespace vorn::embree
