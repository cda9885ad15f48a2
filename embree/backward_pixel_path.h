#pragma once
// One sample of one pixel of the backward (camera) tracer: a camera ray followed through surfaces and,
// in scenes that hold them, optical turbid media, gathering sun light by next-event estimation, sky and
// sun-disk radiance when it escapes, and thermal or SIF emission, per band. Each call adds to the
// tallies of its own pixel only, so the workers that own disjoint rows need no locking.
#include <cstdint>
#include <vector>

#include "core/sampling.h"
#include "core/vec3.h"
#include "embree/scene_manager.h"
#include "turbid/turbid_field_source.h"

namespace vorn::embree {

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

// Everything a pixel sample reads, gathered once per run; the scene does not change while workers run.
struct BackwardContext {
    const EmbreeSceneManager* scene = nullptr;
    const float* table = nullptr;
    const SurfaceMaterial* materials = nullptr;
    SensorConfig sensor;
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
    BackwardTallies tallies;
    const turbid::ResidentSpectralSources* resident_sources = nullptr;  // thermal and SIF sources of Turbid fields
};

// Per worker, reused by every sample so the path allocates nothing.
struct PixelPathScratch {
    std::vector<double> throughput;
    std::vector<double> radiance;
    std::vector<double> event_radiance;
    std::vector<double> order_radiance;

    void reset(int32_t n_bands, bool event_aov, int32_t order_slots);
};

// The changing part of one sample's path.
struct PixelPath {
    Vec3 origin;
    Vec3 direction;
    Pcg32 rng;
    int32_t depth = 0;         // scattering events; bounds the path and gates roulette and hotspot
    int32_t interactions = 0;  // surface hits and medium collisions; selects the scattering-order slot
    int32_t periodic_crossings = 0;
};

// Scenes without optical turbid media.
void trace_pixel(const BackwardContext& context, int32_t x, int32_t y, int32_t pass, PixelPathScratch& scratch);
// Scenes with at least one optical turbid medium.
void trace_pixel_media(const BackwardContext& context, int32_t x, int32_t y, int32_t pass, PixelPathScratch& scratch);

}  // namespace vorn::embree
