#pragma once
// The joint thermo-physiology request dict: typed array readers and the parser shared by the three
// backends' joint functions.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "module/joint_thermo_physiology.h"

namespace vorn {

// Each converts `value` to a C-contiguous one-dimensional array of its type (casting any numeric dtype
// or sequence) and returns a copy; ValueError "<name> must be a contiguous one-dimensional array" when
// that fails or when expected_length is non-zero and differs from the length.
std::vector<std::uint64_t> read_joint_u64_array(const pybind11::handle& value, const char* name,
                                                std::uint64_t expected_length);
std::vector<std::uint8_t> read_joint_u8_array(const pybind11::handle& value, const char* name,
                                              std::uint64_t expected_length);
std::vector<std::uint32_t> read_joint_u32_array(const pybind11::handle& value, const char* name,
                                                std::uint64_t expected_length);
std::vector<float> read_joint_float_array(const pybind11::handle& value, const char* name,
                                          std::uint64_t expected_length);
std::vector<std::int32_t> read_joint_i32_array(const pybind11::handle& value, const char* name,
                                               std::uint64_t expected_length);

// Reads every key in its fixed order (a missing key raises KeyError), builds the elements and validates.
JointThermoPhysiologyRequest parse_joint_thermo_physiology_request(const pybind11::dict& request);

}  // namespace vorn
