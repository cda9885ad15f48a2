#include "embree/element_scene_checks.h"

#include <stdexcept>

#include "core/sky.h"

namespace vorn::embree {

void require_built_scene(const EmbreeSceneManager& scene) {
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
}

void require_scene_sky_in_table(const EmbreeSceneManager& scene, std::int32_t n_bands) {
    if (n_bands < 1) return;
    const SkyConfig& sky = scene.sky();
    const auto size = static_cast<std::int64_t>(scene.spectral_params().size());
    const std::int64_t bands = n_bands;
    std::int64_t offset = -1;
    std::int64_t extent = 0;
    if (sky.directional_sky_offset >= 0) {
        offset = sky.directional_sky_offset;
        extent = kSkyTableBandStride * bands;
    } else if (sky.hw_sky_offset >= 0) {
        offset = sky.hw_sky_offset;
        extent = kParametricSkyCoefficients * bands;
    } else if (sky.sky_spectral_offset >= 0) {
        offset = sky.sky_spectral_offset;
        extent = bands;
    }
    if (offset >= 0 && offset + extent > size) throw std::invalid_argument("scene sky reads past the spectral table");
}

}  // namespace vorn::embree
