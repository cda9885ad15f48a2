#pragma once
// What a user's own calls stated about a scene whose state alone cannot tell: a band count or a radiance mode
// given on purpose, not left at its default. The warnings read it to tell a default kept from one forgotten;
// the scene-manager bindings of every backend write it, and clear_for_reuse forgets it with the settings.
namespace vorn::backend {

struct StatedSettings {
    bool band_count = false;     // set_num_bands was called
    bool radiance_mode = false;  // set_thermal_mode or set_sif_only_mode was called
};

}  // namespace vorn::backend
