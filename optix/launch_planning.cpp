/*
 * Splits OptiX workloads into launches that fit fixed limits and rejects requests whose sizes or
 * values would not hold up on the device. The planners turn a total (rows, samples, photons,
 * bands, grid cells) into ranges by rounding up, so the last piece may be short. The validators
 * throw standard exceptions and return nothing on success; within them, cheap count and null
 * checks come first because later checks index arrays with those counts. Nothing here keeps state
 * between calls, so a caller that loops over launches carries its own progress, such as the
 * photons already done.
 */
#include "optix/launch_planning.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "core/photon_source.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "module/buffer_checks.h"

namespace vorn::optix {

// Fits as many whole rows as the path limit allows, then rounds the tile count up. For 1000 x
// 5000, 4194304 / 1000 gives 4194 rows per tile and (5000 + 4193) / 4194 gives 2 tiles, the second
// covering the remaining 806 rows.
BackwardTiling plan_backward_tiles(std::int32_t width, std::int32_t height) {
    // set_sensor refuses a negative size; one here would be no image at all
    if (width < 0 || height < 0) throw std::invalid_argument("sensor width and height must not be negative");
    BackwardTiling tiling;
    // A zero width has no paths to limit, so all rows go in one tile.
    if (width < 1) {
        tiling.rows_per_tile = height;
    } else {
        // The outer max keeps one row per tile when a row alone is over the limit and the division
        // yields 0. It also gives 1 for a zero height, which then produces 0 tiles below.
        tiling.rows_per_tile = std::max(1, std::min(height, kMaxBackwardPathsPerLaunch / std::max(1, width)));
    }
    // rows_per_tile is 0 only when width and height are both 0; the test avoids dividing by it.
    tiling.tiles = tiling.rows_per_tile > 0 ? (height + tiling.rows_per_tile - 1) / tiling.rows_per_tile : 0;
    return tiling;
}

// For spp = 40 the batches are {0, 16, 16}, {16, 16, 32} and {32, 8, 40}: each offset equals the
// previous batch's completed count, so no sample index is skipped or run twice.
std::vector<SampleBatch> plan_sample_batches(std::int32_t spp) {
    std::vector<SampleBatch> batches;
    for (std::int32_t s0 = 0; s0 < spp; s0 += kMaxSamplesPerLaunch) {
        const std::int32_t samples = std::min(kMaxSamplesPerLaunch, spp - s0);
        batches.push_back({s0, samples, s0 + samples});
    }
    return batches;
}

void check_backward_request(const backend::SceneDescription& scene, const OpticalOutputSelection& outputs) {
    backend::require_backward_spectra(scene);
    // The clamp matters because a negative band count cast to size_t would become huge and fail
    // every scene. In mode 1 with n_bands = 3, two wavelengths are refused while extra ones are
    // accepted.
    if (scene.radiance_mode() == 1 && scene.band_wavelengths().size() < static_cast<std::size_t>(std::max(0, scene.n_bands()))) {
        throw std::invalid_argument("OptiX: thermal mode requires one wavelength per band");
    }
    // The largest order admitted is 2147483645, which leaves room to add two to it without
    // overflowing int32. The limit applies only when scattering-order output is selected.
    if (outputs.scattering_order && outputs.max_output_order > std::numeric_limits<std::int32_t>::max() - 2) {
        throw std::overflow_error("max_output_order exceeds the scattering-order slots");
    }
}

void check_observation_bands(const SceneBlock& scene) {
    if (scene.observation_cells == nullptr) return;
    // A negative n_bands counts as 0 here, so it is compared as an empty sensor and not as a
    // wrapped unsigned number.
    if (scene.observation_band_count != static_cast<std::uint32_t>(std::max(scene.n_bands, 0))) {
        throw std::runtime_error("Passive Turbid observation bands do not match the sensor. No fallback was performed.");
    }
}

// Uses the unbiased variance, (sum of squares - sum² / n) / (n - 1), then divides by n for the
// variance of the mean. Samples 1, 2, 3 give sums 6 and 14, variance (14 - 12) / 2 = 1 and a
// result of sqrt(1 / 3), about 0.577. `squares` must hold at least as many entries as `sums`,
// since it is indexed by the same i.
std::vector<float> standard_error_from_sums(const std::vector<double>& sums, const std::vector<double>& squares,
                                            std::int32_t spp) {
    std::vector<float> out(sums.size(), 0.0f);
    // One sample would make n - 1 zero, so the zero-filled result is returned instead.
    if (spp <= 1) return out;
    const double n = spp;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const double s = sums[i];
        const double variance = (squares[i] - s * s / n) / (n - 1.0);
        // When samples are nearly equal, rounding can leave the variance slightly negative;
        // clamping it to 0 keeps sqrt from returning NaN.
        out[i] = static_cast<float>(std::sqrt(std::max(variance, 0.0) / n));
    }
    return out;
}

