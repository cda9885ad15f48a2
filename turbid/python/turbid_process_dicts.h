#pragma once
// Dict readers of the three Turbid process contracts. Every key is required (a missing one raises
// KeyError), unconvertible values raise the binding layer's cast error, and the parsed contract is
// validated against the domain it runs on before it is returned.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "turbid/domain_store.h"
#include "turbid/turbid_process_contracts.h"

namespace vorn::turbid {

// A non-empty one-dimensional float32 copy of `value` (any numeric array-like), of expected_length
// values unless that is 0; else ValueError "<name> must be a one-dimensional float array".
std::vector<float> read_contract_float_array(const pybind11::handle& value, const char* name,
                                             std::uint64_t expected_length);

TurbidRadiationContract parse_turbid_radiation_contract(const pybind11::dict& contract, const TurbidDomain& domain);
StaticPhysiologyContract parse_static_physiology_contract(const pybind11::dict& contract, const TurbidDomain& domain);
TurbidEnergyBalanceContract parse_turbid_energy_balance_contract(const pybind11::dict& contract,
                                                                 const TurbidDomain& domain);

}  // namespace vorn::turbid
