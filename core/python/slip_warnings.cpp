#include "core/python/slip_warnings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/boxes.h"
#include "core/coincident_geometry.h"
#include "core/ground_survey.h"
#include "core/materials.h"
#include "core/photon_source.h"
#include "core/physical_constants.h"
#include "core/python/run_warnings.h"
#include "core/python/stand_warnings.h"
#include "core/sky.h"
#include "core/scene_measurements.h"
#include "core/traced_scene.h"
#include "module/python/user_warnings.h"
#include "module/quoted_number.h"

namespace vorn::backend {

namespace {

// The share of [lo, hi] inside [0, size] along one axis (of a point: whether it lies there); ends within
// 1e-5 of the size past the edges count as on them, as a float32 scene cut there spans it to within rounding.
double share_inside(double lo, double hi, double size) {
    const double slack = 1e-5 * size;
    const double low = std::max(lo, 0.0), high = std::min(hi, size);
    if (!(hi > lo)) return lo >= -slack && lo <= size + slack ? 1.0 : 0.0;
    if (lo >= -slack && hi <= size + slack) return 1.0;
    return high > low ? (high - low) / (hi - lo) : 0.0;
}

std::string percent(double share) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g %%", 100.0 * share);
    return text;
}

// Without tiling the grid, the BRF and the albedo cover the footprint [0, X] x [0, Y] from the origin
// (forward_footprint), wherever the camera stands: a scene that no part of reaches it (built in map
// coordinates, say) gives zeros there while its absorption is right, and of a scene that reaches past it
// (a lone plant built around the origin) they count the part inside alone.
void warn_footprint_missed(const SceneDescription& scene, const char* call) {
    const ForwardFootprint footprint = forward_footprint(scene);
    const float x = footprint.x;
    const float y = footprint.y;
    if (!(x > 0.0f && y > 0.0f)) return;
    const PlanBox& box = scene.plan_box();
    const double* lo = box.lo;
    const double* hi = box.hi;
    if (!(lo[0] <= hi[0])) return;
    const std::string spans = "x " + quoted_number(lo[0]) + " to " + quoted_number(hi[0]) + ", y " + quoted_number(lo[1]) + " to " +
                              quoted_number(hi[1]);
    const std::string covered = std::string(call) + ": without tiling the grid, BRF and albedo cover the footprint [0, " +
                                quoted_number(x) + "] x [0, " + quoted_number(y) + "] from the origin";
    if (!(lo[0] <= x && hi[0] >= 0.0 && lo[1] <= y && hi[1] >= 0.0)) {
        warn_user(WarningId::footprint_missed, covered + ", which no geometry reaches (the scene spans " + spans +
                  "), so they are 0; subtract a local origin so that the scene starts at (0, 0)");
        return;
    }
    const double outside = 1.0 - share_inside(lo[0], hi[0], x) * share_inside(lo[1], hi[1], y);
    if (!(outside > 0.0)) return;
    warn_user(WarningId::footprint_partly_missed, covered + " wherever the camera stands; " + percent(outside) + " of the scene's box (" + spans +
              ") lies outside it, and what lies there is left out of the albedo and BRF and piled into the grid's "
              "edge columns; move the scene into the footprint (subtract a local origin so that it starts at (0, 0)) "
              "or give set_sensor an ortho_w and ortho_h that hold it");
}

// A tiled run traces the one tile [0, X] x [0, Y]: a ground that covers part of it (built centred on the
// origin, or smaller than the tile) lets the light that falls on the rest through to nothing. The ground is
// the terrain instance when the run names one; else the ground of the thermal images' rule (ground_survey.h),
// or without one the sheets with nothing beneath them that span the tile: a ground meant for it. The share
// uncovered is that of the projected area, not of boxes.
void warn_tile_uncovered(const SceneDescription& scene, const RepetitiveConfig& tiling, std::int32_t terrain,
                         const char* call) {
    const bool named = terrain >= 0 && static_cast<std::size_t>(terrain) < scene.traced().instances().size();
    const double tile[2] = {tiling.scene_x_size, tiling.scene_y_size};
    const GroundCover cover = named ? scene.instance_cover(static_cast<std::size_t>(terrain)) : scene.ground_survey().cover;
    const std::vector<std::size_t>& ground = cover.instances;
    const PlanBox& box = cover.box;
    if (ground.empty() || !(box.lo[0] <= box.hi[0])) return;
    // a ground on the tile covers it to within the rounding of its float32 corners
    if (!(cover.covered < 1.0 - 1e-5)) return;
    std::string which = ground.size() == 1 ? "instance " + std::to_string(ground[0]) : "instances ";
    for (std::size_t i = 0; ground.size() > 1 && i < std::min<std::size_t>(ground.size(), 4); ++i) {
        which += (i > 0 ? ", " : "") + (i == 3 ? std::string("...") : std::to_string(ground[i]));
    }
    warn_user(WarningId::tile_uncovered, std::string(call) + ": the ground (" + which +
              (named ? ", the terrain instance" : ", the lowest") + ") spans x " + quoted_number(box.lo[0]) + " to " +
              quoted_number(box.hi[0]) + ", y " + quoted_number(box.lo[1]) + " to " + quoted_number(box.hi[1]) + " and leaves " +
              percent(1.0 - cover.covered) + " of the tile [0, " + quoted_number(tile[0]) + "] x [0, " + quoted_number(tile[1]) +
              "] (set_repetitive) uncovered, so the light that falls there meets no ground; the tile starts at "
              "the origin: place the ground over it (a ground centred on the origin moves by half the tile) and "
              "give it the tile's size");
}

// Whether the instances of material `id` bound an optical turbid medium: such a surface is crossed, never
// shaded.
bool medium_boundary(const SceneDescription& scene, std::int32_t id) {
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    return scene.num_optical_turbid_media() > 0 && id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() &&
           medium_ids[static_cast<std::size_t>(id)] >= 0;
}

// In thermal mode a surface emits at its per-primitive temperature, else at its material's: [2], or [3]
// and [4] when both are positive, where 0 is a temperature not given. A surface of an instance whose
// material gives none and whose primitives the per-primitive temperatures do not all cover emits nothing
// where the image sees it. True when it warned (for the first such instance); a negative temperature is
// refused by the run instead.
bool warn_surface_without_temperature(const SceneDescription& scene) {
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    const std::vector<float>& overrides = scene.primitive_temperatures();
    const auto gives_none = [&](std::int32_t id) {
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size() || medium_boundary(scene, id)) return false;
        const float* t = materials[static_cast<std::size_t>(id)].params;
        return !(t[2] > 0.0f || (t[3] > 0.0f && t[4] > 0.0f) || t[2] < 0.0f || t[3] < 0.0f || t[4] < 0.0f);
    };
    // the instances are walked only where a mesh placed in the scene has a material that gives none
    const std::vector<MeshInstance>& instances = scene.instances();
    const std::vector<std::uint64_t> uses = scene.mesh_uses();
    bool any = false;
    for (std::size_t m = 0; m < uses.size() && !any; ++m) any = uses[m] > 0 && gives_none(scene.meshes()[m].material_id);
    if (!any) return false;
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const HostMesh& mesh = scene.meshes()[static_cast<std::size_t>(instances[i].mesh_id)];
        const std::uint64_t end = first + mesh.triangles.size();
        const std::int32_t id = mesh.material_id;
        const std::uint64_t start = first;
        first = end;
        if (!gives_none(id)) continue;
        const float* t = materials[static_cast<std::size_t>(id)].params;
        bool covered = true;
        for (std::uint64_t g = start; g < end && covered; ++g) {
            covered = g < overrides.size() && !std::isnan(overrides[g]);
        }
        if (covered) continue;
        warn_user(WarningId::surface_without_temperature, "material " + std::to_string(id) + " scalar_params[2..4] (add_material): [" + quoted_number(t[2]) + ", " +
                  quoted_number(t[3]) + ", " + quoted_number(t[4]) + "] give no temperature (0 K is none given), so the surfaces "
                  "of instance " + std::to_string(i) + " emit nothing in the thermal image; give the temperature "
                  "in kelvin at scalar_params[2], or sunlit and shaded ones at [3] and [4], or per primitive with "
                  "set_primitive_temperatures");
        return true;
    }
    return false;
}

