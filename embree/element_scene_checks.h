#pragma once
// Scene reads shared by the element, Turbid leaf and LiDAR tracers. Materials and sky settings store
// bare offsets that nothing compares with the spectral table, so the tracers test the sky once before
// tracing and read material values through a bounds-checked accessor.
#include <cstdint>
#include <vector>

#include "core/vec3.h"
#include "embree/scene_manager.h"

namespace vorn::embree {

// Throws std::invalid_argument "scene sky reads past the spectral table" when the sky the tracers
// would evaluate for an escaping ray (directional table, else parametric, else isotropic) needs values
// of bands 0 .. n_bands-1 that the spectral table does not hold.
void require_scene_sky_in_table(const EmbreeSceneManager& scene, std::int32_t n_bands);

// Traced work needs the committed Embree scene of a build: std::runtime_error
// "Embree: build the scene before tracing rays" otherwise, before any worker starts.
void require_built_scene(const EmbreeSceneManager& scene);

// The material of an id, or null for an id outside the scene's materials.
inline const SurfaceMaterial* material_or_null(const EmbreeSceneManager& scene, std::int32_t material_id) {
    const auto& materials = scene.materials();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials.size()) return nullptr;
    return &materials[static_cast<std::size_t>(material_id)];
}

}  // namespace vorn::embree
