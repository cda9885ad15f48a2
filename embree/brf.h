#pragma once
// Bidirectional reflectance by rendering: one small orthographic image per observation direction with
// the backward tracer, every image covering the same footprint of the measurement plane, reduced to
// one value per band.
#include <cstdint>
#include <functional>
#include <vector>

#include "embree/embree_scene_manager.h"
#include "module/execution_identity.h"

namespace vorn::embree {

inline constexpr std::int32_t kBrfImageSide = 32;
inline constexpr std::int64_t kBrfPixels = kBrfImageSide * kBrfImageSide;
inline constexpr std::int64_t kBrfMinSpp = 16;
inline constexpr std::int64_t kBrfMaxSpp = 4096;

struct BrfResult {
    std::vector<float> brf;  // [direction][band]
    // What the warnings read, never a result key: per band, the BRF summed over the directions that the
    // depth limit left out (depth_limit_tail; 0 where it was not measured).
    std::vector<float> depth_limited;
    std::int32_t n_directions = 0;
    std::int32_t n_bands = 0;
    ExecutionIdentity execution;
};

// Samples per pixel of every view: num_photons spread over the pixels of all views, within [16, 4096].
std::int64_t brf_samples_per_pixel(std::int64_t num_photons, std::int64_t n_directions);

// Called after each rendered direction with (photons so far, num_photons, elapsed milliseconds).
using BrfProgress = std::function<void(std::int64_t completed, std::int64_t total, float elapsed_ms)>;

// `directions` holds x, y, z per direction (n_values a non-zero multiple of 3, checked by the caller's
// binding). Each direction is checked when its turn comes. Each view renders through a sensor of its
// own; the scene, its sensor included, is never changed and refuses every change until the run ends.
BrfResult run_brf_cpu(const EmbreeSceneManager& scene, const float* directions, std::int64_t n_values,
                      std::int64_t num_photons, std::int32_t max_depth, const BrfProgress& after_direction);

}  // namespace vorn::embree
