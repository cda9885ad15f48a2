#pragma once
// UserWarnings for a forward run's scene that the run accepts but that is almost surely a slip (degrees
// for a sun direction, a forgotten call), written once for every backend's bindings; the caller holds the GIL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/python/run_warnings.h"
#include "core/python/setup_warnings.h"
#include "core/python/stand_warnings.h"
#include "core/scene_checks.h"
#include "core/scene_description.h"
#include "core/stated_settings.h"
#include "module/out_of_memory.h"

namespace vorn::backend {

// The slips of a forward photon run (fPAR/BRF, flux, radiation field) on a scene built with its top at
// `top_z` (`built` false: the run refuses it, and warns of nothing): while sun photons are traced
// (prob_sun > 0), a sun never set, or one at or below the horizon, lights nothing; a sky set while every
// photon comes from the sun (prob_sun 1) lights nothing; on a tiled scene, a measurement plane below the top starts
// the photons inside the canopy, and an instance wider than the tile overlaps its own copies in the
// neighbouring tiles, so the overlap is counted twice, and a ground (the terrain instance, -1: the lowest
// instance when it is as large as the tile) that leaves part of the tile uncovered lets light through; without
// tiling, a scene that reaches outside the footprint (forward_footprint) is counted in part, or not at all.
// The energy budget closes in all of these. And every photon drawn from the sky (prob_sun 0) of a scene
// without one lights nothing; a terrain named by one tile of several (unless `per_leaf` gives every tile's
// rows); the slips of the set-up any run reads (warn_run_setup). `call` names the run, as the warnings about
// the scene's layout begin.
void warn_forward_run(const SceneDescription& scene, const StatedSettings& stated, float prob_sun,
                      bool prob_sun_given, bool built, float top_z, const char* call,
                      std::int32_t terrain_instance_id = -1, bool per_leaf = false);

// A sun set at or below the horizon (angles in degrees, or the direction the light travels) that would
// light the run: no sun light enters the scene. `lights` says what the sun lights there (the forward runs'
// photons, an image), `alone` how to run without it on purpose.
void warn_sun_below_horizon(const SceneDescription& scene, const char* lights, const char* alone);

// The slips of a scene's set-up that every run on a built scene reads alike (forward, flux, image and BRF):
// a band count never stated for a table of many bands, a turbid leaf longer than its medium.
void warn_run_setup(const SceneDescription& scene, const StatedSettings& stated, const char* call);

// What a backward image or BRF run reads of the scene's set-up, on top of its layout (warn_tiled_layout): in
// the optical mode a sun at or below the horizon while its spectrum sends light, and SIF given while nothing
// lights the scene (only SIF-only mode emits it: every result is 0); for an image
// (`image`) a thermal set-up without set_thermal_mode and a field of view most likely in radians; then
// warn_run_setup. `built` false: the run refuses the scene, and nothing warns.
void warn_backward_setup(const SceneDescription& scene, const StatedSettings& stated, bool built, bool image,
                         const char* call);

// The slips of a tiled scene's layout, for every run that traces the tiles (images, BRF and element runs as
// well as forward runs): a ground (the terrain instance, or -1: the lowest instance when it is as large as
// the tile) that leaves part of the tile uncovered, and an instance wider than the tile, whose copies overlap.
// Nothing without tiling.
void warn_tiled_layout(const SceneDescription& scene, const char* call, std::int32_t terrain_instance_id = -1);

// The slips of a thermal image (none in the optical mode): an emission temperature (scalar_params[2..4]) of
// a material the image shows between 0 and 150 K, most likely °C; a surface whose material gives no
// temperature (all 0, not given) and no per-primitive temperature covers, which emits nothing; a sky radiance above what a blackbody
// at kHottestSkyTemperature emits at a band's wavelength of 1,000 nm or more, more than any sky sends (most
// likely a temperature, or a broadband radiance, where W m-2 sr-1 nm-1 are read). And the slip of a SIF-only
// image: no SIF source set, an image of 0.
void warn_thermal_image(const SceneDescription& scene);

// An orthographic, perspective or pushbroom image of a scene wholly behind the camera's plane (most likely the
// camera matrix given world-to-camera): it shows none of the scene.
void warn_scene_behind_camera(const SceneDescription& scene);

// No sky is warmer than the air at the ground, and no air there is hotter than 330 K (56.7 °C).
inline constexpr double kHottestSkyTemperature = 350.0;

// The slips a build accepts, before it builds: triangles of no area among the instanced meshes (they take no light and their
// per-area results are 0 / 0), coincident geometry (an instance that copies an earlier one exactly, whose
// hits go to the first; triangles that coincide, whose hits are a tie) and two instances of one optical
// turbid medium whose volumes overlap (the overlap holds the medium neither once nor at twice its density).
void warn_scene_build(const SceneDescription& scene);

// A material type none of 0 (diffuse), 1 (RPV) and 13 (two-sided leaf): its surfaces absorb everything.
void warn_material_type(std::int32_t type);

// The same over a backend's scene manager, as its forward and flux bindings call it.
// `prob_sun` is the caller's argument: None when left at its default, 1.
template <class Manager>
void warn_forward_run(const Manager& scene, std::optional<float> prob_sun, const char* call,
                      std::int32_t terrain_instance_id = -1, bool per_leaf = false) {
    warn_forward_run(scene.description(), scene.stated_settings(), prob_sun.value_or(1.0f), prob_sun.has_value(),
                     scene.is_built(), scene.is_built() ? scene.max_height() : 0.0f, call, terrain_instance_id,
                     per_leaf);
}

// The set-up slips of an image (`image`) or BRF run over a backend's scene manager.
template <class Manager>
void warn_backward_setup(const Manager& scene, bool image, const char* call) {
    warn_backward_setup(scene.description(), scene.stated_settings(), scene.is_built(), image, call);
}

// Two or more layers (boundaries increasing and finite: others are refused) whose top lies below the scene's
// top `top_z`: the leaves above are binned into the top layer, which skews the profile.
void warn_layer_heights(const float* heights, std::size_t count, float top_z);

template <class Manager>
void warn_layer_heights(const Manager& scene, const float* heights, std::size_t count) {
    if (scene.is_built()) warn_layer_heights(heights, count, scene.max_height());
}

// The layout slips of an image, BRF or element run on a built scene (a run refuses an unbuilt one), with an
// instance moved and not refit and one wholly below the ground.
template <class Manager>
void warn_tiled_layout(const Manager& scene, const char* call) {
    if (!scene.is_built()) return;
    warn_move_not_refit(scene.description(), call);
    warn_tiled_layout(scene.description(), call);
    warn_instance_under_ground(scene.description(), call);
}

// An image's checks and warnings of the scene before it traces (its layout, then its set-up). They read the
// ground survey, which a build or refit leaves to the first run that needs it: running out of memory there
// names the image, as running out in the image itself does.
template <class Manager>
void check_scene_before_image(const Manager& scene, const char* label, const char* call, std::int32_t spp) {
    naming_out_of_memory(
        "an image's checks of the scene ran out of memory",
        [&] {
            return image_run_text(label, scene.description(), scene.description().sensor(), spp) +
                   ": its checks of the scene";
        },
        [&] {
            warn_tiled_layout(scene, call);
            warn_backward_setup(scene, true, call);
        });
}

// At build time: a scene whose coordinates are so large that a ray leaving a surface is moved off it by
// more than kFarFromOriginRatio of its triangles' size (origin_distance), which moves the results; the
// warning names the fix, a local origin subtracted from the coordinates. `call` names the method; `instances`
// are those it traces (build() and refit_ias() the instances as they stand, build_reuse_gas() those traced).
inline constexpr double kFarFromOriginRatio = 0.5;
void warn_far_from_origin(const SceneDescription& scene, const std::vector<MeshInstance>& instances, const char* call);

}  // namespace vorn::backend
