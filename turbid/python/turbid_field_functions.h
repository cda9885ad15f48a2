/*
 * Carries each field request from Python arguments through validation to the field table or the
 * backend, and back to a result dict. The three builders share one path: parse the state token,
 * create the field in a copy of the scene's table, package the token dict, then commit. The dict
 * they return holds the keys that the lookup and the debug function parse as a field token, so a
 * build comes first and its result selects the field later. Those two commit nothing themselves.
 * The scene is the shared state, and its domains and states are passed along whenever a field is
 * built or resolved.
 */
#pragma once
// The bodies of the private TurbidField functions, written once over the backend. A backend supplies:
//   Backend::Scene with turbid_domains(), turbid_states(), turbid_fields(), check_injected_commit_failure(stage),
//     commit_turbid_fields(staged), turbid_field_residency();
//   backend.lookup(scene, token, queries, channel) -> one result per query, in order,
//     backend.integrated_source(scene, field), backend.spectral_source(scene, field, front, back);
//   the strings backend_name, field_executor, lookup_executor, thermal_executor, sif_executor, and
//   the flag device_topology.
// Every changing body works on a staged copy of the field table, writes its whole result, passes its
// packaging checkpoint and only then commits.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "turbid/python/turbid_field_dicts.h"
#include "turbid/python/turbid_state_dicts.h"
#include "turbid/turbid_field.h"

namespace vorn::turbid {

namespace detail {

using U64Array = pybind11::array_t<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// Gives the result dict an array of its own. A suitable float array from the caller can arrive
// here without conversion, so storing it directly would let later writes by the caller change the
// returned result.
inline FloatArray copy_of(const FloatArray& values) {
    FloatArray out(values.request().shape);
    std::copy(values.data(), values.data() + values.size(), out.mutable_data());
    return out;
}

}  // namespace detail

// Builds a field from a state token and the state fields chosen for the three channels. The commit
// runs whether the table created a field or reused one.
template <class Backend>
pybind11::dict build_turbid_field(const Backend& backend, typename Backend::Scene& scene,
                                  const pybind11::dict& state_token, const pybind11::dict& channel_map,
                                  std::uint64_t memory_budget) {
    const TurbidStateToken token = parse_turbid_state_token(state_token);
    // Work goes on in this copy, so an exception from the channel parser, the table or the
    // packaging discards it and leaves the scene's table as it was.
    TurbidFieldTable staged = scene.turbid_fields();
    const std::array<std::uint8_t, 3> channels = parse_turbid_field_channels(channel_map);
    const TurbidFieldToken field = staged.create_or_reuse(scene.turbid_domains(), scene.turbid_states(), token, channels,
                                                          memory_budget, backend.device_topology);
    // Packaging can throw, so it comes before the commit; otherwise the scene could hold a new
    // field whose token the caller never received.
    pybind11::dict result = turbid_field_token_to_dict(field, backend.backend_name, backend.field_executor);
    scene.check_injected_commit_failure("field_packaging");
    scene.commit_turbid_fields(staged);
    return result;
}

// Checks all arrays first, then gathers the rows into one vector of queries and spreads the
// answers over three arrays, with row i of the input matching element i of each output. With N = 0
// the loops do nothing and the backend is called with an empty vector. The field token is only
// parsed here; resolving it against the scene is not done in this body.
template <class Backend>
pybind11::dict lookup_turbid_field(const Backend& backend, typename Backend::Scene& scene,
                                   const pybind11::dict& token_dict, const FloatArray& positions,
                                   const FloatArray& normals, const std::string& kind, const pybind11::object& owner_ids,
                                   const pybind11::object& medium_ids, const pybind11::object& alias_ids) {
    if (positions.ndim() != 2 || normals.ndim() != 2 || positions.shape(1) != 3 || normals.shape(1) != 3 ||
        positions.shape(0) != normals.shape(0)) {
        throw pybind11::value_error("Turbid field lookup positions/normals must be matching [N,3] arrays");
    }
    const auto n = static_cast<std::size_t>(positions.shape(0));
    const float* p = positions.data();
    const float* q = normals.data();
    for (std::size_t i = 0; i < n; ++i) {
        // The sum is kept in double because squares of small floats vanish in single precision: a
        // component of 1e-30 gives 1e-60, which a float would round to zero, rejecting a usable
        // normal. The normal itself is passed on as given, without being scaled to unit length.
        double length2 = 0;
        for (int j = 0; j < 3; ++j) {
            if (!std::isfinite(p[3 * i + j]) || !std::isfinite(q[3 * i + j])) {
                throw pybind11::value_error("Turbid field lookup position/normal must be finite");
            }
            length2 += static_cast<double>(q[3 * i + j]) * q[3 * i + j];
        }
        if (!(length2 > 0)) throw pybind11::value_error("Turbid field lookup normal must be non-zero");
    }
    const TurbidFieldToken token = parse_turbid_field_token(token_dict);
    const TurbidFieldChannel channel = parse_field_channel(kind);
    // The selector is all or nothing. One supplied array sets this flag, and the test below then
    // throws unless the other two are there as well.
    const bool selected = !owner_ids.is_none() || !medium_ids.is_none() || !alias_ids.is_none();
    detail::U64Array owners, media, aliases;
    if (selected) {
        if (owner_ids.is_none() || medium_ids.is_none() || alias_ids.is_none()) {
            throw pybind11::value_error("Turbid field lookup selector requires owner, medium, and resolved alias arrays");
        }
        owners = detail::U64Array::ensure(owner_ids);
        media = detail::U64Array::ensure(medium_ids);
        aliases = detail::U64Array::ensure(alias_ids);
        // ensure returns an empty handle when a value cannot be converted, so that is tested
        // before the shape is read. Each array needs one entry per query; a single id is not
        // spread over all the points.
        for (const detail::U64Array* a : {&owners, &media, &aliases}) {
            if (!*a || a->ndim() != 1 || static_cast<std::size_t>(a->shape(0)) != n) {
                throw pybind11::value_error("Turbid field lookup selector arrays must match query count");
            }
        }
    }
    // all points in one request: a device backend answers them in one launch
    std::vector<TurbidFieldPointQuery> queries(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) {
            queries[i].point[j] = p[3 * i + j];
            queries[i].normal[j] = q[3 * i + j];
        }
        // Without a selector the query keeps its default, and the three id arrays, empty in that
        // case, are not read.
        if (selected) queries[i].selector = TurbidFieldOwnerSelector{owners.data()[i], media.data()[i], aliases.data()[i]};
    }
    const std::vector<TurbidFieldLookupResult> found = backend.lookup(scene, token, queries, channel);
    pybind11::array_t<float> values(static_cast<pybind11::ssize_t>(n));
    pybind11::array_t<std::uint32_t> matched(static_cast<pybind11::ssize_t>(n));
    pybind11::array_t<std::uint32_t> fallback(static_cast<pybind11::ssize_t>(n));
    // The results are read by query index up to n, so the backend has to return at least n of them
    // in query order.
    for (std::size_t i = 0; i < n; ++i) {
        values.mutable_data()[i] = found[i].value;
        matched.mutable_data()[i] = found[i].matched_depth;
        fallback.mutable_data()[i] = found[i].fallback_depth;
    }
    pybind11::dict result;
    // This is the caller's own dict, not one rebuilt from the parsed token, so extra keys in it
    // are kept.
    result["field_token"] = token_dict;
    result["values"] = values;
    result["matched_depth"] = matched;
    result["fallback_depth"] = fallback;
    result["backend"] = backend.backend_name;
    result["workflow"] = "turbid_field_lookup";
    result["executor"] = backend.lookup_executor;
    result["native"] = true;
    return result;
}

