// The turbid_field unit: bins and observation spectra of resident TurbidFields with a host-built
// topology, and the device point lookup. Samples become (cell x 32 + bin, sample) pairs, the pairs are
// radix-sorted, and each bin or (bin, wavelength) thread gathers the run of its own key; the roll-ups run
// one level per launch, deepest first. Thread bodies in turbid_field_kernels.h.
#include <cuda_runtime_api.h>
#include <thrust/execution_policy.h>
#include <thrust/sort.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/cuda/kernel_hosting.h"
#include "resident/cuda/turbid_field_kernels.h"
#include "resident/turbid_field_device.h"

namespace vorn::backend {

void throw_turbid_field_cuda_error(cudaError_t status, const char* stage) {
    if (status == cudaSuccess) return;
    cuda::kernel_host_check(status, (std::string("CUDA Turbid field: ") + stage + " failed").c_str());
}

namespace {

struct FieldScratchLabels {
    static constexpr const char* allocation = "CUDA Turbid field: scratch allocation failed";
};

template <typename T>
using Scratch = cuda::DeviceArray<T, FieldScratchLabels>;

// The deepest level a roll-up combines into; cells of depth 10 have no children.
constexpr std::uint32_t kTopRollupLevel = turbid::turbid_field_max_depth - 1;

unsigned int blocks_for(std::uint64_t items) {
    return static_cast<unsigned int>((items + cuda::kernel_block_size - 1) / cuda::kernel_block_size);
}

__device__ std::uint64_t thread_item() { return static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void field_keys(const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
                           const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                           std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
                           std::uint32_t* keys, std::uint32_t* values) {
    const std::uint64_t i = thread_item();
    if (i >= sample_count) return;
    keys[i] = field_sample_key(samples, owner_offsets, cells, bounds, owner_count, cell_count, i);
    values[i] = static_cast<std::uint32_t>(i);
}

__global__ void reduce_field_bins(const float* state, const std::uint32_t* keys, const std::uint32_t* values,
                                  std::uint32_t sample_count, std::uint32_t slot_count, std::uint32_t channel0,
                                  std::uint32_t channel1, std::uint32_t channel2, DeviceTurbidFieldBin* bins) {
    const std::uint64_t k = thread_item();
    if (k >= slot_count) return;
    const std::uint32_t channels[3] = {channel0, channel1, channel2};
    bins[k] = reduce_field_bin(state, keys, values, sample_count, static_cast<std::uint32_t>(k), channels);
}

__global__ void rollup_field_bins(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count, std::uint32_t level,
                                  DeviceTurbidFieldBin* bins) {
    const std::uint64_t t = thread_item();
    const std::uint64_t c = t / kFieldBins;
    if (c >= cell_count || cells[c].depth != level) return;
    rollup_field_bin(cells, cell_count, bins, static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(t % kFieldBins));
}

__global__ void reduce_observation_spectra(const float* state, const float* direct, const float* diffuse,
                                           const std::uint32_t* keys, const std::uint32_t* values,
                                           const float* wavelengths, const float* emissivities, const float* forward,
                                           const float* backward, std::uint32_t sample_count, std::uint32_t slot_count,
                                           std::uint32_t wavelength_count, std::uint32_t excitation_count,
                                           std::uint32_t source_kind, float* front, float* back) {
    const std::uint64_t t = thread_item();
    if (t >= std::uint64_t{slot_count} * wavelength_count) return;
    const FieldObservationSource source{source_kind, wavelength_count, excitation_count, wavelengths, emissivities,
                                        forward,     backward,         direct,           diffuse};
    reduce_observation_slot(state, keys, values, sample_count, source, t, front, back);
}

__global__ void rollup_observation_spectra(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBin* bins,
                                           std::uint32_t cell_count, std::uint32_t level,
                                           std::uint32_t wavelength_count, float* front, float* back) {
    const std::uint64_t t = thread_item();
    const std::uint64_t per_cell = std::uint64_t{kFieldBins} * wavelength_count;
    const std::uint64_t c = t / per_cell;
    if (c >= cell_count || cells[c].depth != level) return;
    rollup_observation_slot(cells, bins, cell_count, wavelength_count, t, front, back);
}

__global__ void lookup_field(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                             const DeviceTurbidFieldBin* bins, std::uint32_t owner_count, std::uint32_t cell_count,
                             const DevicePointQuery* queries, std::uint32_t count, std::uint32_t kind,
                             DeviceLookup* results) {
    const std::uint64_t i = thread_item();
    if (i >= count) return;
    const DevicePointQuery& q = queries[i];
    results[i] = lookup_field_point(cells, bounds, bins, owner_count, cell_count, q.owner, q.point, q.normal, kind);
}

// The sorted (key, sample) pairs of every sample.
void sorted_sample_keys(const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
                        const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                        std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
                        const Scratch<std::uint32_t>& keys, const Scratch<std::uint32_t>& values,
                        const char* launch_stage) {
    if (sample_count == 0) return;
    throw_turbid_field_cuda_error(
        cuda::launch_kernel(field_keys, {blocks_for(sample_count), cuda::kernel_block_size}, samples, owner_offsets,
                            cells, bounds, sample_count, owner_count, cell_count, keys.data, values.data),
        launch_stage);
    thrust::sort_by_key(thrust::device, keys.data, keys.data + sample_count, values.data);
}

}  // namespace

void assemble_turbid_field(const turbid::TurbidLeafAreaSample* samples, const float* state,
                           const std::uint64_t* owner_offsets, const DeviceTurbidFieldCell* cells,
                           const DeviceTurbidFieldBounds* bounds, DeviceTurbidFieldBin* bins, std::uint32_t sample_count,
                           std::uint32_t owner_count, std::uint32_t cell_count, const std::uint8_t channels[3]) {
    require_turbid_field_assembly(owner_count, cell_count);
    // At least one element each, so a field without samples still has its (empty) key arrays.
    const Scratch<std::uint32_t> keys(sample_count > 0 ? sample_count : 1, "Turbid field sort keys");
    const Scratch<std::uint32_t> values(sample_count > 0 ? sample_count : 1, "Turbid field sort values");
    sorted_sample_keys(samples, owner_offsets, cells, bounds, sample_count, owner_count, cell_count, keys, values,
                       "Morton/orientation key launch");
    const std::uint32_t slots = cell_count * kFieldBins;
    throw_turbid_field_cuda_error(
        cuda::launch_kernel(reduce_field_bins, {blocks_for(slots), cuda::kernel_block_size}, state, keys.data,
                            values.data, sample_count, slots, channels[0], channels[1], channels[2], bins),
        "field reduction launch");
    for (std::int32_t level = kTopRollupLevel; level >= 0; --level) {
        throw_turbid_field_cuda_error(
            cuda::launch_kernel(rollup_field_bins, {blocks_for(slots), cuda::kernel_block_size}, cells, cell_count,
                                static_cast<std::uint32_t>(level), bins),
            "field ancestor rollup launch");
    }
    throw_turbid_field_cuda_error(cudaDeviceSynchronize(), "field assembly synchronization");
}

void assemble_turbid_observation_spectra(const turbid::TurbidLeafAreaSample* samples, const float* state,
                                         const float* direct_spectrum, const float* diffuse_spectrum,
                                         const std::uint64_t* owner_offsets, const DeviceTurbidFieldCell* cells,
                                         const DeviceTurbidFieldBounds* bounds, const DeviceTurbidFieldBin* bins,
                                         float* front, float* back, std::uint32_t sample_count,
                                         std::uint32_t owner_count, std::uint32_t cell_count, std::uint8_t source_kind,
                                         const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
                                         const std::vector<float>& excitation_wavelengths,
                                         const std::vector<float>& sif_forward, const std::vector<float>& sif_backward) {
    const std::vector<float> emissivities = observation_source_emissivity(
        owner_count, cell_count, source_kind, direct_spectrum != nullptr, diffuse_spectrum != nullptr,
        front != nullptr, back != nullptr, wavelengths, emissivity, excitation_wavelengths, sif_forward, sif_backward);
    const auto w = static_cast<std::uint32_t>(wavelengths.size());
    const auto a = static_cast<std::uint32_t>(excitation_wavelengths.size());
    const Scratch<std::uint32_t> keys(sample_count > 0 ? sample_count : 1, "Turbid field sort keys");
    const Scratch<std::uint32_t> values(sample_count > 0 ? sample_count : 1, "Turbid field sort values");
    const Scratch<float> device_wavelengths(w, "Turbid field wavelengths");
    const Scratch<float> device_emissivities(w, "Turbid field emissivities");
    const Scratch<float> forward(sif_forward.empty() ? 1 : sif_forward.size(), "Turbid field forward SIF");
    const Scratch<float> backward(sif_backward.empty() ? 1 : sif_backward.size(), "Turbid field backward SIF");
    throw_turbid_field_cuda_error(
        cudaMemcpy(device_wavelengths.data, wavelengths.data(), sizeof(float) * w, cudaMemcpyHostToDevice),
        "observation wavelength upload");
    throw_turbid_field_cuda_error(
        cudaMemcpy(device_emissivities.data, emissivities.data(), sizeof(float) * w, cudaMemcpyHostToDevice),
        "observation emissivity upload");
    if (!sif_forward.empty()) {
        throw_turbid_field_cuda_error(cudaMemcpy(forward.data, sif_forward.data(), sizeof(float) * sif_forward.size(),
                                                 cudaMemcpyHostToDevice),
                                      "SIF forward matrix upload");
        throw_turbid_field_cuda_error(cudaMemcpy(backward.data, sif_backward.data(),
                                                 sizeof(float) * sif_backward.size(), cudaMemcpyHostToDevice),
                                      "SIF backward matrix upload");
    }
    sorted_sample_keys(samples, owner_offsets, cells, bounds, sample_count, owner_count, cell_count, keys, values,
                       "observation field key launch");
    const std::uint32_t slots = cell_count * kFieldBins;
    const std::uint64_t threads = std::uint64_t{slots} * w;
    throw_turbid_field_cuda_error(
        cuda::launch_kernel(reduce_observation_spectra, {blocks_for(threads), cuda::kernel_block_size}, state,
                            direct_spectrum, diffuse_spectrum, keys.data, values.data, device_wavelengths.data,
                            device_emissivities.data, forward.data, backward.data, sample_count, slots, w, a,
                            source_kind, front, back),
        "observation spectral reduction launch");
    for (std::int32_t level = kTopRollupLevel; level >= 0; --level) {
        throw_turbid_field_cuda_error(
            cuda::launch_kernel(rollup_observation_spectra, {blocks_for(threads), cuda::kernel_block_size}, cells, bins,
                                cell_count, static_cast<std::uint32_t>(level), w, front, back),
            "observation spectral rollup launch");
    }
    throw_turbid_field_cuda_error(cudaDeviceSynchronize(), "observation source synchronization");
}

std::vector<turbid::TurbidFieldLookupResult> lookup_turbid_field_device(
    const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds, const DeviceTurbidFieldBin* bins,
    std::uint32_t owner_count, std::uint32_t cell_count, const std::vector<DevicePointQuery>& queries,
    std::uint8_t kind) {
    std::vector<turbid::TurbidFieldLookupResult> results;
    if (queries.empty()) return results;
    if (queries.size() > 0xFFFFFFFFull) throw std::overflow_error("Turbid field lookup exceeds 32-bit device indexing");
    const auto count = static_cast<std::uint32_t>(queries.size());
    const Scratch<DevicePointQuery> device_queries(count, "Turbid field point queries");
    const Scratch<DeviceLookup> device_results(count, "Turbid field lookups");
    throw_turbid_field_cuda_error(cudaMemcpy(device_queries.data, queries.data(), sizeof(DevicePointQuery) * count,
                                             cudaMemcpyHostToDevice),
                                  "field lookup upload");
    throw_turbid_field_cuda_error(
        cuda::launch_kernel(lookup_field, {blocks_for(count), cuda::kernel_block_size}, cells, bounds, bins,
                            owner_count, cell_count, device_queries.data, count, kind, device_results.data),
        "field lookup launch");
    std::vector<DeviceLookup> host(count);
    throw_turbid_field_cuda_error(
        cudaMemcpy(host.data(), device_results.data, sizeof(DeviceLookup) * count, cudaMemcpyDeviceToHost),
        "field lookup download");
    results.reserve(count);
    for (const DeviceLookup& r : host) {
        if (r.found == 0) throw_no_populated_ancestor();
        results.push_back({r.value, r.matched_depth, r.fallback_depth});
    }
    return results;
}

}  // namespace vorn::backend
