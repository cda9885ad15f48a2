/*
 * Runs the coupled leaf processes on Vulkan by giving the generic drivers a set of operations to
 * call. An executor checks its request, puts the emissivities into the scene description, builds
 * the GPU state of its own process and hands it to the driver inside a VulkanCoupledOperations.
 * The driver's temperatures go into the same scene description, where the next transport picks
 * them up. ThermalOverrideRestore has to exist before the first scene setter runs, and its keep
 * call comes last, after the driver has returned.
 */
#include "vulkan/vulkan_coupled_processes.h"

#include <stdexcept>
#include <utility>

#include "core/thermal_override_restore.h"
#include "vulkan/energy_balance_process_bindings.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/process_resources.h"
#include "vulkan/physiology_solver.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/physiology_bindings.h"

namespace vorn::vulkan {

namespace {

// 20 bytes at offset 0 of the compute stage.
struct EnergyBalanceProcessPushConstants {
    // The struct reaches the shader as raw bytes through push_bytes, so field order and width are
    // the layout. The assertion below compares the total size only; two swapped four-byte fields
    // would still pass it.
    std::int32_t n_elements;
    std::int32_t max_iterations;  // Newton steps; 0 evaluates the fluxes at the given temperatures
    float tolerance;
    float air_temperature;
    float vapor_pressure;
};
static_assert(sizeof(EnergyBalanceProcessPushConstants) ==
              workflow_push_constant_bytes(WorkflowPipeline::energy_balance_process));

JobLabels energy_balance_process_labels() {
    JobLabels labels("energy balance process");
    labels.oversized = "Vulkan energy balance process buffers exceeds the device's storage-buffer range";
    return labels;
}

// The active flags as 0 or 1 words.
std::vector<std::uint32_t> active_words(const EnergyBalanceProcessRequest& request) {
    // Any non-zero byte counts as active: flags 0, 1 and 255 go up as 0, 1 and 1. A negative
    // n_elements would turn into a huge count in the cast, so the executor's range check has to
    // come before the device object is built.
    std::vector<std::uint32_t> words = widen_bytes(request.active.data, static_cast<std::uint64_t>(request.n_elements));
    for (std::uint32_t& word : words) word = word != 0 ? 1u : 0u;
    return words;
}

// Four bytes an element: the size of each zero row of the step.
std::uint64_t element_bytes(const EnergyBalanceProcessRequest& request) {
    // The cast comes before the product, which is therefore formed in 64 bits: 600,000,000
    // elements give 2,400,000,000 bytes, more than a signed 32-bit integer holds.
    return 4 * static_cast<std::uint64_t>(request.n_elements);
}

// Both executors call this ahead of their first scene setter, so a refusal leaves temperatures and
// emissivities untouched.
void require_built(const VulkanSceneManager& scene) {
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Vulkan: build the scene before energy-balance transport"));
}

}  // namespace

TracedRadiation run_coupled_transport(VulkanSceneManager& scene, const backend::EnergyBalanceTransportPass& pass) {
    // The transport takes a vector, so the view is copied. A view with count 0 becomes an empty
    // vector, which the transport reads as zero albedo everywhere.
    const std::vector<float> albedo(pass.albedo.data, pass.albedo.data + pass.albedo.count);
    auto [top, bottom] =
        scene.run_energy_balance_gpu(pass.band_type, pass.n_samples, pass.sun_irradiance, pass.sky_diffuse_radiance,
                                     pass.sky_lw_radiance, pass.sun_dir_x, pass.sun_dir_y, pass.sun_dir_z,
                                     pass.two_sided, albedo, interrupt_batch_report());
    return {std::move(top), std::move(bottom)};
}

// Only references to the scene and the request are kept, so both must outlive this object. Inputs
// that change after construction start as zero rows and are filled by solve_step; the flags and
// coefficients are uploaded once, here, and later changes to the request's arrays would not reach
// the device.
EnergyBalanceProcessDevice::EnergyBalanceProcessDevice(VulkanSceneManager& scene,
                                                       const EnergyBalanceProcessRequest& request)
    : scene_(scene),
      request_(request),
      job_(scene.context(), scene.workflow_pipeline(WorkflowPipeline::energy_balance_process, kEnergyBalanceProcessBindings),
           energy_balance_process_labels(),
           {upload(energy_balance_process_binding("ActiveFlags"), active_words(request)),
            zeros(energy_balance_process_binding("Temperature"), element_bytes(request)),
            zeros(energy_balance_process_binding("AbsorbedShortwave"), element_bytes(request)),
            zeros(energy_balance_process_binding("AbsorbedLongwave"), element_bytes(request)),
            upload_view(energy_balance_process_binding("Emissivity"), request.emissivity),
            upload_view(energy_balance_process_binding("Sidedness"), request.sidedness),
            upload_view(energy_balance_process_binding("SensibleDerivative"), request.sensible_derivative),
            upload_view(energy_balance_process_binding("LatentCoefficient"), request.latent_coefficient),
            upload_view(energy_balance_process_binding("GroundHeat"), request.ground_heat),
            zeros(energy_balance_process_binding("TemperatureOut"), element_bytes(request)),
            zeros(energy_balance_process_binding("NetRadiationOut"), element_bytes(request)),
            zeros(energy_balance_process_binding("SensibleHeatOut"), element_bytes(request)),
            zeros(energy_balance_process_binding("LatentHeatOut"), element_bytes(request)),
            zeros(energy_balance_process_binding("EmittedLongwaveOut"), element_bytes(request)),
            zeros(energy_balance_process_binding("ConvergedOut"), element_bytes(request))}) {}

backend::EnergyBalanceStep EnergyBalanceProcessDevice::solve_step(const std::vector<float>& temperature,
                                                                  const std::vector<float>& absorbed_shortwave,
                                                                  const std::vector<float>& absorbed_longwave,
                                                                  bool iterating) {
    if (request_.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const auto n = static_cast<std::uint64_t>(request_.n_elements);
    // The uploads below read 4 * n bytes from each pointer, so a shorter vector would be read past
    // its end. The shortwave length is checked on every step, even on those that no longer upload
    // it.
    if (temperature.size() != n || absorbed_shortwave.size() != n || absorbed_longwave.size() != n)
        throw std::invalid_argument("energy balance step arrays must hold n_elements values");
    job_.owned(energy_balance_process_binding("Temperature")).upload(temperature.data(), 4 * n);
    // The first step's shortwave stays on the device for the life of this object; values passed on
    // later steps are ignored. Solving with another shortwave takes a new
    // EnergyBalanceProcessDevice.
    if (!shortwave_uploaded_) {
        job_.owned(energy_balance_process_binding("AbsorbedShortwave")).upload(absorbed_shortwave.data(), 4 * n);
        shortwave_uploaded_ = true;
    }
    job_.owned(energy_balance_process_binding("AbsorbedLongwave")).upload(absorbed_longwave.data(), 4 * n);

    // Zero iterations select the flux evaluation, so both modes share one pipeline and one binding
    // table and differ in this constant alone.
    const EnergyBalanceProcessPushConstants push{request_.n_elements, iterating ? request_.newton_max_iterations : 0,
                                                 request_.newton_tolerance, request_.air_temperature,
                                                 request_.vapor_pressure};
    // The outputs are read by the CPU right after this, hence the barrier towards the host rather
    // than towards another dispatch.
    job_.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_host);

    backend::EnergyBalanceStep step;
    step.temperature = job_.read<float>(energy_balance_process_binding("TemperatureOut"), n);
    // While iterating, the four flux vectors stay empty, which saves their readback on each Newton
    // step. A caller that needs fluxes makes a further call with iterating false at the
    // temperatures it settled on.
    if (!iterating) {
        step.net_radiation = job_.read<float>(energy_balance_process_binding("NetRadiationOut"), n);
        step.sensible_heat = job_.read<float>(energy_balance_process_binding("SensibleHeatOut"), n);
        step.latent_heat = job_.read<float>(energy_balance_process_binding("LatentHeatOut"), n);
        step.emitted_longwave = job_.read<float>(energy_balance_process_binding("EmittedLongwaveOut"), n);
    }
    step.converged = download_flags(job_.buffer(energy_balance_process_binding("ConvergedOut")), n);
    return step;
}

void VulkanCoupledOperations::push_temperatures(const std::vector<float>& temperature) {
    // This changes the host-side description only. The next run_coupled_transport binds no
    // resident buffers, so it uploads these values to the temperature slot itself.
    scene.description().set_primitive_temperatures(temperature);
}

TracedRadiation VulkanCoupledOperations::trace_energy_balance(const backend::EnergyBalanceTransportPass& pass) {
    return run_coupled_transport(scene, pass);
}

backend::EnergyBalanceStep VulkanCoupledOperations::solve_energy_balance_step(
    const std::vector<float>& temperature, const std::vector<float>& absorbed_shortwave,
    const std::vector<float>& absorbed_longwave, bool iterating) {
    // Needs the energy_balance pointer, which execute_photosynthesis_process_dynamic leaves null;
    // this operation belongs to the energy-balance driver.
    return energy_balance->solve_step(temperature, absorbed_shortwave, absorbed_longwave, iterating);
}

PhysiologyResult VulkanCoupledOperations::run_physiology(const PhysiologyRequest& request) {
    PhysiologyResult result;
    // Needs the workspace pointer, which is null in the energy-balance executor. The workspace is
    // reused from call to call within one process run, so its setup is paid for once.
    run_coupled_physiology_solver(*workspace, result, request);
    return result;
}

PhotosynthesisDynamicResult& run_dynamic_photosynthesis_coupled(PhotosynthesisDynamicResult& result,
                                                                const PhotosynthesisDynamicRequest& request,
                                                                VulkanCoupledOperations& operations,
                                                                NativeBackend backend, const std::string& executor) {
    // The backend:: qualifier selects the generic driver; this function carries the same name.
    return backend::run_dynamic_photosynthesis_coupled(result, request, operations, backend, executor);
}

EnergyBalanceProcessResult& run_energy_balance_process_coupled(EnergyBalanceProcessResult& result,
                                                               const EnergyBalanceProcessRequest& request,
                                                               VulkanCoupledOperations& operations,
                                                               NativeBackend backend, const std::string& executor) {
    return backend::run_energy_balance_process_coupled(result, request, operations, backend, executor);
}

PhotosynthesisDynamicResult& execute_photosynthesis_process_dynamic(VulkanSceneManager& scene,
                                                                    PhotosynthesisDynamicResult& result,
                                                                    const PhotosynthesisDynamicRequest& request) {
    validate_dynamic_photosynthesis_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    require_scene_element_count("dynamic photosynthesis", request.n_elements, scene.description().n_primitives(),
                                "\"active\" (and every element array)");
    // The checks end here. From the next scene setter on, a failure has to be undone by the
    // restore object.
    require_built(scene);
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    // Declared before the setter so that it sees the old overrides, and before the workspace so
    // that it is destroyed after it. An exception from the driver skips keep_changes_of, and the
    // old values come back.
    backend::ThermalOverrideRestore restore(scene.description());
    scene.description().set_primitive_emissivities(
        std::vector<float>(request.emissivity.data, request.emissivity.data + n));
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::physiology, kPhysiologyBindings);
    PhysiologyWorkspace workspace(scene.context(), pipeline, n, n);
    VulkanCoupledOperations operations{scene, &workspace, nullptr};
    run_dynamic_photosynthesis_coupled(result, request, operations, NativeBackend::vulkan,
                                       "vulkan.slang.photosynthesis_process_dynamic");
    restore.keep_changes_of(request.active);
    return result;
}

EnergyBalanceProcessResult& execute_energy_balance_process(VulkanSceneManager& scene,
                                                           EnergyBalanceProcessResult& result,
                                                           const EnergyBalanceProcessRequest& request) {
    validate_energy_balance_request(request);
    if (request.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    require_scene_element_count("energy balance", request.n_elements, scene.description().n_primitives(),
                                "\"primitive_material_ids\"");
    require_built(scene);
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    backend::ThermalOverrideRestore restore(scene.description());
    scene.description().set_primitive_emissivities(
        std::vector<float>(request.emissivity.data, request.emissivity.data + n));
    // The object lives on this stack frame and operations holds a plain pointer to it, so neither
    // may be kept after the call.
    EnergyBalanceProcessDevice device(scene, request);
    VulkanCoupledOperations operations{scene, nullptr, &device};
    run_energy_balance_process_coupled(result, request, operations, NativeBackend::vulkan,
                                       "vulkan.slang.energy_balance_process");
    // Reached only when the driver returned normally; this is what turns the temporary overrides
    // into the scene's new state.
    restore.keep_changes_of(request.active);
    return result;
}

}  // namespace vorn::vulkan
