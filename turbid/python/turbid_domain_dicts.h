#pragma once
// The dict formats of the Turbid domain functions: readers that validate what they build, and writers
// that return plain Python objects.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "turbid/python/domain_request.h"
#include "turbid/domain_store.h"
#include "turbid/residency.h"
#include "turbid/sampling_config.h"
#include "turbid/scene_relations.h"

namespace vorn::turbid {

// All six keys required; a zero budget takes the quality's default; validated before it is returned.
TurbidSamplingConfig parse_turbid_sampling_config(const pybind11::dict& config);

// The request with the config dict's whole sampling configuration, and a private domain key when the
// request names none.
TurbidDomainRequest parse_turbid_domain_build_request(const pybind11::dict& request, const pybind11::dict& config);

// Key of a request without one: identity hash over a tag and each component's (component_id, geometry_id).
// Throws "Private Turbid descriptor domain key is reserved" for 0 and 2^64 - 1.
std::uint64_t private_domain_key(const std::vector<TurbidComponent>& components);

TurbidSceneRelations parse_turbid_scene_relations(const pybind11::dict& relations);
pybind11::dict turbid_scene_relations_to_dict(const TurbidSceneRelations& relations);

pybind11::dict turbid_domain_lifecycle_dict(const TurbidDomainSummary& summary, const char* backend,
                                            const char* executor, const char* residency);
pybind11::dict turbid_domain_residency_dict(const TurbidDomainResidency& residency);

// The domain-identifier rule run on a private counter; the process-wide counter is not touched.
pybind11::dict run_turbid_domain_id_exhaustion_test();

}  // namespace vorn::turbid
