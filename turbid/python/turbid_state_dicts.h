#pragma once
// Dict forms of TurbidStates: the state token, the state arrays a caller publishes, aggregation results,
// the residency report and the weighted-reduction test.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>

#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_state.h"

namespace vorn::turbid {

// A fresh one-dimensional numpy array holding a copy of `values`.
template <class T>
pybind11::array_t<T> array_of(const std::vector<T>& values) {
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Reads the twelve token keys (a missing key raises KeyError) and validates the token.
TurbidStateToken parse_turbid_state_token(const pybind11::dict& token);
// The twelve token keys, then "backend", "workflow" ("turbid_state_residency"), "executor", "native".
pybind11::dict turbid_state_token_to_dict(const TurbidStateToken& token, const char* backend, const char* executor);
// Writes the twelve token keys in their dict order into `out`.
void write_turbid_state_token(pybind11::dict& out, const TurbidStateToken& token);

std::vector<float> read_sample_array(const pybind11::handle& value, std::uint64_t n, const std::string& label);
TurbidStateTable read_turbid_state_table(const pybind11::dict& side, std::uint64_t n, const std::string& label);
TurbidStateData read_turbid_state_data(const pybind11::dict& state, std::uint64_t n);

// Field names in request order; a repeated name raises "duplicate Turbid aggregation field".
std::vector<TurbidStateField> parse_turbid_aggregation_fields(const pybind11::sequence& fields);

pybind11::list turbid_group_aggregates_to_list(const std::vector<TurbidGroupAggregate>& groups);
pybind11::dict turbid_sample_values_to_dict(const std::vector<std::uint64_t>& sample_ids,
                                            const TurbidSampleValues& values);
pybind11::dict turbid_state_residency_to_dict(const TurbidStateResidency& residency);
pybind11::dict turbid_moments_to_dict(const TurbidMoments& moments);

}  // namespace vorn::turbid
