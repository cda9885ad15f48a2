// The Vulkan twins of the private Turbid domain and state functions: the bodies shared by every backend
// (turbid/python/*_functions.h) over small Vulkan policies. The scene of those bodies is the scene
// manager's Turbid residency; domain builds draw their samples with the caller's sampling shader.
#include "resident/python/vulkan_turbid_bindings.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resident/vulkan_turbid_residency.h"
#include "resident/vulkan_turbid_sampling.h"
#include "turbid/python/turbid_domain_functions.h"
#include "turbid/python/turbid_field_functions.h"
#include "turbid/python/turbid_state_functions.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"

namespace py = pybind11;

namespace vorn {

namespace {

using vulkan::VulkanContext;
using vulkan::VulkanSceneManager;
using vulkan::turbid_residency;

struct VulkanTurbidBackend {
    using Scene = vulkan::VulkanTurbidResidency;
    const char* backend_name = "vulkan";
    const char* executor = "vulkan.slang.turbid_domain";
    const char* residency = "vulkan.buffer.device_resident";
    VulkanContext* context = nullptr;  // the sampler's device, given by the caller
    std::string artifact;              // the sampling shader's SPIR-V file, used as given

    turbid::TurbidSampler sampler() const {
        return [context = context, artifact = artifact](const turbid::TurbidDomainDescriptor& descriptor) {
            return vulkan::run_native_sampling(*context, artifact, descriptor);
        };
    }
};

// States live on the device: aggregates and sample values come from the resident tables.
struct VulkanTurbidStateBackend {
    using Scene = vulkan::VulkanTurbidResidency;
    const char* backend_name = "vulkan";
    const char* state_executor = "vulkan.slang.turbid_state";
    const char* reduction_executor = "vulkan.slang.turbid_state_reduction";
    const char* weighted_executor = "vulkan.slang.turbid_state_weighted_test";

    std::vector<turbid::TurbidGroupAggregate> aggregate(Scene& scene, const turbid::TurbidStateToken& token,
                                                        const std::vector<turbid::TurbidStateField>& fields) const {
        std::vector<std::uint8_t> ids;
        ids.reserve(fields.size());
        for (const turbid::TurbidStateField field : fields) ids.push_back(static_cast<std::uint8_t>(field));
        return scene.reduce_resident_turbid_state(token, ids);
    }
    turbid::TurbidSampleValues sample_values(Scene& scene, const turbid::TurbidStateToken& token,
                                             const std::vector<std::uint64_t>& positions,
                                             const std::vector<turbid::TurbidStateField>& fields) const {
        return scene.tables().download_state_samples(token, positions, fields);
    }
    turbid::TurbidMoments weighted_reduction(Scene& scene, const std::vector<float>& values,
                                             const std::vector<float>& weights) const {
        return scene.test_turbid_weighted_reduction(values, weights);
    }
};

// Fields are assembled on the device at the commit; lookups, root sums and spectra read the device.
struct VulkanTurbidFieldBackend {
    using Scene = vulkan::VulkanTurbidResidency;
    const char* backend_name = "vulkan";
    const char* field_executor = "vulkan.slang.turbid_field";
    const char* lookup_executor = "vulkan.slang.turbid_field_lookup";
    const char* thermal_executor = "vulkan.slang.turbid_thermal_source";
    const char* sif_executor = "vulkan.slang.turbid_sif_source";
    bool device_topology = true;

