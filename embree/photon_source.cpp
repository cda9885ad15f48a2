#include "embree/photon_source.h"

#include <cmath>
#include <stdexcept>

#include "embree/element_scene_checks.h"

namespace vorn::embree {

namespace {

bool fits(std::int64_t offset, std::int64_t count, std::uint64_t table_size) {
    return offset >= 0 && static_cast<std::uint64_t>(offset + count) <= table_size;
}

}  // namespace

core::PhotonSource photon_source_scene(const EmbreeSceneManager& scene) {
    core::PhotonSource s;
    s.sun_direction = load_vec3(scene.emitter().direction);
    s.sun_spectral_offset = scene.emitter().spectral_offset;
    s.sky = scene.sky();
    s.tiling = scene.repetitive();
    const WorldBounds& b = scene.world_bounds();
    s.box_min = Vec3{b.min_x, b.min_y, b.min_height};
    s.box_max = Vec3{b.max_x, b.max_y, b.max_height};
    s.measurement_plane_height = scene.measurement_plane_height();
    return s;
}

void require_photon_source_spectra(const EmbreeSceneManager& scene, const core::PhotonSource& source, float prob_sun,
                                   std::int32_t n_bands) {
    if (n_bands < 1 || std::fabs(source.sun_direction.z) < core::kMinSunElevation) return;  // nothing is emitted
    if (core::sun_can_emit(source, prob_sun) &&
        !fits(source.sun_spectral_offset, n_bands, scene.spectral_params().size())) {
        throw std::invalid_argument("forward photon source: the sun spectrum lies outside the spectral table");
    }
    if (core::has_sky(source.sky) && prob_sun < 1.0f) require_scene_sky_in_table(scene, n_bands);
}

}  // namespace vorn::embree
