#include "core/scene_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/camera.h"
#include "core/leaf_transport.h"
#include "core/photon_source.h"
#include "core/materials.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "module/input_bounds.h"

namespace vorn::backend {

namespace {

// In thermal mode a surface emits Planck radiance at scalar_params[2] (sunlit and shaded: [3] and [4]):
// above core::kMaxTemperature the radiance of a short band is no float, and below 0 K lies no temperature
// (0 is one not given, which emits nothing).
void require_emission_temperatures(const SceneDescription& scene, std::int32_t material_id) {
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= scene.materials().size()) return;
    const SurfaceMaterial& m = scene.materials()[static_cast<std::size_t>(material_id)];
    for (int k = 2; k <= 4; ++k) {
        if (m.params[k] >= 0.0f && m.params[k] <= core::kMaxTemperature) continue;
        char text[128];
        if (m.params[k] < 0.0f) {
            std::snprintf(text, sizeof text, "] = %g is below 0 K, which no temperature is; temperatures are in kelvin",
                          static_cast<double>(m.params[k]));
        } else {
            std::snprintf(text, sizeof text, "] = %g is above %g K, the hottest a surface emits at in thermal mode",
                          static_cast<double>(m.params[k]), static_cast<double>(core::kMaxTemperature));
        }
        throw std::invalid_argument("material " + std::to_string(material_id) + ": scalar_params[" + std::to_string(k) +
                                    text);
    }
}

constexpr std::uint8_t kRadianceOptical = 0;
constexpr std::uint8_t kRadianceThermal = 1;
constexpr std::uint8_t kRadianceSifOnly = 2;

bool span_in_table(std::int64_t offset, std::int64_t extent, std::int64_t table_size) {
    return extent <= 0 || (offset >= 0 && offset + extent <= table_size);
}

// The one check of a span a tracer reads from the spectral table: `extent` values from `offset`, none for
// an extent of 0. std::invalid_argument "<subject> reads past the spectral table", the subject followed by
// `index` where that is not negative ("material 3").
void require_in_table(const SceneDescription& scene, std::int64_t offset, std::int64_t extent, const char* subject,
                      std::int32_t index = -1) {
    if (span_in_table(offset, extent, static_cast<std::int64_t>(scene.spectral_params().size()))) return;
    std::string what = subject;
    if (index >= 0) what.append(" ").append(std::to_string(index));
    throw std::invalid_argument(what.append(" reads past the spectral table"));
}

// The spectra of material `material_id` with `n_bands` bands, an id outside the material table excepted
// (a path ends there); thermal emission reads an emissivity per band at the offset, whatever the type.
void require_material_in_table(const SceneDescription& scene, std::int32_t material_id, std::int32_t n_bands,
                               bool thermal) {
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials.size()) return;
    const SurfaceMaterial& m = materials[static_cast<std::size_t>(material_id)];
    std::int64_t extent = core::material_spectral_extent(m.type, n_bands);
    if (thermal) extent = std::max<std::int64_t>(extent, n_bands);
    require_in_table(scene, m.spectral_offset, extent, "material", material_id);
}

// Reflectances, transmittances and emissivities are fractions of the light or emission a surface can
// give; their sum is bounded by one up to float32 rounding of values a caller sums to exactly 1.
constexpr float kFractionSumSlack = 1e-6f;

