#include "core/python/setup_warnings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/boxes.h"
#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/sky.h"
#include "core/traced_scene.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace {

// A run of values of the spectral table that one spectrum reads: `blocks` values per band from `offset`.
struct TableRead {
    std::int64_t offset = 0;
    std::int64_t blocks = 0;
};

// Whether a material bounds an optical turbid medium: light crosses such a surface, and reads no optics there.
bool bounds_medium(const SceneDescription& scene, std::int32_t material) {
    const std::vector<std::int32_t>& ids = scene.material_medium_ids();
    return material >= 0 && static_cast<std::size_t>(material) < ids.size() && ids[static_cast<std::size_t>(material)] >= 0;
}

// The materials the runs read optics of: those of the instances' meshes (medium boundaries excepted) and
// those of the media's leaves, each once, in id order.
std::vector<std::int32_t> shown_materials(const SceneDescription& scene) {
    std::vector<std::int32_t> ids;
    const std::vector<std::uint64_t> uses = scene.mesh_uses();  // per mesh, not per instance
    for (std::size_t m = 0; m < uses.size(); ++m) {
        const std::int32_t id = scene.meshes()[m].material_id;
        if (uses[m] > 0 && !bounds_medium(scene, id)) ids.push_back(id);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) ids.push_back(medium.material_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto count = static_cast<std::int32_t>(scene.materials().size());
    ids.erase(std::remove_if(ids.begin(), ids.end(), [count](std::int32_t id) { return id < 0 || id >= count; }),
              ids.end());
    return ids;
}

// What the scene's spectra read of the table, per band: the shown materials, the sun once set, the sky.
std::vector<TableRead> spectra_reads(const SceneDescription& scene) {
    std::vector<TableRead> reads;
    for (const std::int32_t id : shown_materials(scene)) {
        const SurfaceMaterial& material = scene.materials()[static_cast<std::size_t>(id)];
        const std::int64_t blocks = core::material_spectral_extent(material.type, 1);
        if (material.spectral_offset >= 0 && blocks > 0) reads.push_back({material.spectral_offset, blocks});
    }
    if (scene.sun_set() && scene.emitter().spectral_offset >= 0) reads.push_back({scene.emitter().spectral_offset, 1});
    const SkyConfig& sky = scene.sky();
    if (sky.directional_sky_offset >= 0) {
        reads.push_back({sky.directional_sky_offset, core::kSkyTableBandStride});
    } else if (sky.hw_sky_offset >= 0) {
        reads.push_back({sky.hw_sky_offset, core::kParametricSkyCoefficients});
    } else if (sky.sky_spectral_offset >= 0) {
        reads.push_back({sky.sky_spectral_offset, 1});
    }
    std::sort(reads.begin(), reads.end(),
              [](const TableRead& a, const TableRead& b) { return a.offset != b.offset ? a.offset < b.offset : a.blocks < b.blocks; });
    reads.erase(std::unique(reads.begin(), reads.end(),
                            [](const TableRead& a, const TableRead& b) { return a.offset == b.offset && a.blocks == b.blocks; }),
                reads.end());
    return reads;
}

// Whether the reads (sorted by offset) with `bands` bands follow each other through a table of `size`: none
// leaves it, none overlaps the next, and no value between the first and the last they read is left out.
bool reads_follow_through(const std::vector<TableRead>& reads, std::int64_t bands, std::int64_t size) {
    std::int64_t end = -1;
    for (const TableRead& r : reads) {
        const std::int64_t stop = r.offset + r.blocks * bands;
        if (stop > size || (end >= 0 && r.offset != end)) return false;
        end = stop;
    }
    return true;
}

// The values of a table of `size` that the reads take with one band (overlaps counted once).
std::int64_t values_read_once(const std::vector<TableRead>& reads, std::int64_t size) {
    std::vector<char> taken(static_cast<std::size_t>(size), 0);
    for (const TableRead& r : reads) {
        for (std::int64_t k = r.offset; k < std::min(size, r.offset + r.blocks); ++k) taken[static_cast<std::size_t>(k)] = 1;
    }
    return std::count(taken.begin(), taken.end(), 1);
}

// Where a scene gives temperatures for thermal emission, for a message: empty when it gives none.
std::string temperatures_given(const SceneDescription& scene) {
    for (const std::int32_t id : shown_materials(scene)) {
        const float* t = scene.materials()[static_cast<std::size_t>(id)].params;
        if (t[2] > 0.0f) return "material " + std::to_string(id) + " scalar_params[2] = " + quoted_number(t[2]) + " K";
        if (t[3] > 0.0f && t[4] > 0.0f) {
            return "material " + std::to_string(id) + " scalar_params[3], [4] = " + quoted_number(t[3]) + ", " +
                   quoted_number(t[4]) + " K";
        }
    }
    const std::vector<float>& primitive = scene.primitive_temperatures();
    if (std::any_of(primitive.begin(), primitive.end(), [](float t) { return t > 0.0f; })) {
        return "set_primitive_temperatures";
    }
    if (!scene.instance_turbid_thermal_state().temperature_sunlit.empty()) return "set_instance_turbid_thermal_state";
    return {};
}

}  // namespace

