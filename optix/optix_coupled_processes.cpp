/*
 * Runs the dynamic photosynthesis and energy balance processes on an OptiX scene by handing the
 * shared coupled drivers a set of OptiX operations. An executor validates the request, checks it
 * against the scene, takes a restore guard, installs the emissivities, creates the device state
 * and then starts the driver. The driver works through OptixCoupledOperations, which leads to the
 * scene, the ray tracer and the device solver. The guard has to exist before the first scene
 * change and is told to keep the changes only after the driver returns, so an exception in between
 * rolls the scene back.
 */
#include "optix/optix_coupled_processes.h"

#include <cstdint>
#include <stdexcept>

#include "core/thermal_override_restore.h"
#include "optix/optix_scene_manager.h"

namespace vorn::optix {

namespace {

// The checks both executors make before the scene changes, after the request's validator.
void require_scene_match(const backend::SceneDescription& scene, bool scene_built, std::int32_t n_elements,
                         const char* process, const char* field) {
    // The count is checked before the built flag, so a request of the wrong size is refused for
    // its size even when the scene is also unbuilt.
    require_scene_element_count(process, n_elements, scene.n_primitives(), field);
    if (!scene_built) throw std::runtime_error("Scene not built. Call scene.build() first.");
}

// The validator has matched the emissivity length to n_elements.
void install_emissivities(backend::SceneDescription& scene, const ProcessView<float>& emissivity,
                          std::int32_t n_elements) {
    // Copies n_elements floats from the request's view into a new vector. The count must be
    // positive here: a negative one would turn into a huge unsigned offset, which is why both
    // executors refuse values below 1 first.
    scene.set_primitive_emissivities(
        std::vector<float>(emissivity.data, emissivity.data + static_cast<std::uint64_t>(n_elements)));
}

}  // namespace

// Copies the pass field by field into a request for Simulator::run_energy_balance.
EbRrtRequest energy_balance_pass_request(const backend::EnergyBalanceTransportPass& pass) {
    EbRrtRequest request;
    request.band_type = pass.band_type;
    request.n_samples = pass.n_samples;
    request.sun_irradiance = pass.sun_irradiance;
    request.sky_diffuse_radiance = pass.sky_diffuse_radiance;
    request.sky_lw_radiance = pass.sky_lw_radiance;
    request.sun_dir_x = pass.sun_dir_x;
    request.sun_dir_y = pass.sun_dir_y;
    request.sun_dir_z = pass.sun_dir_z;
    request.two_sided = pass.two_sided;
    // the drivers pass n_elements (an int32 count) albedos or none
    request.sw_albedos = pass.albedo.count > 0 ? pass.albedo.data : nullptr;
    // The count stays 0 next to a null pointer; the simulator uploads albedos only when the
    // pointer is set and the count is above 0.
    request.sw_albedo_count = static_cast<std::uint32_t>(pass.albedo.count);
    request.batch_report = interrupt_batch_report();  // the coupled loop's own Ctrl-C check, between launches
    return request;
}

// Writes through the scene description rather than to device memory, so the change falls under the
// same override that the executors' restore guard covers.
void OptixCoupledOperations::push_temperatures(const std::vector<float>& temperature) {
    scene.set_primitive_temperatures(temperature);
}

// Dereferences `workspace`, so it may be called only when the operations were made with one, as
// the dynamic photosynthesis executor does; the energy balance executor leaves it null.
PhysiologyResult OptixCoupledOperations::run_physiology(const PhysiologyRequest& request) {
    PhysiologyResult result;
    run_coupled_physiology_solver(*workspace, result, request);
    return result;
}

// Forwards to the driver of the same name in namespace backend. The qualification keeps this from
// calling itself, and the parameter named `backend` does not get in the way, since a name before
// :: is looked up only among namespaces and types.
PhotosynthesisDynamicResult& run_dynamic_photosynthesis_coupled(PhotosynthesisDynamicResult& result,
                                                                const PhotosynthesisDynamicRequest& request,
                                                                OptixCoupledOperations& operations,
                                                                NativeBackend backend, const std::string& executor) {
    return backend::run_dynamic_photosynthesis_coupled(result, request, operations, backend, executor);
}

EnergyBalanceProcessResult& run_energy_balance_process_coupled(EnergyBalanceProcessResult& result,
                                                               const EnergyBalanceProcessRequest& request,
                                                               OptixCoupledOperations& operations,
                                                               NativeBackend backend, const std::string& executor) {
    return backend::run_energy_balance_process_coupled(result, request, operations, backend, executor);
}

// Unpacks the scene manager and calls the overload that takes a description and a built flag. The
// flag is read once, here, before any check.
PhotosynthesisDynamicResult& execute_photosynthesis_process_dynamic(const EnergyBalanceTracer& tracer,
                                                                    SceneManager& scene,
                                                                    PhotosynthesisDynamicResult& result,
                                                                    const PhotosynthesisDynamicRequest& request) {
    return execute_photosynthesis_process_dynamic(tracer, scene.description(), scene.is_built(), result, request);
}

EnergyBalanceProcessResult& execute_energy_balance_process(const EnergyBalanceTracer& tracer, SceneManager& scene,
                                                           EnergyBalanceProcessResult& result,
                                                           const EnergyBalanceProcessRequest& request) {
    return execute_energy_balance_process(tracer, scene.description(), scene.is_built(), result, request);
}

PhotosynthesisDynamicResult& execute_photosynthesis_process_dynamic(const EnergyBalanceTracer& tracer,
                                                                    backend::SceneDescription& scene,
                                                                    bool scene_built,
                                                                    PhotosynthesisDynamicResult& result,
                                                                    const PhotosynthesisDynamicRequest& request) {
    validate_dynamic_photosynthesis_request(request);
    // Comes before the emissivity copy and the workspace allocation, both of which use the count
    // as an unsigned size.
    if (request.n_elements <= 0) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    require_scene_match(scene, scene_built, request.n_elements, "dynamic photosynthesis",
                        "\"active\" (and every element array)");
    // Must come before install_emissivities, or the guard would take the new emissivities for the
    // ones to put back.
    backend::ThermalOverrideRestore restore(scene);
    install_emissivities(scene, request.emissivity, request.n_elements);
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    // Created after the guard, so a failed device allocation also restores the scene. The element
    // count and the APAR extent are the same here.
    PhysiologyWorkspace workspace(n, n);
    // The operations only borrow the scene, tracer and workspace, which all outlive the driver
    // call. The energy balance device is null because this process has no fixed-energy step.
    OptixCoupledOperations operations{scene, tracer, &workspace, nullptr};
    run_dynamic_photosynthesis_coupled(result, request, operations, NativeBackend::optix,
                                       "optix.cuda.photosynthesis_process_dynamic");
    // An exception from the driver passes over this line, which leaves the guard to undo the
    // emissivities and temperatures.
    restore.keep_changes_of(request.active);
    return result;
}

EnergyBalanceProcessResult& execute_energy_balance_process(const EnergyBalanceTracer& tracer,
                                                           backend::SceneDescription& scene, bool scene_built,
                                                           EnergyBalanceProcessResult& result,
                                                           const EnergyBalanceProcessRequest& request) {
    validate_energy_balance_request(request);
    if (request.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    require_scene_match(scene, scene_built, request.n_elements, "energy balance", "\"primitive_material_ids\"");
    backend::ThermalOverrideRestore restore(scene);
    install_emissivities(scene, request.emissivity, request.n_elements);
    // Declared after the guard and so destroyed before it: on a failure the device state is
    // released first and the scene is restored last.
    FixedEnergyDevice device(request);
    // Here the workspace is the null one, so run_physiology must not be called through these
    // operations.
    OptixCoupledOperations operations{scene, tracer, nullptr, &device};
    run_energy_balance_process_coupled(result, request, operations, NativeBackend::optix,
                                       "optix.cuda.energy_balance_process");
    // Reached only after the driver has returned, as in the photosynthesis executor.
    restore.keep_changes_of(request.active);
    return result;
}

}  // namespace vorn::optix