std::string band_fraction_text(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

[[noreturn]] void refuse_optics(std::int32_t material_id, std::int32_t band, const std::string& what) {
    throw std::invalid_argument("material " + std::to_string(material_id) + ", band " + std::to_string(band) + ": " +
                                what);
}

void require_fraction(std::int32_t material_id, std::int32_t band, const char* name, float value) {
    if (!(value >= 0.0f && value <= 1.0f)) {
        refuse_optics(material_id, band, std::string(name) + " " + band_fraction_text(value) + " is outside [0, 1]");
    }
}

// A surface hit on a two-sided leaf scatters into the lobe that scalar_params[0] (reflection) and [1]
// (transmission) pick in proportion to their weights (sample_leaf_lobe): a lobe of weight 0, or both when
// their sum is below the sampler's floor, is never taken, and the light the leaf would send that way is lost.
void require_sampled_leaf_lobes(std::int32_t material_id, float weight_reflect, float weight_transmit,
                                const float* table, std::int32_t n_bands) {
    const bool none = !(weight_reflect + weight_transmit >= core::kMinLeafLobeWeightSum);
    const char* lobes[2] = {"reflection", "transmission"};
    const char* values[2] = {"reflectance", "transmittance"};
    const bool unsampled[2] = {none || weight_reflect == 0.0f, none || weight_transmit == 0.0f};
    for (std::int32_t b = 0; b < n_bands; ++b) {
        const float lit[2] = {std::max(table[b], table[n_bands + b]), table[2 * n_bands + b]};
        for (int k = 0; k < 2; ++k) {
            if (!unsampled[k] || !(lit[k] > 0.0f)) continue;
            const std::string head = "material " + std::to_string(material_id) + ": scalar_params";
            const std::string tail = std::string(", whose ") + values[k] + " is " + band_fraction_text(lit[k]) +
                                     " in band " + std::to_string(b) + ", so the light it " +
                                     (k == 0 ? "reflects" : "transmits") +
                                     " is lost; give the two-sided leaf sampling weights of reflection and "
                                     "transmission above 0 in scalar_params (e.g. [0.5, 0.5])";
            if (none) {
                throw std::invalid_argument(head + " [" + band_fraction_text(weight_reflect) + ", " +
                                            band_fraction_text(weight_transmit) +
                                            "] (none given reads as [0, 0]) sample no lobe of the leaf, not even its " +
                                            lobes[k] + tail);
            }
            throw std::invalid_argument(head + "[" + std::to_string(k) + "] = 0 never samples the leaf's " +
                                        lobes[k] + tail);
        }
    }
}

// The optics of one material whose spectra lie inside the table: a Lambertian surface reflects (in thermal
// mode: emits) a fraction; a two-sided leaf reflects and transmits fractions whose sum on either face is
// at most 1, and in thermal mode, where its emissivity is read from its front reflectance, emission,
// reflection and transmission of a face together cannot exceed 1 either.
void require_material_optics(const SceneDescription& scene, std::int32_t material_id, std::int32_t n_bands,
                             bool thermal, bool surface) {
    const SurfaceMaterial& m = scene.materials()[static_cast<std::size_t>(material_id)];
    const std::int64_t extent = core::material_spectral_extent(m.type, n_bands);
    const auto size = static_cast<std::int64_t>(scene.spectral_params().size());
    if (extent == 0 || !span_in_table(m.spectral_offset, extent, size)) return;
    const float* table = scene.spectral_params().data() + m.spectral_offset;
    if (surface && m.type == core::kMaterialDiffuseTransmitting) {
        require_sampled_leaf_lobes(material_id, m.params[0], m.params[1], table, n_bands);
    }
    for (std::int32_t b = 0; b < n_bands; ++b) {
        if (m.type == core::kMaterialDiffuse) {
            require_fraction(material_id, b, thermal ? "emissivity" : "reflectance", table[b]);
        } else if (m.type == core::kMaterialDiffuseTransmitting) {
            const float front = table[b];
            const float back = table[n_bands + b];
            const float transmittance = table[2 * n_bands + b];
            require_fraction(material_id, b, "front reflectance", front);
            require_fraction(material_id, b, "back reflectance", back);
            require_fraction(material_id, b, "transmittance", transmittance);
            const float reflectance = std::max(front, back);
            if (reflectance + transmittance > 1.0f + kFractionSumSlack) {
                refuse_optics(material_id, b,
                              "a two-sided leaf's reflectance " + band_fraction_text(reflectance) +
                                  " and transmittance " + band_fraction_text(transmittance) + " add up to more than 1");
            }
            if (thermal && front + reflectance + transmittance > 1.0f + kFractionSumSlack) {
                refuse_optics(material_id, b,
                              "in thermal mode a two-sided leaf reads its emissivity from its front reflectance, and "
                              "emissivity " + band_fraction_text(front) + ", reflectance " +
                                  band_fraction_text(reflectance) + " and transmittance " +
                                  band_fraction_text(transmittance) +
                                  " add up to more than 1: give thermal leaves type 0 (emissivity at the offset)");
            }
        }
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

void require_physical_optics(const SceneDescription& scene, std::int32_t n_bands, bool thermal) {
    const auto n_materials = scene.materials().size();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const bool has_media = scene.num_optical_turbid_media() > 0;
    // a surface samples its own lobes; a medium's leaves pick theirs from their optics
    auto check = [&](std::int32_t id, bool surface) {
        if (id < 0 || static_cast<std::size_t>(id) >= n_materials) return;
        require_material_optics(scene, id, n_bands, thermal, surface);
        if (thermal) require_emission_temperatures(scene, id);
    };
    for (const MeshInstance& instance : scene.instances()) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id;
        // a medium boundary is crossed, never shaded
        const bool boundary = has_media && id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() &&
                              medium_ids[static_cast<std::size_t>(id)] >= 0;
        if (!boundary) check(id, true);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) check(medium.material_id, false);
}

void require_leaf_path_spectra(const SceneDescription& scene, std::int32_t n_bands) {
    if (scene.spectral_params().empty()) return;
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    for (const MeshInstance& instance : scene.instances()) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) continue;  // absorbs everything
        // a medium boundary is crossed, never shaded
        if (static_cast<std::size_t>(id) < medium_ids.size() && medium_ids[static_cast<std::size_t>(id)] >= 0) continue;
        const SurfaceMaterial& m = materials[static_cast<std::size_t>(id)];
        if (m.spectral_offset >= 0) {
            require_in_table(scene, m.spectral_offset, core::surface_optics_spectral_extent(m.type, n_bands),
                             "material", id);
        }
    }
}