void warn_band_count_unstated(const SceneDescription& scene, const StatedSettings& stated, const char* call) {
    if (stated.band_count || scene.n_bands() != 1) return;
    const std::vector<TableRead> reads = spectra_reads(scene);
    const auto size = static_cast<std::int64_t>(scene.spectral_params().size());
    // one spectrum alone fits a table of any band count that its size divides
    if (reads.size() < 2 || size < 2) return;
    const std::int64_t read = values_read_once(reads, size);
    if (read >= size) return;
    // reads that follow each other without a gap set the band count by the first of them
    const std::int64_t gap = reads[1].offset - reads[0].offset;
    if (gap % reads[0].blocks != 0) return;
    const std::int64_t bands = gap / reads[0].blocks;
    if (bands >= 2 && reads_follow_through(reads, bands, size)) {
        warn_user(WarningId::bands_never_set, std::string(call) + ": set_num_bands was never called, so the scene "
                  "has 1 band (the default) and its spectra read " + std::to_string(read) + " of the " +
                  std::to_string(size) + " values of the spectral table (upload_spectral_params); laid out for " +
                  std::to_string(bands) + " bands they read the table through without a gap; call set_num_bands(" +
                  std::to_string(bands) + ") before the runs, or set_num_bands(1) if the table holds one band and "
                  "values the scene does not use");
    }
}

void warn_thermal_mode_unstated(const SceneDescription& scene, const StatedSettings& stated, const char* call) {
    if (stated.radiance_mode || scene.radiance_mode() != 0) return;
    const std::string given = temperatures_given(scene);
    if (given.empty()) return;
    warn_user(WarningId::thermal_mode_never_set, std::string(call) + ": the scene gives temperatures (" + given +
              ") but set_thermal_mode was never called, so the image shows reflected sunlight and no thermal "
              "emission; call set_thermal_mode(True, wavelengths) before a thermal image, or "
              "set_thermal_mode(False, []) to say that a reflectance image is meant");
}

