#include "resident/python/debug_turbid_samples_bindings.h"

#include <cstdint>
#include <string>

#include "embree/scene_manager.h"
#include "module/python/envelopes.h"
#include "resident/embree_turbid_sampling.h"
#include "turbid/domain_request.h"
#include "turbid/sample_export.h"

namespace py = pybind11;

namespace vorn {

py::module_& bind_debug_turbid_samples_embree(py::module_& m, const char* name, const py::arg& scene,
                                              const py::arg& request, const py::arg& quality, const py::arg& seed,
                                              const py::arg_v& sample_budget, const py::arg_v& max_candidates) {
    m.def(
        name,
        [](const embree::EmbreeSceneManager& /*scene*/, const py::dict& request_dict, const std::string& quality_name,
           std::uint64_t seed_value, std::uint32_t budget, std::uint64_t candidate_limit) {
            const turbid::TurbidDomainRequest parsed =
                turbid::parse_turbid_domain_request(request_dict, quality_name, seed_value, budget, candidate_limit);
            const turbid::TurbidSampleSet set = embree::run_native_sampling(parsed.descriptor);
            return wrap_turbid_sampling_debug(turbid::export_turbid_samples(set), set.execution);
        },
        scene, request, quality, seed, sample_budget, max_candidates);
    return m;
}

}  // namespace vorn
