#pragma once
// The scene-change contract of every backend: for each kind of accepted edit of a scene description, the
// Python setters that make it, what it changes, and what a backend must do before its next run. The
// description marks each edit with its row (scene_description.h), the backends' change listeners and run-time
// refresh code act on the row's refresh kind, and docs/scenes.md lists the same rows, so an edit cannot take
// effect on one backend and be forgotten on another.
#include <cstdint>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace vorn::backend {

// Every kind of accepted edit of a scene description. The event of an edit names what changed and, for
// instances and ranges of the spectral table, where.
enum class SceneChange : std::uint8_t {
    meshes,              // a mesh was added
    instances,           // instances [first, first + count) were added, widening the instance SIF tables
    instance_transform,  // instance `first` has a new transform
    cleared_for_reuse,   // clear_for_reuse: materials, table, media, sun, sky, modes and band count dropped
    materials,           // a material was added (with its scalar parameters)
    spectral_table,      // the spectral table was replaced
    spectral_range,      // values [first, first + count) of the spectral table were overwritten
    band_count,
    optical_turbid_media,  // the media and the material-to-medium map were replaced
    emitter,               // the whole sun record
    emitter_direction,
    sensor,  // the camera, with its terrain-following flag
    sky,
    tiling,
    measurement_plane,
    band_wavelengths,  // set_thermal_mode: thermal mode and its band wavelengths
    sif_only_mode,
    primitive_temperatures,  // set or cleared, like every override below
    primitive_emissivities,
    primitive_sif_spectra,
    instance_sif_spectra,
    instance_turbid_thermal_state,
    instance_sif_source_fields,
};

// What an edit asks of a backend before the next run on a built scene.
enum class SceneRefresh : std::uint8_t {
    at_run,       // every backend reads the description when a run starts: nothing to refresh
    device_copy,  // a backend that keeps a device copy replaces it before the next run (or at once)
    refit,        // ray tracing sees it after refit_ias() or a build; a backend may refuse runs until then
    rebuild,      // the scene is unbuilt: runs refuse until build() (build_reuse_gas() where geometry stays)
};

// Kinds of state derived from the description, as bits: an edit makes those of its row stale, and each kind
// is refreshed where the row's refresh says (a build, refit_ias() or the next run) from what the description
// traces: the record a build or refit traced (core/traced_scene.h) holds the bounds and the transforms the
// primitive and element tables and the ground are made from, for every backend; a GPU backend then replaces
// its device copies of them.
enum DerivedState : std::uint8_t {
    kNoDerivedState = 0,
    kBounds = 1,           // the scene's box: aabb(), min_height(), max_height(), where untiled light enters
    kPrimitiveTables = 2,  // per-primitive offsets, areas, normals and material ids
    kElementTables = 4,    // the instance and mesh lookup tables the element and override programs read
    kSeamSet = 8,          // which instances' meeting edges are sealed
    kDeviceCopies = 16,    // a GPU backend's copies of the description's values
    kGround = 32,          // the ground and the solid table (ground_survey.h), measured at their next read
};

struct SceneChangeRule {
    SceneChange change;
    // the Python methods that make the edit, comma-separated; a method that only some backends' scene
    // managers have is followed by them in parentheses: "clear_primitive_emissivities (OptiX)"
    const char* setters;
    const char* changes;  // what they change
    SceneRefresh refresh;
    // rebuild and refit rows: what the refusal of a run names as the edit that unbuilt the scene
    const char* unbuilt_by;
    std::uint8_t stale;  // DerivedState bits
};

#if __cplusplus >= 202002L
// One row per SceneChange, in the enum's order. Host code alone reads the table: the device programs,
// which reach these records through the scene description's headers, compile as C++17.
std::span<const SceneChangeRule> scene_change_rules();
#endif
const SceneChangeRule& scene_change_rule(SceneChange change);
inline SceneRefresh scene_refresh(SceneChange change) { return scene_change_rule(change).refresh; }
// The DerivedState bits that edits of `change` make stale.
inline std::uint8_t stale_derived_state(SceneChange change) { return scene_change_rule(change).stale; }
// "at_run", "device_copy", "refit", "rebuild"
const char* scene_refresh_name(SceneRefresh refresh);

}  // namespace vorn::backend
