#include "vulkan/leaf_processes.h"

#include <stdexcept>
#include <vector>

#include "module/execution_identity.h"
#include "vulkan/context.h"
#include "vulkan/process_resources.h"
#include "vulkan/scene_manager.h"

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
static_assert(sizeof(PhotosynthesisPushConstants) == 24);

// 16 bytes at offset 0 of the compute stage.
struct SifProcessPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t n_selected_bands;
    std::uint32_t has_element_phi_f;
};
static_assert(sizeof(SifProcessPushConstants) == 16);

template <class T>
void upload_view(Buffer& buffer, const ProcessView<T>& view) {
    buffer.upload(view.data, 4 * view.count);
}

std::vector<const Buffer*> bound(const std::vector<Buffer>& buffers) {
    std::vector<const Buffer*> out;
    for (const Buffer& buffer : buffers) out.push_back(&buffer);
    return out;
}

}  // namespace

PhotosynthesisStaticResult& execute_photosynthesis_process_static(VulkanSceneManager& scene,
                                                                  PhotosynthesisStaticResult& result,
                                                                  const PhotosynthesisStaticRequest& request) {
    validate_static_photosynthesis_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::photosynthesis_process);
    if (request.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (request.n_bands < 1) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (request.n_materials < 1) throw std::invalid_argument("photosynthesis n_materials must be positive");
    const std::uint64_t spectrum = photosynthesis_spectrum_extent(request);
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    const auto bands = static_cast<std::uint64_t>(request.n_bands);
    const auto materials = static_cast<std::uint64_t>(request.n_materials);

    // Values per binding: 0-2 spectra, 3 wavelengths, 4, 5 and 8 per element, 6, 7 and 9-14 per
    // material, 15-28 outputs per element, 29 per element.
    VulkanContext& context = scene.context();
    const std::string workflow = "photosynthesis process buffers";
    std::vector<Buffer> buffers;
    for (std::uint32_t binding = 0; binding < 30; ++binding) {
        std::uint64_t values = n;
        if (binding <= 2) values = spectrum;
        if (binding == 3) values = bands;
        if (binding == 6 || binding == 7 || (binding >= 9 && binding <= 14)) values = materials;
        buffers.push_back(make_process_buffer(context, 4 * values, workflow));
    }
    upload_view(buffers[0], request.absorbed_top);
    upload_view(buffers[1], request.absorbed_bottom);
    upload_view(buffers[2], request.absorbed_direct);
    upload_view(buffers[3], request.wavelengths);
    upload_view(buffers[4], request.sunlit_fraction);
    upload_view(buffers[5], request.material_ids);
    const std::vector<std::uint32_t> active = widen_bytes(request.material_active.data, materials);
    const std::vector<std::uint32_t> fluorescent = widen_bytes(request.material_fluorescent.data, materials);
    buffers[6].upload(active.data(), 4 * materials);
    buffers[7].upload(fluorescent.data(), 4 * materials);
    upload_view(buffers[8], request.temperature_sunlit);
    const ProcessView<float>* parameters[] = {&request.vcmax25,          &request.jmax25,
                                              &request.rd25,             &request.ball_berry_slope,
                                              &request.ball_berry_intercept, &request.quantum_yield};
    for (std::uint32_t k = 0; k < 6; ++k) upload_view(buffers[9 + k], *parameters[k]);
    for (std::uint32_t binding = 15; binding <= 28; ++binding) upload_zeros(buffers[binding], n);
    upload_view(buffers[29], request.temperature_shaded);

    const StorageDescriptorSet descriptors(context.device(), pipeline.set_layout, bound(buffers),
                                           "photosynthesis process");
    const PhotosynthesisPushConstants push{request.n_elements, request.n_bands, request.max_iterations,
                                           request.tolerance,  request.co2,     request.relative_humidity};
    dispatch_elements(context, pipeline, descriptors.set(), &push, sizeof(push), n);

    result = PhotosynthesisStaticResult{};
    result.temperature = download_floats(buffers[15], n);
    result.an = download_floats(buffers[16], n);
    result.gs = download_floats(buffers[17], n);
    result.phi_f = download_floats(buffers[18], n);
    result.apar = download_floats(buffers[19], n);
    result.active_mask = download_flags(buffers[20], n);
    result.converged = download_flags(buffers[21], n);
    result.temperature_sunlit = download_floats(buffers[22], n);
    result.temperature_shaded = download_floats(buffers[23], n);
    result.sunlit_fraction = download_floats(buffers[24], n);
    result.apar_sunlit = download_floats(buffers[25], n);
    result.apar_shaded = download_floats(buffers[26], n);
    result.an_sunlit = download_floats(buffers[27], n);
    result.an_shaded = download_floats(buffers[28], n);
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::photosynthesis_process_static,
                                        "vulkan.slang.photosynthesis_process_static", true};
    return result;
}

SifFinalizeResult& finalize_sif_process(VulkanSceneManager& scene, SifFinalizeResult& result,
                                        const SifFinalizeRequest& request) {
    validate_sif_finalization_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::sif_process);
    if (request.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    const std::uint64_t spectrum = sif_process_spectrum_extent(request);
    if (request.n_selected_bands < 1 || request.n_selected_bands > request.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    const std::uint64_t selected_spectrum = sif_selected_spectrum_extent(request);
    if (request.n_materials < 1) throw std::invalid_argument("SIF n_materials must be positive");
    const auto n = static_cast<std::uint64_t>(request.n_elements);
    const bool has_element_phi_f = request.element_phi_f.data != nullptr || request.element_phi_f.count != 0;

    VulkanContext& context = scene.context();
    const std::string workflow = "SIF process buffers";
    const std::uint64_t values[9] = {spectrum,
                                     spectrum,
                                     n,
                                     static_cast<std::uint64_t>(request.n_materials),
                                     static_cast<std::uint64_t>(request.n_selected_bands),
                                     n,
                                     n,
                                     selected_spectrum,
                                     selected_spectrum};
    std::vector<Buffer> buffers;
    for (const std::uint64_t count : values) buffers.push_back(make_process_buffer(context, 4 * count, workflow));
    upload_view(buffers[0], request.absorbed_top);
    upload_view(buffers[1], request.absorbed_bottom);
    upload_view(buffers[2], request.material_ids);
    upload_view(buffers[3], request.material_phi_f);
    upload_view(buffers[4], request.selected_band_indices);
    if (has_element_phi_f)
        upload_view(buffers[5], request.element_phi_f);
    else
        upload_zeros(buffers[5], n);
    upload_zeros(buffers[6], n);
    upload_zeros(buffers[7], selected_spectrum);
    upload_zeros(buffers[8], selected_spectrum);

    const StorageDescriptorSet descriptors(context.device(), pipeline.set_layout, bound(buffers), "SIF process");
    const SifProcessPushConstants push{request.n_elements, request.n_bands, request.n_selected_bands,
                                       has_element_phi_f ? 1u : 0u};
    dispatch_elements(context, pipeline, descriptors.set(), &push, sizeof(push), n);

    result = SifFinalizeResult{};
    result.phi_f = download_floats(buffers[6], n);
    result.absorbed_top = download_floats(buffers[7], selected_spectrum);
    result.absorbed_bottom = download_floats(buffers[8], selected_spectrum);
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::sif_process_finalization,
                                        "vulkan.slang.sif_process_finalization", true};
    return result;
}

}  // namespace vorn::vulkan
