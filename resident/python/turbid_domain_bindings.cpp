/*
 * Binds the Python entry points that preflight, build, extend and inspect turbid domains. The
 * Embree functions are thin lambdas that hand the scene, and where needed a shared backend
 * descriptor, to the turbid:: functions; the OptiX and Vulkan sets come from their own
 * registration functions. Embree entry points that take a mutable scene are wrapped in marks_busy,
 * while those that take a const scene are bound bare.
 */
#include "resident/python/turbid_domain_bindings.h"

#include <cstdint>
#include <string>

#include "embree/embree_scene_manager.h"
#include "module/python/busy_calls.h"
#include "module/python/owner_process_caster.h"
#include "resident/embree_turbid_sampling.h"
#include "resident/python/optix_turbid_bindings.h"
#include "resident/python/vulkan_turbid_bindings.h"
#include "turbid/python/turbid_domain_functions.h"

namespace py = pybind11;

namespace vorn {

namespace {

struct EmbreeTurbidBackend {
    using Scene = embree::EmbreeSceneManager;
    const char* backend_name = "embree";
    const char* executor = "embree.cpp.turbid_domain";
    const char* residency = "embree.cpp.host";
    // Hands back run_native_sampling as a callable without running it; sampling starts when the
    // receiver invokes it.
    turbid::TurbidSampler sampler() const { return embree::run_native_sampling; }
};

void register_embree_turbid_domain_functions(py::module_& m) {
    using Scene = embree::EmbreeSceneManager;
    // Static storage lets the captureless lambdas below name the descriptor. A plain local would
    // be gone by the time Python calls them.
    static const EmbreeTurbidBackend backend;
    // The body ignores the scene, but its type still makes pybind11 reject a call whose first
    // argument is not an Embree scene.
    m.def(
        "_preflight_turbid_sampling_embree",
        [](const Scene& /*scene*/, const py::dict& config) { return turbid::preflight_turbid_sampling(config); },
        py::arg("scene"), py::arg("config"));
    // Without py::arg names, Python callers must pass both arguments by position.
    m.def("_set_turbid_commit_failure_embree",
          marks_busy([](Scene& scene, std::string stage) { scene.set_turbid_commit_failure(std::move(stage)); }));
    m.def("_debug_turbid_residency_embree", [](const Scene& scene) { return turbid::debug_turbid_residency(scene); });
    m.def(
        "_build_turbid_domains_embree",
        marks_busy([](Scene& scene, const py::sequence& descriptions, const py::object& scene_relations) {
            return turbid::build_turbid_domains(backend, scene, descriptions, scene_relations);
        }),
        py::arg("scene"), py::arg("descriptions"), py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_embree",
        marks_busy([](Scene& scene, const py::dict& request, const py::dict& config) {
            return turbid::build_turbid_domain(backend, scene, request, config);
        }),
        py::arg("scene"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_embree",
        marks_busy([](Scene& scene, std::uint64_t domain_id, const py::dict& config) {
            return turbid::extend_turbid_samples(backend, scene, domain_id, config);
        }),
        py::arg("scene"), py::arg("domain_id"), py::arg("config"));
    m.def("_turbid_domain_revisions_embree", [](const Scene& scene, std::uint64_t domain_id) {
        return turbid::turbid_domain_revisions(backend, scene, domain_id);
    });
    m.def("_debug_turbid_domain_samples_embree", [](const Scene& scene, std::uint64_t domain_id) {
        return turbid::debug_turbid_domain_samples(scene, domain_id);
    });
    m.def("_debug_turbid_scene_relations_embree",
          [](const Scene& scene) { return turbid::debug_turbid_scene_relations(scene); });
}

}  // namespace

void register_turbid_domain_bindings(py::module_& m) {
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = py::int_(turbid::max_sample_budget);
    // Takes no arguments, so it can run without a scene of any backend.
    m.def("_test_turbid_domain_id_exhaustion", [] { return turbid::run_turbid_domain_id_exhaustion_test(); });
    register_embree_turbid_domain_functions(m);
    register_optix_turbid_domain_functions(m);
    register_vulkan_turbid_domain_functions(m);
}

}  // namespace vorn
