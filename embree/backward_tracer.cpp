/*
 * Renders the backward image on the CPU. The inputs are checked before any tally is allocated, the
 * scene is packed into a launch record of pointers and counts, and a worker pool traces the image
 * tile by tile in blocks of passes. Workers add to sums in double, which are turned into float
 * means and standard errors once the pool is done. The launch borrows from the scene and from
 * vectors local to the run, so these must stay alive and unresized until the last tile has
 * finished.
 */
#include "embree/backward_tracer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "embree/backward_pixel_path.h"
#include "embree/element_scene_checks.h"
#include "embree/ray_query.h"
#include "embree/recording_ray_query.h"
#include "embree/thread_tallies.h"
#include "embree/worker_pool.h"
#include "turbid/turbid_field_source.h"

namespace vorn::embree {

namespace {

std::vector<double> zeroed_tally(std::size_t length) { return std::vector<double>(length, 0.0); }

// The product is formed in double and narrowed last, so only the final value is rounded to float.
std::vector<float> scaled(const std::vector<double>& sums, double factor) {
    std::vector<float> out(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) out[i] = static_cast<float>(sums[i] * factor);
    return out;
}

}  // namespace

// The build check comes first, so an unbuilt scene is refused with its own message before its
// spectra are looked at.
void require_backward_scene(const EmbreeSceneManager& scene) {
    if (!scene.is_built()) throw std::runtime_error(scene.unbuilt_refusal());
    backend::require_backward_spectra(scene.description());
}

// Fills only what the scene itself determines. Depths, tallies, output selection, value count and
// resident sources are left for run_backward_cpu to set. The record points into the scene's arrays
// instead of owning them, so it must not outlive the scene or a change to it.
BackwardLaunch backward_launch(const EmbreeSceneManager& scene) {
    BackwardLaunch launch;
    launch.scene = scene_tables(scene);
    launch.sensor = scene.description().sensor();
    launch.sky = scene.description().sky();
    launch.terrain_following = scene.description().terrain_following();
    launch.n_bands = scene.description().n_bands();
    launch.radiance_mode = scene.description().radiance_mode();
    launch.sun = load_vec3(scene.description().emitter().direction);
    launch.sun_offset = scene.description().emitter().spectral_offset;
    launch.n_primitives = scene.description().n_primitives();
    launch.n_instances = scene.description().num_instances();
    launch.max_height = scene.max_height();
    launch.band_wavelengths = view_of(scene.description().band_wavelengths());
    launch.primitive_temperatures = view_of(scene.description().primitive_temperatures());
    launch.solid_instances = view_of(scene.description().thermal_solid_instances());
    launch.primitive_sif_spectra = view_of(scene.description().primitive_sif_spectra());
    launch.n_sif_bands = scene.description().n_sif_bands();
    const InstanceTurbidThermalState& thermal = scene.description().instance_turbid_thermal_state();
    launch.instance_thermal.temperature_sunlit = thermal.temperature_sunlit.data();
    launch.instance_thermal.temperature_shaded = thermal.temperature_shaded.data();
    launch.instance_thermal.sunlit_fraction = thermal.sunlit_fraction.data();
    launch.instance_thermal.emissivity = thermal.emissivity.data();
    // The shortest of the four arrays sets the count, so an index below it is valid in all of
    // them: lengths 10, 10, 8 and 10 give 8.
    launch.instance_thermal.count = static_cast<std::int64_t>(
        std::min({thermal.temperature_sunlit.size(), thermal.temperature_shaded.size(), thermal.sunlit_fraction.size(),
                  thermal.emissivity.size()}));
    launch.instance_sif_spectra = view_of(scene.description().instance_sif_spectra());
    const InstanceSifSourceFields& fields = scene.description().instance_sif_source_fields();
    launch.instance_sif_fields.spatial_spectra = view_of(fields.spatial_spectra);
    launch.instance_sif_fields.orientation_spectra = view_of(fields.orientation_spectra);
    launch.instance_sif_fields.joint_spectra = view_of(fields.joint_spectra);
    launch.instance_sif_fields.direct_joint_spectra = view_of(fields.direct_joint_spectra);
    launch.instance_sif_fields.bounds_min = view_of(fields.bounds_min);
    launch.instance_sif_fields.bounds_max = view_of(fields.bounds_max);
    launch.instance_sif_fields.grid_dims = view_of(fields.grid_dims);
    launch.instance_sif_fields.spatial_cell_stride = fields.spatial_cell_stride;
    launch.instance_sif_fields.orientation_theta_bins = fields.orientation_theta_bins;
    launch.instance_sif_fields.orientation_phi_bins = fields.orientation_phi_bins;
    return launch;
}

// Renders with the scene's own sensor through the overload below.
OpticalBackwardResult run_backward_cpu(const EmbreeSceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                       std::int32_t rr_depth, std::int32_t num_threads,
                                       const ProgressCallback& progress, const OpticalOutputSelection& selection) {
    return run_backward_cpu(scene, scene.description().sensor(), spp, max_depth, rr_depth, num_threads, progress,
                            selection);
}

// Averages spp passes per pixel for the given sensor. Bad depths, sample counts, scenes or image
// sizes are refused up front; an empty progress callback is allowed. Event, order and
// standard-error outputs cost memory only when selected.
OpticalBackwardResult run_backward_cpu(const EmbreeSceneManager& scene, const SensorConfig& sensor,
                                       std::int32_t spp, std::int32_t max_depth, std::int32_t rr_depth,
                                       std::int32_t num_threads, const ProgressCallback& progress,
                                       const OpticalOutputSelection& selection) {
    backend::require_path_depths(max_depth, rr_depth);
    // From here on the returned depth counts, not the caller's argument.
    max_depth = max_depth_from_environment(max_depth, "[CPU bwd]");
    backend::require_samples_per_pixel(spp);
    require_backward_scene(scene);
    backend::require_backward_repetitions(scene.description(), sensor, scene.min_height(), scene.max_height());
    backend::require_sensor_image(sensor.width, sensor.height);
    const std::int32_t bands = scene.description().n_bands();
    // One value per pixel and band: 640 x 480 pixels with 4 bands make 1,228,800.
    const std::size_t n = checked_tally_length({sensor.width, sensor.height, bands}, "backward image");
    std::int64_t order_slots = 0;
    if (selection.scattering_order) {
        // Widened to 64 bits before the addition, so the largest 32-bit order reaches the check
        // below instead of overflowing. A highest order of 3 gives 5 slots; zero slots stand for
        // an output not asked for.
        order_slots = static_cast<std::int64_t>(selection.max_output_order) + 2;
        if (order_slots > INT32_MAX) throw std::overflow_error("max_output_order exceeds the scattering-order slots");
    }

    OpticalBackwardResult result;
    result.width = sensor.width;
    result.height = sensor.height;
    result.n_bands = bands;
    result.execution = make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_backward, "cpu");
    result.payload.assign(n, 0.0f);