void require_sun_probability(float prob_sun) {
    if (std::isnan(prob_sun)) throw std::invalid_argument("prob_sun must be a number");
    if (!(prob_sun >= 0.0f && prob_sun <= 1.0f)) throw std::invalid_argument("prob_sun must be in [0, 1]");
}

void require_rising_layer_heights(const std::vector<float>& layer_heights, const char* message) {
    for (std::size_t i = 1; i < layer_heights.size(); ++i) {
        if (!(layer_heights[i] > layer_heights[i - 1])) throw std::invalid_argument(message);
    }
}

ForwardFootprint forward_footprint(const SceneDescription& scene) {
    const RepetitiveConfig& tiling = scene.repetitive();
    // set_repetitive takes both sizes positive or both 0
    if (tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f) return {tiling.scene_x_size, tiling.scene_y_size};
    return {scene.sensor().ortho_width, scene.sensor().ortho_height};
}

namespace {

bool footprint_usable(ForwardFootprint f) {
    const auto side = [](float e) { return std::isfinite(e) && e >= std::numeric_limits<float>::min(); };
    return side(f.x) && side(f.y);
}

}  // namespace

ForwardFootprint require_forward_footprint(const SceneDescription& scene) {
    const ForwardFootprint f = forward_footprint(scene);
    if (footprint_usable(f)) return f;
    char text[96];
    std::snprintf(text, sizeof text, "the forward run's footprint is %g x %g", static_cast<double>(f.x),
                  static_cast<double>(f.y));
    throw std::invalid_argument(std::string(text) +
                                ": without periodic tiling its grid, albedo and BRF cover the sensor's orthographic "
                                "footprint [0, ortho_w] x [0, ortho_h] from the origin; call set_sensor with an "
                                "ortho_w and ortho_h that hold the scene, or set_repetitive for a periodic tile");
}

ForwardFootprint require_flux_footprint(const SceneDescription& scene) {
    const ForwardFootprint f = forward_footprint(scene);
    if (!footprint_usable(f)) throw std::invalid_argument("flux scene extent must be at least the minimum normalized float");
    return f;
}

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

void require_brf_view_repetitions(const SceneDescription& scene, const float* directions, std::int32_t count,
                                  float floor_z, float top_z) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!tiled(tiling) || directions == nullptr) return;
    const double height = static_cast<double>(top_z) - static_cast<double>(floor_z);
    for (std::int32_t k = 0; k < count; ++k) {
        const core::Vec3 view = core::load_vec3(directions + 3 * k);
        // views at or below the horizon receive nothing
        if (view.z > 0.0f) {
            require_crossings(tiling, height, view, "BRF view rays", "up from the ground to the top of the scene");
        }
    }
}

void require_sun_ray_repetitions(const SceneDescription& scene, core::Vec3 sun, float floor_z, float top_z) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!tiled(tiling) || !core::above_horizon(sun)) return;
    require_crossings(tiling, static_cast<double>(top_z) - static_cast<double>(floor_z), sun, "sun rays",
                      "up from the ground to the top of the scene");
}

void require_backward_repetitions(const SceneDescription& scene, const SensorConfig& sensor, float floor_z,
                                  float top_z) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!tiled(tiling)) return;
    if (sensor.type == core::kSensorOrthographic) {
        const core::Vec3 view = core::camera_direction_to_world(sensor.camera_to_world, core::Vec3{0.0f, 0.0f, -1.0f});
        const double height = static_cast<double>(top_z) - static_cast<double>(floor_z);
        if (view.z < 0.0f) require_crossings(tiling, height, view, "camera rays", "down to the ground");
    }
    if (scene.radiance_mode() == kRadianceOptical) {
        require_sun_ray_repetitions(scene, core::load_vec3(scene.emitter().direction), floor_z, top_z);
    }
}

void require_scene_sky_in_table(const SceneDescription& scene, std::int32_t n_bands) {
    if (n_bands < 1) return;
    const SkyConfig& sky = scene.sky();
    const std::int64_t bands = n_bands;
    std::int64_t offset = -1;  // no sky: reads nothing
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
    require_in_table(scene, offset, extent, "scene sky");
}

