// Backward (camera) path tracing, one launch index per pixel of a row tile: every sample of the launch is
// the path of core/backward_path.h, the one the CPU tracer runs, over the launch's ray queries
// (PathScene): through surfaces for __raygen__backward, through optical turbid media as well for
// __raygen__backward_turbid. A pixel belongs to one launch index, so its tallies need no atomics: the
// film receives each sample's radiance / spp, the diagnostic sums the raw values and their squares, and
// the path adds its event and order contributions straight into the pixel's place in those tallies.
//
// Per path and band: throughput in "tp", radiance in "rad" (the path's slot of the launch). The host has
// checked materials, spectra, sky and thermal wavelengths against the table, and written stale
// overrides and SIF fields that do not match the scene's counts as absent, so each table present has the
// length the scene's counts give it. In thermal and SIF-only modes a leaf collision in an instance of a
// resident Turbid observation field emits that field's source (turbid/turbid_observation.h), as the CPU
// and Vulkan paths do; the host has checked that the field carries the image's bands.
#include "core/backward_path.h"
#include "optix/programs/device_scene.h"
#include "turbid/turbid_observation.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

constexpr unsigned int kRadianceMiss = 0;
constexpr unsigned int kShadowMiss = 1;

// A table of the scene block: `size` values when present.
template <class T>
__device__ core::TableView<T> table_of(const T* data, int64_t size) {
    return {data, data != nullptr ? size : 0};
}

// The launch record of the shared path, gathered from the scene block once per launch index. Without an
// uploaded emitter the sun is the default one the CPU tracers see: no direction, offset 0, so no surface
// or leaf faces it and no ray sees its disk.
__device__ core::BackwardLaunch backward_launch() {
    const optix::LaunchParams& lp = launch();
    const optix::SceneBlock& b = lp.scene;
    core::BackwardLaunch c;
    c.scene = launch_scene_tables();
    c.sensor = b.sensor;
    if (b.spectral_params != nullptr) {
        c.sky.sky_spectral_offset = b.sky_spectral_offset;
        c.sky.directional_sky_offset = b.directional_sky_offset;
        c.sky.hw_sky_offset = b.hw_sky_offset;
        for (int a = 0; a < 3; ++a) c.sky.hw_sun_direction[a] = b.hw_sun_direction[a];
    }
    c.terrain_following = b.terrain_following != 0;
    c.n_bands = lp.n_bands;
    c.n_values = static_cast<int64_t>(lp.width) * lp.height * lp.n_bands;
    c.max_depth = lp.max_depth;
    c.rr_depth = lp.rr_depth;
    c.event_aov = lp.aov != nullptr;
    c.order_slots = lp.order_tally != nullptr ? lp.order_slots : 0;
    c.radiance_mode = b.radiance_mode;
    if (b.emitter != nullptr) {
        c.sun = core::load_vec3(b.emitter->direction);
        c.sun_offset = b.emitter->spectral_offset;
    }
    c.n_primitives = b.n_primitives;
    c.n_instances = static_cast<int32_t>(b.num_instances);
    c.max_height = b.scene_max_z;
    c.band_wavelengths = table_of(b.band_wavelengths, lp.n_bands);
    c.primitive_temperatures = table_of(b.primitive_temperatures, b.n_primitives);
    c.solid_instances = table_of(b.solid_instances, b.num_solid_instances);
    const int64_t sif_bands = b.n_sif_bands;
    c.primitive_sif_spectra = table_of(b.primitive_sif_spectra, sif_bands * b.n_primitives);
    c.n_sif_bands = b.n_sif_bands;
    const int64_t instances = b.num_instances;
    core::InstanceThermalView& thermal = c.instance_thermal;
    thermal.temperature_sunlit = b.instance_turbid_sunlit_temperature;
    thermal.temperature_shaded = b.instance_turbid_shaded_temperature;
    thermal.sunlit_fraction = b.instance_turbid_sunlit_fraction;
    thermal.emissivity = b.instance_turbid_emissivity;
    thermal.count = b.instance_turbid_sunlit_temperature != nullptr ? instances : 0;
    c.instance_sif_spectra = table_of(b.instance_sif_spectra, sif_bands * instances);
    core::InstanceSifFieldsView& f = c.instance_sif_fields;
    const int64_t bins = static_cast<int64_t>(b.orientation_theta_bins) * b.orientation_phi_bins;
    const int64_t spatial = sif_bands * b.spatial_cell_stride * instances;
    f.spatial_spectra = table_of(b.instance_sif_spatial, spatial);
    f.orientation_spectra = table_of(b.instance_sif_orientation, sif_bands * bins * instances);
    f.joint_spectra = table_of(b.instance_sif_joint, spatial * bins);
    f.direct_joint_spectra = table_of(b.instance_sif_direct_joint, spatial * bins);
    f.bounds_min = table_of(b.instance_sif_bounds_min, 3 * instances);
    f.bounds_max = table_of(b.instance_sif_bounds_max, 3 * instances);
    f.grid_dims = table_of(b.instance_sif_grid_dims, 3 * instances);
    f.spatial_cell_stride = b.spatial_cell_stride;
    f.orientation_theta_bins = b.orientation_theta_bins;
    f.orientation_phi_bins = b.orientation_phi_bins;
    return c;
}

