/*
 * Adapts an Embree scene manager to backend checks that work on a scene description, handing over
 * its description and height range; the built test is made here, with the manager's own refusal
 * text.
 */
#include "embree/element_scene_checks.h"

#include <stdexcept>

#include "core/scene_checks.h"

namespace vorn::embree {

void require_built_scene(const EmbreeSceneManager& scene) {
    if (!scene.is_built()) throw std::runtime_error(scene.unbuilt_refusal());
}

void require_scene_sky_in_table(const EmbreeSceneManager& scene, std::int32_t n_bands) {
    backend::require_scene_sky_in_table(scene.description(), n_bands);
}

void require_sun_ray_repetitions(const EmbreeSceneManager& scene, Vec3 sun) {
    backend::require_sun_ray_repetitions(scene.description(), sun, scene.min_height(), scene.max_height());
}

}  // namespace vorn::embree
