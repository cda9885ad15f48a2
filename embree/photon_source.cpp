/*
 * Bridges the scene manager and the shared photon source in core: the scene's emitter, sky, bounds
 * and spectral table are gathered once into a plain description, from which single photons are
 * then drawn.
 */
#include "embree/photon_source.h"

namespace vorn::embree {

PhotonSourceScene photon_source_scene(const EmbreeSceneManager& scene) {
    PhotonSourceScene s;
    s.sun_direction = load_vec3(scene.emitter().direction);
    s.sun_spectral_offset = scene.emitter().spectral_offset;
    s.sky = scene.sky();
    s.tiling = scene.repetitive();
    const WorldBounds& b = scene.world_bounds();
    s.box_min = Vec3{b.min_x, b.min_y, b.min_height};
    s.box_max = Vec3{b.max_x, b.max_y, b.max_height};
    s.measurement_plane_height = scene.measurement_plane_height();
    // Only a pointer is kept, so the storage behind the spectral table must outlive the
    // description.
    s.table = scene.spectral_params().data();
    return s;
}

bool emit_photon(const PhotonSourceScene& source, std::uint64_t photon_index, float extent_x, float extent_y,
                 double photon_area, float prob_sun, std::int32_t n_bands, Pcg32& rng, ForwardPhoton& photon) {
    // Sized and zeroed before the core call, which receives the raw pointer. On a false return the
    // weights are already cleared while the other fields keep their previous values.
    if (n_bands >= 1) photon.band_weights.assign(static_cast<std::size_t>(n_bands), 0.0);
    core::PhotonStart start;
    if (!core::emit_photon(source, photon_index, extent_x, extent_y, photon_area, prob_sun, n_bands, rng, start,
                           photon.band_weights.data())) {
        return false;
    }
    photon.position = start.position;
    photon.direction = start.direction;
    photon.power = start.power;
    photon.from_sun = start.from_sun;
    photon.periodic = start.periodic;
    photon.num_repetitions = start.num_repetitions;
    return true;
}

}  // namespace vorn::embree
