#pragma once
// How the OptiX workflows cut their work into launches and check their requests: pure host functions
// over plain values, so every rule here is tested without a device. The workflows (simulator_*.cpp)
// are thin shells that run these and then allocate, upload, launch and download.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/scene_description.h"
#include "module/optical_results.h"
#include "optix/launch_records.h"
#include "optix/workflow_requests.h"

namespace vorn::optix {

// --- backward images -------------------------------------------------------------------------------------
inline constexpr std::int32_t kMaxBackwardPathsPerLaunch = 4194304;
inline constexpr std::int32_t kMaxSamplesPerLaunch = 16;

// Whole image rows per launch, at most kMaxBackwardPathsPerLaunch paths (one row when a row alone is
// wider), and the number of row tiles. A negative size throws std::invalid_argument.
struct BackwardTiling {
    std::int32_t rows_per_tile = 0;
    std::int32_t tiles = 0;
};
BackwardTiling plan_backward_tiles(std::int32_t width, std::int32_t height);

// The batches of at most kMaxSamplesPerLaunch samples; `completed` is what the progress report after
// the batch says. spp <= 0 gives none.
struct SampleBatch {
    std::int32_t sample_offset = 0;
    std::int32_t samples = 0;
    std::int32_t completed = 0;
};
std::vector<SampleBatch> plan_sample_batches(std::int32_t spp);

// What the backward programs read without bounds, checked before any device work: the scene's material,
// sun and sky spectra (backend::require_backward_spectra), one band wavelength per band in thermal mode
// (std::invalid_argument), and the scattering-order slot count (std::overflow_error).
void check_backward_request(const backend::SceneDescription& scene, const OpticalOutputSelection& outputs);

// The image's bands are those of the resident observation field the block carries, if any: the
// programs emit band b of the field into band b of the image. std::runtime_error "Passive Turbid
// observation bands do not match the sensor. No fallback was performed." otherwise.
void check_observation_bands(const SceneBlock& scene);

// Standard error of the per-pixel mean of `spp` samples from f64 sums and sums of squares; zeros for
// spp <= 1.
std::vector<float> standard_error_from_sums(const std::vector<double>& sums, const std::vector<double>& squares,
                                            std::int32_t spp);
// 1 / spp for the per-sample tallies (event AOVs, scattering orders); 0 when no sample ran.
double per_sample_scale(std::int32_t spp);

// --- forward and flux photons --------------------------------------------------------------------------------
// Launch indices (paths) every launch of a run of `num_photons` sizes its path buffers for: whole blocks
// for at most kMaxPhotonsPerLaunch photons. 0 for no photons.
std::int32_t photon_paths_per_launch(std::int64_t num_photons);

// The launch that follows `done` photons of `num_photons`.
struct PhotonLaunch {
    std::int64_t photons = 0;  // photons_this_launch
    std::int32_t blocks = 0;   // launch height; the last block may be partly used
};
PhotonLaunch next_photon_launch(std::int64_t num_photons, std::int64_t done);

// The forward workflow's checks, before any device work: too few layer heights (runtime error), an
// empty grid, a negative photon count, and a direction list shorter than 3 * num_brf_dirs when
// directions are asked for (invalid argument).
void validate_forward_request(const SimulatorForwardRequest& request);

// The flux workflow's checks in their order: photons, then grid and bands, then the device index range.
void validate_flux_request(std::int64_t num_photons, std::int32_t nx, std::int32_t ny, std::int32_t n_bands);

// photon_area of a forward or flux launch over that extent: the area the photons share
// (core::source_shares) over their count.
double photon_area(const SceneBlock& scene, std::pair<float, float> extent, std::int64_t num_photons);

// Per-instance first primitive of the per-leaf tallies: exclusive prefix sums of the triangle counts
// with the total as the last entry.
std::vector<std::int32_t> leaf_primitive_offsets(const std::vector<std::int32_t>& instance_triangle_counts);

// The maximum depth VORN_MAX_DEPTH asks for: its leading decimal integer when that is positive and fits
// an int; nothing for an unset, non-numeric, non-positive or out-of-range value.
std::optional<std::int32_t> max_depth_override(const char* text);

// --- energy balance and Turbid leaf samples ----------------------------------------------------------------
inline constexpr std::int32_t kMaxBandsPerElementLaunch = 64;
inline constexpr std::int32_t kSkyTableValuesPerBand = 16 * 32;

// Bands of one multiband launch each: chunks of at most kMaxBandsPerElementLaunch.
struct BandChunk {
    std::int32_t first = 0;
    std::int32_t count = 0;
};
std::vector<BandChunk> plan_band_chunks(std::int32_t n_bands);

// The single-band checks after the pipelines exist: primitives, samples, and an albedo count other
// than one per primitive.
void validate_energy_balance_request(const EbRrtRequest& request, std::int32_t n_primitives);
// The multiband checks in their order.
void validate_energy_balance_multiband_request(const EbRrtMultibandRequest& request, std::int32_t n_primitives);
// The request restricted to `chunk` of its bands: spectra and tables advanced, counts of present arrays
// narrowed to the chunk.
EbRrtMultibandRequest band_chunk_request(const EbRrtMultibandRequest& request, BandChunk chunk,
                                         std::int32_t n_primitives);

// The Turbid leaf checks that come before any device work: counts, the sample arrays of the request's
// mode, media in the scene, and, for host samples, every offset and id the device indexes with
// (offsets from 0, non-decreasing, ending at n_active; media in the scene; instances -1 or in the scene).
void validate_turbid_leaf_request(const TurbidLeafRrtRequest& request, std::int32_t scene_media,
                                  std::int32_t scene_instances);
// The directional sky count check and the medium optics check, which come after the buffers grew.
void validate_turbid_leaf_sky(const TurbidLeafRrtRequest& request);
void validate_turbid_leaf_optics(const TurbidLeafRrtRequest& request);
// The launch record's seed: the high and the low 32 bits of the request seed xor-ed, bit 31 cleared.
std::uint32_t fold_turbid_seed(std::uint64_t seed);

// --- launch grids and pipeline stacks ---------------------------------------------------------------------
// Each launch runs at most `limit` launch indices (width x height x depth): the loaded OptiX's
// max_launch_indices() (optix/optix_api/loader.h), 2^30 on hardware.

// A grid of more indices than one launch may run throws std::overflow_error "<what> launch of <width> x
// <height> x <depth> indices exceeds the device limit of <limit>" (the limit as 2^k when a power of two).
void check_launch_grid(std::uint64_t width, std::uint64_t height, std::uint64_t depth, const char* what,
                       std::uint64_t limit);

// The launches of a (width, height, depth) grid that is cut along x and z, every launch keeping the
// whole height: runs of whole x columns while a column (height x depth) fits, else single columns cut
// into runs of z. Each launch covers x in [x0, x0 + nx) and z in [z0, z0 + nz); the launches cover the
// grid once, x-major. A height above the limit throws as check_launch_grid does; an empty grid has none.
struct LaunchChunk {
    std::uint32_t x0 = 0;
    std::uint32_t nx = 0;
    std::uint32_t z0 = 0;
    std::uint32_t nz = 0;
};
std::vector<LaunchChunk> plan_launch_chunks(std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                                            const char* what, std::uint64_t limit);

// Stack sizes of a pipeline from the stack sizes of its program groups as the pipeline links them: the
// ray-generation frame and, for each of the max_trace_depth nested traces, the largest frame that can
// sit on top of it (closest hit, miss, or intersection with any hit). The programs call no callables.
struct PipelineStackSizes {
    unsigned int direct_callable_from_traversal = 0;
    unsigned int direct_callable_from_state = 0;
    unsigned int continuation = 0;
};
PipelineStackSizes pipeline_stack_sizes(const std::vector<OptixStackSizes>& groups, unsigned int max_trace_depth);

// Depth of every traversable graph the programs trace: an instance acceleration structure over
// geometry acceleration structures.
inline constexpr unsigned int kTraversableGraphDepth = 2;

// --- device buffers ---------------------------------------------------------------------------------------
// Capacity after a grow-only buffer of `capacity` bytes is asked for `required`: unchanged when it
// suffices (or nothing is required), else the required size, or 1.5 times the old capacity when larger.
// A request above 2^63 bytes throws std::overflow_error.
std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t required);

}  // namespace vorn::optix