double per_sample_scale(std::int32_t spp) { return spp > 0 ? 1.0 / static_cast<double>(spp) : 0.0; }

// Rounds up to whole blocks of 1024: 1500 photons need 2 blocks, hence 2048 paths. The photon
// limit is itself 2048 whole blocks, so rounding never passes 2097152 and the cast fits. Buffers
// of this size hold each launch from next_photon_launch as long as `done` is not negative.
std::int32_t photon_paths_per_launch(std::int64_t num_photons) {
    const std::int64_t photons = std::clamp<std::int64_t>(num_photons, 0, kMaxPhotonsPerLaunch);
    return static_cast<std::int32_t>(kPhotonBlock * ((photons + kPhotonBlock - 1) / kPhotonBlock));
}

// With 3000000 photons and 2097152 done, 902848 remain, which take 882 blocks with 704 photons in
// the last. Once `done` reaches the total, both fields are 0, which a caller can use as its
// stopping test.
PhotonLaunch next_photon_launch(std::int64_t num_photons, std::int64_t done) {
    PhotonLaunch launch;
    launch.photons = std::clamp<std::int64_t>(num_photons - done, 0, kMaxPhotonsPerLaunch);
    launch.blocks = static_cast<std::int32_t>((launch.photons + kPhotonBlock - 1) / kPhotonBlock);
    return launch;
}

void validate_forward_request(const SimulatorForwardRequest& request) {
    backend::require_rising_layer_heights(request.layer_heights);
    if (request.nx < 1 || request.ny < 1) throw std::invalid_argument("simulate_forward: nx and ny must be positive");
    backend::require_photon_count(request.num_photons);
    // The count is known to be positive before the cast, and the product is formed in 64 bits, so
    // 3 * num_brf_dirs cannot wrap and let a short list through.
    if (request.num_brf_dirs > 0 &&
        request.brf_directions.size() < 3 * static_cast<std::uint64_t>(request.num_brf_dirs)) {
        throw std::invalid_argument("simulate_forward: brf_directions must hold 3 * num_brf_dirs values");
    }
    // Must follow the size check: the callee gets a bare pointer and a count, and cannot tell how
    // long the vector is.
    if (request.num_brf_dirs > 0) {
        backend::require_directions(request.brf_directions.data(), static_cast<std::size_t>(request.num_brf_dirs),
                                    "simulate_forward: brf_directions must be nonzero with a finite squared length");
    }
}

