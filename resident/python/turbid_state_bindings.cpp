/*
 * Exposes the Turbid state functions to Python. The CPU versions are built from a small struct
 * that is handed, with the scene, to the shared functions of turbid_state_functions.h for
 * building, aggregating and the weighted test. The struct holds only names: states and domains are
 * read from the scene passed in with each call. The OptiX and Vulkan sets are added to the same
 * module by their own register functions.
 */
#include "resident/python/turbid_state_bindings.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "embree/embree_scene_manager.h"
#include "module/python/busy_calls.h"
#include "module/python/owner_process_caster.h"
#include "resident/python/optix_turbid_bindings.h"
#include "resident/python/vulkan_turbid_bindings.h"
#include "turbid/python/turbid_state_functions.h"

namespace py = pybind11;

namespace vorn {

namespace {

// The CPU backend keeps its states on the host and reduces them there.
struct EmbreeTurbidStateBackend {
    using Scene = embree::EmbreeSceneManager;
    const char* backend_name = "embree";
    const char* state_executor = "embree.cpp.turbid_state";
    const char* reduction_executor = "embree.cpp.turbid_state_reduction";
    const char* weighted_executor = "embree.cpp.turbid_state_weighted_test";

    std::vector<turbid::TurbidGroupAggregate> aggregate(const Scene& scene, const turbid::TurbidStateToken& token,
                                                        const std::vector<turbid::TurbidStateField>& fields) const {
        // The states and the domains come from two separate accessors of the scene, so the domains
        // go in beside the token.
        return scene.turbid_states().aggregate(token, scene.turbid_domains(), fields);
    }
    turbid::TurbidSampleValues sample_values(const Scene& scene, const turbid::TurbidStateToken& token,
                                             const std::vector<std::uint64_t>& indices,
                                             const std::vector<turbid::TurbidStateField>& fields) const {
        // Resolves the token to one state first, then gathers the values at `indices` from that
        // state alone.
        return scene.turbid_states().resolve(token, scene.turbid_domains()).gather_sample_values(indices, fields);
    }
    // The values arrive as host vectors, so the scene is not read; its place in the signature
    // matches the two methods above.
    turbid::TurbidMoments weighted_reduction(const Scene& /*scene*/, const std::vector<float>& values,
                                             const std::vector<float>& weights) const {
        return turbid::weighted_reduction(values, weights);
    }
};

void register_embree_turbid_state_functions(py::module_& m) {
    using Scene = embree::EmbreeSceneManager;
    // Static storage lets the lambdas below use it without a capture and keeps it alive after this
    // function returns, when Python calls them.
    static const EmbreeTurbidStateBackend backend;
    m.def("_build_turbid_state_embree", marks_busy([](Scene& scene, std::uint64_t domain_id, const py::dict& state) {
        return turbid::build_turbid_state(backend, scene, domain_id, state);
    }));
    m.def("_aggregate_turbid_state_embree",
          marks_busy([](Scene& scene, const py::dict& token, const py::sequence& fields, const std::string& diagnostics,
                        const py::object& sample_ids) {
              return turbid::aggregate_turbid_state(backend, scene, token, fields, diagnostics, sample_ids);
          }));
    // Unlike its three neighbours this one is not wrapped in marks_busy; it takes the scene as
    // const and converts its residency report to a dict.
    m.def("_debug_turbid_state_residency_embree",
          [](const Scene& scene) { return turbid::turbid_state_residency_to_dict(scene.turbid_state_residency()); });
    m.def("_test_turbid_weighted_reduction_embree",
          marks_busy([](Scene& scene, const std::vector<float>& values, const std::vector<float>& weights) {
              return turbid::run_weighted_reduction_test(backend, scene, values, weights);
          }));
}

}  // namespace

void register_turbid_state_bindings(py::module_& m) {
    register_embree_turbid_state_functions(m);
    register_optix_turbid_state_functions(m);
    register_vulkan_turbid_state_functions(m);
}

}  // namespace vorn
