#pragma once
// The backward (camera) tracer of the CPU backend: renders the scene's sensor image with one sample per
// pixel per pass, on one worker per hardware thread, each claiming the next (pass, row) when it is free,
// reporting progress on the calling thread after each completed pass.
#include <cstdint>

#include "embree/backward_pixel_path.h"

#include "embree/embree_scene_manager.h"
#include "embree/tracer_environment.h"
#include "module/optical_results.h"
#include "module/progress.h"

namespace vorn::embree {

// Everything the pixel paths index without bounds checks, tested before any worker starts: a built
// scene, the material of every instance inside the material table, and the spectral values of those
// materials, of the media's materials, of the sun and of the sky inside the spectral table. Throws
// std::runtime_error (unbuilt) or std::invalid_argument.
void require_backward_scene(const EmbreeSceneManager& scene);

// The scene as the pixel paths read it: its tables, sensor, sky, sun and emission sources; the run's
// settings and tallies are the caller's to fill. Views of the scene's vectors, valid while it is unchanged.
BackwardLaunch backward_launch(const EmbreeSceneManager& scene);

// num_threads <= 0: one worker per hardware thread. spp must be positive. The scene must not change
// while it runs; its mutators refuse meanwhile.
OpticalBackwardResult run_backward_cpu(const EmbreeSceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                       std::int32_t rr_depth, std::int32_t num_threads,
                                       const ProgressCallback& progress, const OpticalOutputSelection& selection);

// The same image seen through `sensor` instead of the scene's own sensor, which stays untouched.
OpticalBackwardResult run_backward_cpu(const EmbreeSceneManager& scene, const SensorConfig& sensor,
                                       std::int32_t spp, std::int32_t max_depth, std::int32_t rr_depth,
                                       std::int32_t num_threads, const ProgressCallback& progress,
                                       const OpticalOutputSelection& selection);

}  // namespace vorn::embree
