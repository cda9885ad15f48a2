#include "embree/scene_photon_source.h"

namespace vorn::embree {

core::PhotonSource photon_source_scene(const EmbreeSceneManager& scene) {
    core::PhotonSource s;
    s.sun_direction = load_vec3(scene.description().emitter().direction);
    s.sun_spectral_offset = scene.description().emitter().spectral_offset;
    s.sky = scene.description().sky();
    s.tiling = scene.description().repetitive();
    const WorldBounds& b = scene.world_bounds();
    s.box_min = Vec3{b.min_x, b.min_y, b.min_height};
    s.box_max = Vec3{b.max_x, b.max_y, b.max_height};
    s.measurement_plane_height = scene.description().measurement_plane_height();
    return s;
}

}  // namespace vorn::embree