    WorkerPool pool(num_threads);
    const std::int64_t start_ns = monotonic_ns();
    std::vector<double> sum = zeroed_tally(n);
    std::vector<double> sumsq = selection.standard_error ? zeroed_tally(n) : std::vector<double>{};
    std::vector<double> events =
        selection.event_aov ? zeroed_tally(checked_tally_length({kEventPlanes, static_cast<std::int64_t>(n)},
                                                                "backward event AOV"))
                            : std::vector<double>{};
    std::vector<double> orders =
        order_slots > 0 ? zeroed_tally(checked_tally_length({order_slots, static_cast<std::int64_t>(n)},
                                                            "backward scattering orders"))
                        : std::vector<double>{};

    BackwardLaunch launch = backward_launch(scene);
    launch.sensor = sensor;  // the view asked for, which need not be the scene's own sensor
    launch.n_values = static_cast<std::int64_t>(n);
    launch.max_depth = max_depth;
    launch.rr_depth = rr_depth;
    launch.event_aov = selection.event_aov;
    launch.order_slots = static_cast<std::int32_t>(order_slots);
    launch.tallies.sum = sum.data();
    // The three optional tallies are passed as null when not selected. The test is explicit
    // because data() of an empty vector need not be null.
    launch.tallies.sumsq = sumsq.empty() ? nullptr : sumsq.data();
    launch.tallies.events = events.empty() ? nullptr : events.data();
    launch.tallies.orders = orders.empty() ? nullptr : orders.data();
    // The launch keeps only a pointer to this object, so it has to live in this scope until the
    // workers are done.
    const turbid::ResidentSpectralSources resident_sources(scene.turbid_fields(), scene.turbid_domains(),
                                                           scene.turbid_states());
    launch.resident_sources = &resident_sources;

