#pragma once
#include <algorithm>

#include "core/leaf_physiology.h"

namespace vorn::embree {

// The fixed-coefficient leaf energy balance from any starting temperature. A start at or below 0 K
// (a state that never had a temperature, such as a radiation-stage source) has no usable Newton
// derivative there: its first step lands on the lower temperature bound, so the solve starts from that
// bound with one iteration spent.
inline physiology::LeafEnergyBalanceOutput solve_leaf_energy_balance_from_any_start(
    physiology::LeafEnergyBalanceInput in) {
    if (in.initial_temperature <= 0.0f && in.max_iterations > 0) {
        in.initial_temperature = physiology::newton_min_temperature;
        in.max_iterations -= 1;
    }
    return physiology::solve_leaf_energy_balance(in);
}

}  // namespace vorn::embree