// Whether the sun's irradiance is 0 in every band of the table (a spectral_offset that points at a 0 or at
// another row); an offset past the table is refused by the run.
bool sun_is_dark(const SceneDescription& scene) {
    const std::vector<float>& table = scene.spectral_params();
    const std::int64_t offset = scene.emitter().spectral_offset, bands = scene.n_bands();
    if (offset < 0 || bands <= 0 || offset + bands > static_cast<std::int64_t>(table.size())) return false;
    return std::all_of(table.begin() + offset, table.begin() + offset + bands, [](float e) { return e == 0.0f; });
}

// Whether set_sky, set_directional_sky or set_hw_sky set a sky (which may send no light).
bool sky_set(const SceneDescription& scene) {
    const SkyConfig& sky = scene.sky();
    return sky.directional_sky_offset >= 0 || sky.hw_sky_offset >= 0 || sky.sky_spectral_offset >= 0;
}

// Where a scene gives SIF, for a message: empty when it gives none.
std::string sif_given(const SceneDescription& scene) {
    if (!scene.primitive_sif_spectra().empty()) return "set_primitive_sif_spectra";
    if (!scene.instance_sif_spectra().empty()) return "set_instance_sif_spectra";
    if (!scene.instance_sif_source_fields().spatial_spectra.empty()) return "set_instance_sif_source_fields";
    return {};
}

