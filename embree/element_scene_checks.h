#pragma once
// Scene reads shared by the element, Turbid leaf and LiDAR tracers. Materials and sky settings store
// bare offsets that nothing compares with the spectral table, so the tracers test the sky once before
// tracing and read material values through a bounds-checked accessor.
#include <cstdint>
#include <vector>

#include "core/vec3.h"
#include "embree/embree_scene_manager.h"

namespace vorn::embree {

// Throws std::invalid_argument "scene sky reads past the spectral table" when the sky the tracers
// would evaluate for an escaping ray (directional table, else parametric, else isotropic) needs values
// of bands 0 .. n_bands-1 that the spectral table does not hold.
void require_scene_sky_in_table(const EmbreeSceneManager& scene, std::int32_t n_bands);

// Traced work needs the committed Embree scene of a build: std::runtime_error
// "Embree: build the scene before tracing rays" otherwise, before any worker starts.
void require_built_scene(const EmbreeSceneManager& scene);

// Refuses, before any worker starts, a built scene whose periodic tiles cannot carry the shadow rays
// towards `sun` from its lowest point to its top (backend::require_sun_ray_repetitions).
void require_sun_ray_repetitions(const EmbreeSceneManager& scene, Vec3 sun);

// table[index], or 0 for an index outside the table (a negative offset or one past its end).
inline float table_value_or_zero(const std::vector<float>& table, std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(table.size())) return 0.0f;
    return table[static_cast<std::size_t>(index)];
}

// The material of an id, or null for an id outside the scene's materials.
inline const SurfaceMaterial* material_or_null(const EmbreeSceneManager& scene, std::int32_t material_id) {
    const auto& materials = scene.description().materials();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials.size()) return nullptr;
    return &materials[static_cast<std::size_t>(material_id)];
}

// Whether nothing lies between 1e-4 and 1e30 along the ray towards the sun, through the periodic tiles.
inline bool sun_visible(const EmbreeSceneManager& scene, Vec3 origin, Vec3 sun) {
    float o[3];
    float d[3];
    store_vec3(origin, o);
    store_vec3(sun, d);
    return !scene.occluded_periodic(o, d, 1e30f);
}

}  // namespace vorn::embree
