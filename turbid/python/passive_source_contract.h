#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace vorn::turbid {

enum class PassiveSourceMode : std::int32_t { reflected_solar = 0, thermal = 1, sif = 2 };

// The radiance a passive source mode yields from (a, b, c): a, b / pi or c, in single precision, with the
// backend's identity keys. Reserved modes and negative or non-finite values are refused.
pybind11::dict evaluate_passive_source_contract(std::int32_t mode, float a, float b, float c, const char* backend,
                                                const char* executor);

}  // namespace vorn::turbid
