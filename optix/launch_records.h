#pragma once
// The records the OptiX backend shares with its device programs (optix/programs/*.cu): the scene block
// and the launch record that the programs read as the launch variable "params", the hit-group data of
// a mesh, and the three shader-binding-table record forms. The host writes them byte for byte and the
// PTX programs read them through these same declarations, so the layouts asserted below are the device
// contract: little-endian, natural alignment, every unlisted byte zero. A device pointer is a 64-bit
// CUDA address; null means absent.
#include <stddef.h>
#include <stdint.h>

#include "module/forward_tally_rows.h"
#include "core/optical_turbid_media.h"
#include "core/scene_records.h"
#include "module/host_device.h"
#include "turbid/turbid_field_records.h"
#include "optix/optix_api/optix_types.h"

namespace vorn::optix {

// The resident Turbid observation-field records the programs sample in thermal and SIF-only modes: those
// of the resident field tables, byte for byte.
using DeviceTurbidFieldCell = backend::DeviceTurbidFieldCell;
using DeviceTurbidFieldBounds = backend::DeviceTurbidFieldBounds;
using DeviceTurbidFieldBin = backend::DeviceTurbidFieldBin;

// Bytes of the 32 orientation bins of one observation cell, and of one band of its 32 source bins.
inline constexpr uint64_t kObservationBinBytesPerCell = 1024;
inline constexpr uint64_t kObservationSourceBytesPerCellBand = 128;

// Forward and flux photons: a launch covers at most this many photons, photon i of launch k having the
// run index k * kMaxPhotonsPerLaunch + i, one photon per launch index in rows of kPhotonBlock.
inline constexpr int64_t kMaxPhotonsPerLaunch = 2097152;
inline constexpr int32_t kPhotonBlock = 1024;

// The scene part of every optical, energy-balance, Turbid leaf and LiDAR launch.
struct SceneBlock {
    OptixTraversableHandle ias;
    const backend::SurfaceMaterial* materials;
    int32_t num_materials;
    int32_t padding0;
    const float* spectral_params;
    const backend::Emitter* emitter;
    int32_t num_emitters;  // 1 when `emitter` is set
    backend::SensorConfig sensor;
    int32_t padding1;
    int32_t n_bands;
    float trace_box[6];  // the scene's traced box, where rays from far off start (core::start_ray)
    uint8_t reserved0[4];
    // The scene box; with periodic tiling x and y run over the tile [0, size].
    float scene_min_x;
    float scene_min_y;
    float scene_min_z;
    float scene_max_x;
    float scene_max_y;
    float scene_max_z;
    int32_t sky_spectral_offset;  // -1 when absent, like the two offsets below
    int32_t hw_sky_offset;
    float hw_sun_direction[3];
    int32_t directional_sky_offset;
    int32_t num_repetitions;
    float scene_x_size;
    float scene_y_size;
    int32_t padding2;
    const int32_t* mesh_material_ids;
    int32_t num_meshes;
    uint8_t radiance_mode;  // 0 reflective, 1 thermal, 2 SIF only
    uint8_t thermal_mode;
    uint8_t padding3[2];
    const float* band_wavelengths;  // nm
    uint8_t terrain_following;
    uint8_t padding4[3];
    float measurement_plane_height;
    const uint8_t* solid_instances;  // per instance, 1 for the outside of a solid
    int64_t num_solid_instances;
    const uint8_t* element_primitive_roles;  // element launches: per primitive, its role (backend::element_path_roles)
    int64_t num_element_primitive_roles;
    const uint8_t* element_instance_roles;  // Turbid leaf launches: per instance, its role (backend::element_instance_roles)
    int64_t num_element_instance_roles;
    int32_t n_primitives;
    int32_t padding5;
    const float* primitive_temperatures;  // K
    const uint32_t* instance_primitive_offsets;
    const float* primitive_emissivities;
    const float* instance_turbid_sunlit_temperature;  // per instance, K
    const float* instance_turbid_shaded_temperature;
    const float* instance_turbid_sunlit_fraction;
    const float* instance_turbid_emissivity;
    const float* primitive_sif_spectra;  // band-major
    const float* instance_sif_spectra;   // band-major
    const float* instance_sif_spatial;
    const float* instance_sif_orientation;
    const float* instance_sif_joint;
    const float* instance_sif_direct_joint;
    const float* instance_sif_bounds_min;  // 3 per instance
    const float* instance_sif_bounds_max;
    const int32_t* instance_sif_grid_dims;
    int32_t spatial_cell_stride;
    int32_t orientation_theta_bins;
    int32_t orientation_phi_bins;
    int32_t n_sif_bands;
    uint8_t sif_only_mode;
    uint8_t padding6[7];
    const int32_t* instance_mesh_ids;
    const float* instance_transforms;  // 12 per instance, row-major 3x4
    const int32_t* mesh_tri_counts;
    uint32_t num_instances;
    uint32_t max_mesh_triangles;
    const uint64_t* mesh_vertex_ptrs;  // device addresses of f32[3] vertex arrays
    const uint64_t* mesh_index_ptrs;   // device addresses of u32[3] triangle arrays
    const backend::OpticalTurbidMedium* optical_turbid_media;
    int32_t num_optical_turbid_media;
    int32_t padding7;
    const int32_t* material_medium_ids;  // per material: medium index or -1
    const DeviceTurbidFieldCell* observation_cells;
    const DeviceTurbidFieldBounds* observation_bounds;  // one per owner
    const DeviceTurbidFieldBin* observation_bins;       // 32 per cell
    const float* observation_front_source;              // cells x 32 bins x bands
    const float* observation_back_source;
    const int32_t* observation_instance_map;  // owner of each instance, -1 for none
    uint32_t observation_cell_count;
    uint32_t observation_owner_count;
    uint32_t observation_band_count;
    uint32_t observation_instance_count;
};

// The launch record of every optical, energy-balance, Turbid leaf and LiDAR launch: a common head with
// the scene block at byte 64, then one region per workflow. Tallies read "sums" are f64 sums the host
// divides or converts; the rest are final values.
struct LaunchParams {
    // backward image
    float* film;  // [height][width][bands], the per-pixel mean after the last batch
    double* diag_sum;
    double* diag_sumsq;
    double* aov;          // 4 planes: surface, medium, environment, emission
    double* order_tally;  // order_slots planes
    int32_t order_slots;
    int32_t max_output_order;
    int32_t width;   // launch width
    int32_t height;  // backward: image height; forward, flux: 1024-photon blocks of the launch
    int32_t tile_first_row;
    int32_t tile_rows;
    SceneBlock scene;
    void* hits;  // 64 bytes per path
    void* rngs;  // 16 bytes per path
    int32_t n_paths;
    int32_t n_bands;
    uint8_t reserved0[8];
    float* tp;   // per path and band (forward and flux photons: a double per band)
    float* rad;  // per path and band
    int32_t max_depth;
    int32_t rr_depth;
    int32_t spp;
    int32_t sample_offset;
    int32_t samples_this_launch;
    // Element and Turbid leaf launches that run part of their grid: the first primitive (sample) that
    // the launch's index (0, *, 0) stands for, and the first z (0: those launches are one deep, each index
    // tracing all its rays).
    int32_t element_offset;
    int32_t ray_offset;
    uint8_t reserved1[4];
    uint32_t seed;
    uint8_t reserved2[4];

