#pragma once
// Python functions of the CPU element and Turbid leaf tracers: run_energy_balance_multiband_cpu,
// run_energy_balance_cpu and run_turbid_leaf_rrt_cpu.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace vorn::embree {

void bind_run_energy_balance_multiband_cpu(pybind11::module_& m);
void bind_run_energy_balance_cpu(pybind11::module_& m);
void bind_run_turbid_leaf_rrt_cpu(pybind11::module_& m);

using CpuFloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using CpuIntArray = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// New float32 array of `shape`: a copy of `values` when they fill it, zeros when the tracer left the
// tally empty (a declared shape is never returned uninitialised).
pybind11::array_t<float> float_array_or_zeros(const std::vector<std::size_t>& shape, const std::vector<float>& values);

// Throws std::runtime_error "<name> must hold at least <what> values" when a given array (one with
// elements) is shorter than `required`.
void require_array_length(const CpuFloatArray& array, std::size_t required, std::string_view name,
                          std::string_view what);

}  // namespace vorn::embree
