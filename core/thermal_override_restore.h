#pragma once
// The thermal overrides of a scene description (per-primitive temperatures and emissivities, the
// per-instance Turbid thermal state) as they were when the guard was made, put back when it goes out
// of scope unless the caller keeps the changes: a process that installs overrides leaves the scene as
// it found it on every error exit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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

    // A coupled process succeeded: the temperatures and emissivities it installed stay on the primitives it
    // solved (its `active` view: solved[g] != 0 for g < count); every other primitive gets back what it had
    // before the call, an earlier override or none (NaN), so a thermal image afterwards shows it as before.
    template <class FlagView>
    void keep_changes_of(const FlagView& solved) {
        keep_changes_of(solved.data, static_cast<std::size_t>(solved.count));
    }
    void keep_changes_of(const std::uint8_t* solved, std::size_t count) {
        std::vector<float> temperatures =
            merged(description_.primitive_temperatures(), primitive_temperatures_, solved, count);
        std::vector<float> emissivities =
            merged(description_.primitive_emissivities(), primitive_emissivities_, solved, count);
        keep_ = true;
        description_.restore_thermal_overrides(std::move(temperatures), std::move(emissivities),
                                               description_.instance_turbid_thermal_state());
    }

private:
    // `installed` on the solved primitives, `before` (NaN past its end) on the others; no table at all when
    // nothing is left overridden.
    static std::vector<float> merged(const std::vector<float>& installed, const std::vector<float>& before,
                                     const std::uint8_t* solved, std::size_t count) {
        std::vector<float> table(installed);
        bool any = false;
        for (std::size_t g = 0; g < table.size(); ++g) {
            if (g >= count || solved[g] == 0)
                table[g] = g < before.size() ? before[g] : std::numeric_limits<float>::quiet_NaN();
            any = any || !std::isnan(table[g]);
        }
        if (!any) table.clear();
        return table;
    }

    SceneDescription& description_;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    InstanceTurbidThermalState instance_state_;
    bool keep_ = false;
};

}  // namespace vorn::backend
