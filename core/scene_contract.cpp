/*
 * Holds a compile-time table that maps each kind of scene edit to the refresh it asks for and the
 * derived state it makes stale, and hands it out by lookup. An edit's enum value is used directly
 * as its row index, so a lookup needs no search, and two static_asserts stop the build when rows
 * and enum drift apart. The table is immutable and lives for the whole program, so callers may
 * keep the spans, references and strings they get, and no call has to come first.
 */
#include "core/scene_contract.h"

#include <array>
#include <cstddef>

namespace vorn::backend {

namespace {

using R = SceneRefresh;
using C = SceneChange;

// The array's length is deduced from the rows, so a new row changes kRules.size() by itself. The
// last field ORs DerivedState bits: the meshes row sets all six, 1+2+4+8+16+32 = 63, while an
// instance transform leaves out kDeviceCopies and gives 47. Refresh kind and stale bits are
// independent: tiling is at_run and still marks kGround. unbuilt_by is null in at_run and
// device_copy rows, so check it before using it as text.
constexpr std::array kRules{
    SceneChangeRule{C::meshes, "add_mesh", "the meshes", R::rebuild, "a mesh was added after the last build", kBounds | kPrimitiveTables | kElementTables | kSeamSet | kDeviceCopies | kGround},
    SceneChangeRule{C::instances, "add_instance, add_instance_xform, add_instances_xform", "the instances", R::rebuild,
                    "an instance was added after the last build", kBounds | kPrimitiveTables | kElementTables | kSeamSet | kDeviceCopies | kGround},
    SceneChangeRule{C::instance_transform, "update_instance_transform", "an instance's transform", R::refit,
                    "an instance was moved after the last build; refit_ias() traces it", kBounds | kPrimitiveTables | kElementTables | kSeamSet | kGround},
    SceneChangeRule{C::cleared_for_reuse, "clear_for_reuse",
                    "materials, spectral table, media, sun, sky, modes and band count dropped", R::rebuild,
                    "clear_for_reuse() was called after the last build; set the optics again, then build_reuse_gas()", kDeviceCopies},
    SceneChangeRule{C::materials, "add_material", "the materials", R::device_copy, nullptr, kDeviceCopies},
    SceneChangeRule{C::spectral_table, "upload_spectral_params", "the spectral table", R::device_copy, nullptr, kDeviceCopies},
    SceneChangeRule{C::spectral_range, "update_spectral_params (Vulkan OptiX)", "a range of the spectral table", R::device_copy,
                    nullptr, kDeviceCopies},
    SceneChangeRule{C::band_count, "set_num_bands", "the band count", R::at_run, nullptr, kNoDerivedState},
    SceneChangeRule{C::optical_turbid_media, "set_optical_turbid_media", "the media and the material-to-medium map",
                    R::device_copy, nullptr, kDeviceCopies | kGround},
    SceneChangeRule{C::emitter, "set_emitter", "the sun: type, direction and spectrum", R::device_copy, nullptr, kDeviceCopies},
    SceneChangeRule{C::emitter_direction, "update_emitter_direction", "the sun's direction", R::device_copy, nullptr, kDeviceCopies},
    SceneChangeRule{C::sensor, "set_sensor", "the camera and its terrain following", R::at_run, nullptr, kNoDerivedState},
    SceneChangeRule{C::sky, "set_sky, set_directional_sky, set_hw_sky", "the sky", R::at_run, nullptr, kNoDerivedState},
    SceneChangeRule{C::tiling, "set_repetitive", "the periodic tiling", R::at_run, nullptr, kGround},
    SceneChangeRule{C::measurement_plane, "set_measurement_plane", "the measurement plane", R::at_run, nullptr, kNoDerivedState},
    SceneChangeRule{C::band_wavelengths, "set_thermal_mode", "thermal mode and the band wavelengths", R::device_copy,
                    nullptr, kPrimitiveTables | kElementTables | kDeviceCopies},
    SceneChangeRule{C::sif_only_mode, "set_sif_only_mode", "SIF-only mode", R::at_run, nullptr, kPrimitiveTables | kElementTables},
    SceneChangeRule{C::primitive_temperatures, "set_primitive_temperatures, clear_primitive_temperatures",
                    "per-primitive temperatures", R::device_copy, nullptr, kPrimitiveTables | kElementTables | kDeviceCopies},
    SceneChangeRule{C::primitive_emissivities, "clear_primitive_emissivities (OptiX), set_primitive_emissivities",
                    "per-primitive emissivities", R::device_copy, nullptr, kPrimitiveTables | kElementTables | kDeviceCopies},
    SceneChangeRule{C::primitive_sif_spectra, "set_primitive_sif_spectra, clear_primitive_sif_spectra",
                    "per-primitive SIF spectra and the SIF band count", R::device_copy, nullptr, kPrimitiveTables | kElementTables | kDeviceCopies},
    SceneChangeRule{C::instance_sif_spectra, "set_instance_sif_spectra, clear_instance_sif_spectra",
                    "per-instance SIF spectra and the SIF band count", R::device_copy, nullptr, kDeviceCopies},
    SceneChangeRule{C::instance_turbid_thermal_state,
                    "set_instance_turbid_thermal_state, clear_instance_turbid_thermal_state",
                    "per-instance Turbid thermal state", R::device_copy, nullptr, kDeviceCopies},
    SceneChangeRule{C::instance_sif_source_fields, "set_instance_sif_source_fields, clear_instance_sif_source_fields",
                    "per-instance SIF source fields", R::device_copy, nullptr, kDeviceCopies},
};

// constexpr lets the static_assert below run it during compilation. Since row i must carry enum
// value i, duplicates and gaps fail as well as swaps: with the rows for cleared_for_reuse (3) and
// materials (4) exchanged, the loop stops at i = 3, where it finds 4.
constexpr bool rows_in_enum_order() {
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (static_cast<std::size_t>(kRules[i].change) != i) return false;
    }
    return true;
}
static_assert(rows_in_enum_order(), "one row per SceneChange, in the enum's order");
// The order check alone would pass a table that lacks its last rows, so the length is pinned too:
// the last enumerator is 22, which requires 23 rows. The enumerator is named here, so a value
// appended after it must take its place in this line.
static_assert(kRules.size() == static_cast<std::size_t>(SceneChange::instance_sif_source_fields) + 1,
              "every SceneChange has its row");

}  // namespace

std::span<const SceneChangeRule> scene_change_rules() { return kRules; }

// The index is not range-checked, so `change` must be a declared enumerator; instance_transform,
// value 2, yields the third row, whose refresh is refit.
const SceneChangeRule& scene_change_rule(SceneChange change) { return kRules[static_cast<std::size_t>(change)]; }

const char* scene_refresh_name(SceneRefresh refresh) {
    switch (refresh) {
        case SceneRefresh::at_run:
            return "at_run";
        case SceneRefresh::device_copy:
            return "device_copy";
        case SceneRefresh::refit:
            return "refit";
        case SceneRefresh::rebuild:
            return "rebuild";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer. With
    // no default case in the switch, compilers that check enum switches can point out a newly
    // added kind.
    return "?";
}

}  // namespace vorn::backend