// An optical image or BRF run of a scene that gives SIF and that nothing lights: no sun set or a sun of
// irradiance 0 (one set below the horizon with light is named by warn_sun_below_horizon), and no sky
// radiance. Only SIF-only mode emits SIF, so every result is 0.
void warn_sif_outside_its_mode(const SceneDescription& scene, bool image, const char* call) {
    if (scene.radiance_mode() != 0 || (scene.sun_set() && !sun_is_dark(scene)) || sky_sends_light(scene)) return;
    const std::string given = sif_given(scene);
    if (given.empty()) return;
    warn_user(WarningId::sif_only_mode_off, std::string(call) + ": the scene gives SIF (" + given +
              ") but SIF-only mode is off, and SIF is emitted only in it (set_sif_only_mode); with " +
              (scene.sun_set() ? "a sun whose irradiance is 0 in every band" : "no sun (set_emitter never called)") +
              " and " + (sky_set(scene) ? "a sky of radiance 0" : "no sky") +
              " nothing lights the scene, so " + (image ? "every pixel" : "the BRF") +
              " is 0; call set_sif_only_mode(True) before a SIF " + (image ? "image" : "run"));
}

}  // namespace

void warn_sun_below_horizon(const SceneDescription& scene, const char* lights, const char* alone) {
    const float* sun = scene.emitter().direction;
    if (!scene.sun_set() || core::above_horizon(core::load_vec3(sun))) return;
    warn_user(WarningId::sun_below_horizon, "set_emitter direction: the sun (" + quoted_number(sun[0]) + ", " +
              quoted_number(sun[1]) + ", " + quoted_number(sun[2]) + ") lies at or below the horizon, so " + lights +
              "; the direction is a vector from the scene towards the sun (z > 0), not angles in degrees nor the "
              "direction the light travels; " + alone);
}

void warn_run_setup(const SceneDescription& scene, const StatedSettings& stated, const char* call) {
    warn_band_count_unstated(scene, stated, call);
    warn_leaf_length(scene, call);
}

void warn_backward_setup(const SceneDescription& scene, const StatedSettings& stated, bool built, bool image,
                         const char* call) {
    if (image) warn_thermal_image(scene);
    // the run refuses an unbuilt scene, and a refusal comes before any warning
    if (!built) return;
    if (scene.radiance_mode() == 0 && !sun_is_dark(scene)) {  // 0: the optical mode
        warn_sun_below_horizon(scene, image ? "the sun lights nothing in the image and only the sky does"
                                            : "the sun lights nothing in the BRF and only the sky does",
                               "for a run lit by the sky alone, leave set_emitter out or give the sun a spectrum "
                               "of 0");
    }
    warn_sif_outside_its_mode(scene, image, call);
    if (image) {
        warn_thermal_mode_unstated(scene, stated, call);
        warn_narrow_field_of_view(scene);
    }
    warn_run_setup(scene, stated, call);
}

