#pragma once
// Energy-balance and SIF process records, shared by every backend. Views and units as in
// process_contracts.h.
#include <cstdint>
#include <vector>

#include "module/execution_identity.h"
#include "module/process_contracts.h"

namespace vorn {

// One element is one primitive of the scene.
struct EnergyBalanceProcessRequest {
    std::int32_t n_elements = 0;
    ProcessView<std::uint8_t> active;  // an inactive element keeps its temperature and reports zero fluxes
    ProcessView<float> initial_temperature;
    ProcessView<float> emissivity;           // also installed as the scene's per-primitive emissivity override
    ProcessView<float> sidedness;            // 1 or 2; with more than one side the bottom face absorbs too
    ProcessView<float> sensible_derivative;  // W m-2 K-1 of element-minus-air temperature
    ProcessView<float> latent_coefficient;   // W m-2 Pa-1 of saturation-minus-ambient vapour pressure
    ProcessView<float> ground_heat;          // W m-2 taken out of the balance, any sign
    ProcessView<float> sw_albedo;
    // With precomputed shortwave the two views below are the absorbed values and no shortwave is traced.
    bool precomputed_shortwave = false;
    ProcessView<float> absorbed_shortwave_top;
    ProcessView<float> absorbed_shortwave_bottom;
    float air_temperature = 0;
    float vapor_pressure = 0;
    float sky_lw_radiance = 0;
    float sw_direct = 0;
    float sw_diffuse_radiance = 0;
    float sun_dir_x = 0;  // need not be normalised
    float sun_dir_y = 0;
    float sun_dir_z = 1;
    std::int32_t n_samples = 0;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0;
    float damping = 0;  // relaxation weight of the new temperature, (0, 1]
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0;  // on the temperature step
};

struct EnergyBalanceProcessResult {
    std::vector<float> temperature;
    std::vector<float> absorbed_shortwave_top;
    std::vector<float> absorbed_shortwave_bottom;
    std::vector<float> absorbed_shortwave;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> ground_heat;
    std::vector<float> max_dt_history;  // one temperature change per outer iteration
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0;
    ExecutionIdentity identity;
};

struct SifFinalizeRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_selected_bands = 0;
    std::int32_t n_materials = 0;
    ProcessView<float> absorbed_top;     // n_elements x n_bands, element-major
    ProcessView<float> absorbed_bottom;  // n_elements x n_bands
    ProcessView<std::int32_t> material_ids;           // n_elements, -1 for none
    ProcessView<float> material_phi_f;                // n_materials
    ProcessView<std::int32_t> selected_band_indices;  // n_selected_bands, strictly increasing
    ProcessView<float> element_phi_f;                 // n_elements, or empty: the material yields apply
};

struct SifFinalizeResult {
    std::vector<float> phi_f;            // n_elements
    std::vector<float> absorbed_top;     // n_elements x n_selected_bands, element-major
    std::vector<float> absorbed_bottom;  // n_elements x n_selected_bands
    ExecutionIdentity identity;
};

struct SifSourceAssemblyRequest {
    std::int32_t n_instances = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t cell_stride = 0;  // cells reserved per instance, at least nx * ny * nz of its grid
    std::int32_t theta_bins = 0;
    std::int32_t phi_bins = 0;
    ProcessView<float> positions;                 // n_samples x 3
    ProcessView<float> normals;                   // n_samples x 3
    ProcessView<std::int32_t> instance_ids;       // n_samples
    ProcessView<std::int32_t> grid_dims;          // n_instances x 3
    ProcessView<float> source_band_major;         // n_bands x n_samples
    ProcessView<float> direct_source_band_major;  // n_bands x n_samples
    ProcessView<float> bounds_min;                // n_instances x 3
    ProcessView<float> bounds_max;                // n_instances x 3
};

struct SifSourceAssemblyResult {
    std::vector<float> spatial_field;       // [instance][cell][band]
    std::vector<float> orientation_field;   // [instance][bin][band]
    std::vector<float> joint_field;         // [instance][cell][bin][band]
    std::vector<float> direct_joint_field;  // [instance][cell][bin][band]
    std::vector<std::uint32_t> spatial_counts;      // [instance][cell]
    std::vector<std::uint32_t> orientation_counts;  // [instance][bin]
    std::vector<std::uint32_t> joint_counts;        // [instance][cell][bin]
    ExecutionIdentity identity;
};

// Output sizes of the SIF executors.
std::uint64_t sif_process_spectrum_extent(const SifFinalizeRequest& request);   // n_elements x n_bands
std::uint64_t sif_selected_spectrum_extent(const SifFinalizeRequest& request);  // n_elements x n_selected_bands
std::uint64_t sif_orientation_bin_count(const SifSourceAssemblyRequest& request);  // theta_bins x phi_bins
// n_instances x cell_stride x bins x n_bands
std::uint64_t sif_joint_field_extent(const SifSourceAssemblyRequest& request);

// Each throws std::invalid_argument with the message of the first failing rule.
void validate_energy_balance_request(const EnergyBalanceProcessRequest& request);
void validate_sif_finalization_request(const SifFinalizeRequest& request);
void validate_sif_source_assembly_request(const SifSourceAssemblyRequest& request);

}  // namespace vorn
