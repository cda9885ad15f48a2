#include "core/python/slip_warnings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/physical_constants.h"
#include "core/sky.h"
#include "core/scene_checks.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

}  // namespace

void warn_forward_run(const SceneDescription& scene, float prob_sun, bool built, float top_z) {
    const float* sun = scene.emitter().direction;
    if (prob_sun > 0.0f && !(sun[2] > 0.0f)) {
        warn_user("set_emitter direction: the sun (" + number(sun[0]) + ", " + number(sun[1]) + ", " + number(sun[2]) +
                  ") lies at or below the horizon, so no sun photon enters the scene and every sun result is 0; "
                  "the direction is a vector from the scene towards the sun (z > 0), not angles in degrees");
    }
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!built || tiling.num_repetitions <= 0 || !(tiling.scene_x_size > 0.0f) || !(tiling.scene_y_size > 0.0f)) return;
    const float plane = scene.measurement_plane_height();
    if (plane < top_z - 1e-4f * std::max(1.0f, std::fabs(top_z))) {
        warn_user("set_measurement_plane: the measurement plane (height " + number(plane) +
                  ") lies below the top of the tiled scene (" + number(top_z) +
                  "), so photons start inside the canopy; call set_measurement_plane(scene.max_height()) after "
                  "build()");
    }
    // each instance's world box, from its mesh's box: conservative for rotated meshes, which the half-tile
    // allowance absorbs
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::array<float, 2> tile{tiling.scene_x_size, tiling.scene_y_size};
    for (std::size_t k = 0; k < scene.instances().size(); ++k) {
        const MeshInstance& instance = scene.instances()[k];
        const HostMesh& mesh = meshes[static_cast<std::size_t>(instance.mesh_id)];
        std::array<float, 3> lo{HUGE_VALF, HUGE_VALF, HUGE_VALF}, hi{-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
        for (const auto& v : mesh.vertices) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
        const float* m = instance.transform;
        for (int a = 0; a < 2; ++a) {
            double low = m[4 * a + 3], high = m[4 * a + 3];
            for (int c = 0; c < 3; ++c) {
                const double p = static_cast<double>(m[4 * a + c]) * lo[c];
                const double q = static_cast<double>(m[4 * a + c]) * hi[c];
                low += std::min(p, q);
                high += std::max(p, q);
            }
            const double past = std::max(-low, high - tile[a]);
            if (past > 0.5 * tile[a]) {
                warn_user("add_instance: instance " + std::to_string(k) + " reaches " + number(past) + " past the " +
                          (a == 0 ? "x" : "y") + " walls of the " + number(tile[0]) + " x " + number(tile[1]) +
                          " tile (set_repetitive), so the tiles repeat it on top of itself; fit the geometry to the "
                          "tile or give set_repetitive the geometry's extent");
                return;
            }
        }
    }
}

void warn_thermal_image(const SceneDescription& scene) {
    if (scene.radiance_mode() != 1) return;
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    std::vector<std::int32_t> shown;
    for (const MeshInstance& instance : scene.instances()) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id;
        // a medium boundary is crossed, never shaded
        const bool boundary = scene.num_optical_turbid_media() > 0 && id >= 0 &&
                              static_cast<std::size_t>(id) < medium_ids.size() &&
                              medium_ids[static_cast<std::size_t>(id)] >= 0;
        if (!boundary) shown.push_back(id);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) shown.push_back(medium.material_id);
    std::sort(shown.begin(), shown.end());
    for (const std::int32_t id : shown) {
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) continue;
        for (int k = 2; k <= 4; ++k) {
            const float t = materials[static_cast<std::size_t>(id)].params[k];
            // 0 is no temperature given
            if (!(t > 0.0f && t < 150.0f)) continue;
            warn_cold_temperatures(&t, 1, ("material " + std::to_string(id) + " scalar_params[" + std::to_string(k) +
                                           "] (add_material)").c_str());
            return;
        }
    }
    const SkyConfig& sky = scene.sky();
    const std::vector<float>& table = scene.spectral_params();
    const std::vector<float>& wavelengths = scene.band_wavelengths();
    const std::int64_t bands = std::min<std::int64_t>(std::max(scene.n_bands(), 0), wavelengths.size());
    for (std::int64_t b = 0; b < bands; ++b) {
        // below 1,000 nm the wavelength is the slip (set_thermal_mode warns)
        if (!(wavelengths[b] >= 1000.0f)) continue;
        // the values of band b the sky reads: its directional cells, or its one isotropic value
        std::int64_t first = -1, count = 0;
        const char* call = "set_sky";
        if (sky.directional_sky_offset >= 0) {
            first = sky.directional_sky_offset + b * core::kSkyTableBandStride;
            count = core::kSkyTableBandStride;
            call = "set_directional_sky";
        } else if (sky.hw_sky_offset < 0 && sky.sky_spectral_offset >= 0) {
            first = sky.sky_spectral_offset + b;
            count = 1;
        }
        if (first < 0 || first + count > static_cast<std::int64_t>(table.size())) continue;
        const float brightest = *std::max_element(table.begin() + first, table.begin() + first + count);
        const double limit = core::planck_spectral_radiance(wavelengths[b], kHottestSkyTemperature);
        if (!(brightest > limit)) continue;
        warn_user(std::string(call) + ": the sky radiance " + number(brightest) + " W m-2 sr-1 nm-1 of band " +
                  std::to_string(b) + " lies above the " + number(limit) + " a blackbody at " +
                  number(kHottestSkyTemperature) + " K emits at " + number(wavelengths[b]) +
                  " nm, more than any sky; the spectral table holds spectral radiance (a sky at 250 K sends " +
                  number(core::planck_spectral_radiance(wavelengths[b], 250.0)) + " there), not a temperature or "
                  "a broadband radiance");
        return;
    }
void warn_far_from_origin(const SceneDescription& scene, const char* call) {
    const OriginDistance far = origin_distance(scene, kFarFromOriginRatio);
    if (far.beyond == 0) return;
    const std::string which = far.instance >= 0 ? "instance " + std::to_string(far.instance) + " (mesh " +
                                                      std::to_string(far.mesh) + ")"
                                                : "mesh " + std::to_string(far.mesh);
    warn_user(std::string(call) + ": the scene lies far from the origin: " + which + " reaches coordinate " +
              number(far.coordinate) + " m, where float32 steps are " + number(far.float_step) +
              " m and a ray leaving a surface starts up to " + number(far.offset) + " m off it, against triangles of " +
              number(far.triangle_size) + " m (" + std::to_string(far.beyond) +
              (far.beyond == 1 ? " instance" : " instances") +
              " past the limit), so hits are missed and the results move; subtract a local origin (such as the "
              "corner of the tile) from the vertices and instance translations");
}

}  // namespace vorn::backend