void warn_leaf_length(const SceneDescription& scene, const char* call) {
    const std::vector<OpticalTurbidMedium>& media = scene.optical_turbid_media_table().media;
    if (media.empty()) return;
    // per medium, the largest side of the boxes of the instances that bound it, and the first of them: walked
    // once per traced record and map of materials to media
    struct Volumes {
        std::vector<double> side;
        std::vector<std::int64_t> holder;
    };
    struct VolumesTag {};
    const std::vector<std::int32_t>& ids = scene.material_medium_ids();
    const TracedScene& traced = scene.traced();
    // a refit that moves no volume keeps them
    const auto renew = [&](const Volumes&, const std::vector<std::size_t>& moved) {
        return std::none_of(moved.begin(), moved.end(), [&](std::size_t k) {
            return bounds_medium(scene, scene.meshes()[static_cast<std::size_t>(traced.instances()[k].mesh_id)].material_id);
        });
    };
    const Volumes volumes = traced.derived<VolumesTag>(std::make_pair(ids, media.size()), [&] {
        Volumes v{std::vector<double>(media.size(), 0.0), std::vector<std::int64_t>(media.size(), -1)};
        std::vector<std::array<float, 6>> boxes(scene.meshes().size());
        std::vector<char> measured(scene.meshes().size(), 0);
        // the volumes as traced
        const std::vector<MeshInstance>& instances = traced.instances();
        for (std::size_t k = 0; k < instances.size(); ++k) {
            const MeshInstance& instance = instances[k];
            const auto mesh = static_cast<std::size_t>(instance.mesh_id);
            const std::int32_t material = scene.meshes()[mesh].material_id;
            if (!bounds_medium(scene, material)) continue;
            const auto medium = static_cast<std::size_t>(ids[static_cast<std::size_t>(material)]);
            if (medium >= media.size()) continue;
            if (!measured[mesh]) {
                boxes[mesh] = mesh_box(scene.meshes()[mesh]);
                measured[mesh] = 1;
            }
            const std::array<float, 6> box = world_box(boxes[mesh], instance.transform);
            for (int a = 0; a < 3; ++a) {
                const double extent = static_cast<double>(box[3 + a]) - box[a];
                if (extent > v.side[medium]) v.side[medium] = extent;
            }
            if (v.holder[medium] < 0) v.holder[medium] = static_cast<std::int64_t>(k);
        }
        return v;
    }, renew);
    const std::vector<double>& side = volumes.side;
    const std::vector<std::int64_t>& holder = volumes.holder;
    for (std::size_t m = 0; m < media.size(); ++m) {
        const double length = media[m].leaf_characteristic_length;
        if (holder[m] < 0 || !(length > side[m])) continue;
        warn_user(WarningId::leaf_length_in_cm, std::string(call) + ": leaf_characteristic_lengths[" + std::to_string(m) +
                  "] (set_optical_turbid_media) = " + quoted_number(length) + " is longer than the " +
                  quoted_number(side[m]) + " of the largest side of the volume that holds the medium (instance " +
                  std::to_string(holder[m]) + "), a leaf larger than its whole crown, so the hotspot spreads over "
                  "the medium; the length is in the scene's units, m (" + quoted_number(length) + " cm is " +
                  quoted_number(length / 100.0) + " m)");
        return;
    }
}

void warn_narrow_field_of_view(const SceneDescription& scene) {
    const SensorConfig& sensor = scene.sensor();
    if (sensor.type != 1 && sensor.type != 3 && sensor.type != 4) return;
    const double degrees = static_cast<double>(sensor.fov) * 180.0 / 3.14159265358979323846;
    if (!(degrees > 0.0 && degrees < 3.0)) return;
    // the size of what the camera should frame: the tile, or the scene's box
    const std::array<float, 6>& box = scene.traced_bounds();
    const RepetitiveConfig& tiling = scene.repetitive();
    const bool tiled = core::tiles_periodically(tiling);
    double size = tiled ? std::max(tiling.scene_x_size, tiling.scene_y_size) : 0.0;
    for (int a = 0; a < 3 && !tiled; ++a) size = std::max(size, static_cast<double>(box[3 + a]) - box[a]);
    const float* m = sensor.camera_to_world;
    double to_centre[3], ahead = 0.0, along = 0.0;
    for (int a = 0; a < 3; ++a) {
        to_centre[a] = 0.5 * (static_cast<double>(box[a]) + box[3 + a]) - m[4 * a + 3];
        ahead -= to_centre[a] * m[4 * a + 2];  // the camera looks along its -z axis
        along += to_centre[a] * to_centre[a];
    }
    const double distance = ahead > 0.0 ? ahead : std::sqrt(along);
    const double seen = 2.0 * distance * std::tan(0.5 * static_cast<double>(sensor.fov));
    if (!(size > 0.0) || !(seen < 0.1 * size)) return;
    warn_user(WarningId::fov_in_radians, "set_sensor fov: " + quoted_number(degrees) +
              "° is a field of view narrower than 3°, a telescope's, and from " + quoted_number(distance) +
              " m it sees " + quoted_number(seen) +
              " m of the " + quoted_number(size) + " m " + (tiled ? "tile" : "scene") + "; fov is in degrees (" +
              quoted_number(degrees) + " rad is " + quoted_number(degrees * 57.29577951308232) +
              "°); for a field this narrow on purpose, state it once: warnings.filterwarnings(\"ignore\", "
              "message=\"set_sensor fov\")");
}

}  // namespace vorn::backend
