#include "embree/process_sif.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "embree/process_grid_cell.h"
#include "module/execution_identity.h"

namespace vorn::embree {

SifFinalizeResult finalize_sif_process(const EmbreeSceneManager& /*scene*/, const SifFinalizeRequest& request) {
    validate_sif_finalization_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("SIF n_elements must be positive");
    if (request.n_selected_bands <= 0 || request.n_selected_bands > request.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");

    const std::int64_t n = request.n_elements;
    const std::uint64_t bands = static_cast<std::uint64_t>(request.n_bands);
    const std::uint64_t selected = static_cast<std::uint64_t>(request.n_selected_bands);
    const bool has_element_phi_f = request.element_phi_f.count != 0;

    SifFinalizeResult result;
    result.phi_f.assign(static_cast<std::size_t>(n), 0.0f);
    const std::size_t spectrum = static_cast<std::size_t>(sif_selected_spectrum_extent(request));
    result.absorbed_top.assign(spectrum, 0.0f);
    result.absorbed_bottom.assign(spectrum, 0.0f);

#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const auto e = static_cast<std::uint64_t>(i);
        float phi_f = 0.0f;
        if (has_element_phi_f) {
            phi_f = request.element_phi_f[e];
        } else if (request.material_ids[e] >= 0) {
            phi_f = request.material_phi_f[static_cast<std::uint64_t>(request.material_ids[e])];
        }
        result.phi_f[e] = phi_f;
        for (std::uint64_t k = 0; k < selected; ++k) {
            const auto band = static_cast<std::uint64_t>(request.selected_band_indices[k]);
            result.absorbed_top[e * selected + k] = request.absorbed_top[e * bands + band];
            result.absorbed_bottom[e * selected + k] = request.absorbed_bottom[e * bands + band];
        }
    }

    result.identity = make_execution_identity(NativeBackend::embree, NativeWorkflow::sif_process_finalization, "cpu");
    return result;
}

namespace {

// Bins the samples of instance u (its sample indices in increasing order) and writes the instance's
// slices of every field and count.
void assemble_instance(const SifSourceAssemblyRequest& request, std::size_t u, const std::vector<std::size_t>& members,
                       std::size_t bins, SifSourceAssemblyResult& result) {
    const std::size_t samples = static_cast<std::size_t>(request.n_samples);
    const std::size_t bands = static_cast<std::size_t>(request.n_bands);
    const std::size_t stride = static_cast<std::size_t>(request.cell_stride);
    std::vector<double> spatial_sum(stride * bands, 0.0);
    std::vector<double> orientation_sum(bins * bands, 0.0);
    std::vector<double> joint_sum(stride * bins * bands, 0.0);
    std::vector<double> direct_joint_sum(stride * bins * bands, 0.0);
    std::vector<double> total(bands, 0.0);
    std::vector<double> direct_total(bands, 0.0);
    std::uint64_t binned = 0;

    const std::int32_t nx = request.grid_dims[3 * u];
    const std::int32_t ny = request.grid_dims[3 * u + 1];
    const std::int32_t nz = request.grid_dims[3 * u + 2];
    const std::int64_t grid_cells = std::int64_t{nx} * ny * nz;
    const float* lo = request.bounds_min.data + 3 * u;
    const float* hi = request.bounds_max.data + 3 * u;
    std::uint32_t* spatial_counts = result.spatial_counts.data() + u * stride;
    std::uint32_t* orientation_counts = result.orientation_counts.data() + u * bins;
    std::uint32_t* joint_counts = result.joint_counts.data() + u * stride * bins;

    for (const std::size_t s : members) {
        const float* position = request.positions.data + 3 * s;
        const std::int32_t ix = grid_cell_index(position[0] - lo[0], hi[0] - lo[0], nx);
        const std::int32_t iy = grid_cell_index(position[1] - lo[1], hi[1] - lo[1], ny);
        const std::int32_t iz = grid_cell_index(position[2] - lo[2], hi[2] - lo[2], nz);
        if (ix < 0 || iy < 0 || iz < 0) continue;
        const std::int64_t cell = ix + std::int64_t{nx} * (iy + std::int64_t{ny} * iz);
        if (cell >= grid_cells) continue;
        const float* normal = request.normals.data + 3 * s;
        const std::int32_t bin =
            orientation_bin(normal[0], normal[1], normal[2], request.theta_bins, request.phi_bins);
        if (bin < 0) continue;

        const auto c = static_cast<std::size_t>(cell);
        const auto o = static_cast<std::size_t>(bin);
        ++spatial_counts[c];
        ++orientation_counts[o];
        ++joint_counts[c * bins + o];
        ++binned;
        for (std::size_t b = 0; b < bands; ++b) {
            const double v = request.source_band_major[b * samples + s];
            const double w = request.direct_source_band_major[b * samples + s];
            spatial_sum[c * bands + b] += v;
            orientation_sum[o * bands + b] += v;
            joint_sum[(c * bins + o) * bands + b] += v;
            direct_joint_sum[(c * bins + o) * bands + b] += w;
            total[b] += v;
            direct_total[b] += w;
        }
    }

    std::vector<float> mean(bands, 0.0f);
    std::vector<float> direct_mean(bands, 0.0f);
    if (binned > 0) {
        for (std::size_t b = 0; b < bands; ++b) {
            mean[b] = static_cast<float>(total[b] / static_cast<double>(binned));
            direct_mean[b] = static_cast<float>(direct_total[b] / static_cast<double>(binned));
        }
    }

    float* spatial = result.spatial_field.data() + u * stride * bands;
    for (std::size_t c = 0; c < stride; ++c) {
        for (std::size_t b = 0; b < bands; ++b) {
            spatial[c * bands + b] = spatial_counts[c] > 0
                                         ? static_cast<float>(spatial_sum[c * bands + b] / spatial_counts[c])
                                         : mean[b];
        }
    }
    float* orientation = result.orientation_field.data() + u * bins * bands;
    for (std::size_t o = 0; o < bins; ++o) {
        for (std::size_t b = 0; b < bands; ++b) {
            orientation[o * bands + b] =
                orientation_counts[o] > 0 ? static_cast<float>(orientation_sum[o * bands + b] / orientation_counts[o])
                                          : mean[b];
        }
    }
    float* joint_field = result.joint_field.data() + u * stride * bins * bands;
    float* direct_joint_field = result.direct_joint_field.data() + u * stride * bins * bands;
    for (std::size_t c = 0; c < stride; ++c) {
        for (std::size_t o = 0; o < bins; ++o) {
            const std::uint32_t count = joint_counts[c * bins + o];
            for (std::size_t b = 0; b < bands; ++b) {
                const std::size_t j = (c * bins + o) * bands + b;
                if (count > 0) {
                    joint_field[j] = static_cast<float>(joint_sum[j] / count);
                    direct_joint_field[j] = static_cast<float>(direct_joint_sum[j] / count);
                } else {
                    // An empty pair: the orientation's and the cell's departures from the mean add up.
                    joint_field[j] = std::max(0.0f, orientation[o * bands + b] + spatial[c * bands + b] - mean[b]);
                    direct_joint_field[j] = direct_mean[b];
                }
            }
        }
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
    const std::size_t joint = static_cast<std::size_t>(sif_joint_field_extent(request));

    SifSourceAssemblyResult result;
    result.spatial_field.assign(instances * stride * bands, 0.0f);
    result.orientation_field.assign(instances * bins * bands, 0.0f);
    result.joint_field.assign(joint, 0.0f);
    result.direct_joint_field.assign(joint, 0.0f);
    result.spatial_counts.assign(instances * stride, 0);
    result.orientation_counts.assign(instances * bins, 0);
    result.joint_counts.assign(instances * stride * bins, 0);

    std::vector<std::vector<std::size_t>> members(instances);
    for (std::size_t s = 0; s < samples; ++s) members[static_cast<std::size_t>(request.instance_ids[s])].push_back(s);

    // The per-instance accumulators are allocated inside the parallel loop; an allocation failure must
    // reach the caller instead of ending the process from a worker thread.
    std::exception_ptr failure;
    const std::int64_t n_instances = request.n_instances;
#pragma omp parallel for schedule(static)
    for (std::int64_t instance = 0; instance < n_instances; ++instance) {
        try {
            const auto u = static_cast<std::size_t>(instance);
            assemble_instance(request, u, members[u], bins, result);
        } catch (...) {
#pragma omp critical(vorn_sif_assembly_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);

    result.identity = make_execution_identity(NativeBackend::embree, NativeWorkflow::sif_source_assembly, "cpu");
    return result;
}

}  // namespace vorn::embree
