#include "core/scene_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/camera.h"
#include "core/photon_source.h"
#include "core/materials.h"
#include "core/sky.h"
#include "core/transport_steps.h"

namespace vorn::backend {

namespace {

constexpr std::uint8_t kRadianceOptical = 0;
constexpr std::uint8_t kRadianceThermal = 1;
constexpr std::uint8_t kRadianceSifOnly = 2;

bool span_in_table(std::int64_t offset, std::int64_t extent, std::int64_t table_size) {
    return extent <= 0 || (offset >= 0 && offset + extent <= table_size);
}

void require_material_spectra(const SceneDescription& scene, std::int32_t material_id) {
    const SurfaceMaterial& m = scene.materials()[static_cast<std::size_t>(material_id)];
    const std::int32_t bands = scene.n_bands();
    std::int64_t extent = core::material_spectral_extent(m.type, bands);
    // thermal emission reads an emissivity per band at the offset, whatever the type
    if (scene.radiance_mode() == kRadianceThermal) extent = std::max<std::int64_t>(extent, bands);
    if (!span_in_table(m.spectral_offset, extent, static_cast<std::int64_t>(scene.spectral_params().size()))) {
        throw std::invalid_argument("material " + std::to_string(material_id) + " reads past the spectral table");
    }
}

void require_forward_material(const SceneDescription& scene, std::int32_t material_id, std::int32_t n_bands) {
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials.size()) return;
    const SurfaceMaterial& m = materials[static_cast<std::size_t>(material_id)];
    const std::int64_t extent = core::material_spectral_extent(m.type, n_bands);
    if (extent == 0) return;
    if (!span_in_table(m.spectral_offset, extent, static_cast<std::int64_t>(scene.spectral_params().size()))) {
        throw std::invalid_argument("material " + std::to_string(material_id) + " reads past the spectral table");
    }
}

bool tiled(const RepetitiveConfig& tiling) {
    return tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f;
}

void require_crossings(const RepetitiveConfig& tiling, double height, core::Vec3 direction, const char* paths,
                       const char* way) {
    const std::int64_t needed = tile_crossings_needed(tiling, height, direction);
    if (needed <= tiling.num_repetitions) return;
    throw std::invalid_argument("num_repetitions (" + std::to_string(tiling.num_repetitions) + ") must be at least " +
                                std::to_string(needed) + ": " + paths + " cross up to " + std::to_string(needed) +
                                " tile walls on their way " + way);
}

}  // namespace

std::int64_t tile_crossings_needed(const RepetitiveConfig& tiling, double height, core::Vec3 direction) {
    if (!tiled(tiling) || !(height > 0.0)) return 0;
    const double dz = std::fabs(static_cast<double>(direction.z));
    constexpr double kMost = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
    const double components[2] = {direction.x, direction.y};
    const double sizes[2] = {tiling.scene_x_size, tiling.scene_y_size};
    double needed = 0.0;
    for (int axis = 0; axis < 2; ++axis) {
        if (!(std::fabs(components[axis]) > core::kParallelToWall)) continue;
        if (!(dz > 0.0)) return std::numeric_limits<std::int64_t>::max();
        const double walls = height * std::fabs(components[axis]) / dz / sizes[axis];
        // a path spanning w tile widths crosses at most ceil(w) walls; the 1e-6 keeps a whole w that
        // rounding lifted from counting one more
        needed += std::min(kMost, std::ceil(walls * (1.0 - 1e-6)));
    }
    return static_cast<std::int64_t>(needed);
}

void require_forward_repetitions(const SceneDescription& scene, float floor_z, float prob_sun) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!tiled(tiling)) return;
    core::PhotonSource source;
    source.sun_direction = core::load_vec3(scene.emitter().direction);
    if (!core::sun_can_emit(source, prob_sun)) return;
    const double start = static_cast<double>(scene.measurement_plane_height()) + core::kSourceClearance;
    require_crossings(tiling, start - static_cast<double>(floor_z), source.sun_direction, "sun photons",
                      "down to the ground");
}