void warn_forward_run(const SceneDescription& scene, const StatedSettings& stated, float prob_sun,
                      bool prob_sun_given, bool built, float top_z, const char* call,
                      std::int32_t terrain_instance_id, bool per_leaf) {
    // the run refuses an unbuilt scene, and a refusal comes before any warning
    if (!built) return;
    warn_move_not_refit(scene, call);
    warn_source_irradiance(scene, prob_sun, call);
    // every tile's rows of the per-triangle result are the whole ground's absorption, as the warning advises
    if (!per_leaf) warn_terrain_one_tile(scene, terrain_instance_id, call);
    if (prob_sun > 0.0f && !scene.sun_set()) {
        warn_user(WarningId::sun_never_set, std::string(call) + ": set_emitter was never called, so the scene has no sun, no sun photon enters "
                  "it and every sun result is 0; call set_emitter, or pass prob_sun=0 for a run lit by the sky alone");
    } else if (prob_sun > 0.0f && !core::above_horizon(core::load_vec3(scene.emitter().direction))) {
        warn_sun_below_horizon(scene, "no sun photon enters the scene and every sun result is 0",
                               "for a run lit by the sky alone, pass prob_sun=0");
    } else if (prob_sun > 0.0f && sun_is_dark(scene)) {
        const std::int32_t offset = scene.emitter().spectral_offset;
        warn_user(WarningId::sun_spectrum_zero, "set_emitter spectral_offset: the sun's irradiance (the spectral table from " +
                  std::to_string(offset) + ", one value a band) is 0 in every band while prob_sun is " +
                  quoted_number(prob_sun) + ", so the sun photons carry nothing and every sun result is 0; give "
                  "spectral_offset the position of the sun's irradiance in upload_spectral_params' table, or pass "
                  "prob_sun=0 for a run lit by the sky alone");
    }
    // A prob_sun given as 1 asks for the sun alone (a sunlit-fraction pass); one left at its default while a
    // sky that sends light is set is the slip.
    if (!prob_sun_given && prob_sun >= 1.0f && sky_sends_light(scene)) {
        warn_user(WarningId::sky_unused, "prob_sun: a sky is set but prob_sun is " + quoted_number(prob_sun) +
                  " (its default), so every photon comes from the sun and the sky lights nothing; give prob_sun the "
                  "share of the photons the sun should take (below 1; 0 for the sky alone; 1 for the sun alone)");
    }
    if (prob_sun == 0.0f && !sky_sends_light(scene)) {
        warn_user(WarningId::prob_sun_zero_without_sky, "prob_sun: 0 draws every photon from the sky, but " +
                  std::string(sky_set(scene) ? "the scene's sky sends no light (its radiance is 0 in every band)"
                                  : "the scene has no sky (set_sky was never called)") +
                  ", so nothing lights the scene and every result is 0; prob_sun is the share of the photons the "
                  "sun sends, and the sky the rest: give prob_sun=1 for the sun alone, or set a sky");
    }
    warn_run_setup(scene, stated, call);
    warn_instance_under_ground(scene, call);
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!core::tiles_periodically(tiling)) {
        warn_footprint_missed(scene, call);
        return;
    }
    const float plane = scene.measurement_plane_height();
    if (plane < top_z - 1e-4f * std::max(1.0f, std::fabs(top_z))) {
        warn_user(WarningId::measurement_plane_below_top, "set_measurement_plane: the measurement plane (height " + quoted_number(plane) +
                  ") lies below the top of the tiled scene (" + quoted_number(top_z) +
                  "), so photons start inside the canopy; call set_measurement_plane(scene.max_height()) after "
                  "build()");
    }
    warn_tiled_layout(scene, call, terrain_instance_id);
}

void warn_layer_heights(const float* heights, std::size_t count, float top_z) {
    // one layer holds every leaf wherever it ends, as meant: only a profile is skewed
    if (count < 3 || !std::all_of(heights, heights + count, [](float h) { return std::isfinite(h); }) ||
        !std::is_sorted(heights, heights + count, std::less_equal<float>())) {
        return;
    }
    const float top = heights[count - 1];
    if (!(top < top_z - 1e-4f * std::max(1.0f, std::fabs(top_z)))) return;
    warn_user(WarningId::layers_below_scene_top, "layer_heights: the top layer ends at " + quoted_number(top) +
              ", below the top of the scene (" + quoted_number(top_z) +
              "), so the leaves above it are counted in the top layer; end layer_heights at scene.max_height() "
              "or above");
}