    // forward photons (photon_area, prob_sun and photons_this_launch also flux)
    // the rows the fPAR/BRF or flux tally keeps (a null row: not kept), in device memory: a row added to
    // the tallies leaves this record as it is
    const ForwardTallyRows* tally_rows;
    uint8_t reserved_tally_rows[104];
    int32_t grid_nx;
    int32_t grid_ny;
    int32_t n_layers;
    float cell_dx;
    float cell_dy;
    uint8_t reserved3[4];
    const float* layer_heights;  // n_layers + 1 boundaries
    double photon_area;          // the source's area (core::source_shares) / photons
    float prob_sun;
    uint8_t reserved4[4];
    const int32_t* leaf_offsets;  // instances + 1
    int32_t n_leaf_primitives;
    uint8_t per_leaf;
    uint8_t reserved5[3];
    int32_t terrain_instance_id;
    int32_t photons_this_launch;
    const float* brf_directions;  // 3 per direction
    int32_t num_brf_dirs;
    float top_height;

    // LiDAR
    const float* lidar_origins;
    const float* lidar_directions;
    int32_t lidar_num_pulses;
    uint8_t reserved6[4];
    const float* lidar_beam_offsets;
    const float* lidar_beam_weights;
    int32_t lidar_beam_samples;
    float beam_half_angle;  // radians
    float pulse_energy;
    float sensor_area;
    float range_resolution;  // m
    float min_range;         // m
    float max_range;         // m
    int32_t n_bins;
    int32_t num_wavelengths;
    int32_t lidar_reserved_one;  // always 1
    float* lidar_raw_waveform;   // [pulse][bin][wavelength]
    float* lidar_convolved_waveform;
    void* lidar_return_slots;
    uint32_t* lidar_rays_before_window;  // beam rays (direct: pulses) whose first surface lay before min_range
    int32_t lidar_return_slot_count;
    uint8_t reserved8[4];
    const float* lidar_kernel;
    int32_t lidar_kernel_taps;
    int32_t lidar_kernel_half_width;
    float peak_threshold;
    int32_t max_returns_per_pulse;
    uint8_t direct_mode;
    uint8_t reserved9[7];
    float* lidar_direct_points;  // 6 per point
    uint32_t* lidar_direct_count;
    int32_t lidar_direct_capacity;
    uint8_t reserved10[4];

