#pragma once
// The CPU scene as the forward steps see it: the ray query of core/forward_photon.h over the Embree
// structures, and the scene's tables as pointers and counts.
#include <cstddef>
#include <cstdint>

#include "core/forward_photon.h"
#include "core/vec3.h"
#include "embree/scene_manager.h"

namespace vorn::embree {

class EmbreeRayQuery {
public:
    explicit EmbreeRayQuery(const EmbreeSceneManager& scene) : scene_(&scene) {}

    HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const {
        const float o[3] = {origin.x, origin.y, origin.z};
        const float d[3] = {direction.x, direction.y, direction.z};
        return scene_->intersect_closest(o, d, t_near, t_far);
    }
    bool occluded(Vec3 origin, Vec3 direction, float t_far) const {
        const float o[3] = {origin.x, origin.y, origin.z};
        const float d[3] = {direction.x, direction.y, direction.z};
        return scene_->occluded(o, d, t_far);
    }
    bool occluded_periodic(Vec3 origin, Vec3 direction, float t_far) const {
        const float o[3] = {origin.x, origin.y, origin.z};
        const float d[3] = {direction.x, direction.y, direction.z};
        return scene_->occluded_periodic(o, d, t_far);
    }

private:
    const EmbreeSceneManager* scene_;
};

// A table's length as a count: every int32 id below the count lies inside the table.
inline std::int32_t table_count(std::size_t size) {
    constexpr std::size_t largest = 2147483647u;
    return static_cast<std::int32_t>(size < largest ? size : largest);
}

// Views of the scene's vectors: valid while the scene's materials, spectra and media stay unchanged.
inline core::SceneTables scene_tables(const EmbreeSceneManager& scene) {
    core::SceneTables t;
    t.materials = scene.materials().data();
    t.material_count = table_count(scene.materials().size());
    t.spectral_table = scene.spectral_params().data();
    const auto& media = scene.optical_turbid_media_table().media;
    t.media = media.data();
    t.media_count = table_count(media.size());
    t.material_medium_ids = scene.material_medium_ids().data();
    t.material_medium_id_count = table_count(scene.material_medium_ids().size());
    t.tiling = scene.repetitive();
    return t;
}

}  // namespace vorn::embree
