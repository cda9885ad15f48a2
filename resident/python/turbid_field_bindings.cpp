/*
 * Binds the Python functions that build, look up and inspect turbid fields and that build thermal
 * and SIF sources. The Embree lambdas forward to shared turbid:: functions, which receive a
 * backend object carrying executor names and the host implementations of lookup, integrated source
 * and spectra. Building and lookup run under marks_busy on a mutable scene; the two debug
 * functions take a const scene and are not wrapped. The OptiX and Vulkan versions are registered
 * through their own functions after the Embree ones.
 */
#include "resident/python/turbid_field_bindings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "embree/embree_scene_manager.h"
#include "module/python/busy_calls.h"
#include "module/python/owner_process_caster.h"
#include "resident/python/optix_turbid_bindings.h"
#include "resident/python/vulkan_turbid_bindings.h"
#include "turbid/python/turbid_field_functions.h"

namespace py = pybind11;

namespace vorn {

namespace {

// The CPU backend holds its fields on the host: lookups, root sums and spectra come from the host record.
struct EmbreeTurbidFieldBackend {
    using Scene = embree::EmbreeSceneManager;
    const char* backend_name = "embree";
    const char* field_executor = "embree.cpp.turbid_field";
    const char* lookup_executor = "embree.cpp.turbid_field_lookup";
    const char* thermal_executor = "embree.cpp.turbid_thermal_source";
    const char* sif_executor = "embree.cpp.turbid_sif_source";
    bool device_topology = false;

    // Returns one result per query in query order, so callers can match them by index; an empty
    // query list gives an empty result. The channel is shared by the whole batch, while point,
    // normal and selector vary per query. The token goes in again with the domain and state stores
    // on each lookup.
    std::vector<turbid::TurbidFieldLookupResult> lookup(const Scene& scene, const turbid::TurbidFieldToken& token,
                                                        const std::vector<turbid::TurbidFieldPointQuery>& queries,
                                                        turbid::TurbidFieldChannel channel) const {
        std::vector<turbid::TurbidFieldLookupResult> results;
        results.reserve(queries.size());
        for (const turbid::TurbidFieldPointQuery& q : queries) {
            results.push_back(scene.turbid_fields().lookup(token, scene.turbid_domains(), scene.turbid_states(),
                                                           q.point, q.normal, channel, q.selector));
        }
        return results;
    }
    // The sum is already stored in the field record, so nothing is recomputed and the scene stays
    // unused.
    double integrated_source(const Scene& /*scene*/, const turbid::TurbidField& field) const {
        return field.integrated_source;
    }
    // Assignment replaces whatever the two output vectors held, so callers need not clear or size
    // them first.
    void spectral_source(const Scene& /*scene*/, const turbid::TurbidField& field, std::vector<float>& front,
                         std::vector<float>& back) const {
        front = field.spectral_source_front;
        back = field.spectral_source_back;
    }
};

void register_embree_turbid_field_functions(py::module_& m) {
    using Scene = embree::EmbreeSceneManager;
    using turbid::FloatArray;
    // Static so that the captureless lambdas can use it for as long as the module keeps them.
    static const EmbreeTurbidFieldBackend backend;
    m.def("_build_turbid_field_embree",
          marks_busy([](Scene& scene, const py::dict& state_token, const py::dict& channels,
                        std::uint64_t memory_budget) {
              return turbid::build_turbid_field(backend, scene, state_token, channels, memory_budget);
          }));
    // The scene's keyword is "manager" here, and renaming it would break keyword callers. The
    // three id arguments default to None and may be omitted.
    m.def(
        "_lookup_turbid_field_embree",
        marks_busy([](Scene& manager, const py::dict& token, const FloatArray& positions, const FloatArray& normals,
                      const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
                      const py::object& resolved_alias_medium_ids) {
            return turbid::lookup_turbid_field(backend, manager, token, positions, normals, kind, owner_ids,
                                               medium_ids, resolved_alias_medium_ids);
        }),
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none());
    m.def("_debug_turbid_field_embree", [](const Scene& scene, const py::dict& token) {
        return turbid::debug_turbid_field(backend, scene, token);
    });
    m.def("_debug_turbid_field_residency_embree",
          [](const Scene& scene) { return turbid::turbid_field_residency_to_dict(scene.turbid_field_residency()); });
    m.def("_build_turbid_thermal_source_embree",
          marks_busy([](Scene& scene, const py::dict& state_token, const FloatArray& wavelengths,
                        const FloatArray& emissivity, std::uint64_t memory_budget) {
              return turbid::build_turbid_thermal_source(backend, scene, state_token, wavelengths, emissivity,
                                                         memory_budget);
          }));
    // The four arrays share one type and have no keyword names, so only their position tells them
    // apart. Keep the order emission, excitation, forward, backward in step with the call below.
    m.def("_build_turbid_sif_source_embree",
          marks_busy([](Scene& scene, const py::dict& state_token, const FloatArray& emission,
                        const FloatArray& excitation, const FloatArray& forward, const FloatArray& backward,
                        std::uint64_t memory_budget) {
              return turbid::build_turbid_sif_source(backend, scene, state_token, emission, excitation, forward,
                                                     backward, memory_budget);
          }));
}

}  // namespace

void register_turbid_field_bindings(py::module_& m) {
    register_embree_turbid_field_functions(m);
    register_optix_turbid_field_functions(m);
    register_vulkan_turbid_field_functions(m);
}

}  // namespace vorn