namespace {
struct WiderThanTileTag {};
struct SceneBehindCameraTag {};
}  // namespace

void warn_tiled_layout(const SceneDescription& scene, const char* call, std::int32_t terrain_instance_id) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!core::tiles_periodically(tiling)) return;
    warn_tile_uncovered(scene, tiling, terrain_instance_id, call);
    warn_ground_across_walls(scene, call);
    // Copies of an instance sit one tile apart, so they overlap where the instance is wider than the tile.
    // The world box from the mesh's box decides first; a rotated mesh's box exceeds its width, so a box
    // wider than the tile is measured again through the mesh's tree (mesh_survey). The instances as traced:
    // one moved and not refit overlaps where it was.
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::array<float, 2> tile{tiling.scene_x_size, tiling.scene_y_size};
    const TracedScene& traced = scene.traced();
    // the first instance wider than the tile: walked once per traced record and tile
    struct Wider {
        std::int64_t instance = -1;
        int axis = 0;
        double width = 0.0;
    };
    const Wider wider = traced.derived<WiderThanTileTag>(tile, [&] {
        const std::vector<MeshInstance>& instances = traced.instances();
        for (std::size_t k = 0; k < instances.size(); ++k) {
            const MeshInstance& instance = instances[k];
            const HostMesh& mesh = meshes[static_cast<std::size_t>(instance.mesh_id)];
            const MeshSurvey& survey = scene.mesh_survey(static_cast<std::size_t>(instance.mesh_id));
            if (survey.triangles.nodes.empty()) continue;
            const BoxTreeNode& box = survey.triangles.nodes.front();
            const float* m = instance.transform;
            for (int a = 0; a < 2; ++a) {
                double box_width = 0.0;
                for (int c = 0; c < 3; ++c) box_width += std::fabs(static_cast<double>(m[4 * a + c])) * (box.hi[c] - box.lo[c]);
                // a float32 mesh cut at the walls spans the tile to within rounding
                const double allowed = tile[a] * (1.0 + 1e-5);
                if (!(box_width > allowed)) continue;
                const double width = instance_width(mesh, survey, m, a);
                if (!(width > allowed)) continue;
                return Wider{static_cast<std::int64_t>(k), a, width};
            }
        }
        return Wider{};
    });
    if (wider.instance < 0) return;
    warn_user(WarningId::instance_wider_than_tile, std::string(call) + ": instance " + std::to_string(wider.instance) + " is " +
              quoted_number(wider.width) + " wide along " + (wider.axis == 0 ? "x" : "y") + ", wider than the " +
              quoted_number(tile[0]) + " x " + quoted_number(tile[1]) +
              " tile (set_repetitive), so its copies in the neighbouring tiles overlap it and what lies in "
              "the overlap counts twice; cut the geometry at the tile walls or give set_repetitive the "
              "geometry's extent");
}

