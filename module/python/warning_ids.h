/*
 * Gives each kind of warning a compact enum value and a fixed text name, joined by a constexpr
 * table that is indexed by the enum value. Code that warns passes a WarningId, and warning_name
 * turns it into the string Python sees with a single array access. This works only while enum and
 * table have the same order and length, which a static_assert checks at compile time. A new
 * warning therefore needs an enumerator before `count` and a table entry at the same position.
 */
#pragma once
// Every UserWarning the module gives, with its stable id: warn_user attaches the id to the warning as its
// `id` attribute, so a caller who records warnings (warnings.catch_warnings(record=True)) can tell them
// apart whatever their numbers and wording, each test asserts the id of the warning it provokes, and
// docs/warnings.md has one row per id (tests/module/test_warning_table.py holds the three together).
// Ids are never renamed or reused: a warning that goes away leaves its id unused.
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace vorn {

// The values are implicit, so they run from 0 without gaps and serve as table indices. Moving an
// enumerator changes its number, which is harmless as long as its table entry moves too, since
// Python sees only the name. The underlying type holds values up to 255, `count` included.
enum class WarningId : std::uint8_t {
    thermal_wavelength_in_um,
    temperature_in_celsius,
    leaf_temperature_out_of_range,
    air_too_hot,
    // Raised for any pressure above 200 kPa, so it covers values given in hPa as well as Pa.
    pressure_in_pa,
    // Also raised for widths given in mm; the check sees only a value above 1 m.
    leaf_width_in_cm,
    band_wavelength_in_um,
    lidar_beam_in_mrad,
    // For a solve that ran out of iterations; temperature_on_solver_bound is for elements stopped
    // at a temperature limit with their balance unmet.
    solve_unconverged,
    temperature_on_solver_bound,
    sun_never_set,
    sun_below_horizon,
    sky_unused,
    measurement_plane_below_top,
    instance_wider_than_tile,
    tile_uncovered,
    footprint_missed,
    footprint_partly_missed,
    surface_without_temperature,
    sky_brighter_than_blackbody,
    far_from_origin,
    zero_area_triangles,
    medium_volumes_overlap,
    unknown_material_type,
    air_too_dry,
    leaf_surface_drier_than_air,
    sky_longwave_zero,
    sky_longwave_too_bright,
    process_sun_below_horizon,
    lidar_pulses_miss_scene,
    lidar_beyond_max_range,
    lidar_before_min_range,
    lidar_no_point_kept,
    lidar_window_too_coarse,
    lidar_returns_in_end_bins,
    lidar_below_peak_threshold,
    lidar_nothing_returned,
    frequency_in_ghz,
    soil_roughness_in_cm,
    quantum_yield_too_high,
    instance_copies_another,
    coincident_triangles,
    // Covers both sides of the range: mole fractions and percentages below 1, nmol mol-1 above
    // 100,000.
    co2_not_in_ppm,
    // Covers mmol and nmol readings too; the message tells which one fits the value.
    capacity_in_mol,
    fov_in_radians,
    no_element_active,
    sun_spectrum_zero,
    sif_without_sources,
    layers_below_scene_top,
    scene_behind_camera,
    tiles_apart,
    tile_heights_differ,
    ground_differs_across_walls,
    nodata_height,
    terrain_one_tile,
    instance_moved_not_refit,
    irradiance_above_solar_constant,
    depth_limit_ends_power,
    terrain_lit_from_below,
    lidar_first_surface_before_min_range,
    bands_never_set,
    prob_sun_zero_without_sky,
    leaf_length_in_cm,
    instance_under_ground,
    thermal_mode_never_set,
    // The low-side partner of pressure_in_pa, also used for bar and MPa. One array can raise both.
    pressure_in_atm,
    jmax_below_vcmax,
    shortwave_in_umol,
    sunlit_below_shaded,
    apar_above_sunlight,
    direct_above_absorbed,
    vapor_pressure_above_saturation,
    sif_only_mode_off,
    // Must stay last, as its value is the number of enumerators before it. It has no table entry,
    // so it must not be passed to warning_name.
    count  // not a warning: the number of ids
};

// The id is stored beside the name, although the position already implies it, so that the order
// can be checked at compile time.
struct WarningEntry {
    WarningId id;
    const char* name;  // the id as Python sees it: the enumerator with '-' for '_'
};

// The length is left to the compiler, so std::size gives the number of entries really written and
// a forgotten one shows up in the check below. Being inline, the table is one object shared by
// every source file that includes it.
inline constexpr WarningEntry kWarningRegistry[] = {
    {WarningId::thermal_wavelength_in_um, "thermal-wavelength-in-um"},
    {WarningId::temperature_in_celsius, "temperature-in-celsius"},
    {WarningId::leaf_temperature_out_of_range, "leaf-temperature-out-of-range"},
    {WarningId::air_too_hot, "air-too-hot"},
    {WarningId::pressure_in_pa, "pressure-in-pa"},
    {WarningId::leaf_width_in_cm, "leaf-width-in-cm"},
    {WarningId::band_wavelength_in_um, "band-wavelength-in-um"},
    {WarningId::lidar_beam_in_mrad, "lidar-beam-in-mrad"},
    {WarningId::solve_unconverged, "solve-unconverged"},
    {WarningId::temperature_on_solver_bound, "temperature-on-solver-bound"},
    {WarningId::sun_never_set, "sun-never-set"},
    {WarningId::sun_below_horizon, "sun-below-horizon"},
    {WarningId::sky_unused, "sky-unused"},
    {WarningId::measurement_plane_below_top, "measurement-plane-below-top"},
    {WarningId::instance_wider_than_tile, "instance-wider-than-tile"},
    {WarningId::tile_uncovered, "tile-uncovered"},
    {WarningId::footprint_missed, "footprint-missed"},
    {WarningId::footprint_partly_missed, "footprint-partly-missed"},
    {WarningId::surface_without_temperature, "surface-without-temperature"},
    {WarningId::sky_brighter_than_blackbody, "sky-brighter-than-blackbody"},
    {WarningId::far_from_origin, "far-from-origin"},
    {WarningId::zero_area_triangles, "zero-area-triangles"},
    {WarningId::medium_volumes_overlap, "medium-volumes-overlap"},
    {WarningId::unknown_material_type, "unknown-material-type"},
    {WarningId::air_too_dry, "air-too-dry"},
    {WarningId::leaf_surface_drier_than_air, "leaf-surface-drier-than-air"},
    {WarningId::sky_longwave_zero, "sky-longwave-zero"},
    {WarningId::sky_longwave_too_bright, "sky-longwave-too-bright"},
    {WarningId::process_sun_below_horizon, "process-sun-below-horizon"},
    {WarningId::lidar_pulses_miss_scene, "lidar-pulses-miss-scene"},
    {WarningId::lidar_beyond_max_range, "lidar-beyond-max-range"},
    {WarningId::lidar_before_min_range, "lidar-before-min-range"},
    {WarningId::lidar_no_point_kept, "lidar-no-point-kept"},
    {WarningId::lidar_window_too_coarse, "lidar-window-too-coarse"},
    {WarningId::lidar_returns_in_end_bins, "lidar-returns-in-end-bins"},
    {WarningId::lidar_below_peak_threshold, "lidar-below-peak-threshold"},
    {WarningId::lidar_nothing_returned, "lidar-nothing-returned"},
    {WarningId::frequency_in_ghz, "frequency-in-ghz"},
    {WarningId::soil_roughness_in_cm, "soil-roughness-in-cm"},
    {WarningId::quantum_yield_too_high, "quantum-yield-too-high"},
    {WarningId::instance_copies_another, "instance-copies-another"},
    {WarningId::coincident_triangles, "coincident-triangles"},
    {WarningId::co2_not_in_ppm, "co2-not-in-ppm"},
    {WarningId::capacity_in_mol, "capacity-in-mol"},
    {WarningId::fov_in_radians, "fov-in-radians"},
    {WarningId::no_element_active, "no-element-active"},
    {WarningId::sun_spectrum_zero, "sun-spectrum-zero"},
    {WarningId::sif_without_sources, "sif-without-sources"},
    {WarningId::layers_below_scene_top, "layers-below-scene-top"},
    {WarningId::scene_behind_camera, "scene-behind-camera"},
    {WarningId::tiles_apart, "tiles-apart"},
    {WarningId::tile_heights_differ, "tile-heights-differ"},
    {WarningId::ground_differs_across_walls, "ground-differs-across-walls"},
    {WarningId::nodata_height, "nodata-height"},
    {WarningId::terrain_one_tile, "terrain-one-tile"},
    {WarningId::instance_moved_not_refit, "instance-moved-not-refit"},
    {WarningId::irradiance_above_solar_constant, "irradiance-above-solar-constant"},
    {WarningId::depth_limit_ends_power, "depth-limit-ends-power"},
    {WarningId::terrain_lit_from_below, "terrain-lit-from-below"},
    {WarningId::lidar_first_surface_before_min_range, "lidar-first-surface-before-min-range"},
    {WarningId::bands_never_set, "bands-never-set"},
    {WarningId::prob_sun_zero_without_sky, "prob-sun-zero-without-sky"},
    {WarningId::leaf_length_in_cm, "leaf-length-in-cm"},
    {WarningId::instance_under_ground, "instance-under-ground"},
    {WarningId::thermal_mode_never_set, "thermal-mode-never-set"},
    {WarningId::pressure_in_atm, "pressure-in-atm"},
    {WarningId::jmax_below_vcmax, "jmax-below-vcmax"},
    {WarningId::shortwave_in_umol, "shortwave-in-umol"},
    {WarningId::sunlit_below_shaded, "sunlit-below-shaded"},
    {WarningId::apar_above_sunlight, "apar-above-sunlight"},
    {WarningId::direct_above_absorbed, "direct-above-absorbed"},
    {WarningId::vapor_pressure_above_saturation, "vapor-pressure-above-saturation"},
    {WarningId::sif_only_mode_off, "sif-only-mode-off"},
};

// Entry k is WarningId k, so that a lookup is an index.
constexpr bool warning_registry_in_order() {
    for (std::size_t k = 0; k < std::size(kWarningRegistry); ++k) {
        // Two swapped neighbours at positions 3 and 4 fail at k = 3, where the id is 4. An entry
        // listed twice fails at its second place, where the id is one less than k.
        if (static_cast<std::size_t>(kWarningRegistry[k].id) != k) return false;
    }
    return true;
}
// Both conditions are needed. A table without its last entry is still in order and only the size
// shows it; a swapped pair keeps the size and only the order shows it. The spelling of the names
// is not checked here.
static_assert(warning_registry_in_order() && std::size(kWarningRegistry) == static_cast<std::size_t>(WarningId::count),
              "kWarningRegistry lists every id in the enum's order");

// There is no range check: `id` must be an enumerator below `count`. For example, pressure_in_pa
// has the value 4 and picks the fifth entry, "pressure-in-pa". The result points to a string
// literal, so it stays valid for the whole run and needs no freeing.
constexpr const char* warning_name(WarningId id) { return kWarningRegistry[static_cast<std::size_t>(id)].name; }

}  // namespace vorn
