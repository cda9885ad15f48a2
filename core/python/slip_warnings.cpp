#include "core/python/slip_warnings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

}  // namespace

void warn_forward_run(const SceneDescription& scene, float prob_sun, bool built, float top_z, const char* call) {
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
    // Copies of an instance sit one tile apart, so they overlap where the instance is wider than the tile.
    // The world box from the mesh's box decides first; a rotated mesh's box exceeds its width, so a box
    // wider than the tile is measured again over the moved vertices.
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::array<float, 2> tile{tiling.scene_x_size, tiling.scene_y_size};
    for (std::size_t k = 0; k < scene.instances().size(); ++k) {
        const MeshInstance& instance = scene.instances()[k];
        const HostMesh& mesh = meshes[static_cast<std::size_t>(instance.mesh_id)];
        if (mesh.vertices.empty()) continue;
        std::array<float, 3> lo{HUGE_VALF, HUGE_VALF, HUGE_VALF}, hi{-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
        for (const auto& v : mesh.vertices) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
        const float* m = instance.transform;
        for (int a = 0; a < 2; ++a) {
            double box_width = 0.0;
            for (int c = 0; c < 3; ++c) box_width += std::fabs(static_cast<double>(m[4 * a + c])) * (hi[c] - lo[c]);
            // a float32 mesh cut at the walls spans the tile to within rounding
            const double allowed = tile[a] * (1.0 + 1e-5);
            if (!(box_width > allowed)) continue;
            double low = HUGE_VAL, high = -HUGE_VAL;
            for (const auto& v : mesh.vertices) {
                const double p = static_cast<double>(m[4 * a]) * v[0] + static_cast<double>(m[4 * a + 1]) * v[1] +
                                 static_cast<double>(m[4 * a + 2]) * v[2];
                low = std::min(low, p);
                high = std::max(high, p);
            }
            const double width = high - low;
            if (!(width > allowed)) continue;
            warn_user(std::string(call) + ": instance " + std::to_string(k) + " is " + number(width) + " wide along " +
                      (a == 0 ? "x" : "y") + ", wider than the " + number(tile[0]) + " x " + number(tile[1]) +
                      " tile (set_repetitive), so its copies in the neighbouring tiles overlap it and what lies in "
                      "the overlap counts twice; cut the geometry at the tile walls or give set_repetitive the "
                      "geometry's extent");
            return;
        }
    }
}

}  // namespace vorn::backend