void require_instance_materials(const SceneDescription& scene) {
    const auto n_materials = scene.materials().size();
    const std::vector<MeshInstance>& instances = scene.instances();
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instances[i].mesh_id)].material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= n_materials) {
            throw std::invalid_argument("instance " + std::to_string(i) + " uses material " + std::to_string(id) +
                                        ", outside the " + std::to_string(n_materials) + " materials of the scene");
        }
    }
}

namespace {

// The bands of an image against what feeds them: in thermal mode no more wavelengths than bands (the extra
// ones would be dropped unseen); in SIF-only mode, per-primitive SIF spectra of the image's band count
// (others emit nothing).
void require_image_bands(const SceneDescription& scene) {
    const std::int32_t bands = std::max(scene.n_bands(), 0);
    const std::size_t wavelengths = scene.band_wavelengths().size();
    if (scene.radiance_mode() == kRadianceThermal && wavelengths > static_cast<std::size_t>(bands)) {
        throw std::invalid_argument("wavelengths: " + std::to_string(wavelengths) +
                                    " thermal wavelengths (set_thermal_mode) for an image of " +
                                    std::to_string(bands) + " bands (set_num_bands); give one wavelength per band");
    }
    if (scene.radiance_mode() == kRadianceSifOnly && !scene.primitive_sif_spectra().empty() &&
        scene.n_sif_bands() != bands) {
        throw std::invalid_argument("n_sif_bands: the primitive SIF spectra (set_primitive_sif_spectra) hold " +
                                    std::to_string(scene.n_sif_bands()) + " bands, the image " +
                                    std::to_string(bands) + " (set_num_bands), so no primitive would emit; give "
                                    "one value per band and primitive");
    }
}

}  // namespace

void require_backward_spectra(const SceneDescription& scene) {
    const bool has_media = scene.num_optical_turbid_media() > 0;
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const std::vector<MeshInstance>& instances = scene.instances();
    const std::int32_t bands = scene.n_bands();
    const bool thermal = scene.radiance_mode() == kRadianceThermal;
    require_instance_materials(scene);
    require_image_bands(scene);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instances[i].mesh_id)].material_id;
        // a medium boundary is crossed, never shaded
        const bool boundary = has_media && static_cast<std::size_t>(id) < medium_ids.size() &&
                              medium_ids[static_cast<std::size_t>(id)] >= 0;
        if (!boundary) require_material_in_table(scene, id, bands, thermal);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) {
        require_material_in_table(scene, medium.material_id, bands, thermal);
    }
    const Emitter& sun = scene.emitter();
    const bool sun_shines = sun.direction[0] != 0.0f || sun.direction[1] != 0.0f || sun.direction[2] != 0.0f;
    if (scene.radiance_mode() == kRadianceOptical && sun_shines) {
        require_in_table(scene, sun.spectral_offset, bands, "sun spectrum");
    }
    if (scene.radiance_mode() != kRadianceSifOnly) require_scene_sky_in_table(scene, bands);
    require_physical_optics(scene, bands, thermal);
}

void require_forward_spectra(const SceneDescription& scene, std::int32_t n_bands, float prob_sun) {
    require_sun_probability(prob_sun);
    require_instance_materials(scene);
    for (const MeshInstance& instance : scene.instances()) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id;
        require_material_in_table(scene, id, n_bands, false);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) {
        require_material_in_table(scene, medium.material_id, n_bands, false);
    }
    const Emitter& sun = scene.emitter();
    core::PhotonSource source;
    source.sun_direction = core::load_vec3(sun.direction);
    source.sky = scene.sky();
    if (n_bands < 1) return;  // nothing is emitted
    if (core::sun_can_emit(source, prob_sun) &&
        !span_in_table(sun.spectral_offset, n_bands, static_cast<std::int64_t>(scene.spectral_params().size()))) {
        throw std::invalid_argument("forward photon source: the sun spectrum lies outside the spectral table");
    }
    if (core::has_sky(source.sky) && prob_sun < 1.0f) require_scene_sky_in_table(scene, n_bands);
    require_physical_optics(scene, n_bands, false);
}

