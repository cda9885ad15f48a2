#include "embree/turbid_transport.h"

#include <algorithm>
#include <cmath>

namespace vorn::embree {

namespace {

// The scene as the shared transport steps see it; refuses a boundary that names a medium the table
// lacks, which is a broken scene rather than an empty medium.
class EmbreeTransportScene {
public:
    explicit EmbreeTransportScene(const EmbreeSceneManager& scene) : scene_(scene) {}
    HitRecord closest(Vec3 origin, Vec3 direction) const { return closest_transport_hit(scene_, origin, direction); }
    int32_t boundary_medium(int32_t material_id) const { return embree::boundary_medium(scene_, material_id); }
    int32_t medium_orientation(int32_t medium) const {
        return scene_.optical_turbid_media_table().media.at(static_cast<std::size_t>(medium)).orientation;
    }
    const backend::OpticalTurbidMedium* media() const { return scene_.optical_turbid_media_table().media.data(); }
    int32_t media_count() const { return static_cast<int32_t>(scene_.optical_turbid_media_table().media.size()); }
    const RepetitiveConfig& tiling() const { return scene_.repetitive(); }

private:
    const EmbreeSceneManager& scene_;
};

}  // namespace

HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    return scene.intersect_closest(o, d, kTransportNear, kTransportFar);
}

int32_t boundary_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    const auto& ids = scene.material_medium_ids();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= ids.size()) return -1;
    return ids[static_cast<std::size_t>(material_id)];
}

float active_medium_extinction(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction) {
    const EmbreeTransportScene view(scene);
    return core::active_medium_extinction(list, view.media(), view.media_count(), direction);
}

int32_t select_active_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction, float u) {
    const EmbreeTransportScene view(scene);
    return core::select_active_medium(list, view.media(), view.media_count(), direction, u);
}

PeriodicExit periodic_exit_distance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return core::periodic_exit_distance(scene.repetitive(), origin, direction);
}

TransportStep next_transport_step(const EmbreeSceneManager& scene, const HitRecord& hit, const PeriodicExit& exit,
                                  int32_t periodic_crossings) {
    const bool boundary = hit.hit && boundary_medium(scene, hit.material_id) >= 0;
    return core::next_transport_step(scene.repetitive().num_repetitions, periodic_crossings, hit.hit != 0, hit.t,
                                     boundary, exit);
}

ActiveMediumList collect_enclosing_media(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return core::collect_enclosing_media(EmbreeTransportScene(scene), origin, direction);
}

MediumOpticalDepth medium_optical_depth(const EmbreeSceneManager& scene, Vec3& origin, Vec3 direction,
                                        ActiveMediumList& list, const ActiveMediumList* tracked) {
    return core::medium_optical_depth(EmbreeTransportScene(scene), origin, direction, list, tracked);
}

float hotspot_transmittance(const EmbreeSceneManager& scene, const MediumOpticalDepth& record,
                            const ActiveMediumList& tracked, Vec3 sun, Vec3 view) {
    const EmbreeTransportScene media(scene);
    return core::hotspot_transmittance(media.media(), media.media_count(), record, tracked, sun, view);
}

}  // namespace vorn::embree
