/*
 * Runs two plant-process programs along the same path: check the request, look up the pipeline,
 * pair every named program block with request data or a zeroed output buffer, push the scalars,
 * dispatch once and read the outputs back. Sizes handed to the output rows and counts used in the
 * reads come from the same locals, so the two have to change together. The caller's result is
 * replaced only after the dispatch, which means a refused request leaves it as it was. Both
 * functions return the reference they were given.
 */
#include "vulkan/leaf_processes.h"

#include <stdexcept>
#include <vector>

#include "module/execution_identity.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/photosynthesis_process_bindings.h"
#include "vulkan/process_resources.h"
#include "vulkan/sif_process_bindings.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// 24 bytes at offset 0 of the compute stage.
struct PhotosynthesisPushConstants {
    // Member order is the layout the program reads, and the initialiser in the executor is
    // positional, so a reordering has to be made in all three places.
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
};
// Guards the size only: swapping two floats such as co2 and relative_humidity would still give 24
// bytes and pass.
static_assert(sizeof(PhotosynthesisPushConstants) ==
              workflow_push_constant_bytes(WorkflowPipeline::photosynthesis_process));

// 16 bytes at offset 0 of the compute stage.
struct SifProcessPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t n_selected_bands;
    // Held as a 32-bit word rather than a bool so that the block stays four 4-byte members; it
    // says whether the ElementPhiF row came from the request or is zero filler.
    std::uint32_t has_element_phi_f;
};
// As above, this catches an added or removed member but not two of equal size that trade places.
static_assert(sizeof(SifProcessPushConstants) == workflow_push_constant_bytes(WorkflowPipeline::sif_process));

}  // namespace

