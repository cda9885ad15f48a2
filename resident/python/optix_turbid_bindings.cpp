// The OptiX instances of the GPU Turbid functions (resident_turbid_bindings.h). A scene manager exists
// only with a device, so without one these functions are reachable but cannot be called with a scene.
#include "resident/python/optix_turbid_bindings.h"

#include "module/python/owner_process_caster.h"
#include "optix/optix_context.h"
#include "optix/optix_scene_manager.h"
#include "resident/optix_turbid_residency.h"
#include "resident/optix_turbid_sampling.h"
#include "resident/python/resident_turbid_bindings.h"

namespace vorn {

namespace {

// Describes the OptiX backend to the shared registration templates, which take it as a type
// argument. Its members are all static, so no object of it is needed, and a member that an
// instantiated template uses but cannot find here stops the build.
struct OptixDevice {
    using Context = OptiXContext;
    using Manager = SceneManager;
    using Residency = optix::OptixTurbidResidency;
    // Appended to a stem to form the Python name: "_build_turbid_field" becomes
    // "_build_turbid_field_optix".
    static constexpr const char* suffix = "_optix";
    static constexpr const char* backend_name = "optix";
    static constexpr const char* domain_executor = "optix.cuda.turbid_domain";
    static constexpr const char* residency_name = "optix.cuda.device";
    static constexpr const char* state_executor = "optix.cuda.turbid_state";
    static constexpr const char* reduction_executor = "optix.cuda.turbid_state_reduction";
    static constexpr const char* weighted_executor = "optix.cuda.turbid_state_weighted_test";
    static constexpr const char* field_executor = "optix.cuda.turbid_field";
    static constexpr const char* lookup_executor = "optix.cuda.turbid_field_lookup";
    static constexpr const char* thermal_executor = "optix.cuda.turbid_thermal_source";
    static constexpr const char* sif_executor = "optix.cuda.turbid_sif_source";
    static constexpr bool device_topology = false;

    static Residency& residency(Manager& scene) { return optix::turbid_residency(scene); }
    // Called through the sampler that DomainBackend makes; the artifact is the path of the PTX
    // file.
    static turbid::TurbidSampleSet sample(Context& context, const std::string& artifact,
                                          const turbid::TurbidDomainDescriptor& descriptor) {
        return optix::run_native_sampling(context, artifact, descriptor);
    }
    // The reduction works on the two given vectors alone. The residency parameter stays because
    // StateBackend passes it to whichever Device it has.
    static turbid::TurbidMoments weighted_reduction(Residency& /*scene*/, const std::vector<float>& values,
                                                    const std::vector<float>& weights) {
        return optix::test_turbid_weighted_reduction(values, weights);
    }
};

}  // namespace

// The three registrars do not depend on one another, so a caller can place each group where it
// wants it in the module's registration order.
void register_optix_turbid_domain_functions(pybind11::module_& m) {
    resident_bindings::register_domain_functions<OptixDevice>(m);
}

void register_optix_turbid_state_functions(pybind11::module_& m) {
    resident_bindings::register_state_functions<OptixDevice>(m);
}

void register_optix_turbid_field_functions(pybind11::module_& m) {
    resident_bindings::register_field_functions<OptixDevice>(m);
}

}  // namespace vorn
