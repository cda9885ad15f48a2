#pragma once
// Forward flux tracer of the CPU backend: the photons of the fPAR tracer binned on a horizontal grid
// of columns as downwelling (energy arriving at events in a column) and upwelling (energy leaving a
// column towards another one or out of the scene), optionally split by source; with optical turbid
// media also absorption per column, leaf triangle, medium and terrain instance 0.
#include <cstdint>

#include "embree/embree_scene_manager.h"
#include "module/optical_results.h"
#include "module/progress.h"

namespace vorn::embree {

// max_bounces 0 = every event is recorded; threads 0 = one per hardware thread.
FluxResult run_flux_cpu(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                        std::int32_t n_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                        std::int32_t rr_depth, std::int32_t threads, const ProgressCallback& progress, bool decompose);

}  // namespace vorn::embree