    // One scratch per worker, picked by worker number below, so no two threads share sample sums.
    std::vector<PixelPathScratch> scratch(static_cast<std::size_t>(pool.size()));
#if VORN_RAY_RECORDING
    const RecordingRayQuery rays(scene);
#else
    const EmbreeRayQuery rays(scene);
#endif
    {
        // a progress callable that tries to change the scene is refused instead of racing the workers
        const EmbreeSceneManager::UseGuard in_use(scene);
        // Work items of up to 16 passes of one tile of 32 x 8 pixels, whose samples go pixel by pixel: the
        // rays of a tile keep to one part of the scene, whose nodes stay in the cache. Progress still
        // reports every pass, in pass order, once all tiles have it.
        constexpr int kPassBlock = 16;
        constexpr int kTileWidth = 32;
        constexpr int kTileHeight = 8;
        // Rounded up so that a remainder gets a block: 40 passes make 3 blocks, of 16, 16 and 8.
        const int blocks = (spp + kPassBlock - 1) / kPassBlock;
        // Rounded up likewise: a width of 100 needs 4 columns, the last one 4 pixels wide.
        const int tile_columns = (sensor.width + kTileWidth - 1) / kTileWidth;
        const int tile_rows = (sensor.height + kTileHeight - 1) / kTileHeight;
        pool.run_passes(
            blocks, tile_columns * tile_rows,
            [&](int worker, int block, int index) {
                PixelTile tile;
                // Tiles are numbered row by row: with 4 columns, index 6 is column 2 of row 1 and
                // starts at x = 64, y = 8. Tiles do not overlap, so different tiles add to
                // different pixels.
                tile.x = index % tile_columns * kTileWidth;
                tile.y = index / tile_columns * kTileHeight;
                tile.width = std::min(kTileWidth, sensor.width - tile.x);
                tile.height = std::min(kTileHeight, sensor.height - tile.y);
                const int first_pass = block * kPassBlock;
                // The last block is cut at spp: of 40 passes, block 2 starts at pass 32 and takes
                // 8.
                trace_pixel_tile(launch, rays, tile, first_pass, std::min(kPassBlock, spp - first_pass),
                                 scratch[static_cast<std::size_t>(worker)]);
            },
            progress ? std::function<void(int)>{[&](int block) {
                // A finished block reports each of its passes, counted from one: block 2 of 40
                // passes reports 33 to 40.
                for (int pass = block * kPassBlock; pass < std::min(spp, (block + 1) * kPassBlock); ++pass) {
                    progress(pass + 1, spp, elapsed_ms_since(start_ns));
                }
            }}
                     : std::function<void(int)>{});
    }

#if VORN_RAY_RECORDING
    flush_ray_recording();
#endif
    const double inv = 1.0 / static_cast<double>(spp);
    result.payload = scaled(sum, inv);
    if (selection.standard_error) {
        result.standard_error.assign(n, 0.0f);
        // A single pass has no spread to estimate and would divide by zero, so its errors stay
        // zero.
        if (spp > 1) {
            for (std::size_t k = 0; k < n; ++k) {
                // Sample variance from the sum and the sum of squares. Samples 1 and 3 give sum 4
                // and sumsq 10, so (10 - 16 / 2) / 1 = 2, and the error of the mean is sqrt(2 / 2)
                // = 1.
                const double variance = (sumsq[k] - sum[k] * sum[k] * inv) / static_cast<double>(spp - 1);
                // With nearly equal samples, rounding can push the difference slightly below zero;
                // the clamp keeps the square root from giving NaN.
                result.standard_error[k] = static_cast<float>(std::sqrt(std::max(0.0, variance) * inv));
            }
        }
    }
    // Events and orders are divided by the same pass count as the payload, so they stay on its
    // scale.
    if (selection.event_aov) result.event_aov = scaled(events, inv);
    if (order_slots > 0) {
        result.order_slots = static_cast<std::int32_t>(order_slots);
        result.scattering_order = scaled(orders, inv);
    }
    return result;
}

}  // namespace vorn::embree
