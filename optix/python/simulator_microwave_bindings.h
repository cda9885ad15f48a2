#pragma once
// Simulator.simulate_microwave and simulate_active_microwave, attached to the class after simulate_lidar.
#include "optix/python/simulator_bindings.h"

namespace vorn::optix {

void bind_simulator_microwave(SimulatorClass& simulator);

}  // namespace vorn::optix
