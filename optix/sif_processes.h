#pragma once
// The OptiX backend's SIF processes on the CUDA device: the finalisation of the per-element
// fluorescence inputs (optix/cuda/sif_process.cu) and the assembly of per-instance SIF source fields
// (optix/cuda/sif_source_assembly.cu). Neither uses the simulator; both run on the calling thread's
// current CUDA device on the default stream and wait for their kernels. Request errors are
// std::invalid_argument before any device work; device failures std::runtime_error
// "<label>: <CUDA error string>".
#include <cstdint>

#include "module/process_energy_sif.h"

namespace vorn {
class Simulator;
}

namespace vorn::optix {

// The checks after validate_sif_finalization_request, in order: "SIF n_elements must be positive",
// "SIF selected-band count must be in [1, n_bands]", "SIF n_materials must be positive" (also when
// every element carries its own yield).
void require_sif_finalization_counts(const SifFinalizeRequest& request);

// Labels "cudaMalloc(SIF)", "cudaMemcpy(SIF H2D)", "cudaMemcpy(SIF D2H)", "finalize_sif_process_kernel
// launch" and "finalize_sif_process_kernel execution"; a refused allocation is a MemoryError
// "CUDA: SIF <array> - out of memory (<size>)".
SifFinalizeResult& finalize_sif_process_on_device(SifFinalizeResult& result, const SifFinalizeRequest& request);
inline SifFinalizeResult& finalize_sif_process(Simulator& /*simulator*/, SifFinalizeResult& result,
                                               const SifFinalizeRequest& request) {
    return finalize_sif_process_on_device(result, request);
}

// Value counts of the assembly's tables for a request that passed its validator.
struct SifAssemblyExtents {
    std::uint64_t orientation_bins = 0;
    std::uint64_t spatial = 0;      // n_instances x cell_stride x n_bands
    std::uint64_t orientation = 0;  // n_instances x orientation_bins x n_bands
    std::uint64_t joint = 0;        // n_instances x cell_stride x orientation_bins x n_bands
    std::uint64_t totals = 0;       // n_instances x n_bands
    std::uint64_t spatial_cells = 0;      // n_instances x cell_stride
    std::uint64_t orientation_cells = 0;  // n_instances x orientation_bins
    std::uint64_t joint_cells = 0;        // n_instances x cell_stride x orientation_bins
};
SifAssemblyExtents sif_assembly_extents(const SifSourceAssemblyRequest& request);

// Labels "cudaMalloc SIF", "cudaMemcpy SIF H2D", "cudaMemcpy SIF D2H", "cudaMemset SIF", "SIF assembly
// kernel launch" and "SIF assembly kernel execution"; a refused allocation is a MemoryError
// "CUDA: SIF <array> - out of memory (<size>)". The sums are f32 atomic additions, so their
// last bits may differ between runs; the counts are exact.
SifSourceAssemblyResult& assemble_sif_source_on_device(SifSourceAssemblyResult& result,
                                                       const SifSourceAssemblyRequest& request);
inline SifSourceAssemblyResult& assemble_sif_source(Simulator& /*simulator*/, SifSourceAssemblyResult& result,
                                                    const SifSourceAssemblyRequest& request) {
    return assemble_sif_source_on_device(result, request);
}

}  // namespace vorn::optix