namespace {

// Whether every directed edge of the mesh is matched by exactly one edge running the other way: a
// closed surface wound consistently, whose signed volume tells which way its faces point.
bool closed_consistently(const HostMesh& mesh) {
    std::unordered_map<std::uint64_t, int> edges;
    edges.reserve(3 * mesh.triangles.size());
    const auto key = [](std::int32_t a, std::int32_t b) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
    };
    for (const auto& t : mesh.triangles) {
        for (int e = 0; e < 3; ++e) {
            if (++edges[key(t[e], t[(e + 1) % 3])] > 1) return false;
        }
    }
    for (const auto& [edge, uses] : edges) {
        const auto a = static_cast<std::int32_t>(edge >> 32);
        const auto b = static_cast<std::int32_t>(edge & 0xffffffffu);
        const auto twin = edges.find(key(b, a));
        if (twin == edges.end() || twin->second != uses) return false;
    }
    return true;
}

// Six times the signed volume, positive when the faces point outward (counter-clockwise seen from outside).
double signed_volume6(const HostMesh& mesh) {
    double sum = 0.0;
    const std::array<float, 3>& o = mesh.vertices.front();
    for (const auto& t : mesh.triangles) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(t[k])];
            for (int a = 0; a < 3; ++a) p[k][a] = static_cast<double>(v[a]) - o[a];
        }
        sum += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
               p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    }
    return sum;
}

// Vertex ids that give one id to every vertex at one position (-0 and 0 alike): a mesh may repeat a corner
// for each triangle that meets there.
std::vector<std::uint32_t> welded_vertex_ids(const HostMesh& mesh) {
    std::map<std::array<float, 3>, std::uint32_t> first_at;
    std::vector<std::uint32_t> ids(mesh.vertices.size());
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        const std::array<float, 3>& p = mesh.vertices[v];
        const std::array<float, 3> key{p[0] + 0.0f, p[1] + 0.0f, p[2] + 0.0f};
        ids[v] = first_at.emplace(key, static_cast<std::uint32_t>(v)).first->second;
    }
    return ids;
}

// Edges of the welded mesh that an odd number of triangles border: 0 for a closed surface, whichever way
// its triangles are wound; a face left out leaves its rim.
std::size_t open_edge_count(const HostMesh& mesh) {
    const std::vector<std::uint32_t> ids = welded_vertex_ids(mesh);
    std::unordered_map<std::uint64_t, std::uint32_t> uses;
    uses.reserve(3 * mesh.triangles.size());
    for (const auto& t : mesh.triangles) {
        for (int e = 0; e < 3; ++e) {
            std::uint32_t a = ids[static_cast<std::size_t>(t[e])];
            std::uint32_t b = ids[static_cast<std::size_t>(t[(e + 1) % 3])];
            if (a == b) continue;  // the collapsed edge of a degenerate triangle
            if (a > b) std::swap(a, b);
            ++uses[(static_cast<std::uint64_t>(a) << 32) | b];
        }
    }
    std::size_t open = 0;
    for (const auto& [edge, count] : uses) open += count % 2;
    return open;
}

double linear_determinant(const float m[12]) {
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

}  // namespace

void require_buildable_scene(const SceneDescription& scene) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const std::vector<OpticalTurbidMedium>& media = scene.optical_turbid_media_table().media;
    if (media.empty()) return;
    // the sign of each mesh's transforms: instances, or the identity the build gives a scene without them
    std::vector<int> signs_seen(meshes.size(), 0);  // bit 0: a positive determinant, bit 1: a negative one
    if (scene.instances().empty()) {
        std::fill(signs_seen.begin(), signs_seen.end(), 1);
    } else {
        for (const MeshInstance& instance : scene.instances()) {
            const int sign_bit = linear_determinant(instance.transform) < 0.0 ? 2 : 1;
            signs_seen[static_cast<std::size_t>(instance.mesh_id)] |= sign_bit;
        }
    }
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const std::int32_t id = meshes[m].material_id;
        if (signs_seen[m] == 0 || id < 0 || static_cast<std::size_t>(id) >= medium_ids.size()) continue;
        const std::int32_t medium = medium_ids[static_cast<std::size_t>(id)];
        if (medium < 0) continue;
        // paths cross a boundary into the medium and out of it again: through a hole they would pass one
        // way only, and the medium would reach from the hole to wherever the path next meets the mesh
        if (const std::size_t open = open_edge_count(meshes[m]); open > 0) {
            throw std::invalid_argument("mesh " + std::to_string(m) + " bounds optical turbid medium " +
                                        std::to_string(medium) + " but is not closed: " + std::to_string(open) +
                                        (open == 1 ? " edge has" : " edges have") +
                                        " no triangle on their other side (a face is missing); give add_mesh a "
                                        "closed surface (a box needs all six faces)");
        }
        if (!closed_consistently(meshes[m])) continue;
        const double volume6 = signed_volume6(meshes[m]);
        if (volume6 == 0.0 || !std::isfinite(volume6)) continue;
        const std::int32_t orientation = media[static_cast<std::size_t>(medium)].orientation;
        for (const int sign : {1, -1}) {
            if ((signs_seen[m] & (sign > 0 ? 1 : 2)) == 0) continue;
            const bool outward = (volume6 > 0.0) == (sign > 0);
            if (outward == (orientation == 1)) continue;
            throw std::invalid_argument(
                "mesh " + std::to_string(m) + " is a closed boundary of optical turbid medium " +
                std::to_string(medium) + " whose faces point " + (outward ? "outward" : "inward") +
                " (signed volume " + (outward ? "> 0" : "< 0") + "), against the medium's orientation " +
                std::to_string(orientation) + ": reverse the winding of its triangles or give orientation " +
                std::to_string(-orientation) + " in set_optical_turbid_media");
        }
    }
}

