#include "core/python/slip_warnings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/materials.h"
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

void warn_scene_build(const SceneDescription& scene) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    std::vector<std::uint64_t> uses(meshes.size(), scene.instances().empty() ? 1 : 0);
    for (const MeshInstance& instance : scene.instances()) ++uses[static_cast<std::size_t>(instance.mesh_id)];
    std::uint64_t triangles = 0;
    std::uint64_t primitives = 0;
    std::string where;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        if (uses[m] == 0) continue;
        const std::uint64_t flat = zero_area_triangle_count(meshes[m]);
        if (flat == 0) continue;
        if (triangles == 0) where = "mesh " + std::to_string(m);
        triangles += flat;
        primitives += flat * uses[m];
    }
    if (triangles > 0) {
        warn_user("build: " + std::to_string(triangles) + " triangle" + (triangles == 1 ? " has" : "s have") +
                  " zero area (a repeated corner or three corners on a line; the first in " + where + "), " +
                  std::to_string(primitives) + " primitive" + (primitives == 1 ? "" : "s") +
                  " with the instances: they take no light, and a result divided by get_primitive_areas() is 0 / 0 "
                  "there; drop them from the indices given to add_mesh");
    }
    const MediumBoundaryOverlap overlap = find_medium_boundary_overlap(scene);
    if (overlap.medium >= 0) {
        warn_user("build: instances " + std::to_string(overlap.first) + " and " + std::to_string(overlap.second) +
                  " bound optical turbid medium " + std::to_string(overlap.medium) +
                  " and their volumes overlap, so the overlap holds the medium neither once nor at twice its leaf "
                  "area density; place the instances apart, or make the region one closed mesh (for a denser "
                  "region, a medium of its own)");
    }
}

void warn_material_type(std::int32_t type) {
    if (type == core::kMaterialDiffuse || type == core::kMaterialRpv || type == core::kMaterialDiffuseTransmitting) {
        return;
    }
    warn_user("add_material: type " + std::to_string(type) +
              " is none of the material types 0 (diffuse), 1 (RPV) and 13 (two-sided leaf), so its surfaces "
              "neither reflect nor transmit and absorb all light");
}

}  // namespace vorn::backend