// An orthographic, perspective or pushbroom camera looks along its -z axis (camera_to_world column 2,
// negated) from the last column; a scene wholly behind that plane shows in no pixel. A matrix given
// world-to-camera (the inverse) or a camera below the ground looking up lands here. A tiled scene reaches
// past any plane that is not level, so only a level camera plane is judged there.
void warn_scene_behind_camera(const SceneDescription& scene) {
    const SensorConfig& sensor = scene.sensor();
    if (sensor.type != 0 && sensor.type != 1 && sensor.type != 3) return;
    const float* m = sensor.camera_to_world;
    // 0 - x, not -x: a level camera reads (0, 0, -1), not (-0, -0, -1)
    const double look[3] = {0.0 - m[2], 0.0 - m[6], 0.0 - m[10]}, eye[3] = {m[3], m[7], m[11]};
    const bool tiled = core::tiles_periodically(scene.repetitive());
    if (tiled && (look[0] != 0.0 || look[1] != 0.0)) return;
    // the instances are walked once per traced record and camera; a refit of a few looks at those again
    std::array<float, 12> key;
    std::copy(m, m + 12, key.begin());
    const TracedScene& traced = scene.traced();
    std::vector<std::array<float, 6>> mesh_boxes;  // one pass per mesh, not per instance
    const auto all_behind = [&](const MeshInstance& instance) {
        if (mesh_boxes.empty()) {
            mesh_boxes.reserve(scene.meshes().size());
            for (const HostMesh& mesh : scene.meshes()) mesh_boxes.push_back(mesh_box(mesh));
        }
        const std::array<float, 6> box = world_box(mesh_boxes[static_cast<std::size_t>(instance.mesh_id)], instance.transform);
        for (int corner = 0; corner < 8; ++corner) {
            const double p[3] = {box[(corner & 1) ? 3 : 0], box[(corner & 2) ? 4 : 1], box[(corner & 4) ? 5 : 2]};
            const double ahead = (p[0] - eye[0]) * look[0] + (p[1] - eye[1]) * look[1] + (p[2] - eye[2]) * look[2];
            if (!std::isfinite(ahead) || ahead > 0.0) return false;
        }
        return true;
    };
    // whether every instance lies behind the camera, else one that does not
    struct Behind {
        bool behind = false;
        std::int64_t witness = -1;
    };
    const std::vector<MeshInstance>& instances = traced.instances();
    const Behind verdict = traced.derived<SceneBehindCameraTag>(
        key,
        [&] {
            for (std::size_t k = 0; k < instances.size(); ++k) {
                if (!all_behind(instances[k])) return Behind{false, static_cast<std::int64_t>(k)};
            }
            return Behind{!instances.empty(), -1};
        },
        [&](Behind& earlier, const std::vector<std::size_t>& moved) {
            if (!earlier.behind) {
                return earlier.witness >= 0 &&
                       !std::binary_search(moved.begin(), moved.end(), static_cast<std::size_t>(earlier.witness));
            }
            for (const std::size_t k : moved) {
                if (!all_behind(instances[k])) earlier = Behind{false, static_cast<std::int64_t>(k)};
            }
            return true;
        });
    if (!verdict.behind) return;
    warn_user(WarningId::scene_behind_camera, "set_sensor camera_transform: the scene lies wholly behind the camera at (" +
              quoted_number(eye[0]) + ", " + quoted_number(eye[1]) + ", " + quoted_number(eye[2]) +
              "), which looks along (" + quoted_number(look[0]) + ", " + quoted_number(look[1]) + ", " +
              quoted_number(look[2]) + "), so the image shows none of it; the matrix is camera-to-world (the "
              "camera looks along its -z axis from the position in the last column), not its inverse");
}

void warn_thermal_image(const SceneDescription& scene) {
    warn_scene_behind_camera(scene);
    if (scene.radiance_mode() == 2 && scene.primitive_sif_spectra().empty() && scene.instance_sif_spectra().empty() &&
        scene.instance_sif_source_fields().spatial_spectra.empty()) {
        warn_user(WarningId::sif_without_sources, "set_sif_only_mode: the image shows SIF alone, but no SIF source is set, so "
                  "every pixel is 0; give the leaves their emission with set_primitive_sif_spectra, "
                  "set_instance_sif_spectra or set_instance_sif_source_fields, or call set_sif_only_mode(False) "
                  "for a reflectance image");
        return;
    }
    if (scene.radiance_mode() != 1) return;
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    std::vector<std::int32_t> shown;
    const std::vector<std::uint64_t> uses = scene.mesh_uses();  // per mesh, not per instance
    for (std::size_t m = 0; m < uses.size(); ++m) {
        const std::int32_t id = scene.meshes()[m].material_id;
        if (uses[m] > 0 && !medium_boundary(scene, id)) shown.push_back(id);
    }
    if (warn_surface_without_temperature(scene)) return;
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
        warn_user(WarningId::sky_brighter_than_blackbody, std::string(call) + ": the sky radiance " + quoted_number(brightest) + " W m-2 sr-1 nm-1 of band " +
                  std::to_string(b) + " lies above the " + quoted_number(limit) + " a blackbody at " +
                  quoted_number(kHottestSkyTemperature) + " K emits at " + quoted_number(wavelengths[b]) +
                  " nm, more than any sky; the spectral table holds spectral radiance (a sky at 250 K sends " +
                  quoted_number(core::planck_spectral_radiance(wavelengths[b], 250.0)) + " there), not a temperature or "
                  "a broadband radiance");
        return;
    }
}