OriginDistance origin_distance(const SceneDescription& scene, double limit) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    // per mesh: its box and the median size of its triangles (0 without a triangle of positive area)
    std::vector<std::array<float, 6>> boxes(meshes.size());
    std::vector<double> sizes(meshes.size(), 0.0);
    std::vector<double> scratch;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        std::array<float, 6> box{HUGE_VALF, HUGE_VALF, HUGE_VALF, -HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
        for (const auto& v : meshes[m].vertices) {
            for (int a = 0; a < 3; ++a) {
                box[a] = std::min(box[a], v[a]);
                box[3 + a] = std::max(box[3 + a], v[a]);
            }
        }
        boxes[m] = box;
        scratch.clear();
        for (const auto& t : meshes[m].triangles) {
            const auto& p = meshes[m].vertices[static_cast<std::size_t>(t[0])];
            const auto& q = meshes[m].vertices[static_cast<std::size_t>(t[1])];
            const auto& r = meshes[m].vertices[static_cast<std::size_t>(t[2])];
            const double e1[3] = {double(q[0]) - p[0], double(q[1]) - p[1], double(q[2]) - p[2]};
            const double e2[3] = {double(r[0]) - p[0], double(r[1]) - p[1], double(r[2]) - p[2]};
            const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            const double twice_area = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            if (twice_area > 0.0 && std::isfinite(twice_area)) scratch.push_back(std::sqrt(twice_area));
        }
        if (scratch.empty()) continue;
        const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
        std::nth_element(scratch.begin(), middle, scratch.end());
        sizes[m] = *middle;
    }
    // per instance: its largest |world coordinate|, its own extent and its triangles' size
    struct Placed {
        std::int64_t index;
        std::size_t mesh;
        double coordinate;
        double extent;
        double size;
    };
    std::vector<Placed> placed;
    const auto visit = [&](std::int64_t index, std::size_t m, const float* x) {
        if (m >= meshes.size() || !(sizes[m] > 0.0)) return;
        const double scale = std::cbrt(std::fabs(linear_determinant(x)));
        if (!(scale > 0.0) || !std::isfinite(scale)) return;
        double coordinate = 0.0, extent = 0.0;
        for (int a = 0; a < 3; ++a) {
            double low = x[4 * a + 3], high = x[4 * a + 3];
            for (int c = 0; c < 3; ++c) {
                const double u = static_cast<double>(x[4 * a + c]) * boxes[m][c];
                const double v = static_cast<double>(x[4 * a + c]) * boxes[m][3 + c];
                low += std::min(u, v);
                high += std::max(u, v);
            }
            coordinate = std::max({coordinate, std::fabs(low), std::fabs(high)});
            extent = std::max(extent, high - low);
        }
        if (!std::isfinite(coordinate) || coordinate > std::numeric_limits<float>::max()) return;
        placed.push_back({index, m, coordinate, extent, sizes[m] * scale});
    };
    if (scene.instances().empty()) {
        const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        for (std::size_t m = 0; m < meshes.size(); ++m) visit(-1, m, identity);
    } else {
        for (std::size_t k = 0; k < scene.instances().size(); ++k) {
            const MeshInstance& instance = scene.instances()[k];
            visit(static_cast<std::int64_t>(k), static_cast<std::size_t>(instance.mesh_id), instance.transform);
        }
    }
    const auto float_step = [](double coordinate) {
        const float at = static_cast<float>(coordinate);
        return static_cast<double>(std::nextafter(at, HUGE_VALF)) - static_cast<double>(at);
    };
    const auto offset_at = [&](double coordinate) {
        return coordinate < 1.0 / 32.0 ? 1.0 / 65536.0 : 256.0 * float_step(coordinate);
    };
    OriginDistance result;
    for (const Placed& p : placed) {
        const double ratio = offset_at(p.coordinate) / p.size;
        // triangles too small even at the coordinates of their own object's size are too small anywhere,
        // which no local origin mends
        if (!(ratio > limit) || offset_at(p.extent) / p.size > limit) continue;
        ++result.beyond;
        if (ratio > result.ratio) {
            result = {p.index,           static_cast<std::int64_t>(p.mesh), result.beyond, p.coordinate,
                      float_step(p.coordinate), offset_at(p.coordinate), p.size, ratio};
        }
    }
    return result;
}