// Resolves the token against the scene's current domains and states before anything is reported,
// then gathers residency, spectra and the integrated source for the diagnostic dict.
template <class Backend>
pybind11::dict debug_turbid_field(const Backend& backend, const typename Backend::Scene& scene,
                                  const pybind11::dict& token_dict) {
    const TurbidFieldToken token = parse_turbid_field_token(token_dict);
    const TurbidField& field = scene.turbid_fields().resolve(token, scene.turbid_domains(), scene.turbid_states());
    const TurbidFieldResidency residency = scene.turbid_field_residency();
    std::vector<float> front, back;
    // The backend is asked for spectra only when the field has a source. The diagnostic dict
    // applies the same test to the same member, so the two have to stay in step.
    if (field.spectral_source_kind != TurbidFieldSpectralSource::none) backend.spectral_source(scene, field, front, back);
    return turbid_field_diagnostics_dict(field, residency, backend.integrated_source(scene, field), front, back);
}

// Builds a source field from wavelengths and emissivities instead of a channel map. The arguments
// are checked before the table is copied, and the arrays handed to the table are separate from the
// caller's.
template <class Backend>
pybind11::dict build_turbid_thermal_source(const Backend& backend, typename Backend::Scene& scene,
                                           const pybind11::dict& state_token, const FloatArray& wavelengths,
                                           const FloatArray& emissivity, std::uint64_t memory_budget) {
    const TurbidStateToken token = parse_turbid_state_token(state_token);
    if (token.stage != TurbidWorkflowStage::static_physiology && token.stage != TurbidWorkflowStage::energy_balance) {
        throw pybind11::value_error(
            "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token");
    }
    std::vector<float> bands = validate_spectral_axis(wavelengths, "thermal wavelengths", false);
    std::vector<float> e = validate_spectral_axis(emissivity, "thermal emissivity", true);
    // For three wavelengths, one or three emissivities are accepted and two are refused. A single
    // value is passed on as one element; it is not expanded here.
    if (e.size() != 1 && e.size() != bands.size()) {
        throw pybind11::value_error("thermal emissivity must be scalar or match wavelength count");
    }
    TurbidFieldTable staged = scene.turbid_fields();
    const TurbidFieldToken field =
        staged.build_thermal_source(scene.turbid_domains(), scene.turbid_states(), token, memory_budget,
                                    backend.device_topology, std::move(bands), std::move(e));
    pybind11::dict result = turbid_field_token_to_dict(field, backend.backend_name, backend.thermal_executor);
    // This has to follow turbid_field_token_to_dict, which sets a different workflow name. The
    // keys added here do not disturb later use of the dict as a field token, because the token
    // parser ignores them.
    result["workflow"] = "turbid_thermal_source";
    result["state_token"] = state_token;
    // The input arrays are copied because bands and e were given up by the moves above and can no
    // longer be read for the result.
    result["wavelengths"] = detail::copy_of(wavelengths);
    result["emissivity"] = detail::copy_of(emissivity);
    scene.check_injected_commit_failure("thermal_source_packaging");
    scene.commit_turbid_fields(staged);
    return result;
}

