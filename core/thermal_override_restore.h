#pragma once
// The thermal overrides of a scene description (per-primitive temperatures and emissivities, the
// per-instance Turbid thermal state) as they were when the guard was made, put back when it goes out
// of scope unless the caller keeps the changes: a process that installs overrides leaves the scene as
// it found it on every error exit.
#include <utility>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

class ThermalOverrideRestore {
public:
    explicit ThermalOverrideRestore(SceneDescription& description)
        : description_(description),
          primitive_temperatures_(description.primitive_temperatures()),
          primitive_emissivities_(description.primitive_emissivities()),
          instance_state_(description.instance_turbid_thermal_state()) {}
    ~ThermalOverrideRestore() {
        if (!keep_)
            description_.restore_thermal_overrides(std::move(primitive_temperatures_),
                                                   std::move(primitive_emissivities_), std::move(instance_state_));
    }
    ThermalOverrideRestore(const ThermalOverrideRestore&) = delete;
    ThermalOverrideRestore& operator=(const ThermalOverrideRestore&) = delete;

    // The call succeeded: the overrides it installed stay.
    void keep_changes() { keep_ = true; }

private:
    SceneDescription& description_;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    InstanceTurbidThermalState instance_state_;
    bool keep_ = false;
};

}  // namespace vorn::backend
