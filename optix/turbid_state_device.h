#pragma once
// The host launchers of the turbid_state unit (optix/cuda/turbid_state.cu): reductions and radiation
// post-processing over device-resident Turbid samples and states (layouts in
// optix/cuda/turbid_state_kernels.h), and the weighted-reduction self test. They run on the default
// stream of the calling thread's current device. CUDA failures throw std::runtime_error
// "CUDA Turbid state reduction: <step> failed: <CUDA error string>", and a refused allocation
// vorn::OutOfMemory (MemoryError) "CUDA: <buffer> - out of memory (<size>)"; every device buffer a
// launcher allocates is freed on every exit path. Shape errors come before any allocation.
#include <cstdint>
#include <vector>

#include "optix/cuda/turbid_state_kernels.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"

namespace vorn::backend {

// The moments of the requested fields per group of a device state of n samples (column stride n),
// its status words and group offsets (group_count + 1 values). One aggregate per group, instance and
// component ids left 0. Field ids must be below 14 (std::out_of_range "Turbid state field id is out of
// range") and there must be one (std::invalid_argument "Turbid aggregation fields cannot be empty").
std::vector<turbid::TurbidGroupAggregate> reduce_turbid_state_device(const float* state, const std::uint32_t* status,
                                                                     const std::uint64_t* offsets, std::int32_t n,
                                                                     std::int32_t group_count,
                                                                     const std::vector<std::uint8_t>& fields);

// The checks of reduce_turbid_state_device, before any allocation.
void require_turbid_state_reduction(std::int32_t n, std::int32_t group_count, const std::vector<std::uint8_t>& fields);

// The aggregates of group_count groups from the kernel's records (group-major, one per requested
// field): leaf area, support, converged count and sunlit share from the group's first field, then
// each field's moments with the variance clamped at 0.
std::vector<turbid::TurbidGroupAggregate> turbid_group_aggregates(const std::vector<DeviceMoments>& records,
                                                                  std::int32_t group_count,
                                                                  const std::vector<std::uint8_t>& fields);

// The five tallies of a leaf reverse ray tracing at resident samples (band-major), on the device.
struct TurbidLeafRrtDeviceView {
    const float* top = nullptr;
    const float* bottom = nullptr;
    const float* direct_top = nullptr;
    const float* direct_bottom = nullptr;
    const float* sunlit_probability = nullptr;
};

// The radiation stage of a resident state: writes the sunlit probability, shortwave, APAR and leaf
// area columns and status 3 of every sample into the caller's cleared state and status buffers and
// the sunlit and shaded spectra (sample-major), then reduces them per owner. `wavelengths` holds
// n_bands values (nm), the three optics n_owners x n_bands (owner-major); another length is
// std::invalid_argument "invalid OptiX radiation postprocess spectral shape". One group per owner
// with leaf area, support, sunlit share and the per-band mean sunlit (absorbed_sw_direct) and shaded
// (absorbed_sw_diffuse) spectra; instance and component ids left 0.
std::vector<turbid::TurbidRadiationGroup> postprocess_turbid_radiation_device(
    const TurbidLeafRrtDeviceView& rrt, const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
    float* state, std::uint32_t* status, float* sunlit_spectrum, float* shaded_spectrum, std::uint32_t n_samples,
    std::uint32_t n_owners, std::uint32_t n_bands, const std::vector<float>& wavelengths,
    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
    const std::vector<float>& transmittance);

void require_turbid_radiation_shape(std::uint32_t n_owners, std::uint32_t n_bands, const std::vector<float>& wavelengths,
                                    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
                                    const std::vector<float>& transmittance);

// One group per owner from the kernel's (owner, band) records.
std::vector<turbid::TurbidRadiationGroup> turbid_radiation_groups(const std::vector<DeviceRadiationAggregate>& records,
                                                                  std::uint32_t n_owners, std::uint32_t n_bands);

// The owner tables of the unpacking: per owner its medium and instance, its active media from
// active_offsets[o] to active_offsets[o + 1] (n_owners + 1 values from 0) in the two active lists.
struct TurbidOwnerMedia {
    std::vector<std::int32_t> medium_ids;
    std::vector<std::int32_t> instance_ids;
    std::vector<std::int32_t> active_offsets;
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
};

// The device outputs of the unpacking, owned by the caller.
struct TurbidUnpackedSamples {
    float* positions = nullptr;  // 3 per sample
    float* normals = nullptr;    // 3 per sample
    std::int32_t* medium_ids = nullptr;
    std::int32_t* instance_ids = nullptr;
    std::int32_t* active_offsets = nullptr;  // n_samples + 1
    std::int32_t* active_medium_ids = nullptr;
    std::int32_t* active_instance_ids = nullptr;
};

// Expands resident samples into the per-sample inputs of the leaf reverse ray tracing. Queued on the
// default stream; the caller reads the outputs in later work on that stream. The caller keeps the
// expanded active count within 2^31 - 1. Missing samples, offsets or outputs, zero counts, or owner
// tables that do not match n_owners and active_count are std::invalid_argument "invalid resident
// OptiX Turbid radiation sample mapping".
void unpack_turbid_radiation_samples_device(const turbid::TurbidLeafAreaSample* samples,
                                            const std::uint64_t* owner_offsets, std::uint32_t n_samples,
                                            std::uint32_t n_owners, const TurbidOwnerMedia& owners,
                                            std::uint32_t active_count, const TurbidUnpackedSamples& out);

void require_turbid_unpack_mapping(const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
                                   std::uint32_t n_samples, std::uint32_t n_owners, const TurbidOwnerMedia& owners,
                                   std::uint32_t active_count, const TurbidUnpackedSamples& out);

// The weighted-reduction self test on the device: the pairs packed as one group of n samples (sunlit
// probability 0.5, the value in both temperature columns, the weight as leaf area, status 3) and
// reduced for the temperature field. The packing's checks apply (std::invalid_argument).
turbid::TurbidMoments test_turbid_weighted_reduction_device(const std::vector<float>& values,
                                                            const std::vector<float>& weights);

}  // namespace vorn::backend