std::uint64_t zero_area_triangle_count(const HostMesh& mesh) {
    std::uint64_t count = 0;
    for (const auto& t : mesh.triangles) {
        double e[2][3];
        const std::array<float, 3>& a = mesh.vertices[static_cast<std::size_t>(t[0])];
        for (int k = 0; k < 2; ++k) {
            const std::array<float, 3>& p = mesh.vertices[static_cast<std::size_t>(t[k + 1])];
            for (int c = 0; c < 3; ++c) e[k][c] = static_cast<double>(p[c]) - a[c];
        }
        const double cx = e[0][1] * e[1][2] - e[0][2] * e[1][1];
        const double cy = e[0][2] * e[1][0] - e[0][0] * e[1][2];
        const double cz = e[0][0] * e[1][1] - e[0][1] * e[1][0];
        if (cx == 0.0 && cy == 0.0 && cz == 0.0) ++count;
    }
    return count;
}

namespace {

using Point = std::array<double, 3>;

// A closed boundary mesh as the overlap test reads it: its box and points just inside it, in object space.
struct BoundaryVolume {
    bool closed = false;
    std::array<double, 6> box{};  // lower x, y, z, upper x, y, z
    std::vector<Point> inner_points;
};

// At most this many points per mesh stand for its volume: one just inside each of that many triangles.
constexpr std::size_t kInnerPointsPerMesh = 256;

BoundaryVolume boundary_volume(const HostMesh& mesh) {
    BoundaryVolume volume;
    if (open_edge_count(mesh) != 0) return volume;
    const double volume6 = signed_volume6(mesh);
    if (volume6 == 0.0 || !std::isfinite(volume6)) return volume;
    volume.closed = true;
    volume.box = {HUGE_VAL, HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const auto& v : mesh.vertices) {
        for (int c = 0; c < 3; ++c) {
            volume.box[c] = std::min(volume.box[c], static_cast<double>(v[c]));
            volume.box[c + 3] = std::max(volume.box[c + 3], static_cast<double>(v[c]));
        }
    }
    const double diagonal = std::hypot(volume.box[3] - volume.box[0], volume.box[4] - volume.box[1],
                                       volume.box[5] - volume.box[2]);
    // the faces point out of the volume when its signed volume is positive
    const double inward = (volume6 > 0.0 ? -1.0 : 1.0) * 1e-4 * diagonal;
    const std::size_t n = mesh.triangles.size();
    const std::size_t stride = std::max<std::size_t>(1, n / kInnerPointsPerMesh);
    for (std::size_t i = 0; i < n; i += stride) {
        Point p[3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(mesh.triangles[i][k])];
            p[k] = {v[0], v[1], v[2]};
        }
        const Point e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const Point e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const Point normal{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double length = std::hypot(normal[0], normal[1], normal[2]);
        if (!(length > 0.0)) continue;
        Point inner;
        for (int c = 0; c < 3; ++c) inner[c] = (p[0][c] + p[1][c] + p[2][c]) / 3.0 + inward * normal[c] / length;
        volume.inner_points.push_back(inner);
    }
    return volume;
}

Point to_world(const float m[12], const Point& p) {
    Point out;
    for (int r = 0; r < 3; ++r) {
        out[r] = static_cast<double>(m[4 * r]) * p[0] + static_cast<double>(m[4 * r + 1]) * p[1] +
                 static_cast<double>(m[4 * r + 2]) * p[2] + m[4 * r + 3];
    }
    return out;
}

// The object-space point of a world point under an invertible transform.
Point to_object(const float m[12], const Point& world) {
    float cof[9];
    transform_cofactor(m, cof);
    const double det = linear_determinant(m);
    const Point d{world[0] - m[3], world[1] - m[7], world[2] - m[11]};
    // the inverse of the linear part is the transposed cofactor matrix over the determinant
    Point out;
    for (int c = 0; c < 3; ++c) {
        out[c] = (static_cast<double>(cof[c]) * d[0] + static_cast<double>(cof[3 + c]) * d[1] +
                  static_cast<double>(cof[6 + c]) * d[2]) / det;
    }
    return out;
}

// The winding number of a closed mesh around p (object space): the solid angle its triangles span seen from
// p over 4 pi, +-1 inside and 0 outside.
double winding_number(const HostMesh& mesh, const Point& p) {
    double sum = 0.0;
    for (const auto& t : mesh.triangles) {
        Point v[3];
        double length[3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& q = mesh.vertices[static_cast<std::size_t>(t[k])];
            v[k] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
            length[k] = std::hypot(v[k][0], v[k][1], v[k][2]);
        }
        const auto dot = [](const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        const double triple = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) -
                              v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
                              v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
        const double below = length[0] * length[1] * length[2] + dot(v[0], v[1]) * length[2] +
                             dot(v[0], v[2]) * length[1] + dot(v[1], v[2]) * length[0];
        sum += 2.0 * std::atan2(triple, below);
    }
    return sum / (4.0 * 3.14159265358979323846);
}

bool inside_box(const std::array<double, 6>& box, const Point& p) {
    for (int c = 0; c < 3; ++c) {
        if (!(p[c] > box[c] && p[c] < box[c + 3])) return false;
    }
    return true;
}

// Whether a point just inside instance `a`'s boundary lies inside instance `b`'s.
bool reaches_into(const SceneDescription& scene, const std::vector<BoundaryVolume>& volumes, const MeshInstance& a,
                  const MeshInstance& b) {
    const BoundaryVolume& from = volumes[static_cast<std::size_t>(a.mesh_id)];
    const BoundaryVolume& into = volumes[static_cast<std::size_t>(b.mesh_id)];
    const HostMesh& mesh = scene.meshes()[static_cast<std::size_t>(b.mesh_id)];
    for (const Point& p : from.inner_points) {
        const Point q = to_object(b.transform, to_world(a.transform, p));
        if (inside_box(into.box, q) && std::fabs(winding_number(mesh, q)) > 0.5) return true;
    }
    return false;
}

}  // namespace