// The resident observation field of the scene block; empty (no instance map) when it carries none.
__device__ turbid::ObservationField observation_field() {
    const optix::SceneBlock& b = launch().scene;
    turbid::ObservationField f;
    if (b.observation_cells == nullptr || b.observation_bins == nullptr || b.observation_front_source == nullptr ||
        b.observation_back_source == nullptr || b.observation_bounds == nullptr) {
        return f;
    }
    f.cells = b.observation_cells;
    f.bounds = b.observation_bounds;
    f.bins = b.observation_bins;
    f.front = b.observation_front_source;
    f.back = b.observation_back_source;
    f.instance_owner = b.observation_instance_map;
    f.cell_count = b.observation_cell_count;
    f.owner_count = b.observation_owner_count;
    f.band_count = b.observation_band_count;
    f.instance_count = b.observation_instance_count;
    return f;
}

// Emission of a leaf collision from the resident field that covers its instance. False: no field
// covers it, and the instance's own emission applies.
struct ResidentFieldEmission {
    const core::BackwardLaunch& c;
    const turbid::ObservationField& field;

    template <class Real>
    __device__ bool operator()(int32_t instance, Vec3 point, Vec3 leaf_normal, bool back_face, int32_t interactions,
                               core::PixelSumsOf<Real> s) const {
        const int owner = turbid::observed_owner(field, instance);
        if (owner < 0) return false;
        const float p[3] = {point.x, point.y, point.z};
        const float n[3] = {leaf_normal.x, leaf_normal.y, leaf_normal.z};
        const int slot = turbid::observed_source_slot(field, static_cast<uint32_t>(owner), p, n);
        if (slot < 0) return true;
        const int32_t bands = c.n_bands < static_cast<int32_t>(field.band_count) ? c.n_bands
                                                                                 : static_cast<int32_t>(field.band_count);
        for (int32_t b = 0; b < bands; ++b) {
            const double value = turbid::observed_source(field, slot, static_cast<uint32_t>(b), field.band_count, back_face);
            core::add_contribution(c, s, b, value * s.throughput[b], core::kEventEmission, interactions);
        }
        return true;
    }
};

// One pixel of the launch with its path scratch and tally offset.
struct Pixel {
    int32_t x = 0;
    int32_t row = 0;
    int64_t first = 0;  // (row W + x) B
    core::PixelSumsOf<float> sums;
};

// The pixel of this launch index, or false for an index past the tile.
__device__ bool launch_pixel(const core::BackwardLaunch& c, Pixel& px) {
    const optix::LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    px.x = static_cast<int32_t>(index.x);
    px.row = lp.tile_first_row + static_cast<int32_t>(index.y);
    if (px.x >= lp.width || px.row >= lp.height || lp.n_bands <= 0) return false;
    px.first = (static_cast<int64_t>(px.row) * lp.width + px.x) * lp.n_bands;
    const int64_t slot = static_cast<int64_t>(index.y) * lp.width + px.x;
    px.sums.throughput = lp.tp + slot * lp.n_bands;
    px.sums.radiance = lp.rad + slot * lp.n_bands;
    px.sums.event_radiance = c.event_aov ? lp.aov + px.first : nullptr;
    px.sums.order_radiance = c.order_slots > 0 ? lp.order_tally + px.first : nullptr;
    px.sums.plane_stride = c.n_values;
    return true;
}

__device__ void finish_sample(const Pixel& px) {
    const optix::LaunchParams& lp = launch();
    const float per_sample = 1.0f / static_cast<float>(lp.spp);
    for (int32_t band = 0; band < lp.n_bands; ++band) {
        const int64_t k = px.first + band;
        const double r = px.sums.radiance[band];
        lp.film[k] += static_cast<float>(r) * per_sample;
        if (lp.diag_sum != nullptr) lp.diag_sum[k] += r;
        if (lp.diag_sumsq != nullptr) lp.diag_sumsq[k] += r * r;
    }
}

// The samples of this launch index; `media`: scenes with optical turbid media.
__device__ void trace_samples(bool media) {
    const optix::LaunchParams& lp = launch();
    const PathScene rays(kRadianceMiss, kShadowMiss);
    const core::BackwardLaunch c = backward_launch();
    const turbid::ObservationField field = observation_field();
    Pixel px;
    if (!launch_pixel(c, px)) return;
    // a path that takes no step traces no camera ray, unless its media are probed
    const bool camera_ray = media || c.max_depth > 0;
    for (int32_t i = 0; i < lp.samples_this_launch; ++i) {
        core::PixelPath path;
        if (!core::start_pixel_sample(c, rays, px.x, px.row, lp.sample_offset + i, path)) continue;
        core::start_pixel_sums(c, px.sums);
        HitRecord first;
        if (camera_ray) first = rays.closest(path.origin, path.direction);
        if (media) {
            core::trace_pixel_media(c, rays, rays, path, first, px.sums, ResidentFieldEmission{c, field});
        } else {
            core::trace_pixel(c, rays, path, first, px.sums);
        }
        finish_sample(px);
    }
}

}  // namespace

extern "C" __global__ void __raygen__backward() { trace_samples(false); }

extern "C" __global__ void __raygen__backward_turbid() { trace_samples(true); }
