/*
 * Publishes a state, aggregates it and runs the weighted reduction test through templates, so each
 * backend shares the same checks and result layout. Input is parsed here, the numeric work goes to
 * the backend object, and the answer is packed into a dict with that backend's labels. Publishing
 * returns a token dict, and aggregation takes such a token to name the state it works on. The
 * commit and the download count come last, once the result dict is complete.
 */
#pragma once
// The bodies of the private TurbidState functions, written once over the backend. A backend supplies:
//   Backend::Scene with turbid_domains(), turbid_states(), check_injected_commit_failure(stage),
//     commit_turbid_states(staged), turbid_state_residency(), count_turbid_state_download(samples);
//   backend.aggregate(scene, token, fields), backend.sample_values(scene, token, indices, fields),
//     backend.weighted_reduction(scene, values, weights);
//   the strings backend_name, state_executor, reduction_executor, weighted_executor.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/python/turbid_state_dicts.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

// The domain's sample count sets the length of every input array: a domain with 1024 samples needs
// 1024 values per column. Publishing goes into a copy of the scene's store, and an exception
// before the commit discards that copy.
template <class Backend>
pybind11::dict build_turbid_state(const Backend& backend, typename Backend::Scene& scene, std::uint64_t domain_id,
                                  const pybind11::dict& state) {
    const TurbidDomain& domain = scene.turbid_domains().domain_by_id(domain_id);
    TurbidStateData data = read_turbid_state_data(state, domain.samples.samples.size());
    TurbidStateStore staged = scene.turbid_states();
    const TurbidStateToken token = staged.publish(domain, std::move(data));
    // Packing comes before the commit because building Python objects can throw; after the commit,
    // such a throw would leave a published state whose token the caller never received.
    pybind11::dict result = turbid_state_token_to_dict(token, backend.backend_name, backend.state_executor);
    scene.check_injected_commit_failure("state_packaging");
    scene.commit_turbid_states(staged);
    return result;
}

// The diagnostics mode and the requested IDs must agree: 'samples' needs IDs and 'components' must
// come with None. Mismatches are refused before the token is parsed or the backend does any work.
template <class Backend>
pybind11::dict aggregate_turbid_state(const Backend& backend, typename Backend::Scene& scene,
                                      const pybind11::dict& token_dict, const pybind11::sequence& field_names,
                                      const std::string& diagnostics, const pybind11::object& requested_ids) {
    if (diagnostics != "components" && diagnostics != "samples") {
        throw pybind11::value_error("Turbid diagnostics must be 'components' or 'samples'");
    }
    const bool samples = diagnostics == "samples";
    if (samples && requested_ids.is_none()) {
        throw pybind11::value_error("sample diagnostics require explicit requested sample IDs");
    }
    if (!samples && !requested_ids.is_none()) {
        throw pybind11::value_error("requested sample IDs require diagnostics='samples'");
    }
    const TurbidStateToken token = parse_turbid_state_token(token_dict);
    const std::vector<TurbidStateField> fields = parse_turbid_aggregation_fields(field_names);
    if (fields.empty()) throw std::invalid_argument("Turbid aggregation fields cannot be empty");
    const std::vector<TurbidGroupAggregate> groups = backend.aggregate(scene, token, fields);

    pybind11::dict result;
    // Stores the caller's own dict, not a copy, so extra keys in it appear in the result and later
    // changes to it show there too.
    result["state_token"] = token_dict;
    result["groups"] = turbid_group_aggregates_to_list(groups);
    result["diagnostics"] = diagnostics;
    result["backend"] = backend.backend_name;
    result["workflow"] = "turbid_state_aggregation";
    result["executor"] = backend.reduction_executor;
    result["native"] = true;
    if (samples) {
        const TurbidState& state = scene.turbid_states().resolve(token, scene.turbid_domains());
        // Maps stable sample IDs to positions, since callers name IDs while the backend is given
        // indices. With sample_ids {40, 41, 42}, a request for [42, 40] gives indices {2, 0}, and
        // the request order is kept.
        std::unordered_map<std::uint64_t, std::uint64_t> index_of;
        index_of.reserve(state.sample_ids.size());
        for (std::uint64_t i = 0; i < state.sample_ids.size(); ++i) index_of.emplace(state.sample_ids[i], i);
        if (!PySequence_Check(requested_ids.ptr())) {
            throw pybind11::type_error("requested sample IDs must be a sequence");
        }
        const auto requested = pybind11::reinterpret_borrow<pybind11::sequence>(requested_ids);
        const std::size_t count = pybind11::len(requested);
        std::vector<std::uint64_t> ids, indices;
        ids.reserve(count);
        indices.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t id = requested[i].template cast<std::uint64_t>();
            const auto found = index_of.find(id);
            // One unknown ID fails the whole request. A repeated ID is accepted and gives a
            // repeated index.
            if (found == index_of.end()) throw pybind11::value_error("requested Turbid diagnostic sample ID is not resident");
            ids.push_back(id);
            indices.push_back(found->second);
        }
        result["samples"] = turbid_sample_values_to_dict(ids, backend.sample_values(scene, token, indices, fields));
    }
    // Reached only after the result is complete, so a call that threw earlier is not counted here.
    // The flag tells sample requests from component ones.
    scene.count_turbid_state_download(samples);
    return result;
}

// The labels are added to the moments dict itself, so mean and variance stay at the top level
// instead of under a fields key as in aggregation.
template <class Backend>
pybind11::dict run_weighted_reduction_test(const Backend& backend, typename Backend::Scene& scene,
                                           const std::vector<float>& values, const std::vector<float>& weights) {
    pybind11::dict result = turbid_moments_to_dict(backend.weighted_reduction(scene, values, weights));
    result["backend"] = backend.backend_name;
    result["workflow"] = "turbid_state_weighted_reduction_test";
    result["executor"] = backend.weighted_executor;
    result["native"] = true;
    return result;
}

}  // namespace vorn::turbid