// Solves one photosynthesis state per element. The masks and per-element values read back are all
// n_elements long, while the material arrays are indexed by a separate count, n_materials.
PhotosynthesisStaticResult& execute_photosynthesis_process_static(VulkanSceneManager& scene,
                                                                  PhotosynthesisStaticResult& result,
                                                                  const PhotosynthesisStaticRequest& request) {
    validate_static_photosynthesis_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::photosynthesis_process, kPhotosynthesisProcessBindings);
    // The counts are signed, so they must be proved positive before the casts below: -1 would turn
    // into 18446744073709551615 and make every buffer size wrap.
    if (request.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (request.n_bands < 1) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (request.n_materials < 1) throw std::invalid_argument("photosynthesis n_materials must be positive");
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    const auto materials = static_cast<std::uint64_t>(request.n_materials);

    VulkanContext& context = scene.context();
    // The request keeps these flags as bytes, whereas the program's rows take 32-bit words, so
    // they are widened first. The vectors are named locals and stay alive until the job has been
    // run and read.
    const std::vector<std::uint32_t> active = widen_bytes(request.material_active.data, materials);
    const std::vector<std::uint32_t> fluorescent = widen_bytes(request.material_fluorescent.data, materials);
    // Labels are filled in before the job is constructed because the constructor is what receives
    // them, including the text for a buffer that is too large.
    JobLabels labels("photosynthesis process");
    labels.oversized = "Vulkan photosynthesis process buffers exceeds the device's storage-buffer range";
    // Each output row is 4 * n bytes, one 32-bit value per element: 1000 elements give 4000 bytes
    // a row. Rows carry their block name, which is why the input TemperatureShaded can sit behind
    // the outputs. A new output needs a zeros row here and a matching read below.
    const ComputeJob job(context, pipeline, labels,
                         {upload_view(photosynthesis_process_binding("AbsorbedTop"), request.absorbed_top),
                          upload_view(photosynthesis_process_binding("AbsorbedBottom"), request.absorbed_bottom),
                          upload_view(photosynthesis_process_binding("AbsorbedDirect"), request.absorbed_direct),
                          upload_view(photosynthesis_process_binding("Wavelengths"), request.wavelengths),
                          upload_view(photosynthesis_process_binding("SunlitFraction"), request.sunlit_fraction),
                          upload_view(photosynthesis_process_binding("MaterialIds"), request.material_ids),
                          upload(photosynthesis_process_binding("MaterialActive"), active),
                          upload(photosynthesis_process_binding("MaterialFluorescent"), fluorescent),
                          upload_view(photosynthesis_process_binding("TemperatureSunlit"), request.temperature_sunlit),
                          upload_view(photosynthesis_process_binding("Vcmax25"), request.vcmax25),
                          upload_view(photosynthesis_process_binding("Jmax25"), request.jmax25),
                          upload_view(photosynthesis_process_binding("Rd25"), request.rd25),
                          upload_view(photosynthesis_process_binding("BallBerrySlope"), request.ball_berry_slope),
                          upload_view(photosynthesis_process_binding("BallBerryIntercept"),
                                      request.ball_berry_intercept),
                          upload_view(photosynthesis_process_binding("QuantumYield"), request.quantum_yield),
                          zeros(photosynthesis_process_binding("TemperatureOut"), 4 * n),
                          zeros(photosynthesis_process_binding("AnOut"), 4 * n),
                          zeros(photosynthesis_process_binding("GsOut"), 4 * n),
                          zeros(photosynthesis_process_binding("PhiFOut"), 4 * n),
                          zeros(photosynthesis_process_binding("AparOut"), 4 * n),
                          zeros(photosynthesis_process_binding("ActiveOut"), 4 * n),
                          zeros(photosynthesis_process_binding("ConvergedOut"), 4 * n),
                          zeros(photosynthesis_process_binding("TemperatureSunlitOut"), 4 * n),
                          zeros(photosynthesis_process_binding("TemperatureShadedOut"), 4 * n),
                          zeros(photosynthesis_process_binding("SunlitFractionOut"), 4 * n),
                          zeros(photosynthesis_process_binding("AparSunlitOut"), 4 * n),
                          zeros(photosynthesis_process_binding("AparShadedOut"), 4 * n),
                          zeros(photosynthesis_process_binding("AnSunlitOut"), 4 * n),
                          zeros(photosynthesis_process_binding("AnShadedOut"), 4 * n),
                          upload_view(photosynthesis_process_binding("TemperatureShaded"),
                                      request.temperature_shaded)});
    // Positional initialisation: three integers, then three floats, in the order the struct
    // declares them.
    const PhotosynthesisPushConstants push{request.n_elements, request.n_bands, request.max_iterations,
                                           request.tolerance,  request.co2,     request.relative_humidity};
    // The work is divided by element, not by band or material. The compute-to-host barrier makes
    // the program's writes visible to the reads that follow; without it the host could see stale
    // memory.
    job.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_host);

    // Starting from a fresh value drops whatever an earlier run left in the caller's object,
    // including fields this function does not fill.
    result = PhotosynthesisStaticResult{};
    result.temperature = job.read<float>(photosynthesis_process_binding("TemperatureOut"), n);
    result.an = job.read<float>(photosynthesis_process_binding("AnOut"), n);
    result.gs = job.read<float>(photosynthesis_process_binding("GsOut"), n);
    result.phi_f = job.read<float>(photosynthesis_process_binding("PhiFOut"), n);
    result.apar = job.read<float>(photosynthesis_process_binding("AparOut"), n);
    // Both masks occupy 32-bit words on the device like the float outputs, but they are flags, so
    // they go through download_flags instead of being read as floats.
    result.active_mask = download_flags(job.buffer(photosynthesis_process_binding("ActiveOut")), n);
    result.converged = download_flags(job.buffer(photosynthesis_process_binding("ConvergedOut")), n);
    result.temperature_sunlit = job.read<float>(photosynthesis_process_binding("TemperatureSunlitOut"), n);
    result.temperature_shaded = job.read<float>(photosynthesis_process_binding("TemperatureShadedOut"), n);
    result.sunlit_fraction = job.read<float>(photosynthesis_process_binding("SunlitFractionOut"), n);
    result.apar_sunlit = job.read<float>(photosynthesis_process_binding("AparSunlitOut"), n);
    result.apar_shaded = job.read<float>(photosynthesis_process_binding("AparShadedOut"), n);
    result.an_sunlit = job.read<float>(photosynthesis_process_binding("AnSunlitOut"), n);
    result.an_shaded = job.read<float>(photosynthesis_process_binding("AnShadedOut"), n);
    // Set last, once every array has been read, so the identity is not attached to a result whose
    // download threw.
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::photosynthesis_process_static,
                                        "vulkan.slang.photosynthesis_process_static", true};
    return result;
}