void validate_flux_request(std::int64_t num_photons, std::int32_t nx, std::int32_t ny, std::int32_t n_bands) {
    backend::require_photon_count(num_photons);
    if (nx < 1 || ny < 1 || n_bands < 1) {
        throw std::invalid_argument("flux grid dimensions and band count must be positive");
    }
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Tests nx * ny * n_bands against the int32 maximum without forming an overflowing product.
    // The positive checks above make the divisions valid, and nx * ny is evaluated only after the
    // first test has shown that it fits. For a 50000 x 50000 grid, 2147483647 / 50000 = 42949 is
    // below 50000, so it throws at once.
    if (kMax / ny < nx || kMax / n_bands < nx * ny) {
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
}

// Only the tiling and box of the source are filled in before core::source_shares is asked for the
// area. The count must be positive for a finite result, because it is the divisor.
double photon_area(const SceneBlock& scene, std::pair<float, float> extent, std::int64_t num_photons) {
    core::PhotonSource source;  // the area depends on the tiling and the box alone
    source.tiling.num_repetitions = scene.num_repetitions;
    source.tiling.scene_x_size = scene.scene_x_size;
    source.tiling.scene_y_size = scene.scene_y_size;
    source.box_min = core::Vec3{scene.scene_min_x, scene.scene_min_y, scene.scene_min_z};
    source.box_max = core::Vec3{scene.scene_max_x, scene.scene_max_y, scene.scene_max_z};
    return core::source_shares(source, extent.first, extent.second).area / static_cast<double>(num_photons);
}

// Counts {3, 5, 2} give {0, 3, 8, 10}, so instance i owns primitives offsets[i] up to but not
// including offsets[i + 1]. An instance without triangles repeats its offset, and an empty input
// gives just {0}. This is the layout primitive_instance searches.
std::vector<std::int32_t> leaf_primitive_offsets(const std::vector<std::int32_t>& instance_triangle_counts) {
    std::vector<std::int32_t> offsets(instance_triangle_counts.size() + 1, 0);
    for (std::size_t i = 0; i < instance_triangle_counts.size(); ++i) {
        offsets[i + 1] = offsets[i] + instance_triangle_counts[i];
    }
    return offsets;
}

std::optional<std::int32_t> max_depth_override(const char* text) {
    if (text == nullptr) return std::nullopt;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a range error.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // `end == text` means no digits were read; text after the number is ignored, so "12abc" gives
    // 12. The INT_MAX test matters where long is wider than int, since strtol then reports no
    // range error for such values.
    if (end == text || errno == ERANGE || value < 1 || value > INT_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// 150 bands become {0, 64}, {64, 64} and {128, 22}; a count of zero or less gives no chunks.
// band_chunk_request turns each of these into a request of its own.
std::vector<BandChunk> plan_band_chunks(std::int32_t n_bands) {
    std::vector<BandChunk> chunks;
    for (std::int32_t c0 = 0; c0 < n_bands; c0 += kMaxBandsPerElementLaunch) {
        chunks.push_back({c0, std::min(kMaxBandsPerElementLaunch, n_bands - c0)});
    }
    return chunks;
}

void validate_energy_balance_request(const EbRrtRequest& request, std::int32_t n_primitives) {
    backend::require_element_run(request.n_samples, 1);
    backend::require_band_type(request.band_type);
    // Comes before the albedo comparison, which casts n_primitives to unsigned and relies on it
    // being positive.
    if (n_primitives < 1) throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    // The device program reads one albedo per primitive.
    if (request.sw_albedos != nullptr && request.sw_albedo_count > 0 &&
        request.sw_albedo_count != static_cast<std::uint32_t>(n_primitives)) {
        throw std::invalid_argument("run_energy_balance: sw_albedos must have one value per primitive");
    }
    // The count was matched to the primitives above unless it is 0, in which case there are no
    // values to test.
    if (request.sw_albedos != nullptr) {
        backend::require_values_in(request.sw_albedos, request.sw_albedo_count, core::kFractionRange, "sw_albedos");
    }
    backend::require_value_in(request.sun_irradiance, core::kFluxRange, "sun_irradiance");
    backend::require_value_in(request.sky_diffuse_radiance, core::kFluxRange, "sky_diffuse_radiance");
    backend::require_value_in(request.sky_lw_radiance, core::kFluxRange, "sky_lw_radiance");
    backend::require_sun_direction(request.sun_dir_x, request.sun_dir_y, request.sun_dir_z);
}

namespace {

// `count` values at `values`, none when absent.
std::span<const float> values_of(const float* values, std::uint64_t count) {
    // An absent table becomes an empty span, so optional arrays can go into the same range-check
    // call as present ones.
    return values != nullptr ? std::span<const float>(values, count) : std::span<const float>();
}

// Spectra of `bands` values and the directional sky table, where present.
void require_finite_sun_and_sky(const float* sun_irradiance, const float* sky_diffuse_radiance,
                                const float* sky_directional_table, std::uint64_t sky_directional_count,
                                std::uint64_t bands) {
    // `bands` is taken as the length of both spectra, as they come with no count of their own;
    // callers must have established that it is positive before casting it.
    if (sun_irradiance != nullptr) backend::require_values_in(sun_irradiance, bands, core::kFluxRange, "sun_irradiance");
    if (sky_diffuse_radiance != nullptr) {
        backend::require_values_in(sky_diffuse_radiance, bands, core::kFluxRange, "sky_diffuse_radiance");
    }
    if (sky_directional_table != nullptr) {
        backend::require_values_in(sky_directional_table, sky_directional_count, core::kFluxRange, "sky_directional_table");
    }
}

}  // namespace

// The positive checks on primitives and bands precede the casts to 64 bits, where a negative would
// wrap. Array lengths are settled next, and only then are the values read. Failures found by
// `fail` are runtime errors carrying the function's name.
void validate_energy_balance_multiband_request(const EbRrtMultibandRequest& request, std::int32_t n_primitives) {
    const auto fail = [](const char* what) {
        throw std::runtime_error(std::string("run_energy_balance_multiband: ") + what);
    };
    backend::require_element_run(request.n_samples, request.max_depth);
    if (n_primitives < 1) fail("scene has 0 primitives");
    if (request.n_bands < 1) fail("n_bands must be > 0");
    const std::uint64_t band_values = static_cast<std::uint64_t>(request.n_bands);
    // Both factors are below 2^31, so the 64-bit product cannot wrap.
    const std::uint64_t band_primitives = band_values * static_cast<std::uint64_t>(n_primitives);
    if (request.sky_directional_table != nullptr &&
        request.sky_directional_count != band_values * kSkyTableValuesPerBand) {
        fail("directional sky must have n_bands * 16 * 32 values");
    }
    if (request.sw_albedos != nullptr && request.sw_albedo_count != band_primitives) {
        fail("sw_albedos must have n_bands * n_primitives values");
    }
    const bool any_split = request.sw_reflectance != nullptr || request.sw_back_reflectance != nullptr ||
                           request.sw_transmittance != nullptr;
    const bool all_split = request.sw_reflectance != nullptr && request.sw_back_reflectance != nullptr &&
                           request.sw_transmittance != nullptr;
    // The three split arrays are given together or not at all, because one count describes them
    // all. With 3 bands and 10 primitives that count must be 30.
    if (any_split && (!all_split || request.split_optics_count != band_primitives)) {
        fail("split optics require front reflectance, back reflectance, and transmittance arrays with n_bands * "
             "n_primitives values");
    }
    backend::require_tables_in({{values_of(request.sw_albedos, request.sw_albedo_count), "sw_albedos"},
                                {values_of(request.sw_reflectance, request.split_optics_count), "sw_reflectance"},
                                {values_of(request.sw_back_reflectance, request.split_optics_count),
                                 "sw_back_reflectance"},
                                {values_of(request.sw_transmittance, request.split_optics_count),
                                 "sw_transmittance"}},
                               core::kFractionRange);
    require_finite_sun_and_sky(request.sun_irradiance, request.sky_diffuse_radiance, request.sky_directional_table,
                               request.sky_directional_count, band_values);
    backend::require_sun_direction(request.sun_dir_x, request.sun_dir_y, request.sun_dir_z);
}

// Makes a view, not a copy of the data: the pointers in the result point into the caller's arrays,
// which must outlive it. Tables are laid out band by band, so skipping bands is a single offset.
// For chunk {64, 36} and 10 primitives, albedos advance by 640 with a count of 360, and the sky
// table advances by 64 * 512 = 32768 with a count of 18432.
EbRrtMultibandRequest band_chunk_request(const EbRrtMultibandRequest& request, BandChunk chunk,
                                         std::int32_t n_primitives) {
    // Starts from the whole request, so whatever is not reassigned below applies unchanged to each
    // chunk.
    EbRrtMultibandRequest part = request;
    part.n_bands = chunk.count;
    // Null has to stay null: an offset added to it would make an absent array look present.
    const auto advance = [](const float* values, std::uint64_t by) { return values ? values + by : nullptr; };
    const std::uint64_t first = static_cast<std::uint64_t>(chunk.first);
    const std::uint64_t per_band_primitives = static_cast<std::uint64_t>(n_primitives);
    const std::uint64_t chunk_primitives = static_cast<std::uint64_t>(chunk.count) * per_band_primitives;
    part.sun_irradiance = advance(request.sun_irradiance, first);
    part.sky_diffuse_radiance = advance(request.sky_diffuse_radiance, first);
    part.sky_directional_table = advance(request.sky_directional_table, first * kSkyTableValuesPerBand);
    part.sky_directional_count =
        request.sky_directional_table ? static_cast<std::uint32_t>(chunk.count * kSkyTableValuesPerBand) : 0;
    part.sw_albedos = advance(request.sw_albedos, first * per_band_primitives);
    part.sw_albedo_count = request.sw_albedos ? static_cast<std::uint32_t>(chunk_primitives) : 0;
    const std::uint64_t split_offset = first * per_band_primitives;
    part.sw_reflectance = advance(request.sw_reflectance, split_offset);
    part.sw_back_reflectance = advance(request.sw_back_reflectance, split_offset);
    part.sw_transmittance = advance(request.sw_transmittance, split_offset);
    // Follows the shared count and not one of the three pointers, as it belongs to all of them.
    part.split_optics_count = request.split_optics_count > 0 ? static_cast<std::uint32_t>(chunk_primitives) : 0;
    return part;
}

// Serves two kinds of request. Resident samples need the owner arrays and leave after the checks
// on sun, sky and optics; host samples go on to have their geometry, offsets and ids read one by
// one. Absent medium optics pass here as empty spans, so validate_turbid_leaf_optics is what
// demands them.
void validate_turbid_leaf_request(const TurbidLeafRrtRequest& request, std::int32_t scene_media,
                                  std::int32_t scene_instances) {
    if (request.n_samples < 1 || request.n_bands < 1 || request.rays_per_sample < 1 || request.max_depth < 1) {
        throw std::runtime_error("run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive");
    }
    const bool resident = request.resident_samples != nullptr;
    const bool inputs = resident ? request.resident_owner_offsets != nullptr && request.owner_count >= 1 &&
                                       request.owner_medium_ids != nullptr &&
                                       request.owner_instance_ids != nullptr &&
                                       request.owner_active_offsets != nullptr
                                 : request.positions != nullptr && request.normals != nullptr &&
                                       request.medium_ids != nullptr;
    if (!inputs) throw std::runtime_error("run_turbid_leaf_rrt: positions, normals, and medium_ids are required");
    if (scene_media < 1) throw std::runtime_error("run_turbid_leaf_rrt: scene has no optical turbid media");
    backend::require_sun_direction(request.sun_dir_x, request.sun_dir_y, request.sun_dir_z);
    require_finite_sun_and_sky(request.sun_irradiance, request.sky_diffuse_radiance, request.sky_directional_table,
                               request.sky_directional_count, static_cast<std::uint64_t>(request.n_bands));
    // the medium optics hold n_bands values per medium of the scene, the host longwave one value per instance
    const std::uint64_t optics = static_cast<std::uint64_t>(scene_media) * static_cast<std::uint64_t>(request.n_bands);
    // A negative instance count becomes 0 so that the cast cannot produce an enormous span.
    const std::uint64_t instances = scene_instances > 0 ? static_cast<std::uint64_t>(scene_instances) : 0;
    const bool longwave = request.thermal_mode;
    // Longwave values are examined only in thermal mode; otherwise null is passed on and the span
    // is empty, so whatever the request holds there cannot fail it.
    const std::span<const float> lw_radiance = values_of(longwave ? request.instance_lw_radiance : nullptr, instances);
    backend::require_tables_in(
        {{values_of(request.medium_reflectance, optics), "medium_reflectance"},
         {values_of(request.medium_back_reflectance, optics), "medium_back_reflectance"},
         {values_of(request.medium_transmittance, optics), "medium_transmittance"},
         {values_of(longwave ? request.instance_emissivity : nullptr, instances), "instance_emissivity"}},
        core::kFractionRange);
    backend::require_tables_in({{lw_radiance, "instance_lw_radiance"}}, core::kFluxRange);
    // What follows reads the host sample arrays, which a resident request is not required to
    // supply.
    if (resident) return;
    backend::require_sample_geometry(request.positions, request.normals, static_cast<std::size_t>(request.n_samples));

    const std::uint64_t n = static_cast<std::uint64_t>(request.n_samples);
    if (request.n_active < 0) throw std::invalid_argument("run_turbid_leaf_rrt: n_active must not be negative");
    // Needed even when n_active is 0, because n_samples + 1 offsets are read below regardless.
    if (request.active_medium_offsets == nullptr) {
        throw std::invalid_argument("run_turbid_leaf_rrt: active_medium_offsets are required");
    }
    if (request.n_active > 0 && (request.active_medium_ids == nullptr || request.active_instance_ids == nullptr)) {
        throw std::invalid_argument("run_turbid_leaf_rrt: active medium and instance arrays are required");
    }
    std::vector<std::uint64_t> offsets(n + 1);
    for (std::uint64_t i = 0; i <= n; ++i) {
        // a negative offset wraps far past every array and fails the range test
        offsets[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(request.active_medium_offsets[i]));
    }
    // Sample s owns the active entries from offsets[s] up to offsets[s + 1]. With 3 samples and
    // n_active = 4, {0, 2, 2, 4} gives the first two entries to sample 0, none to sample 1 and the
    // last two to sample 2.
    validate_offsets(offsets.data(), offsets.size(), offsets.size(), static_cast<std::uint64_t>(request.n_active),
                     "run_turbid_leaf_rrt: active medium");
    for (std::uint64_t s = 0; s < n; ++s) {
        // A negative id is accepted for a sample itself, unlike in the active list below, where
        // each entry has to name a medium.
        if (request.medium_ids[s] >= scene_media) {
            throw std::invalid_argument(
                "run_turbid_leaf_rrt: medium_ids must name optical turbid media of the scene or be negative");
        }
    }
    for (std::int32_t a = 0; a < request.n_active; ++a) {
        if (request.active_medium_ids[a] < 0 || request.active_medium_ids[a] >= scene_media) {
            throw std::invalid_argument(
                "run_turbid_leaf_rrt: active_medium_ids must name optical turbid media of the scene");
        }
    }
    if (request.instance_ids != nullptr) {
        backend::require_sample_instances(request.instance_ids, static_cast<std::size_t>(n), scene_instances,
                                          "instance_ids");
    }
    // active_instance_ids can be null at this point only when n_active is 0, as the earlier check
    // refused the other case.
    backend::require_sample_instances(request.active_instance_ids, static_cast<std::size_t>(request.n_active),
                                      scene_instances, "active_instance_ids");
}

void validate_turbid_leaf_sky(const TurbidLeafRrtRequest& request) {
    if (request.sky_directional_table != nullptr &&
        request.sky_directional_count != static_cast<std::uint64_t>(request.n_bands) * kSkyTableValuesPerBand) {
        throw std::runtime_error("run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values");
    }
}

// Presence only: the values of whichever tables were given are range-checked in
// validate_turbid_leaf_request.
void validate_turbid_leaf_optics(const TurbidLeafRrtRequest& request) {
    if (request.medium_reflectance == nullptr || request.medium_back_reflectance == nullptr ||
        request.medium_transmittance == nullptr) {
        throw std::runtime_error(
            "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");
    }
}

// Both halves of the seed influence the result, and clearing bit 31 keeps it non-negative if read
// as int32. For 0x0000000180000002, 1 xor 0x80000002 is 0x80000003, which masks to 3. Distinct
// seeds can fold to the same value; equal halves always give 0.
std::uint32_t fold_turbid_seed(std::uint64_t seed) {
    const std::uint32_t folded = static_cast<std::uint32_t>(seed >> 32) ^ static_cast<std::uint32_t>(seed);
    return folded & 0x7FFFFFFFu;
}

namespace {

// "2^k" for a power of two, else the decimal count.
std::string limit_text(std::uint64_t limit) {
    // Clearing the lowest set bit leaves 0 only for a power of two. Zero passes that bit test as
    // well, and is excluded because the loop below would find no matching k.
    if (limit != 0 && (limit & (limit - 1)) == 0) {
        int k = 0;
        while ((std::uint64_t{1} << k) != limit) ++k;
        return "2^" + std::to_string(k);
    }
    return std::to_string(limit);
}

}  // namespace

void check_launch_grid(std::uint64_t width, std::uint64_t height, std::uint64_t depth, const char* what,
                       std::uint64_t limit) {
    // An empty grid is accepted, and returning here also keeps zero out of the divisors. With
    // limit 100, a 10 x 5 x 3 grid passes the first test (10 <= 20) but fails the second (50 >
    // 33). The product width * height is formed only once it is known to be within the limit.
    if (width == 0 || height == 0 || depth == 0) return;
    // compared by division, so that no product wraps whatever the factors and the limit
    const bool over = width > limit / height || width * height > limit / depth;
    if (over) {
        throw std::overflow_error(std::string(what) + " launch of " + std::to_string(width) + " x " +
                                  std::to_string(height) + " x " + std::to_string(depth) +
                                  " indices exceeds the device limit of " + limit_text(limit));
    }
}

std::vector<LaunchChunk> plan_launch_chunks(std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                                            const char* what, std::uint64_t limit) {
    constexpr std::uint64_t kIndexMax = std::numeric_limits<std::uint32_t>::max();
    // Factors within 32 bits make the narrowing casts below lossless and keep height * depth
    // within 64 bits. A zero limit is refused even for an empty grid.
    if (width > kIndexMax || height > kIndexMax || depth > kIndexMax || limit == 0) {
        throw std::overflow_error(std::string(what) + " launch exceeds 32-bit launch indices");
    }
    std::vector<LaunchChunk> chunks;
    if (width == 0 || height == 0 || depth == 0) return chunks;
    // Height is never cut, so a single x and z already needs `height` indices; beyond the limit no
    // split can help. Passing this test also guarantees a z run of at least 1 further down.
    if (height > limit) {
        throw std::overflow_error(std::string(what) + " launch of " + std::to_string(height) +
                                  " rows exceeds the device limit of " + limit_text(limit) + " indices");
    }
    const std::uint64_t column = height * depth;
    if (column <= limit) {
        // At least 1 because a column fits, so the loop advances. For 10 x 4 x 5 with limit 60, a
        // column is 20 indices and the run is 3, giving x starts 0, 3, 6 and 9, the last one a
        // single column wide.
        const std::uint64_t run = limit / column;
        for (std::uint64_t x0 = 0; x0 < width; x0 += run) {
            chunks.push_back({static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(std::min(run, width - x0)), 0,
                              static_cast<std::uint32_t>(depth)});
        }
        return chunks;
    }
    // The same grid with limit 12 cannot hold a column, so each x is cut into z runs of 12 / 4 =
    // 3: z 0 to 2, then 3 to 4, for 20 launches in all.
    const std::uint64_t run = limit / height;
    for (std::uint64_t x0 = 0; x0 < width; ++x0) {
        for (std::uint64_t z0 = 0; z0 < depth; z0 += run) {
            chunks.push_back({static_cast<std::uint32_t>(x0), 1, static_cast<std::uint32_t>(z0),
                              static_cast<std::uint32_t>(std::min(run, depth - z0))});
        }
    }
    return chunks;
}

// Takes the maximum of each stage separately, so the worst frames may come from different groups
// and the sum still covers their combination. With RG 200, CH 100, MS 50, IS 40, AH 80 and depth
// 2, a trace needs max(100, 50, 40 + 80) = 120 and the continuation stack 200 + 2 * 120 = 440.
PipelineStackSizes pipeline_stack_sizes(const std::vector<OptixStackSizes>& groups, unsigned int max_trace_depth) {
    OptixStackSizes largest{};
    for (const OptixStackSizes& g : groups) {
        largest.cssRG = std::max(largest.cssRG, g.cssRG);
        largest.cssMS = std::max(largest.cssMS, g.cssMS);
        largest.cssCH = std::max(largest.cssCH, g.cssCH);
        largest.cssAH = std::max(largest.cssAH, g.cssAH);
        largest.cssIS = std::max(largest.cssIS, g.cssIS);
    }
    // Intersection and any-hit are added because any-hit runs while the intersection frame is
    // still live. The sums use 64 bits so that the range test below sees the true value before it
    // is narrowed.
    const std::uint64_t per_trace =
        std::max({std::uint64_t{largest.cssCH}, std::uint64_t{largest.cssMS},
                  std::uint64_t{largest.cssIS} + std::uint64_t{largest.cssAH}});
    const std::uint64_t continuation = std::uint64_t{largest.cssRG} + std::uint64_t{max_trace_depth} * per_trace;
    if (continuation > std::numeric_limits<unsigned int>::max()) {
        throw std::overflow_error("OptiX pipeline continuation stack exceeds 32 bits");
    }
    // The two direct-callable sizes keep their default of 0.
    PipelineStackSizes sizes;
    sizes.continuation = static_cast<unsigned int>(continuation);
    return sizes;
}

std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t required) {
    // Capacity is never reduced, so a smaller request leaves the buffer as it is.
    if (required == 0 || capacity >= required) return capacity;
    // beyond this the 1.5x step could wrap
    if (required > (std::uint64_t{1} << 63)) throw std::overflow_error("OptiX: device buffer request is too large");
    if (capacity == 0) return required;
    // Growing by half spreads the cost of repeated small increases: 100 asked for 120 becomes 150,
    // while 100 asked for 400 becomes exactly 400. Here capacity is below `required`, itself at
    // most 2^63, so the sum stays under 2^64.
    return std::max(required, capacity + capacity / 2);
}

}  // namespace vorn::optix
