#pragma once
// The bodies of the private Turbid domain functions, written once over the backend. A backend supplies:
//   Backend::Scene with turbid_domains(), check_injected_commit_failure(stage),
//     commit_turbid_domains(staged, ids), turbid_domain_residency(), set_turbid_commit_failure(stage);
//   backend.sampler() -> TurbidSampler, and the lifecycle strings backend_name, executor, residency.
// Every changing body works on a staged copy of the scene's store, builds its whole Python result, passes
// "packaging" and only then commits; until the commit's swap the scene is untouched.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/python/request_values.h"
#include "turbid/domain_store.h"
#include "turbid/python/turbid_domain_dicts.h"
#include "turbid/sample_export.h"
#include "turbid/sampling_config.h"

namespace vorn::turbid {

namespace detail {

// A dict is taken as it is; anything else goes through dict().
// `value` as a dict: a dict, or any mapping dict() takes; anything else is the TypeError naming `key`.
inline pybind11::dict as_dict(const pybind11::object& value, const char* key) {
    if (pybind11::isinstance<pybind11::dict>(value)) return pybind11::reinterpret_borrow<pybind11::dict>(value);
    try {
        return pybind11::dict(value);
    } catch (const pybind11::error_already_set&) {
        request::wrong_type(key, "a dict", value);
    }
}

inline void install_relations(TurbidDomainStore& staged, const pybind11::object& relations) {
    staged.install_scene_relations(parse_turbid_scene_relations(as_dict(relations, "scene_relations")));
}

}  // namespace detail

template <class Backend>
pybind11::dict lifecycle_dict(const Backend& backend, const TurbidDomainSummary& summary) {
    return turbid_domain_lifecycle_dict(summary, backend.backend_name, backend.executor, backend.residency);
}

// The single build and the extension: the lifecycle dict first, then every domain of the staged store
// committed in ascending id order (unchanged ones keep their resident entries).
template <class Backend>
pybind11::dict commit_all_domains(const Backend& backend, typename Backend::Scene& scene, TurbidDomainStore& staged,
                                  const TurbidDomainSummary& summary) {
    pybind11::dict result = lifecycle_dict(backend, summary);
    scene.check_injected_commit_failure("packaging");
    const std::vector<std::uint64_t> ids = staged.sorted_domain_ids();
    scene.commit_turbid_domains(staged, ids);
    return result;
}

template <class Backend>
pybind11::list build_turbid_domains(const Backend& backend, typename Backend::Scene& scene,
                                    const pybind11::sequence& descriptions, const pybind11::object& scene_relations) {
    TurbidDomainStore staged = scene.turbid_domains();
    const std::size_t n = pybind11::len(descriptions);
    std::vector<std::uint64_t> ids;
    std::vector<TurbidDomainSummary> summaries;
    ids.reserve(n);
    summaries.reserve(n);
    bool relations_supplied = false;
    if (!scene_relations.is_none()) {
        detail::install_relations(staged, scene_relations);
        relations_supplied = true;
    }
    const TurbidSampler sampler = backend.sampler();
    for (std::size_t i = 0; i < n; ++i) {
        const pybind11::object item = descriptions[i];
        if (!pybind11::isinstance<pybind11::dict>(item)) {
            throw pybind11::type_error("Turbid domain description must be a dict, not " +
                                       std::string(pybind11::str(pybind11::type::of(item).attr("__name__"))));
        }
        const auto description = pybind11::reinterpret_borrow<pybind11::dict>(item);
        if (description.contains("scene_relations")) {
            if (relations_supplied) throw std::invalid_argument("Turbid scene relations must be supplied once per batch");
            detail::install_relations(staged, description["scene_relations"]);
            relations_supplied = true;
        }
        const pybind11::dict config = detail::as_dict(description["config"], "config");
        const pybind11::dict request_dict = detail::as_dict(description["request"], "request");
        const TurbidDomainRequest request = parse_turbid_domain_build_request(request_dict, config);
        TurbidDomainSummary summary = staged.build_domain(request.descriptor, sampler);
        ids.push_back(summary.domain_id);
        summaries.push_back(std::move(summary));
    }
    staged.retain_domains(ids);
    if (!relations_supplied && staged.relations.owners.empty()) staged.synthesize_scene_relations();
    staged.check_relation_coverage();
    pybind11::list result;
    for (const TurbidDomainSummary& summary : summaries) result.append(lifecycle_dict(backend, summary));
    scene.check_injected_commit_failure("packaging");
    scene.commit_turbid_domains(staged, ids);
    return result;
}

template <class Backend>
pybind11::dict build_turbid_domain(const Backend& backend, typename Backend::Scene& scene,
                                   const pybind11::dict& request_dict, const pybind11::dict& config) {
    TurbidDomainStore staged = scene.turbid_domains();
    const TurbidDomainRequest request = parse_turbid_domain_build_request(request_dict, config);
    return commit_all_domains(backend, scene, staged, staged.build_domain(request.descriptor, backend.sampler()));
}

template <class Backend>
pybind11::dict extend_turbid_samples(const Backend& backend, typename Backend::Scene& scene, std::uint64_t domain_id,
                                     const pybind11::dict& config_dict) {
    TurbidDomainStore staged = scene.turbid_domains();
    const TurbidSamplingConfig config = parse_turbid_sampling_config(config_dict);
    return commit_all_domains(backend, scene, staged, staged.extend_domain(domain_id, config, backend.sampler()));
}

template <class Backend>
pybind11::dict turbid_domain_revisions(const Backend& backend, const typename Backend::Scene& scene,
                                       std::uint64_t domain_id) {
    return lifecycle_dict(backend, scene.turbid_domains().summary(domain_id));
}

template <class Scene>
pybind11::dict debug_turbid_domain_samples(const Scene& scene, std::uint64_t domain_id) {
    return export_turbid_samples(scene.turbid_domains().domain_by_id(domain_id).samples);
}

template <class Scene>
pybind11::dict debug_turbid_scene_relations(const Scene& scene) {
    return turbid_scene_relations_to_dict(scene.turbid_domains().relations);
}

template <class Scene>
pybind11::dict debug_turbid_residency(const Scene& scene) {
    return turbid_domain_residency_dict(scene.turbid_domain_residency());
}

// Only reads and validates the configuration; returns the largest accepted budget.
inline std::uint32_t preflight_turbid_sampling(const pybind11::dict& config) {
    parse_turbid_sampling_config(config);
    return max_sample_budget;
}

}  // namespace vorn::turbid
