/*
 * Gathers the emitter, sky, tiling, bounds and measurement plane of a scene into one PhotonSource.
 */
#include "embree/scene_photon_source.h"

namespace vorn::embree {

core::PhotonSource photon_source_scene(const EmbreeSceneManager& scene) {
    core::PhotonSource s;
    s.sun_direction = load_vec3(scene.description().emitter().direction);
    s.sun_spectral_offset = scene.description().emitter().spectral_offset;
    s.sky = scene.description().sky();
    s.tiling = scene.description().repetitive();
    // Six floats: the smallest x, y, z first, then the largest x, y, z.
    const std::array<float, 6>& b = scene.aabb();
    s.box_min = Vec3{b[0], b[1], b[2]};
    s.box_max = Vec3{b[3], b[4], b[5]};
    s.measurement_plane_height = scene.description().measurement_plane_height();
    return s;
}

}  // namespace vorn::embree
