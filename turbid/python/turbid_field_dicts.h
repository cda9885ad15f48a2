#pragma once
// Dict forms of TurbidFields: the field token, the channel map, spectral axes, diagnostics and residency.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "turbid/turbid_field.h"

namespace vorn::turbid {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// "field_id", "domain_id", "field_revision", then the twelve state token keys (KeyError when one is missing).
TurbidFieldToken parse_turbid_field_token(const pybind11::dict& token);
// Keys "field_id" ... "native"; "workflow" is "turbid_field_assembly".
pybind11::dict turbid_field_token_to_dict(const TurbidFieldToken& token, const char* backend, const char* executor);
// "source", "direct", "diffuse": presence of all three is tested before any value is read.
std::array<std::uint8_t, 3> parse_turbid_field_channels(const pybind11::dict& channels);
// Non-empty, one-dimensional, finite and positive; strictly increasing, or within (0, 1] with `unit_interval`.
std::vector<float> validate_spectral_axis(const FloatArray& values, const char* name, bool unit_interval);

pybind11::dict turbid_field_residency_to_dict(const TurbidFieldResidency& residency);
// The field diagnostic dict; `front` and `back` are the source spectra (empty without a source).
pybind11::dict turbid_field_diagnostics_dict(const TurbidField& field, const TurbidFieldResidency& residency,
                                             double integrated_source, const std::vector<float>& front,
                                             const std::vector<float>& back);

}  // namespace vorn::turbid
