#pragma once
// UserWarnings for a scene's set-up that a run reads and accepts but that is almost surely a slip: a call
// forgotten (set_num_bands with a table of many bands, set_thermal_mode for a thermal set-up), a unit slip in
// a setting (a turbid leaf's length in cm, a field of view in radians). Written once for every backend's
// bindings; the caller holds the GIL. Where the state cannot tell a default kept on purpose from one
// forgotten, the calls the user made (StatedSettings) do, and each warning names the call that states it.
#include "core/scene_description.h"
#include "core/stated_settings.h"

namespace vorn::backend {

// A scene whose band count was never stated (set_num_bands not called, so the default 1 holds) while its
// spectra are laid out for more bands: read with 1 band they leave values of the spectral table unread, and
// read with some k > 1 bands they fill the table from the first to the last value they read, without
// overlapping. `call` names the run.
void warn_band_count_unstated(const SceneDescription& scene, const StatedSettings& stated, const char* call);

// An image in the optical mode of a scene that gives temperatures (a shown material's scalar_params[2..4],
// set_primitive_temperatures, set_instance_turbid_thermal_state) while no radiance mode was ever stated
// (set_thermal_mode not called): the thermal set-up renders reflected light.
void warn_thermal_mode_unstated(const SceneDescription& scene, const StatedSettings& stated, const char* call);

// An optical turbid medium whose leaf_characteristic_length is longer than the largest side of the box of
// every instance that bounds it: a leaf larger than its whole medium, most likely a length in cm. `call` names
// the run.
void warn_leaf_length(const SceneDescription& scene, const char* call);

// An image through a perspective, pushbroom or fisheye camera (types 1, 3, 4) whose fov lies above 0 and below
// 3 degrees and which, at that field, sees less than a tenth of the scene (of the tile, when tiled) where it
// stands: most likely radians. A narrow field that frames the scene (a telephoto from far) is meant.
void warn_narrow_field_of_view(const SceneDescription& scene);

}  // namespace vorn::backend
