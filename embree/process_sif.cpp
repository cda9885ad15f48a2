/*
 * Finalizes SIF yields and absorbed spectra per element, and assembles sampled SIF sources into
 * binned fields per instance. Finalization is a single parallel loop over elements that write into
 * presized arrays. Assembly first groups the samples by instance, then lets each thread handle
 * whole instances: it sums into private double accumulators and converts them into that instance's
 * slices of the shared float result. Because no two instances share a slice, the sums need no
 * atomics. Within an instance the order is fixed: accumulate, finish the spatial and orientation
 * fields, then the joint fields that read them.
 */
#include "embree/process_sif.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/sif_assembly.h"
#include "module/execution_identity.h"
#include "module/owner_process.h"

namespace vorn::embree {

SifFinalizeResult finalize_sif_process(const EmbreeSceneManager& /*scene*/, const SifFinalizeRequest& request) {
    validate_sif_finalization_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("SIF n_elements must be positive");
    // With n_bands at 10, selected counts 1 to 10 pass while 0 and 11 are refused.
    if (request.n_selected_bands <= 0 || request.n_selected_bands > request.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");

    const std::int64_t n = request.n_elements;
    // An empty per-element yield array means that none was supplied; the element routine then gets
    // a null pointer together with a 0 flag.
    const bool has_element_phi_f = request.element_phi_f.count != 0;

    SifFinalizeResult result;
    result.phi_f.assign(static_cast<std::size_t>(n), 0.0f);
    // Both absorbed outputs cover the selected bands only, so they share this extent and not that
    // of the full input spectra.
    const std::size_t spectrum = static_cast<std::size_t>(sif_selected_spectrum_extent(request));
    result.absorbed_top.assign(spectrum, 0.0f);
    result.absorbed_bottom.assign(spectrum, 0.0f);

    const float* element_phi_f = has_element_phi_f ? request.element_phi_f.data : nullptr;
    const core::SifFinalizeArrays arrays{request.n_bands,
                                         request.n_selected_bands,
                                         request.absorbed_top.data,
                                         request.absorbed_bottom.data,
                                         request.material_ids.data,
                                         request.material_phi_f.data,
                                         request.selected_band_indices.data,
                                         element_phi_f,
                                         has_element_phi_f ? 1 : 0,
                                         result.phi_f.data(),
                                         result.absorbed_top.data(),
                                         result.absorbed_bottom.data()};
    run_parallel_region([&] {
#pragma omp parallel for schedule(static)
        // Each iteration receives the whole set of arrays and must write only the entries that
        // belong to element i.
        for (std::int64_t i = 0; i < n; ++i) core::finalize_sif_element(arrays, i);
    });

    result.identity = make_execution_identity(NativeBackend::embree, NativeWorkflow::sif_process_finalization, "cpu");
    return result;
}

namespace {

// Sums in double precision, added in the order of the instance's samples.
struct SequentialAdd {
    // Plain addition is enough because the accumulators belong to the one thread that handles the
    // instance; splitting an instance across threads would make this a race.
    void value(double* entry, float v) const { *entry += v; }
    void count(std::uint32_t* entry) const { ++*entry; }
};

// Bins the samples of instance u (its sample indices in increasing order) and writes the instance's
// slices of every field and count.
void assemble_instance(const core::SifAssemblyArrays& arrays, std::size_t u, const std::vector<std::size_t>& members,
                       SifSourceAssemblyResult& result) {
    const std::size_t bands = static_cast<std::size_t>(arrays.n_bands);
    const std::size_t stride = static_cast<std::size_t>(arrays.cell_stride);
    const std::size_t bins = static_cast<std::size_t>(arrays.orientation_bins);
    // Sizes follow the field shapes. With a stride of 8, 4 orientation bins and 3 bands, the
    // spatial sums hold 24 values, the orientation sums 12 and each of the two joint sums 96.
    // Every instance being processed at the same time needs its own set, so memory grows with the
    // thread count.
    std::vector<double> spatial_sum(stride * bands, 0.0);
    std::vector<double> orientation_sum(bins * bands, 0.0);
    std::vector<double> joint_sum(stride * bins * bands, 0.0);
    std::vector<double> direct_joint_sum(stride * bins * bands, 0.0);
    std::vector<double> total(bands, 0.0);
    std::vector<double> direct_total(bands, 0.0);
    std::uint32_t binned = 0;
    // Counts go straight into the result, without a private copy. Instance 2 with a stride of 8
    // owns spatial counts 16 to 23, and the count arrays carry no band dimension because a sample
    // counts once for all its bands.
    std::uint32_t* spatial_counts = result.spatial_counts.data() + u * stride;
    std::uint32_t* orientation_counts = result.orientation_counts.data() + u * bins;
    std::uint32_t* joint_counts = result.joint_counts.data() + u * stride * bins;
    const core::SifAssemblySums<double> sums{spatial_sum.data(),      orientation_sum.data(), joint_sum.data(),
                                             direct_joint_sum.data(), total.data(),           direct_total.data(),
                                             spatial_counts,          orientation_counts,     joint_counts,
                                             &binned};

    SequentialAdd add;
    for (const std::size_t s : members) {
        const core::SifElementBin bin = core::sif_element_bin(arrays, static_cast<std::int64_t>(s));
        // A negative cell marks a sample that has no bin; it is left out of the sums, totals and
        // counts alike, so it does not affect the instance's mean either.
        if (bin.cell >= 0) core::accumulate_sif_element(arrays, sums, bin, static_cast<std::int64_t>(s), add);
    }

    // The instance's slices, indexed as the fields of a single instance.
    float* spatial = result.spatial_field.data() + u * stride * bands;
    float* orientation = result.orientation_field.data() + u * bins * bands;
    float* joint = result.joint_field.data() + u * stride * bins * bands;
    float* direct_joint = result.direct_joint_field.data() + u * stride * bins * bands;
    // Runs over every cell and band combination, including cells without samples, which still need
    // their fallback value. It must follow the sample loop, as it reads the finished totals and
    // counts.
    for (std::size_t j = 0; j < stride * bands; ++j) {
        core::finalize_sif_entry(static_cast<std::int64_t>(j), arrays.cell_stride, arrays.n_bands, spatial_sum.data(),
                                 spatial, total.data(), spatial_counts, &binned);
    }
    for (std::size_t j = 0; j < bins * bands; ++j) {
        core::finalize_sif_entry(static_cast<std::int64_t>(j), arrays.orientation_bins, arrays.n_bands,
                                 orientation_sum.data(), orientation, total.data(), orientation_counts, &binned);
    }
    // Must run after the two loops above, since it reads the finished spatial and orientation
    // values to fill empty joint bins. With orientation 0.5, spatial 0.25 and mean 0.5 an empty
    // bin gets 0.25; with orientation 0.125 instead the sum is -0.125 and the bin gets 0.
    for (std::size_t j = 0; j < stride * bins * bands; ++j) {
        core::finalize_sif_joint_entry(arrays, static_cast<std::int64_t>(j), joint_sum.data(), direct_joint_sum.data(),
                                       joint, direct_joint, spatial, orientation, total.data(), direct_total.data(),
                                       joint_counts, &binned);
    }
}

}  // namespace

SifSourceAssemblyResult assemble_sif_source(const EmbreeSceneManager& /*scene*/,
                                            const SifSourceAssemblyRequest& request) {
    validate_sif_source_assembly_request(request);
    const std::size_t instances = static_cast<std::size_t>(request.n_instances);
    const std::size_t samples = static_cast<std::size_t>(request.n_samples);
    const std::size_t bands = static_cast<std::size_t>(request.n_bands);
    const std::size_t stride = static_cast<std::size_t>(request.cell_stride);
    const std::size_t bins = static_cast<std::size_t>(sif_orientation_bin_count(request));
    // The per-instance code offsets into both joint fields by u * stride * bins * bands, so this
    // extent has to equal instances * stride * bins * bands.
    const std::size_t joint = static_cast<std::size_t>(sif_joint_field_extent(request));

    SifSourceAssemblyResult result;
    result.spatial_field.assign(instances * stride * bands, 0.0f);
    result.orientation_field.assign(instances * bins * bands, 0.0f);
    result.joint_field.assign(joint, 0.0f);
    result.direct_joint_field.assign(joint, 0.0f);
    result.spatial_counts.assign(instances * stride, 0);
    result.orientation_counts.assign(instances * bins, 0);
    result.joint_counts.assign(instances * stride * bins, 0);

    const core::SifAssemblyArrays arrays{request.n_instances,
                                         request.n_samples,
                                         request.n_bands,
                                         request.cell_stride,
                                         request.theta_bins,
                                         request.phi_bins,
                                         static_cast<std::int32_t>(bins),
                                         request.positions.data,
                                         request.normals.data,
                                         request.instance_ids.data,
                                         request.grid_dims.data,
                                         request.source_band_major.data,
                                         request.direct_source_band_major.data,
                                         request.bounds_min.data,
                                         request.bounds_max.data};
    // Grouping up front gives each instance its samples in increasing order whatever the thread
    // count, which keeps the floating-point sums reproducible. The ids serve as subscripts without
    // a check here, so they must lie in [0, n_instances). An instance without samples keeps an
    // empty list and is still finalized.
    std::vector<std::vector<std::size_t>> members(instances);
    for (std::size_t s = 0; s < samples; ++s) members[static_cast<std::size_t>(request.instance_ids[s])].push_back(s);

    // The per-instance accumulators are allocated inside the parallel loop; an allocation failure must
    // reach the caller instead of ending the process from a worker thread.
    std::exception_ptr failure;
    const std::int64_t n_instances = request.n_instances;
    run_parallel_region([&] {
#pragma omp parallel for schedule(static)
        for (std::int64_t instance = 0; instance < n_instances; ++instance) {
            try {
                const auto u = static_cast<std::size_t>(instance);
                assemble_instance(arrays, u, members[u], result);
            } catch (...) {
#pragma omp critical(vorn_sif_assembly_failure)
                // Only the first failure to arrive is kept. The critical section guards the shared
                // pointer, and the remaining instances still run, because an exception may not
                // leave an OpenMP loop.
                if (!failure) failure = std::current_exception();
            }
        }
    });
    // Rethrown on the calling thread once the parallel region has ended, so a partly filled result
    // is never returned.
    if (failure) std::rethrow_exception(failure);

    result.identity = make_execution_identity(NativeBackend::embree, NativeWorkflow::sif_source_assembly, "cpu");
    return result;
}

}  // namespace vorn::embree