// Builds a source field from two wavelength axes and a pair of matrices that link them. It accepts
// a narrower set of states than the thermal builder: an energy_balance token is refused here.
template <class Backend>
pybind11::dict build_turbid_sif_source(const Backend& backend, typename Backend::Scene& scene,
                                       const pybind11::dict& state_token, const FloatArray& emission,
                                       const FloatArray& excitation, const FloatArray& forward,
                                       const FloatArray& backward, std::uint64_t memory_budget) {
    const TurbidStateToken token = parse_turbid_state_token(state_token);
    if (token.stage != TurbidWorkflowStage::static_physiology) {
        throw pybind11::value_error("Turbid SIF source requires a static physiology state token");
    }
    std::vector<float> emission_bands = validate_spectral_axis(emission, "SIF emission wavelengths", false);
    std::vector<float> excitation_bands = validate_spectral_axis(excitation, "SIF excitation wavelengths", false);
    const auto rows = static_cast<pybind11::ssize_t>(emission_bands.size());
    const auto columns = static_cast<pybind11::ssize_t>(excitation_bands.size());
    // Rows follow emission and columns follow excitation. With 3 emission and 2 excitation
    // wavelengths both matrices must be [3,2]; a transposed [2,3] has the same six values but is
    // refused.
    for (const FloatArray* m : {&forward, &backward}) {
        if (m->ndim() != 2 || m->shape(0) != rows || m->shape(1) != columns) {
            throw pybind11::value_error("SIF matrices must have shape [emission, excitation]");
        }
    }
    for (const FloatArray* m : {&forward, &backward}) {
        // Zero is allowed here, unlike on the wavelength axes. NaN needs the finite test, since v
        // < 0 is false for it.
        for (pybind11::ssize_t i = 0; i < m->size(); ++i) {
            const float v = m->data()[i];
            if (!std::isfinite(v) || v < 0) throw pybind11::value_error("SIF matrices must be finite and non-negative");
        }
    }
    TurbidFieldTable staged = scene.turbid_fields();
    // The matrices are flattened row by row, which the C-ordered array type guarantees. With 2
    // excitation columns, the element at emission 2, excitation 1 lands at index 2 * 2 + 1 = 5.
    const TurbidFieldToken field = staged.build_sif_source(
        scene.turbid_domains(), scene.turbid_states(), token, memory_budget, backend.device_topology,
        std::move(emission_bands), std::move(excitation_bands),
        std::vector<float>(forward.data(), forward.data() + forward.size()),
        std::vector<float>(backward.data(), backward.data() + backward.size()));
    pybind11::dict result = turbid_field_token_to_dict(field, backend.backend_name, backend.sif_executor);
    result["workflow"] = "turbid_sif_source";
    result["state_token"] = state_token;
    result["emission_wavelengths"] = detail::copy_of(emission);
    result["excitation_wavelengths"] = detail::copy_of(excitation);
    // Each builder passes its own stage name, so a failure can be injected into one of them
    // without touching the others. A throw here leaves the scene without the new field.
    scene.check_injected_commit_failure("sif_source_packaging");
    scene.commit_turbid_fields(staged);
    return result;
}

}  // namespace vorn::turbid