    turbid::TurbidFieldLookupResult lookup(Scene& scene, const turbid::TurbidFieldToken& token, const float point[3],
                                           const float normal[3], turbid::TurbidFieldChannel channel,
                                           const std::optional<turbid::TurbidFieldOwnerSelector>& selector) const {
        return scene.lookup_resident_field(token, point, normal, channel, selector);
    }
    double integrated_source(const Scene& scene, const turbid::TurbidField& field) const {
        return scene.tables().resident_field_integrated_source(field.token());
    }
    void spectral_source(const Scene& scene, const turbid::TurbidField& field, std::vector<float>& front,
                         std::vector<float>& back) const {
        auto sources = scene.tables().download_field_spectral_source(field.token());
        front = std::move(sources.first);
        back = std::move(sources.second);
    }
};

}  // namespace

void register_vulkan_turbid_domain_functions(py::module_& m) {
    const auto backend_for = [](VulkanContext& context, std::string artifact) {
        return VulkanTurbidBackend{.context = &context, .artifact = std::move(artifact)};
    };
    m.def(
        "_preflight_turbid_sampling_vulkan",
        [](const VulkanSceneManager& /*scene*/, const py::dict& config) {
            return turbid::preflight_turbid_sampling(config);
        },
        py::arg("scene"), py::arg("config"));
    m.def("_set_turbid_commit_failure_vulkan", [](VulkanSceneManager& scene, std::string stage) {
        turbid_residency(scene).set_turbid_commit_failure(std::move(stage));
    });
    m.def("_debug_turbid_residency_vulkan",
          [](VulkanSceneManager& scene) { return turbid::debug_turbid_residency(turbid_residency(scene)); });
    m.def(
        "_build_turbid_domains_vulkan",
        [backend_for](VulkanContext& context, VulkanSceneManager& scene, std::string artifact,
                      const py::sequence& descriptions, const py::object& scene_relations) {
            return turbid::build_turbid_domains(backend_for(context, std::move(artifact)), turbid_residency(scene),
                                                descriptions, scene_relations);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_vulkan",
        [backend_for](VulkanContext& context, VulkanSceneManager& scene, std::string artifact, const py::dict& request,
                      const py::dict& config) {
            return turbid::build_turbid_domain(backend_for(context, std::move(artifact)), turbid_residency(scene),
                                               request, config);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_vulkan",
        [backend_for](VulkanContext& context, VulkanSceneManager& scene, std::string artifact,
                      std::uint64_t domain_id, const py::dict& config) {
            return turbid::extend_turbid_samples(backend_for(context, std::move(artifact)), turbid_residency(scene),
                                                 domain_id, config);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    m.def("_turbid_domain_revisions_vulkan", [](VulkanSceneManager& scene, std::uint64_t domain_id) {
        return turbid::turbid_domain_revisions(VulkanTurbidBackend{}, turbid_residency(scene), domain_id);
    });
    m.def("_debug_turbid_domain_samples_vulkan", [](VulkanSceneManager& scene, std::uint64_t domain_id) {
        return turbid::debug_turbid_domain_samples(turbid_residency(scene), domain_id);
    });
    m.def("_debug_turbid_scene_relations_vulkan", [](VulkanSceneManager& scene) {
        return turbid::debug_turbid_scene_relations(turbid_residency(scene));
    });
}

void register_vulkan_turbid_state_functions(py::module_& m) {
    static const VulkanTurbidStateBackend backend;
    m.def("_build_turbid_state_vulkan", [](VulkanSceneManager& scene, std::uint64_t domain_id, const py::dict& state) {
        return turbid::build_turbid_state(backend, turbid_residency(scene), domain_id, state);
    });
    m.def("_aggregate_turbid_state_vulkan",
          [](VulkanSceneManager& scene, const py::dict& token, const py::sequence& fields,
             const std::string& diagnostics, const py::object& sample_ids) {
              return turbid::aggregate_turbid_state(backend, turbid_residency(scene), token, fields, diagnostics,
                                                    sample_ids);
          });
    m.def("_debug_turbid_state_residency_vulkan", [](VulkanSceneManager& scene) {
        return turbid::turbid_state_residency_to_dict(turbid_residency(scene).turbid_state_residency());
    });
    m.def("_test_turbid_weighted_reduction_vulkan",
          [](VulkanSceneManager& scene, const std::vector<float>& values, const std::vector<float>& weights) {
              return turbid::run_weighted_reduction_test(backend, turbid_residency(scene), values, weights);
          });
}

}  // namespace vorn

namespace vorn {

void register_vulkan_turbid_field_functions(py::module_& m) {
    using turbid::FloatArray;
    static const VulkanTurbidFieldBackend backend;
    m.def("_build_turbid_field_vulkan", [](VulkanSceneManager& scene, const py::dict& state_token,
                                           const py::dict& channels, std::uint64_t memory_budget) {
        return turbid::build_turbid_field(backend, turbid_residency(scene), state_token, channels, memory_budget);
    });
    m.def(
        "_lookup_turbid_field_vulkan",
        [](VulkanSceneManager& manager, const py::dict& token, const FloatArray& positions, const FloatArray& normals,
           const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
           const py::object& resolved_alias_medium_ids) {
            return turbid::lookup_turbid_field(backend, turbid_residency(manager), token, positions, normals, kind,
                                               owner_ids, medium_ids, resolved_alias_medium_ids);
        },
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none());
    m.def("_debug_turbid_field_vulkan", [](VulkanSceneManager& scene, const py::dict& token) {
        return turbid::debug_turbid_field(backend, turbid_residency(scene), token);
    });
    m.def("_debug_turbid_field_residency_vulkan", [](VulkanSceneManager& scene) {
        return turbid::turbid_field_residency_to_dict(turbid_residency(scene).turbid_field_residency());
    });
    m.def("_build_turbid_thermal_source_vulkan",
          [](VulkanSceneManager& scene, const py::dict& state_token, const FloatArray& wavelengths,
             const FloatArray& emissivity, std::uint64_t memory_budget) {
              return turbid::build_turbid_thermal_source(backend, turbid_residency(scene), state_token, wavelengths,
                                                         emissivity, memory_budget);
          });
    m.def("_build_turbid_sif_source_vulkan",
          [](VulkanSceneManager& scene, const py::dict& state_token, const FloatArray& emission,
             const FloatArray& excitation, const FloatArray& forward, const FloatArray& backward,
             std::uint64_t memory_budget) {
              return turbid::build_turbid_sif_source(backend, turbid_residency(scene), state_token, emission,
                                                     excitation, forward, backward, memory_budget);
          });
}

}  // namespace vorn