void require_backward_repetitions(const SceneDescription& scene, const SensorConfig& sensor, float floor_z,
                                  float top_z) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!tiled(tiling)) return;
    const double height = static_cast<double>(top_z) - static_cast<double>(floor_z);
    if (sensor.type == core::kSensorOrthographic) {
        const core::Vec3 view = core::camera_direction_to_world(sensor.camera_to_world, core::Vec3{0.0f, 0.0f, -1.0f});
        if (view.z < 0.0f) require_crossings(tiling, height, view, "camera rays", "down to the ground");
    }
    const core::Vec3 sun = core::load_vec3(scene.emitter().direction);
    if (scene.radiance_mode() == kRadianceOptical && sun.z > 0.0f) {
        require_crossings(tiling, height, sun, "sun rays", "up from the ground to the top of the scene");
    }
}

void require_scene_sky_in_table(const SceneDescription& scene, std::int32_t n_bands) {
    if (n_bands < 1) return;
    const SkyConfig& sky = scene.sky();
    const auto size = static_cast<std::int64_t>(scene.spectral_params().size());
    const std::int64_t bands = n_bands;
    std::int64_t offset = -1;
    std::int64_t extent = 0;
    if (sky.directional_sky_offset >= 0) {
        offset = sky.directional_sky_offset;
        extent = core::kSkyTableBandStride * bands;
    } else if (sky.hw_sky_offset >= 0) {
        offset = sky.hw_sky_offset;
        extent = core::kParametricSkyCoefficients * bands;
    } else if (sky.sky_spectral_offset >= 0) {
        offset = sky.sky_spectral_offset;
        extent = bands;
    }
    if (offset >= 0 && offset + extent > size) throw std::invalid_argument("scene sky reads past the spectral table");
}

void require_backward_spectra(const SceneDescription& scene) {
    const auto n_materials = scene.materials().size();
    const bool has_media = scene.num_optical_turbid_media() > 0;
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const std::vector<MeshInstance>& instances = scene.instances();
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instances[i].mesh_id)].material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= n_materials) {
            throw std::invalid_argument("instance " + std::to_string(i) + " uses material " + std::to_string(id) +
                                        ", outside the " + std::to_string(n_materials) + " materials of the scene");
        }
        // a medium boundary is crossed, never shaded
        const bool boundary = has_media && static_cast<std::size_t>(id) < medium_ids.size() &&
                              medium_ids[static_cast<std::size_t>(id)] >= 0;
        if (!boundary) require_material_spectra(scene, id);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) {
        if (medium.material_id >= 0 && static_cast<std::size_t>(medium.material_id) < n_materials) {
            require_material_spectra(scene, medium.material_id);
        }
    }
    const std::int32_t bands = scene.n_bands();
    const auto table_size = static_cast<std::int64_t>(scene.spectral_params().size());
    const Emitter& sun = scene.emitter();
    const bool sun_shines = sun.direction[0] != 0.0f || sun.direction[1] != 0.0f || sun.direction[2] != 0.0f;
    if (scene.radiance_mode() == kRadianceOptical && sun_shines && !span_in_table(sun.spectral_offset, bands, table_size)) {
        throw std::invalid_argument("sun spectrum reads past the spectral table");
    }
    if (scene.radiance_mode() != kRadianceSifOnly) require_scene_sky_in_table(scene, bands);
}

void require_forward_spectra(const SceneDescription& scene, std::int32_t n_bands, float prob_sun) {
    if (std::isnan(prob_sun)) throw std::invalid_argument("prob_sun must be a number");
    for (const MeshInstance& instance : scene.instances()) {
        require_forward_material(scene, scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id, n_bands);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) {
        require_forward_material(scene, medium.material_id, n_bands);
    }
    const Emitter& sun = scene.emitter();
    core::PhotonSource source;
    source.sun_direction = core::load_vec3(sun.direction);
    source.sky = scene.sky();
    if (n_bands < 1 || std::fabs(source.sun_direction.z) < core::kMinSunElevation) return;  // nothing is emitted
    if (core::sun_can_emit(source, prob_sun) &&
        !span_in_table(sun.spectral_offset, n_bands, static_cast<std::int64_t>(scene.spectral_params().size()))) {
        throw std::invalid_argument("forward photon source: the sun spectrum lies outside the spectral table");
    }
    if (core::has_sky(source.sky) && prob_sun < 1.0f) require_scene_sky_in_table(scene, n_bands);
}

}  // namespace vorn::backend
