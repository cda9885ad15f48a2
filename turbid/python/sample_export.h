#pragma once
// The dict through which Python inspects a sample set.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "turbid/sampling_plan.h"

namespace vorn::turbid {

pybind11::dict export_turbid_samples(const TurbidSampleSet& samples);

// A new C-contiguous uint64 array of `shape` holding `values` in order (their count is the shape's product).
pybind11::array make_u64_array(const std::vector<pybind11::ssize_t>& shape, const std::vector<std::uint64_t>& values);

}  // namespace vorn::turbid