void warn_far_from_origin(const SceneDescription& scene, const std::vector<MeshInstance>& instances, const char* call) {
    const OriginDistance far = origin_distance(scene.meshes(), instances, kFarFromOriginRatio);
    if (far.beyond == 0) return;
    const std::string which = far.instance >= 0 ? "instance " + std::to_string(far.instance) + " (mesh " +
                                                      std::to_string(far.mesh) + ")"
                                                : "mesh " + std::to_string(far.mesh);
    warn_user(WarningId::far_from_origin, std::string(call) + ": the scene lies far from the origin: " + which + " reaches coordinate " +
              quoted_number(far.coordinate) + " m, where float32 steps are " + quoted_number(far.float_step) +
              " m and a ray leaving a surface starts up to " + quoted_number(far.offset) + " m off it, against triangles of " +
              quoted_number(far.triangle_size) + " m (" + std::to_string(far.beyond) +
              (far.beyond == 1 ? " instance" : " instances") +
              " past the limit), so hits are missed and the results move; subtract a local origin (such as the "
              "corner of the tile) from the vertices and instance translations");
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
        warn_user(WarningId::zero_area_triangles, "build: " + std::to_string(triangles) + " triangle" + (triangles == 1 ? " has" : "s have") +
                  " zero area (a repeated corner or three corners on a line; the first in " + where + "), " +
                  std::to_string(primitives) + " primitive" + (primitives == 1 ? "" : "s") +
                  " with the instances: they take no light, and a result divided by get_primitive_areas() is 0 / 0 "
                  "there; drop them from the indices given to add_mesh");
    }
    // of the instances the build is about to trace
    const std::shared_ptr<const TracedScene> staged = scene.staged();
    const CoincidentGeometry coincident = find_coincident_geometry(*staged);
    if (coincident.copies > 0) {
        warn_user(WarningId::instance_copies_another, "build: instances " + std::to_string(coincident.copy_of) + " and " + std::to_string(coincident.copy) +
                  " place mesh " + std::to_string(staged->instances()[static_cast<std::size_t>(coincident.copy)].mesh_id) +
                  " under the same transform (" + std::to_string(coincident.copies) +
                  (coincident.copies == 1 ? " instance copies" : " instances copy") +
                  " an earlier one exactly): the copies are one surface, so every backend gives each hit to the "
                  "first added (instance " + std::to_string(coincident.copy_of) +
                  ") and no ray meets the later copies; add each plant once, or move the copy where it belongs");
    }
    if (coincident.triangles > 0) {
        const auto where = [](const std::array<std::int64_t, 2>& t) {
            return "triangle " + std::to_string(t[1]) +
                   (t[0] >= 0 ? " of instance " + std::to_string(t[0]) : std::string(" of its mesh"));
        };
        warn_user(WarningId::coincident_triangles, "build: " + std::to_string(coincident.triangles) +
                  (coincident.triangles == 1 ? " triangle coincides" : " triangles coincide") +
                  " with another (the first: " + where(coincident.triangle) + " on " + where(coincident.triangle_of) +
                  "): a ray meets both at once, and which one takes the hit is the ray tracer's choice, so their "
                  "results may differ between backends; drop the doubled triangles from the indices given to "
                  "add_mesh, or the mesh or instance added twice");
    }
    warn_nodata_heights(scene);
    warn_tiles_apart(*staged);
    const MediumBoundaryOverlap overlap = find_medium_boundary_overlap(scene);
    if (overlap.medium >= 0) {
        warn_user(WarningId::medium_volumes_overlap, "build: instances " + std::to_string(overlap.first) + " and " + std::to_string(overlap.second) +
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
    warn_user(WarningId::unknown_material_type, "add_material: type " + std::to_string(type) +
              " is none of the material types 0 (diffuse), 1 (RPV) and 13 (two-sided leaf), so its surfaces "
              "neither reflect nor transmit and absorb all light");
}

}  // namespace vorn::backend