// Produces one phi_f value per element and, for the selected bands, a top and a bottom spectrum
// whose length is the selected extent rather than n.
SifFinalizeResult& finalize_sif_process(VulkanSceneManager& scene, SifFinalizeResult& result,
                                        const SifFinalizeRequest& request) {
    validate_sif_finalization_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::sif_process, kSifProcessBindings);
    if (request.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    // The upper bound also rules out a non-positive n_bands, since no count can be at least 1 and
    // at most 0. With 10 bands, 1 and 10 are accepted while 0 and 11 throw.
    if (request.n_selected_bands < 1 || request.n_selected_bands > request.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    // Computed only after the element and band counts have passed their checks. The one extent
    // sizes both spectrum rows, at 4 bytes a value, and is the count read back from them.
    const std::uint64_t selected_spectrum = sif_selected_spectrum_extent(request);
    if (request.n_materials < 1) throw std::invalid_argument("SIF n_materials must be positive");
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    // Either a pointer or a count marks the array as given. A null pointer with a count of 5
    // therefore goes to upload_view as supplied data instead of being quietly replaced by zeros.
    const bool has_element_phi_f = request.element_phi_f.data != nullptr || request.element_phi_f.count != 0;

    VulkanContext& context = scene.context();
    JobLabels labels("SIF process");
    labels.oversized = "Vulkan SIF process buffers exceeds the device's storage-buffer range";
    // ElementPhiF gets a buffer in both cases, because the pipeline's binding list names it
    // whether or not the caller supplied values. The filler has the full 4 * n bytes, so its size
    // does not depend on the choice.
    const ComputeJob job(context, pipeline, labels,
                         {upload_view(sif_process_binding("AbsorbedTop"), request.absorbed_top),
                          upload_view(sif_process_binding("AbsorbedBottom"), request.absorbed_bottom),
                          upload_view(sif_process_binding("MaterialIds"), request.material_ids),
                          upload_view(sif_process_binding("MaterialPhiF"), request.material_phi_f),
                          upload_view(sif_process_binding("SelectedBands"), request.selected_band_indices),
                          has_element_phi_f ? upload_view(sif_process_binding("ElementPhiF"), request.element_phi_f)
                                            : zeros(sif_process_binding("ElementPhiF"), 4 * n),
                          zeros(sif_process_binding("PhiFOut"), 4 * n),
                          zeros(sif_process_binding("SelectedTop"), 4 * selected_spectrum),
                          zeros(sif_process_binding("SelectedBottom"), 4 * selected_spectrum)});
    // The flag must come from the same test that chose the ElementPhiF row; otherwise the program
    // would be told that filler zeros are the caller's values, or the reverse.
    const SifProcessPushConstants push{request.n_elements, request.n_bands, request.n_selected_bands,
                                       has_element_phi_f ? 1u : 0u};
    job.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_host);

    // Replaced whole, after the dispatch, so no array from a previous finalisation survives beside
    // the new ones.
    result = SifFinalizeResult{};
    result.phi_f = job.read<float>(sif_process_binding("PhiFOut"), n);
    result.absorbed_top = job.read<float>(sif_process_binding("SelectedTop"), selected_spectrum);
    result.absorbed_bottom = job.read<float>(sif_process_binding("SelectedBottom"), selected_spectrum);
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::sif_process_finalization,
                                        "vulkan.slang.sif_process_finalization", true};
    return result;
}

}  // namespace vorn::vulkan
