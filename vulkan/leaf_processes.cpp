#include "vulkan/leaf_processes.h"

#include <stdexcept>
#include <vector>

#include "module/execution_identity.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/process_resources.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// 24 bytes at offset 0 of the compute stage.
struct PhotosynthesisPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
};
static_assert(sizeof(PhotosynthesisPushConstants) ==
              workflow_push_constant_bytes(WorkflowPipeline::photosynthesis_process));

// 16 bytes at offset 0 of the compute stage.
struct SifProcessPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t n_selected_bands;
    std::uint32_t has_element_phi_f;
};
static_assert(sizeof(SifProcessPushConstants) == workflow_push_constant_bytes(WorkflowPipeline::sif_process));

}  // namespace

PhotosynthesisStaticResult& execute_photosynthesis_process_static(VulkanSceneManager& scene,
                                                                  PhotosynthesisStaticResult& result,
                                                                  const PhotosynthesisStaticRequest& request) {
    validate_static_photosynthesis_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::photosynthesis_process);
    if (request.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (request.n_bands < 1) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (request.n_materials < 1) throw std::invalid_argument("photosynthesis n_materials must be positive");
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    const auto materials = static_cast<std::uint64_t>(request.n_materials);

    VulkanContext& context = scene.context();
    const std::vector<std::uint32_t> active = widen_bytes(request.material_active.data, materials);
    const std::vector<std::uint32_t> fluorescent = widen_bytes(request.material_fluorescent.data, materials);
    JobLabels labels("photosynthesis process");
    labels.oversized = "Vulkan photosynthesis process buffers exceeds the device's storage-buffer range";
    const ComputeJob job(context, pipeline, labels,
                         {upload_view("AbsorbedTop", request.absorbed_top),
                          upload_view("AbsorbedBottom", request.absorbed_bottom),
                          upload_view("AbsorbedDirect", request.absorbed_direct),
                          upload_view("Wavelengths", request.wavelengths),
                          upload_view("SunlitFraction", request.sunlit_fraction),
                          upload_view("MaterialIds", request.material_ids),
                          upload("MaterialActive", active),
                          upload("MaterialFluorescent", fluorescent),
                          upload_view("TemperatureSunlit", request.temperature_sunlit),
                          upload_view("Vcmax25", request.vcmax25),
                          upload_view("Jmax25", request.jmax25),
                          upload_view("Rd25", request.rd25),
                          upload_view("BallBerrySlope", request.ball_berry_slope),
                          upload_view("BallBerryIntercept", request.ball_berry_intercept),
                          upload_view("QuantumYield", request.quantum_yield),
                          zeros("TemperatureOut", 4 * n),
                          zeros("AnOut", 4 * n),
                          zeros("GsOut", 4 * n),
                          zeros("PhiFOut", 4 * n),
                          zeros("AparOut", 4 * n),
                          zeros("ActiveOut", 4 * n),
                          zeros("ConvergedOut", 4 * n),
                          zeros("TemperatureSunlitOut", 4 * n),
                          zeros("TemperatureShadedOut", 4 * n),
                          zeros("SunlitFractionOut", 4 * n),
                          zeros("AparSunlitOut", 4 * n),
                          zeros("AparShadedOut", 4 * n),
                          zeros("AnSunlitOut", 4 * n),
                          zeros("AnShadedOut", 4 * n),
                          upload_view("TemperatureShaded", request.temperature_shaded)});
    const PhotosynthesisPushConstants push{request.n_elements, request.n_bands, request.max_iterations,
                                           request.tolerance,  request.co2,     request.relative_humidity};
    job.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_host);

    result = PhotosynthesisStaticResult{};
    result.temperature = job.read<float>("TemperatureOut", n);
    result.an = job.read<float>("AnOut", n);
    result.gs = job.read<float>("GsOut", n);
    result.phi_f = job.read<float>("PhiFOut", n);
    result.apar = job.read<float>("AparOut", n);
    result.active_mask = download_flags(job.buffer("ActiveOut"), n);
    result.converged = download_flags(job.buffer("ConvergedOut"), n);
    result.temperature_sunlit = job.read<float>("TemperatureSunlitOut", n);
    result.temperature_shaded = job.read<float>("TemperatureShadedOut", n);
    result.sunlit_fraction = job.read<float>("SunlitFractionOut", n);
    result.apar_sunlit = job.read<float>("AparSunlitOut", n);
    result.apar_shaded = job.read<float>("AparShadedOut", n);
    result.an_sunlit = job.read<float>("AnSunlitOut", n);
    result.an_shaded = job.read<float>("AnShadedOut", n);
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::photosynthesis_process_static,
                                        "vulkan.slang.photosynthesis_process_static", true};
    return result;
}

SifFinalizeResult& finalize_sif_process(VulkanSceneManager& scene, SifFinalizeResult& result,
                                        const SifFinalizeRequest& request) {
    validate_sif_finalization_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::sif_process);
    if (request.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    if (request.n_selected_bands < 1 || request.n_selected_bands > request.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    const std::uint64_t selected_spectrum = sif_selected_spectrum_extent(request);
    if (request.n_materials < 1) throw std::invalid_argument("SIF n_materials must be positive");
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    const bool has_element_phi_f = request.element_phi_f.data != nullptr || request.element_phi_f.count != 0;

    VulkanContext& context = scene.context();
    JobLabels labels("SIF process");
    labels.oversized = "Vulkan SIF process buffers exceeds the device's storage-buffer range";
    const ComputeJob job(context, pipeline, labels,
                         {upload_view("AbsorbedTop", request.absorbed_top),
                          upload_view("AbsorbedBottom", request.absorbed_bottom),
                          upload_view("MaterialIds", request.material_ids),
                          upload_view("MaterialPhiF", request.material_phi_f),
                          upload_view("SelectedBands", request.selected_band_indices),
                          has_element_phi_f ? upload_view("ElementPhiF", request.element_phi_f)
                                            : zeros("ElementPhiF", 4 * n),
                          zeros("PhiFOut", 4 * n),
                          zeros("SelectedTop", 4 * selected_spectrum),
                          zeros("SelectedBottom", 4 * selected_spectrum)});
    const SifProcessPushConstants push{request.n_elements, request.n_bands, request.n_selected_bands,
                                       has_element_phi_f ? 1u : 0u};
    job.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_host);

    result = SifFinalizeResult{};
    result.phi_f = job.read<float>("PhiFOut", n);
    result.absorbed_top = job.read<float>("SelectedTop", selected_spectrum);
    result.absorbed_bottom = job.read<float>("SelectedBottom", selected_spectrum);
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::sif_process_finalization,
                                        "vulkan.slang.sif_process_finalization", true};
    return result;
}

}  // namespace vorn::vulkan