MediumBoundaryOverlap find_medium_boundary_overlap(const SceneDescription& scene) {
    MediumBoundaryOverlap overlap;
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    if (scene.num_optical_turbid_media() == 0) return overlap;
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<MeshInstance>& instances = scene.instances();
    const auto medium_of = [&](const MeshInstance& instance) {
        const std::int32_t id = meshes[static_cast<std::size_t>(instance.mesh_id)].material_id;
        return id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() ? medium_ids[static_cast<std::size_t>(id)]
                                                                            : -1;
    };
    std::vector<BoundaryVolume> volumes(meshes.size());
    std::vector<char> seen(meshes.size(), 0);
    struct Placed {
        std::int32_t instance;
        std::int32_t medium;
        std::array<double, 6> box;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const MeshInstance& instance = instances[i];
        const std::int32_t medium = medium_of(instance);
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        if (medium < 0 || linear_determinant(instance.transform) == 0.0) continue;
        if (!seen[m]) {
            volumes[m] = boundary_volume(meshes[m]);
            seen[m] = 1;
        }
        if (!volumes[m].closed) continue;
        Placed p{static_cast<std::int32_t>(i), medium, {HUGE_VAL, HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL}};
        for (int corner = 0; corner < 8; ++corner) {
            const Point local{volumes[m].box[(corner & 1) ? 3 : 0], volumes[m].box[(corner & 2) ? 4 : 1],
                              volumes[m].box[(corner & 4) ? 5 : 2]};
            const Point world = to_world(instance.transform, local);
            for (int c = 0; c < 3; ++c) {
                p.box[c] = std::min(p.box[c], world[c]);
                p.box[c + 3] = std::max(p.box[c + 3], world[c]);
            }
        }
        placed.push_back(p);
    }
    // by medium, then by lower x: the instances whose boxes overlap that of one follow it
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.medium != b.medium ? a.medium < b.medium : a.box[0] < b.box[0];
    });
    for (std::size_t i = 0; i < placed.size(); ++i) {
        for (std::size_t j = i + 1; j < placed.size() && placed[j].medium == placed[i].medium &&
                                    placed[j].box[0] < placed[i].box[3];
             ++j) {
            const Placed& a = placed[i];
            const Placed& b = placed[j];
            if (!(b.box[1] < a.box[4] && a.box[1] < b.box[4] && b.box[2] < a.box[5] && a.box[2] < b.box[5])) continue;
            const MeshInstance& ia = instances[static_cast<std::size_t>(a.instance)];
            const MeshInstance& ib = instances[static_cast<std::size_t>(b.instance)];
            if (reaches_into(scene, volumes, ia, ib) || reaches_into(scene, volumes, ib, ia)) {
                overlap.medium = a.medium;
                overlap.first = std::min(a.instance, b.instance);
                overlap.second = std::max(a.instance, b.instance);
                return overlap;
            }
        }
    }
    return overlap;
}

}  // namespace vorn::backend
