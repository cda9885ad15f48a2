#pragma once
// One sample of one pixel of the backward (camera) tracer: a camera ray followed through surfaces and,
// in scenes that hold them, optical turbid media, gathering sun light by next-event estimation, sky and
// sun-disk radiance when it escapes, and thermal or SIF emission, per band. The path reads the scene
// through a plain launch record (BackwardLaunch: pointers and counts) and traces rays through a ray
// query (the RayQuery of core/scene_tables.h, a template parameter). Each call adds to the tallies of
// its own pixel only; the passes of one row run in pass order, so the sums need no locking.
#include <cstdint>
#include <vector>

#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/scene_tables.h"
#include "core/vec3.h"
#include "turbid/turbid_field_source.h"

namespace vorn::embree {

using namespace vorn::core;

// Event planes of the event AOV.
inline constexpr int kEventSurface = 0;
inline constexpr int kEventMedium = 1;
inline constexpr int kEventEnvironment = 2;
inline constexpr int kEventEmission = 3;
inline constexpr int kEventPlanes = 4;

inline constexpr int32_t kRadianceOptical = 0;
inline constexpr int32_t kRadianceThermal = 1;
inline constexpr int32_t kRadianceSifOnly = 2;

// Double-precision sums over the passes; pixel (x, y), band b at (y W + x) B + b, the optional tallies
// in blocks of N = W H B. Optional tallies are null when not requested.
struct BackwardTallies {
    double* sum = nullptr;
    double* sumsq = nullptr;
    double* events = nullptr;  // kEventPlanes blocks
    double* orders = nullptr;  // order_slots blocks
};

// The instances' Turbid thermal state; `count` instances have all four values.
struct InstanceThermalView {
    const float* temperature_sunlit = nullptr;
    const float* temperature_shaded = nullptr;
    const float* sunlit_fraction = nullptr;
    const float* emissivity = nullptr;
    int64_t count = 0;
};

// The instances' gridded SIF source fields (InstanceSifSourceFields as views).
struct InstanceSifFieldsView {
    TableView<float> spatial_spectra;
    TableView<float> orientation_spectra;
    TableView<float> joint_spectra;
    TableView<float> direct_joint_spectra;
    TableView<float> bounds_min;
    TableView<float> bounds_max;
    TableView<int32_t> grid_dims;
    int32_t spatial_cell_stride = 0;
    int32_t orientation_theta_bins = 0;
    int32_t orientation_phi_bins = 0;
};

// Everything a pixel sample reads, gathered once per run; the scene does not change while workers run.
struct BackwardLaunch {
    SceneTables scene;
    backend::SensorConfig sensor;
    backend::SkyConfig sky;
    bool terrain_following = false;
    int32_t n_bands = 0;
    int64_t n_values = 0;  // N
    int32_t max_depth = 0;
    int32_t rr_depth = 0;
    bool event_aov = false;
    int32_t order_slots = 0;  // max_output_order + 2 when scattering orders are requested, else 0
    int32_t radiance_mode = kRadianceOptical;
    Vec3 sun;                 // towards the sun
    int32_t sun_offset = 0;   // sun irradiance of band b at table[sun_offset + b]
    int32_t n_primitives = 0;
    int32_t n_instances = 0;
    float max_height = 0.0f;
    TableView<float> band_wavelengths;
    TableView<float> primitive_temperatures;
    TableView<float> primitive_sif_spectra;  // band b of primitive g at g + b P
    int32_t n_sif_bands = 0;
    InstanceThermalView instance_thermal;
    TableView<float> instance_sif_spectra;  // band b of instance k at b I + k
    InstanceSifFieldsView instance_sif_fields;
    const turbid::ResidentSpectralSources* resident_sources = nullptr;  // thermal and SIF sources of Turbid fields
    BackwardTallies tallies;
};

// Per worker, reused by every sample so the path allocates nothing.
struct PixelPathScratch {
    std::vector<double> throughput;
    std::vector<double> radiance;
    std::vector<double> event_radiance;
    std::vector<double> order_radiance;

    void reset(int32_t n_bands, bool event_aov, int32_t order_slots);
};

// The samples of row y in pass `pass`, pixels left to right. The camera rays of neighbouring pixels go
// to the ray query together (RayQuery::closest_hits); every pixel's result is the one it would have
// traced alone.
template <class RayQuery>
void trace_pixel_row(const BackwardLaunch& launch, const RayQuery& rays, int32_t y, int32_t pass,
                     PixelPathScratch& scratch);

}  // namespace vorn::embree
