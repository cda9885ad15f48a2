#pragma once
// The host entry points of the turbid_field CUDA unit (resident/cuda/turbid_field.cu): the orientation
// bins and observation spectra of a resident TurbidField whose topology the host built, and the device
// point lookup. Everything runs on the default stream and has finished when an entry point returns;
// every scratch array is freed on every path. CUDA failures throw std::runtime_error
// "CUDA Turbid field: <stage> failed: <CUDA error string>".
#include <cstdint>
#include <vector>

#include "resident/cuda/turbid_field_kernels.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/turbid_field.h"

namespace vorn::backend {

// Fills the 32 bins of every cell from the samples and the resident state (30 columns of sample_count
// values): each sample in its deepest cell, then the ancestors rolled up level by level. `channels` are
// the source, direct and diffuse state fields.
void assemble_turbid_field(const turbid::TurbidLeafAreaSample* samples, const float* state,
                           const std::uint64_t* owner_offsets, const DeviceTurbidFieldCell* cells,
                           const DeviceTurbidFieldBounds* bounds, DeviceTurbidFieldBin* bins, std::uint32_t sample_count,
                           std::uint32_t owner_count, std::uint32_t cell_count, const std::uint8_t channels[3]);

// Fills the front and back spectra ((cell x 32 + bin) x W + wavelength) of a thermal (kind 1) or SIF
// (kind 2) source after assemble_turbid_field has filled the same bins. The spectra of the state are
// needed by a SIF source only.
void assemble_turbid_observation_spectra(const turbid::TurbidLeafAreaSample* samples, const float* state,
                                         const float* direct_spectrum, const float* diffuse_spectrum,
                                         const std::uint64_t* owner_offsets, const DeviceTurbidFieldCell* cells,
                                         const DeviceTurbidFieldBounds* bounds, const DeviceTurbidFieldBin* bins,
                                         float* front, float* back, std::uint32_t sample_count,
                                         std::uint32_t owner_count, std::uint32_t cell_count, std::uint8_t source_kind,
                                         const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
                                         const std::vector<float>& excitation_wavelengths,
                                         const std::vector<float>& sif_forward, const std::vector<float>& sif_backward);

// The points of a resident field, each for the owner its query names, in one launch: value, matched
// depth and the depth that answered, in query order. Throws std::invalid_argument "Turbid field lookup
// has no populated spatial/orientation ancestor" when, for any point, no cell up to the root has weight
// in the normal's bin, or the owner is not in the field.
std::vector<turbid::TurbidFieldLookupResult> lookup_turbid_field_device(
    const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds, const DeviceTurbidFieldBin* bins,
    std::uint32_t owner_count, std::uint32_t cell_count, const std::vector<DevicePointQuery>& queries,
    std::uint8_t kind);

// The checks of assemble_turbid_field, before any device work: a field without owners or cells is
// std::invalid_argument "invalid OptiX Turbid field assembly inputs"; 2^27 cells or more cannot be keyed
// by cell x 32 + bin in 32 bits: std::overflow_error "OptiX Turbid field exceeds 32-bit device keys".
void require_turbid_field_assembly(std::uint32_t owner_count, std::uint32_t cell_count);

// The checks of assemble_turbid_observation_spectra, before any device work, and its emissivity per
// wavelength (zeros for SIF): std::invalid_argument "invalid OptiX Turbid observation source" (kind 0, no
// wavelengths, no front or back buffer), "invalid OptiX thermal emissivity" (neither 1 nor W values),
// "invalid OptiX SIF source matrices" (a missing absorbed spectrum, no excitation band, a forward matrix
// other than W x A values or a backward matrix of another size); cell x 32 x W values beyond 32-bit
// thread indices: std::overflow_error "OptiX Turbid observation field exceeds 32-bit device indexing".
std::vector<float> observation_source_emissivity(std::uint32_t owner_count, std::uint32_t cell_count,
                                                 std::uint8_t source_kind, bool has_direct, bool has_diffuse,
                                                 bool has_front, bool has_back, const std::vector<float>& wavelengths,
                                                 const std::vector<float>& emissivity,
                                                 const std::vector<float>& excitation_wavelengths,
                                                 const std::vector<float>& sif_forward,
                                                 const std::vector<float>& sif_backward);

[[noreturn]] void throw_no_populated_ancestor();

}  // namespace vorn::backend