    // energy balance (multiband: n_samples and sun_dir; Turbid leaf: sun_dir)
    int32_t band_type;
    int32_t n_samples;
    float sun_irradiance;
    float sky_diffuse_radiance;
    float sky_lw_radiance;
    float sun_dir[3];  // as the caller gave it
    float* eb_top;
    float* eb_bottom;
    const float* sw_albedos;

    // flux
    int32_t flux_nx;
    int32_t flux_ny;
    float extent_x;
    float extent_y;
    int32_t max_bounces;

    // energy balance, multiband
    int32_t mb_n_bands;  // at most 64
    const float* mb_sun_irradiance;
    const float* mb_sky_diffuse;
    const float* mb_sky_directional;  // [bands][16][32]
    float* mb_top;                    // [bands][primitives]
    float* mb_bottom;
    float* mb_sunlit_fraction;
    const float* mb_sw_albedos;  // [bands][primitives]
    const float* mb_sw_reflectance;
    const float* mb_sw_back_reflectance;
    const float* mb_sw_transmittance;
    int32_t mb_max_depth;
    uint8_t reserved11[4];

    // Turbid leaf samples
    const float* tvl_positions;  // 3 per sample
    const float* tvl_normals;
    const int32_t* tvl_medium_ids;
    const int32_t* tvl_instance_ids;
    const int32_t* tvl_active_offsets;  // samples + 1
    const int32_t* tvl_active_medium_ids;
    const int32_t* tvl_active_instance_ids;
    int32_t tvl_n_samples;
    int32_t tvl_n_bands;
    int32_t rays_per_sample;
    int32_t tvl_max_depth;
    const float* tvl_sun;
    const float* tvl_sky;
    const float* tvl_sky_directional;  // [bands][16][32]
    const float* tvl_medium_reflectance;  // [media][bands]
    const float* tvl_medium_back_reflectance;
    const float* tvl_medium_transmittance;
    float* tvl_top;  // [bands][samples]
    float* tvl_bottom;
    float* tvl_direct_top;
    float* tvl_direct_bottom;
    float* tvl_sunlit_probability;
    uint8_t thermal_mode;
    uint8_t reserved12[7];
    const float* instance_lw_radiance;  // per instance
    const float* instance_emissivity;
};

// The instance owning global primitive `primitive`: the i with offsets[i] <= primitive < offsets[i + 1]
// among the `instance_count` + 1 prefix offsets; `instance_count` when the primitive lies past the last.
VORN_HOST_DEVICE inline uint32_t primitive_instance(const uint32_t* offsets, uint32_t instance_count,
                                                    uint32_t primitive) {
    uint32_t lo = 0;
    uint32_t hi = instance_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (offsets[mid + 1] > primitive) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// The data of a mesh's hit-group records.
struct HitGroupData {
    const float* vertices;  // f32[3] per vertex
    const float* normals;   // f32[3] per vertex; null when the mesh has none
    uint64_t reserved;
    const uint32_t* indices;  // u32[3] per triangle
    int32_t material_id;
    int32_t padding;
};

inline constexpr size_t kSbtHeaderBytes = 32;

struct alignas(16) RaygenSbtRecord {
    uint8_t header[kSbtHeaderBytes];
    uint8_t data[16];
};

struct alignas(16) MissSbtRecord {
    uint8_t header[kSbtHeaderBytes];
    float data[4];  // __miss__mw_radiance: 2.725 K three times, then 0
};

struct alignas(16) HitGroupSbtRecord {
    uint8_t header[kSbtHeaderBytes];
    HitGroupData data;
    uint8_t padding[8];
};

// --- the device contract ------------------------------------------------------------------------------
static_assert(sizeof(SceneBlock) == 656);
static_assert(offsetof(SceneBlock, num_materials) == 16);
static_assert(offsetof(SceneBlock, spectral_params) == 24);
static_assert(offsetof(SceneBlock, num_emitters) == 40);
static_assert(offsetof(SceneBlock, sensor) == 44);
static_assert(offsetof(SceneBlock, n_bands) == 184);
static_assert(offsetof(SceneBlock, trace_box) == 188);
static_assert(offsetof(SceneBlock, scene_min_x) == 216);
static_assert(offsetof(SceneBlock, scene_max_z) == 236);
static_assert(offsetof(SceneBlock, sky_spectral_offset) == 240);
static_assert(offsetof(SceneBlock, hw_sun_direction) == 248);
static_assert(offsetof(SceneBlock, directional_sky_offset) == 260);
static_assert(offsetof(SceneBlock, scene_y_size) == 272);
static_assert(offsetof(SceneBlock, mesh_material_ids) == 280);
static_assert(offsetof(SceneBlock, radiance_mode) == 292);
static_assert(offsetof(SceneBlock, thermal_mode) == 293);
static_assert(offsetof(SceneBlock, band_wavelengths) == 296);
static_assert(offsetof(SceneBlock, terrain_following) == 304);
static_assert(offsetof(SceneBlock, measurement_plane_height) == 308);
static_assert(offsetof(SceneBlock, solid_instances) == 312);
static_assert(offsetof(SceneBlock, element_primitive_roles) == 328);
static_assert(offsetof(SceneBlock, element_instance_roles) == 344);
static_assert(offsetof(SceneBlock, n_primitives) == 360);
static_assert(offsetof(SceneBlock, primitive_temperatures) == 368);
static_assert(offsetof(SceneBlock, instance_turbid_emissivity) == 416);
static_assert(offsetof(SceneBlock, instance_sif_grid_dims) == 488);
static_assert(offsetof(SceneBlock, spatial_cell_stride) == 496);
static_assert(offsetof(SceneBlock, n_sif_bands) == 508);
static_assert(offsetof(SceneBlock, sif_only_mode) == 512);
static_assert(offsetof(SceneBlock, instance_mesh_ids) == 520);
static_assert(offsetof(SceneBlock, num_instances) == 544);
static_assert(offsetof(SceneBlock, max_mesh_triangles) == 548);
static_assert(offsetof(SceneBlock, mesh_vertex_ptrs) == 552);
static_assert(offsetof(SceneBlock, optical_turbid_media) == 568);
static_assert(offsetof(SceneBlock, num_optical_turbid_media) == 576);
static_assert(offsetof(SceneBlock, material_medium_ids) == 584);
static_assert(offsetof(SceneBlock, observation_cells) == 592);
static_assert(offsetof(SceneBlock, observation_instance_map) == 632);
static_assert(offsetof(SceneBlock, observation_cell_count) == 640);
static_assert(offsetof(SceneBlock, observation_instance_count) == 652);

static_assert(sizeof(LaunchParams) == 1536);
static_assert(offsetof(LaunchParams, order_slots) == 40);
static_assert(offsetof(LaunchParams, width) == 48);
static_assert(offsetof(LaunchParams, tile_rows) == 60);
static_assert(offsetof(LaunchParams, scene) == 64);
static_assert(offsetof(LaunchParams, hits) == 720);
static_assert(offsetof(LaunchParams, n_paths) == 736);
static_assert(offsetof(LaunchParams, n_bands) == 740);
static_assert(offsetof(LaunchParams, tp) == 752);
static_assert(offsetof(LaunchParams, max_depth) == 768);
static_assert(offsetof(LaunchParams, samples_this_launch) == 784);
static_assert(offsetof(LaunchParams, element_offset) == 788);
static_assert(offsetof(LaunchParams, ray_offset) == 792);
static_assert(offsetof(LaunchParams, seed) == 800);
static_assert(offsetof(LaunchParams, tally_rows) == 808);
static_assert(offsetof(LaunchParams, grid_nx) == 920);
static_assert(offsetof(LaunchParams, cell_dy) == 936);
static_assert(offsetof(LaunchParams, layer_heights) == 944);
static_assert(offsetof(LaunchParams, photon_area) == 952);
static_assert(offsetof(LaunchParams, prob_sun) == 960);
static_assert(offsetof(LaunchParams, n_leaf_primitives) == 976);
static_assert(offsetof(LaunchParams, per_leaf) == 980);
static_assert(offsetof(LaunchParams, photons_this_launch) == 988);
static_assert(offsetof(LaunchParams, brf_directions) == 992);
static_assert(offsetof(LaunchParams, num_brf_dirs) == 1000);
static_assert(offsetof(LaunchParams, top_height) == 1004);
static_assert(offsetof(LaunchParams, lidar_origins) == 1008);
static_assert(offsetof(LaunchParams, lidar_num_pulses) == 1024);
static_assert(offsetof(LaunchParams, lidar_beam_offsets) == 1032);
static_assert(offsetof(LaunchParams, lidar_beam_samples) == 1048);
static_assert(offsetof(LaunchParams, n_bins) == 1076);
static_assert(offsetof(LaunchParams, lidar_reserved_one) == 1084);
static_assert(offsetof(LaunchParams, lidar_raw_waveform) == 1088);
static_assert(offsetof(LaunchParams, lidar_return_slots) == 1104);
static_assert(offsetof(LaunchParams, lidar_rays_before_window) == 1112);
static_assert(offsetof(LaunchParams, lidar_return_slot_count) == 1120);
static_assert(offsetof(LaunchParams, lidar_kernel) == 1128);
static_assert(offsetof(LaunchParams, peak_threshold) == 1144);
static_assert(offsetof(LaunchParams, direct_mode) == 1152);
static_assert(offsetof(LaunchParams, lidar_direct_points) == 1160);
static_assert(offsetof(LaunchParams, lidar_direct_capacity) == 1176);
static_assert(offsetof(LaunchParams, band_type) == 1184);
static_assert(offsetof(LaunchParams, sun_irradiance) == 1192);
static_assert(offsetof(LaunchParams, sun_dir) == 1204);
static_assert(offsetof(LaunchParams, eb_top) == 1216);
static_assert(offsetof(LaunchParams, sw_albedos) == 1232);
static_assert(offsetof(LaunchParams, flux_nx) == 1240);
static_assert(offsetof(LaunchParams, extent_x) == 1248);
static_assert(offsetof(LaunchParams, max_bounces) == 1256);
static_assert(offsetof(LaunchParams, mb_n_bands) == 1260);
static_assert(offsetof(LaunchParams, mb_sun_irradiance) == 1264);
static_assert(offsetof(LaunchParams, mb_sw_transmittance) == 1336);
static_assert(offsetof(LaunchParams, mb_max_depth) == 1344);
static_assert(offsetof(LaunchParams, tvl_positions) == 1352);
static_assert(offsetof(LaunchParams, tvl_n_samples) == 1408);
static_assert(offsetof(LaunchParams, tvl_max_depth) == 1420);
static_assert(offsetof(LaunchParams, tvl_sun) == 1424);
static_assert(offsetof(LaunchParams, tvl_medium_transmittance) == 1464);
static_assert(offsetof(LaunchParams, tvl_top) == 1472);
static_assert(offsetof(LaunchParams, tvl_sunlit_probability) == 1504);
static_assert(offsetof(LaunchParams, thermal_mode) == 1512);
static_assert(offsetof(LaunchParams, instance_lw_radiance) == 1520);
static_assert(offsetof(LaunchParams, instance_emissivity) == 1528);

static_assert(sizeof(HitGroupData) == 40);
static_assert(offsetof(HitGroupData, normals) == 8);
static_assert(offsetof(HitGroupData, indices) == 24);
static_assert(offsetof(HitGroupData, material_id) == 32);
static_assert(sizeof(RaygenSbtRecord) == 48);
static_assert(sizeof(MissSbtRecord) == 48);
static_assert(offsetof(MissSbtRecord, data) == 32);
static_assert(sizeof(HitGroupSbtRecord) == 80);
static_assert(offsetof(HitGroupSbtRecord, data) == 32);

}  // namespace vorn::optix
