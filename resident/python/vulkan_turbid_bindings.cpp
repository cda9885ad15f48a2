// The Vulkan instances of the GPU Turbid functions (resident_turbid_bindings.h).
#include "resident/python/vulkan_turbid_bindings.h"

#include "module/python/owner_process_caster.h"
#include "resident/python/resident_turbid_bindings.h"
#include "resident/vulkan_turbid_residency.h"
#include "resident/vulkan_turbid_sampling.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn {

namespace {

// Describes the Vulkan backend to the templates of resident_turbid_bindings.h. Everything in it is
// a type or static, so the templates take it as a type argument and need no instance. A member
// renamed here must be renamed in the templates that use it, and in the other device types given
// to them.
struct VulkanDevice {
    using Context = vulkan::VulkanContext;
    using Manager = vulkan::VulkanSceneManager;
    using Residency = vulkan::VulkanTurbidResidency;
    // The ending of this backend's Python names, as in _build_turbid_state_vulkan.
    static constexpr const char* suffix = "_vulkan";
    static constexpr const char* backend_name = "vulkan";
    static constexpr const char* domain_executor = "vulkan.slang.turbid_domain";
    static constexpr const char* residency_name = "vulkan.buffer.device_resident";
    static constexpr const char* state_executor = "vulkan.slang.turbid_state";
    static constexpr const char* reduction_executor = "vulkan.slang.turbid_state_reduction";
    static constexpr const char* weighted_executor = "vulkan.slang.turbid_state_weighted_test";
    static constexpr const char* field_executor = "vulkan.slang.turbid_field";
    static constexpr const char* lookup_executor = "vulkan.slang.turbid_field_lookup";
    static constexpr const char* thermal_executor = "vulkan.slang.turbid_thermal_source";
    static constexpr const char* sif_executor = "vulkan.slang.turbid_sif_source";
    // Being constexpr, it can select a template branch at compile time.
    static constexpr bool device_topology = true;

    // Returns a reference, so callers work on the residency itself and not on a copy.
    static Residency& residency(Manager& scene) { return vulkan::turbid_residency(scene); }
    static turbid::TurbidSampleSet sample(Context& context, const std::string& artifact,
                                          const turbid::TurbidDomainDescriptor& descriptor) {
        // Sampling needs only the context, the artifact and the descriptor; no scene manager or
        // residency takes part.
        return vulkan::run_native_sampling(context, artifact, descriptor);
    }
    static turbid::TurbidMoments weighted_reduction(Residency& scene, const std::vector<float>& values,
                                                    const std::vector<float>& weights) {
        // The parameter named scene is the residency here, and it runs the reduction itself, where
        // the CPU backend calls a free function.
        return scene.test_turbid_weighted_reduction(values, weights);
    }
};

}  // namespace

void register_vulkan_turbid_domain_functions(pybind11::module_& m) {
    resident_bindings::register_domain_functions<VulkanDevice>(m);
}

void register_vulkan_turbid_state_functions(pybind11::module_& m) {
    resident_bindings::register_state_functions<VulkanDevice>(m);
}

void register_vulkan_turbid_field_functions(pybind11::module_& m) {
    resident_bindings::register_field_functions<VulkanDevice>(m);
}

}  // namespace vorn
