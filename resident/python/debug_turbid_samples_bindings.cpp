/*
 * Attaches, for each of three backends, a Python function that parses a domain request, draws its
 * samples and returns them as a dict. The binders differ in the arguments they take and in how
 * they supply a TurbidSampler, a callable from a domain descriptor to a sample set. A common
 * helper then parses, samples and exports in that order. The scene parameters are unnamed in the
 * lambdas: they fix the Python signature, and no scene is read. The function name, argument names
 * and defaults come from the caller of the binder.
 */
#include "resident/python/debug_turbid_samples_bindings.h"

#include <cstdint>
#include <string>

#include "embree/embree_scene_manager.h"
#include "module/python/envelopes.h"
#include "module/python/owner_process_caster.h"
#include "optix/optix_context.h"
#include "optix/optix_scene_manager.h"
#include "resident/embree_turbid_sampling.h"
#include "resident/optix_turbid_sampling.h"
#include "resident/vulkan_turbid_sampling.h"
#include "turbid/python/domain_request.h"
#include "turbid/domain_store.h"
#include "turbid/python/sample_export.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vorn {

namespace {

// The one body of the three backends; only the sampler differs.
py::dict debug_turbid_samples(const turbid::TurbidSampler& sampler, const py::dict& request_dict,
                              const std::string& quality, std::uint64_t seed, std::uint32_t sample_budget,
                              std::uint64_t max_candidates) {
    // Parsing precedes sampling, so a request that makes it throw ends the call before the backend
    // does any work. The sampler receives nothing but the resulting descriptor, so quality, seed
    // and both limits can reach it through that alone.
    const turbid::TurbidDomainRequest parsed =
        turbid::parse_turbid_domain_request(request_dict, quality, seed, sample_budget, max_candidates);
    const turbid::TurbidSampleSet set = sampler(parsed.descriptor);
    // The execution identity is read from the set the sampler returned, so the wrapper reports
    // what the sampler recorded and this helper needs no backend name.
    return wrap_turbid_sampling_debug(turbid::export_turbid_samples(set), set.execution);
}

}  // namespace

py::module_& bind_debug_turbid_samples_embree(py::module_& m, const char* name, const py::arg& scene,
                                              const py::arg& request, const py::arg& quality, const py::arg& seed,
                                              const py::arg_v& sample_budget, const py::arg_v& max_candidates) {
    m.def(
        name,
        [](const embree::EmbreeSceneManager& /*scene*/, const py::dict& request_dict, const std::string& quality_name,
           std::uint64_t seed_value, std::uint32_t budget, std::uint64_t candidate_limit) {
            // Embree needs no context or program file, so the free function itself serves as the
            // sampler. The temporary TurbidSampler made from it lives until the call returns.
            return debug_turbid_samples(embree::run_native_sampling, request_dict, quality_name, seed_value, budget,
                                        candidate_limit);
        },
        scene, request, quality, seed, sample_budget, max_candidates);
    return m;
}

py::module_& bind_debug_turbid_samples_optix(py::module_& m, const char* name, const py::arg& context,
                                             const py::arg& scene, const py::arg& ptx_path, const py::arg& request,
                                             const py::arg& quality, const py::arg& seed,
                                             const py::arg_v& sample_budget, const py::arg_v& max_candidates) {
    m.def(
        name,
        [](const OptiXContext& optix_context, const SceneManager& /*scene*/, const std::string& path,
           const py::dict& request_dict, const std::string& quality_name, std::uint64_t seed_value,
           std::uint32_t budget, std::uint64_t candidate_limit) {
            // Captures the context and the path by reference, which holds because the sampler is
            // used and destroyed within this call; keeping it longer would leave both references
            // dangling.
            const turbid::TurbidSampler sampler = [&](const turbid::TurbidDomainDescriptor& descriptor) {
                // The OptiXContext argument selects the overload that takes its stream from the
                // context. The PTX is read in here, so a missing or differing file is reported
                // after the request has been parsed.
                return optix::run_native_sampling(optix_context, path, descriptor);
            };
            return debug_turbid_samples(sampler, request_dict, quality_name, seed_value, budget, candidate_limit);
        },
        context, scene, ptx_path, request, quality, seed, sample_budget, max_candidates);
    return m;
}

py::module_& bind_debug_turbid_samples_vulkan(py::module_& m, const char* name, const py::arg& context,
                                              const py::arg& scene, const py::arg& shader_path,
                                              const py::arg& request, const py::arg& quality, const py::arg& seed,
                                              const py::arg_v& sample_budget, const py::arg_v& max_candidates) {
    m.def(
        name,
        [](vulkan::VulkanContext& vulkan_context, const vulkan::VulkanSceneManager& /*scene*/,
           const std::string& path, const py::dict& request_dict, const std::string& quality_name,
           std::uint64_t seed_value, std::uint32_t budget, std::uint64_t candidate_limit) {
            // The context is a mutable reference here, where the OptiX binder takes a const one;
            // the by-reference capture keeps it mutable for the sampling call.
            const turbid::TurbidSampler sampler = [&](const turbid::TurbidDomainDescriptor& descriptor) {
                return vulkan::run_native_sampling(vulkan_context, path, descriptor);
            };
            return debug_turbid_samples(sampler, request_dict, quality_name, seed_value, budget, candidate_limit);
        },
        context, scene, shader_path, request, quality, seed, sample_budget, max_candidates);
    return m;
}

}  // namespace vorn
