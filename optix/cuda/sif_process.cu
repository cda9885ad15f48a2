// The sif_process unit: finalize_sif_process_kernel, one element per thread over the CPU executor's
// core::finalize_sif_element, and its host launcher.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

#include "core/sif_assembly.h"
#include "module/execution_identity.h"
#include "optix/cuda/kernel_hosting.h"
#include "optix/sif_processes.h"

namespace vorn {

namespace {

struct SifProcessLabels {
    static constexpr const char* allocation = "cudaMalloc(SIF)";
    static constexpr const char* upload = "cudaMemcpy(SIF H2D)";
    static constexpr const char* download = "cudaMemcpy(SIF D2H)";
};

template <typename T>
using DeviceArray = cuda::DeviceArray<T, SifProcessLabels>;

__global__ void finalize_sif_process_kernel(std::int32_t n_elements, std::int32_t n_bands, std::int32_t n_selected,
                                            const float* absorbed_top, const float* absorbed_bottom,
                                            const std::int32_t* material_ids, const float* material_phi_f,
                                            const std::int32_t* selected_band_indices, const float* element_phi_f,
                                            std::int32_t has_element_phi_f, float* phi_f, float* selected_top,
                                            float* selected_bottom) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_elements) return;
    core::finalize_sif_element({n_bands, n_selected, absorbed_top, absorbed_bottom, material_ids, material_phi_f,
                          selected_band_indices, element_phi_f, has_element_phi_f, phi_f, selected_top,
                          selected_bottom},
                         i);
}

}  // namespace

namespace optix {

SifFinalizeResult& finalize_sif_process_on_device(SifFinalizeResult& result, const SifFinalizeRequest& r) {
    validate_sif_finalization_request(r);
    require_sif_finalization_counts(r);
    const std::uint64_t spectrum = sif_process_spectrum_extent(r);
    const std::uint64_t selected_spectrum = sif_selected_spectrum_extent(r);
    const auto n = static_cast<std::uint64_t>(r.n_elements);
    const bool has_element_phi_f = r.element_phi_f.data != nullptr || r.element_phi_f.count != 0;

    DeviceArray<float> top(spectrum, "SIF absorbed top"), bottom(spectrum, "SIF absorbed bottom");
    DeviceArray<std::int32_t> material_ids(n, "SIF material ids"),
        selected(static_cast<std::uint64_t>(r.n_selected_bands), "SIF selected bands");
    DeviceArray<float> material_phi_f(static_cast<std::uint64_t>(r.n_materials), "SIF material phi_f"),
        element_phi_f(n, "SIF element phi_f");
    DeviceArray<float> phi_f(n, "SIF phi_f"), selected_top(selected_spectrum, "SIF selected absorbed top"),
        selected_bottom(selected_spectrum, "SIF selected absorbed bottom");
    top.upload(r.absorbed_top.data);
    bottom.upload(r.absorbed_bottom.data);
    material_ids.upload(r.material_ids.data);
    material_phi_f.upload(r.material_phi_f.data);
    selected.upload(r.selected_band_indices.data);
    if (has_element_phi_f) {
        element_phi_f.upload(r.element_phi_f.data);
    } else {
        const std::vector<float> zeros(n, 0.0f);
        element_phi_f.upload(zeros.data());
    }

    cuda::kernel_host_check(
        cuda::launch_kernel(finalize_sif_process_kernel,
                            {cuda::kernel_block_count(r.n_elements), cuda::kernel_block_size}, r.n_elements, r.n_bands,
                            r.n_selected_bands, top.data, bottom.data, material_ids.data, material_phi_f.data,
                            selected.data, element_phi_f.data, has_element_phi_f ? 1 : 0, phi_f.data,
                            selected_top.data, selected_bottom.data),
        "finalize_sif_process_kernel launch");
    cuda::kernel_host_check(cudaDeviceSynchronize(), "finalize_sif_process_kernel execution");

    SifFinalizeResult filled;
    filled.phi_f.resize(n);
    filled.absorbed_top.resize(selected_spectrum);
    filled.absorbed_bottom.resize(selected_spectrum);
    phi_f.download(filled.phi_f.data());
    selected_top.download(filled.absorbed_top.data());
    selected_bottom.download(filled.absorbed_bottom.data());
    filled.identity = make_execution_identity(NativeBackend::optix, NativeWorkflow::sif_process_finalization, "cuda");
    result = std::move(filled);
    return result;
}

}  // namespace optix

}  // namespace vorn
