// The sif_source_assembly unit: four kernels over the bodies the CPU executor runs (core/sif_assembly.h:
// accumulate, then the spatial, orientation and joint means), with float sums, and their host launcher.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

#include "core/sif_assembly.h"
#include "module/execution_identity.h"
#include "optix/cuda/kernel_hosting.h"
#include "optix/sif_processes.h"

namespace vorn {

namespace {

struct SifAssemblyLabels {
    static constexpr const char* allocation = "cudaMalloc SIF";
    static constexpr const char* upload = "cudaMemcpy SIF H2D";
    static constexpr const char* download = "cudaMemcpy SIF D2H";
    static constexpr const char* zero = "cudaMemset SIF";
};

template <typename T>
using DeviceArray = cuda::DeviceArray<T, SifAssemblyLabels>;

// Elements of one instance add into the same entries concurrently.
struct AtomicAdd {
    __device__ void value(float* entry, float v) { atomicAdd(entry, v); }
    __device__ void count(std::uint32_t* entry) { atomicAdd(entry, 1u); }
};

// Work items of the finalising kernels: the extents are at most 2^31 - 1 (the validator's limit).
__device__ std::int64_t work_item() {
    return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__global__ void accumulate_sif_source(core::SifAssemblyArrays request, float* spatial_sums, float* orientation_sums,
                                      float* joint_sums, float* direct_joint_sums, float* instance_totals,
                                      float* instance_direct_totals, std::uint32_t* spatial_counts,
                                      std::uint32_t* orientation_counts, std::uint32_t* joint_counts,
                                      std::uint32_t* instance_counts) {
    const std::int64_t i = work_item();
    if (i >= request.n_elements) return;
    const core::SifElementBin bin = core::sif_element_bin(request, i);
    if (bin.cell < 0) return;
    const core::SifAssemblySums<float> sums{spatial_sums,    orientation_sums,   joint_sums,
                                            direct_joint_sums, instance_totals,  instance_direct_totals,
                                            spatial_counts,  orientation_counts, joint_counts,
                                            instance_counts};
    AtomicAdd add;
    core::accumulate_sif_element(request, core::sif_instance_sums(sums, request, request.instance_ids[i]), bin, i, add);
}

__global__ void finalize_sif_spatial(core::SifAssemblyArrays request, float* spatial_sums,
                                     const float* instance_totals, const std::uint32_t* spatial_counts,
                                     const std::uint32_t* instance_counts) {
    const std::int64_t j = work_item();
    if (j >= std::int64_t{request.n_instances} * request.cell_stride * request.n_bands) return;
    core::finalize_sif_entry(j, request.cell_stride, request.n_bands, spatial_sums, spatial_sums, instance_totals,
                             spatial_counts, instance_counts);
}

__global__ void finalize_sif_orientation(core::SifAssemblyArrays request, float* orientation_sums,
                                         const float* instance_totals, const std::uint32_t* orientation_counts,
                                         const std::uint32_t* instance_counts) {
    const std::int64_t j = work_item();
    if (j >= std::int64_t{request.n_instances} * request.orientation_bins * request.n_bands) return;
    core::finalize_sif_entry(j, request.orientation_bins, request.n_bands, orientation_sums, orientation_sums,
                             instance_totals, orientation_counts, instance_counts);
}

__global__ void finalize_sif_joint(core::SifAssemblyArrays request, float* joint_sums, float* direct_joint_sums,
                                   const float* spatial_field, const float* orientation_field,
                                   const float* instance_totals, const float* instance_direct_totals,
                                   const std::uint32_t* joint_counts, const std::uint32_t* instance_counts) {
    const std::int64_t j = work_item();
    if (j >= std::int64_t{request.n_instances} * request.cell_stride * request.orientation_bins * request.n_bands)
        return;
    core::finalize_sif_joint_entry(request, j, joint_sums, direct_joint_sums, joint_sums, direct_joint_sums,
                                   spatial_field, orientation_field, instance_totals, instance_direct_totals,
                                   joint_counts, instance_counts);
}

// The validator keeps every extent within 2^31 - 1.
int blocks_for(std::uint64_t items) { return cuda::kernel_block_count(static_cast<int>(items)); }

}  // namespace

namespace optix {

SifSourceAssemblyResult& assemble_sif_source_on_device(SifSourceAssemblyResult& result,
                                                       const SifSourceAssemblyRequest& r) {
    validate_sif_source_assembly_request(r);
    const SifAssemblyExtents e = sif_assembly_extents(r);
    const auto samples = static_cast<std::uint64_t>(r.n_samples);
    const auto instances = static_cast<std::uint64_t>(r.n_instances);
    const std::uint64_t source_values = samples * static_cast<std::uint64_t>(r.n_bands);

    DeviceArray<float> positions(3 * samples, "SIF sample positions"), normals(3 * samples, "SIF sample normals");
    DeviceArray<std::int32_t> instance_ids(samples, "SIF sample instance ids"),
        grid_dims(3 * instances, "SIF grid dimensions");
    DeviceArray<float> source(source_values, "SIF source"), direct_source(source_values, "SIF direct source"),
        bounds_min(3 * instances, "SIF bounds min"), bounds_max(3 * instances, "SIF bounds max");
    positions.upload(r.positions.data);
    normals.upload(r.normals.data);
    instance_ids.upload(r.instance_ids.data);
    grid_dims.upload(r.grid_dims.data);
    source.upload(r.source_band_major.data);
    direct_source.upload(r.direct_source_band_major.data);
    bounds_min.upload(r.bounds_min.data);
    bounds_max.upload(r.bounds_max.data);
    DeviceArray<float> spatial(e.spatial, "SIF spatial field"), orientation(e.orientation, "SIF orientation field"),
        joint(e.joint, "SIF joint field"), direct_joint(e.joint, "SIF direct joint field"),
        totals(e.totals, "SIF instance totals"), direct_totals(e.totals, "SIF instance direct totals");
    DeviceArray<std::uint32_t> spatial_counts(e.spatial_cells, "SIF spatial counts"),
        orientation_counts(e.orientation_cells, "SIF orientation counts"), joint_counts(e.joint_cells, "SIF joint counts"),
        instance_counts(instances, "SIF instance counts");
    spatial.zero();
    orientation.zero();
    joint.zero();
    direct_joint.zero();
    totals.zero();
    direct_totals.zero();
    spatial_counts.zero();
    orientation_counts.zero();
    joint_counts.zero();
    instance_counts.zero();

    const core::SifAssemblyArrays request{r.n_instances,     r.n_samples,         r.n_bands,
                                           r.cell_stride,     r.theta_bins,        r.phi_bins,
                                           static_cast<std::int32_t>(e.orientation_bins),
                                           positions.data,    normals.data,        instance_ids.data,
                                           grid_dims.data,    source.data,         direct_source.data,
                                           bounds_min.data,   bounds_max.data};
    constexpr int block = cuda::kernel_block_size;
    constexpr const char* launch = "SIF assembly kernel launch";
    cuda::kernel_host_check(cuda::launch_kernel(accumulate_sif_source, {blocks_for(samples), block}, request,
                                                spatial.data, orientation.data, joint.data, direct_joint.data,
                                                totals.data, direct_totals.data, spatial_counts.data,
                                                orientation_counts.data, joint_counts.data, instance_counts.data),
                            launch);
    cuda::kernel_host_check(cuda::launch_kernel(finalize_sif_spatial, {blocks_for(e.spatial), block}, request,
                                                spatial.data, totals.data, spatial_counts.data, instance_counts.data),
                            launch);
    cuda::kernel_host_check(cuda::launch_kernel(finalize_sif_orientation, {blocks_for(e.orientation), block}, request,
                                                orientation.data, totals.data, orientation_counts.data,
                                                instance_counts.data),
                            launch);
    cuda::kernel_host_check(cuda::launch_kernel(finalize_sif_joint, {blocks_for(e.joint), block}, request, joint.data,
                                                direct_joint.data, spatial.data, orientation.data, totals.data,
                                                direct_totals.data, joint_counts.data, instance_counts.data),
                            launch);
    cuda::kernel_host_check(cudaDeviceSynchronize(), "SIF assembly kernel execution");

    SifSourceAssemblyResult filled;
    filled.spatial_field.resize(e.spatial);
    filled.orientation_field.resize(e.orientation);
    filled.joint_field.resize(e.joint);
    filled.direct_joint_field.resize(e.joint);
    filled.spatial_counts.resize(e.spatial_cells);
    filled.orientation_counts.resize(e.orientation_cells);
    filled.joint_counts.resize(e.joint_cells);
    spatial.download(filled.spatial_field.data());
    orientation.download(filled.orientation_field.data());
    joint.download(filled.joint_field.data());
    direct_joint.download(filled.direct_joint_field.data());
    spatial_counts.download(filled.spatial_counts.data());
    orientation_counts.download(filled.orientation_counts.data());
    joint_counts.download(filled.joint_counts.data());
    filled.identity = make_execution_identity(NativeBackend::optix, NativeWorkflow::sif_source_assembly, "cuda");
    result = std::move(filled);
    return result;
}

}  // namespace optix

}  // namespace vorn
